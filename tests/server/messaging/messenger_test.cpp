/*
 * Checks that a Messenger hands the order events of a database write to the apps handler first and
 * then the whole set of rows to the web handler, within the same transaction. The fixture routes
 * its write hook to the listener that AttachDatabase returns, so a plain write drives the
 * recorders. Both recorders log to one vector, which shows the order of the calls. Receivers are
 * attached by each test, at most one of a kind, and an error from the web handler undoes the
 * write.
 */
#include "server/messaging/messenger.hpp"

#include <gtest/gtest.h>

#include "tests/server/db/db_fixture.hpp"

namespace velka::messaging {
namespace {

// The app keeper's stand-in: records each order event and, like the real
// keeper, adds an app row of the order's number to the write.
struct AppsRecorder : OrderEventHandler {
  explicit AppsRecorder(std::vector<std::string>& calls) : calls(calls) {}
  void HandleOrderEvent(db::Tx& tx, const db::OrderEvent& event) override {
    calls.push_back("apps order " + event.OrderRef.value_or("-"));
    db::AppEvent app;
    app.PersonalNumber = "app of " + event.OrderRef.value_or("-");
    // Inserted through the write's own transaction, so the row reaches the web handler with the
    // rest and is undone if the write fails.
    EXPECT_TRUE(tx.InsertAppEvents({app}));
  }
  // Refers to the fixture's vector, which must outlive the handler.
  std::vector<std::string>& calls;
};

// The web service's stand-in: records every row of each write it is handed.
struct WebRecorder : FrontendEventHandler {
  explicit WebRecorder(std::vector<std::string>& calls) : calls(calls) {}
  Error HandleEvents(db::Tx&, const std::vector<db::Event>& events) override {
    // One entry per call, however many rows it brings, so a write handed over in two parts would
    // show as two entries.
    std::string call = "web";
    for (const db::Event& event : events) {
      if (event.Order) call += " order " + event.Order->OrderRef.value_or("-");
      if (event.App) call += " app " + event.App->PersonalNumber.value_or("-");
    }
    calls.push_back(call);
    return failWith;
  }
  std::vector<std::string>& calls;
  // Left as it is, the write succeeds; a test sets it to fail the write after the call was
  // recorded.
  Error failWith;
};

// The fixture's own listener stands aside: the messenger is the listener here.
class MessengerTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    messenger = Messenger::NewMessenger();
    // The hook reads the member when a write runs, so it can be set first, but listener must be
    // assigned before the first write.
    onWrite = [this](db::Tx& tx) { return listener(tx); };
    listener = messenger->AttachDatabase(*context);
  }

  size_t appRows() { return rawQuery("select app_event_id from app_event").size(); }

  std::shared_ptr<Messenger> messenger;
  db::EventListener listener;
  std::vector<std::string> calls;
};

db::OrderEvent order(const std::string& ref) {
  db::OrderEvent event;
  event.OrderRef = ref;
  return event;
}

TEST_F(MessengerTest, TheWebServiceGetsTheWholeWriteWithTheRowsTheAppsAdded) {
  messenger->AttachApps(std::make_shared<AppsRecorder>(calls));
  messenger->AttachFrontendApp(std::make_shared<WebRecorder>(calls));
  // Two orders and one app go in, and the apps recorder adds one app row per order, so the web
  // handler gets two orders and three apps in a single call.
  write([](db::Tx& tx) {
    if (auto err = tx.InsertOrderEvents({order("o1"), order("o2")})) return err;
    db::AppEvent app;
    app.PersonalNumber = "p1";
    return tx.InsertAppEvents({app}).error();
  });
  EXPECT_EQ(calls,
            (std::vector<std::string>{"apps order o1", "apps order o2",
                                      "web order o1 order o2 app p1 app app of o1 app app of o2"}));
}

TEST_F(MessengerTest, WorksWithoutReceiversAndHandsOnNothingOfARolledBackWrite) {
  // With no receiver attached the write must still succeed, and its row must not be delivered
  // later when the apps are attached.
  write([](db::Tx& tx) { return tx.InsertOrderEvents({order("before")}); });
  messenger->AttachApps(std::make_shared<AppsRecorder>(calls));
  auto err = context
                 ->WriteWithResult([](db::Tx& tx) {
                   // The insert itself works; the error returned after it is what rolls the write
                   // back.
                   if (auto err = tx.InsertOrderEvents({order("rolled back")})) return err;
                   return Error("no");
                 })
                 .Wait();
  EXPECT_TRUE(err);
  write([](db::Tx& tx) { return tx.InsertOrderEvents({order("after")}); });
  EXPECT_EQ(calls, (std::vector<std::string>{"apps order after"}));
}

TEST_F(MessengerTest, AFailureOfTheWebServiceUndoesTheWrite) {
  messenger->AttachApps(std::make_shared<AppsRecorder>(calls));
  auto web = std::make_shared<WebRecorder>(calls);
  web->failWith = Error("could not read the order");
  messenger->AttachFrontendApp(web);
  auto err =
      context->WriteWithResult([](db::Tx& tx) { return tx.InsertOrderEvents({order("o1")}); })
          .Wait();
  EXPECT_EQ(err, Error("could not read the order"));
  // Both the order and the app row that the recorder added must be gone.
  EXPECT_TRUE(rawQuery("select order_event_id from order_event").empty());
  EXPECT_EQ(appRows(), 0u);
}

TEST_F(MessengerTest, AttachingTheSameKindTwiceEndsTheProcess) {
  // The database writer is a thread of its own: re-run the test in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::string> unused;
  messenger->AttachApps(std::make_shared<AppsRecorder>(unused));
  messenger->AttachFrontendApp(std::make_shared<WebRecorder>(unused));
  EXPECT_EXIT(messenger->AttachApps(std::make_shared<AppsRecorder>(unused)),
              ::testing::ExitedWithCode(1), "apps already attached to messenger");
  EXPECT_EXIT(messenger->AttachFrontendApp(std::make_shared<WebRecorder>(unused)),
              ::testing::ExitedWithCode(1), "app already attached to messenger");
  // SetUp has already attached the database, so a single further call is the duplicate.
  EXPECT_EXIT(messenger->AttachDatabase(*context), ::testing::ExitedWithCode(1),
              "database context already attached to messenger");
}

}  // namespace
}  // namespace velka::messaging
