#include "server/messaging/messenger.hpp"

#include <gtest/gtest.h>

#include "tests/server/db/db_fixture.hpp"

namespace velka::messaging {
namespace {

// Records what reaches it, in order, with the state of the database then.
struct Recorder : FrontendEventHandler {
  explicit Recorder(std::string name, std::vector<std::string>& calls) : name(name), calls(calls) {}
  void HandleOrderEvent(db::Tx&, const db::OrderEvent& event) override {
    calls.push_back(name + " order " + event.OrderRef.value_or("-"));
  }
  void HandleAppEvent(db::Tx&, const db::AppEvent& event) override {
    calls.push_back(name + " app " + event.PersonalNumber.value_or("-"));
  }
  std::string name;
  std::vector<std::string>& calls;
};

// The fixture's own listener stands aside: the messenger is the listener here.
class MessengerTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    messenger = Messenger::NewMessenger();
    onEvent = [this](const db::Event& event) { listener(event); };
    listener = messenger->AttachDatabase(*context);
  }

  std::shared_ptr<Messenger> messenger;
  db::EventListener listener;
  std::vector<std::string> calls;
};

db::OrderEvent order(const std::string& ref) {
  db::OrderEvent event;
  event.OrderRef = ref;
  return event;
}

TEST_F(MessengerTest, OrderEventsGoToTheAppsFirstAndAppEventsToTheWebServiceOnly) {
  messenger->AttachApps(std::make_shared<Recorder>("apps", calls));
  messenger->AttachFrontendApp(std::make_shared<Recorder>("web", calls));
  write([](db::Tx& tx) {
    if (auto err = tx.InsertOrderEvents({order("o1")})) return err;
    db::AppEvent app;
    app.PersonalNumber = "p1";
    return tx.InsertAppEvents({app}).error();
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"apps order o1", "web order o1", "web app p1"}));
}

TEST_F(MessengerTest, WorksWithoutReceiversAndHandsOnNothingOfARolledBackWrite) {
  write([](db::Tx& tx) { return tx.InsertOrderEvents({order("before")}); });
  messenger->AttachApps(std::make_shared<Recorder>("apps", calls));
  auto err = context
                 ->WriteWithResult([](db::Tx& tx) {
                   if (auto err = tx.InsertOrderEvents({order("rolled back")})) return err;
                   return Error("no");
                 })
                 .Wait();
  EXPECT_TRUE(err);
  write([](db::Tx& tx) { return tx.InsertOrderEvents({order("after")}); });
  EXPECT_EQ(calls, (std::vector<std::string>{"apps order after"}));
}

TEST_F(MessengerTest, AttachingTheSameKindTwiceEndsTheProcess) {
  // The database writer is a thread of its own: re-run the test in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::string> unused;
  messenger->AttachApps(std::make_shared<Recorder>("apps", unused));
  messenger->AttachFrontendApp(std::make_shared<Recorder>("web", unused));
  EXPECT_EXIT(messenger->AttachApps(std::make_shared<Recorder>("again", unused)),
              ::testing::ExitedWithCode(1), "apps already attached to messenger");
  EXPECT_EXIT(messenger->AttachFrontendApp(std::make_shared<Recorder>("again", unused)),
              ::testing::ExitedWithCode(1), "app already attached to messenger");
  EXPECT_EXIT(messenger->AttachDatabase(*context), ::testing::ExitedWithCode(1),
              "database context already attached to messenger");
}

}  // namespace
}  // namespace velka::messaging
