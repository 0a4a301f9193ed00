#include "server/frontend/hub.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/client_signal.hpp"
#include "tests/platform/http/sync_run.hpp"

namespace velka::frontend {
namespace {

namespace asio = boost::asio;
using http::SyncRun;
using namespace std::chrono_literals;

// Long enough never to end a wait that something was delivered to: every
// hand-over below is posted before the wait starts, and the hub takes them
// in that order.
constexpr auto kWait = 10s;

SharedAppEvent appEvent(int64_t id, std::string personalNumber) {
  return std::make_shared<const AppEvent>(
      AppEvent{.AppEventId = id, .PersonalNumber = std::move(personalNumber)});
}

SharedOrderEvent orderEvent(int64_t id, std::string token) {
  return std::make_shared<const CommittedOrderEvent>(CommittedOrderEvent{
      .row = {.OrderEventId = id, .AutoStartToken = std::move(token)},
      .committedAt = std::chrono::steady_clock::now()});
}

class HubTest : public testing::Test {
 protected:
  void SetUp() override { hub_->Start(); }

  // The first delivery of the subscription's wait.
  std::optional<Delivery> first(Subscription& subscription,
                                std::chrono::steady_clock::duration wait = kWait) {
    Error failed;
    auto waited = [&]() -> asio::awaitable<std::optional<Delivery>> {
      auto delivered = co_await subscription.Wait(wait, request_);
      if (!delivered) failed = delivered.error();
      co_return delivered ? *delivered : std::nullopt;
    };
    auto delivery = SyncRun(waited());
    EXPECT_FALSE(failed) << failed.message();
    return delivery;
  }

  std::shared_ptr<Hub> hub_ = Hub::newHub();
  http::Request request_;  // no connection: its client never goes away
};

TEST_F(HubTest, DeliversTheFirstMatchingEventNewerThanFrom) {
  struct Case {
    const char* name;
    ClientSubscriptions subscriptions;
    std::optional<int64_t> from;
    int64_t expectedId;
  };
  const Case cases[] = {
      {"app event of the number", {.appForPersonalNumber = "1912"}, std::nullopt, 2},
      {"app event newer than from", {.appForPersonalNumber = "1912"}, 2, 4},
      {"order event of the token", {.orderAutoStartToken = "T"}, std::nullopt, 3},
      {"order event newer than from", {.orderAutoStartToken = "T"}, 3, 5},
  };
  for (const auto& c : cases) {
    Subscription subscription(hub_, c.subscriptions, c.from, false);
    hub_->AppSessions(appEvent(1, "1913"));
    hub_->AppSessions(appEvent(2, "1912"));
    hub_->Orders(orderEvent(3, "T"));
    hub_->AppSessions(appEvent(4, "1912"));
    hub_->Orders(orderEvent(5, "T"));
    hub_->Orders(orderEvent(6, "U"));
    LongPollEvents events = eventsOf(first(subscription));
    int64_t id = 0;
    if (!events.appEvents.empty()) id = events.appEvents.front()->AppEventId;
    if (!events.orderEvents.empty()) id = events.orderEvents.front()->row.OrderEventId;
    EXPECT_EQ(id, c.expectedId) << c.name;
    EXPECT_EQ(events.appEvents.size() + events.orderEvents.size(), 1u) << c.name;
  }
}

TEST_F(HubTest, TwoWaitersOfOneNumberShareTheSameEvent) {
  Subscription one(hub_, {.appForPersonalNumber = "1912"}, std::nullopt, false);
  Subscription two(hub_, {.appForPersonalNumber = "1912"}, std::nullopt, false);
  auto event = appEvent(7, "1912");
  hub_->AppSessions(event);
  EXPECT_EQ(eventsOf(first(one)).appEvents.at(0), event);
  EXPECT_EQ(eventsOf(first(two)).appEvents.at(0), event);
}

TEST_F(HubTest, NothingDeliveredEndsTheWaitEmpty) {
  Subscription subscription(hub_, {.appForPersonalNumber = "1912"}, std::nullopt, false);
  hub_->AppSessions(appEvent(1, "other"));
  EXPECT_FALSE(first(subscription, 20ms).has_value());
}

TEST_F(HubTest, TheClientGoingEndsTheWaitEmpty) {
  for (bool goneBefore : {true, false}) {
    auto wait = [&]() -> asio::awaitable<bool> {
      auto executor = co_await asio::this_coro::executor;
      http::Request request;
      request.clientSignal = std::make_shared<http::ClientSignal>(executor);
      if (goneBefore) request.clientSignal->Raise();
      asio::post(executor, [signal = request.clientSignal] { signal->Raise(); });
      Subscription subscription(hub_, {.appForPersonalNumber = "1912"}, std::nullopt, false);
      // No timer would end this wait within the test's time.
      auto delivery = co_await subscription.Wait(std::chrono::hours(1), request);
      co_return delivery && !delivery->has_value();
    };
    EXPECT_TRUE(SyncRun(wait())) << "gone before the wait: " << goneBefore;
  }
}

// Receives until the inbox ends and counts what it held.
asio::awaitable<int> drain(std::shared_ptr<Client> client) {
  int count = 0;
  while (co_await client->inbox->AsyncReceive(asio::use_awaitable)) ++count;
  co_return count;
}

TEST_F(HubTest, AFullInboxDropsTheClientAtOnce) {
  auto client = std::make_shared<Client>();
  client->subscriptions.appForPersonalNumber = "1912";
  hub_->Register(client);
  for (int64_t id = 1; id <= static_cast<int64_t>(Client::kInboxCapacity) + 1; ++id) {
    hub_->AppSessions(appEvent(id, "1912"));
  }
  // Dropped: its inbox ends after what it held, and it gets no more.
  hub_->AppSessions(appEvent(1000, "1912"));
  // Taken only once the hub has handled everything before: drained earlier,
  // the inbox would never fill.
  Subscription handled(hub_, {.appForPersonalNumber = "handled"}, std::nullopt, false);
  hub_->AppSessions(appEvent(1001, "handled"));
  ASSERT_TRUE(first(handled).has_value());
  EXPECT_EQ(SyncRun(drain(client)), static_cast<int>(Client::kInboxCapacity));
  // Leaving after the drop closes nothing twice.
  hub_->Unregister(client);
  Subscription later(hub_, {.appForPersonalNumber = "1912"}, std::nullopt, false);
  hub_->AppSessions(appEvent(1002, "1912"));
  EXPECT_EQ(eventsOf(first(later)).appEvents.at(0)->AppEventId, 1002);
}

TEST_F(HubTest, AdminClientsGetTheirFilteredListRendered) {
  auto renderNumbers = [](const std::vector<AppEvent>& sessions) -> ErrorOr<std::string> {
    std::string html;
    for (const auto& session : sessions) html += *session.PersonalNumber + ";";
    return html;
  };
  auto byClient = [](std::string name) {
    return [name](const AppEvent& event) { return event.LastClientName == name; };
  };
  auto sessions = std::make_shared<const std::vector<AppEvent>>(std::vector<AppEvent>{
      {.PersonalNumber = "1", .LastClientName = "a"},
      {.PersonalNumber = "2", .LastClientName = "b"},
      {.PersonalNumber = "3", .LastClientName = "a"},
  });
  Subscription clientA(hub_,
                       {.adminSessions = true,
                        .adminSessionFilter = byClient("a"),
                        .adminSessionRenderer = renderNumbers},
                       std::nullopt, true);
  Subscription clientC(hub_,
                       {.adminSessions = true,
                        .adminSessionFilter = byClient("c"),
                        .adminSessionRenderer = renderNumbers},
                       std::nullopt, true);
  Subscription failing(
      hub_,
      {.adminSessions = true,
       .adminSessionFilter = byClient("a"),
       .adminSessionRenderer = [](const std::vector<AppEvent>&) -> ErrorOr<std::string> {
         return Error("broken template");
       }},
      std::nullopt, true);
  hub_->AdminSessions(sessions);
  // What reaches a client after the list shows that the list sent it nothing.
  hub_->Broadcast("after");
  EXPECT_EQ(std::get<std::string>(*first(clientA)), "1;3;");
  EXPECT_EQ(std::get<std::string>(*first(clientC)), "after");
  EXPECT_EQ(std::get<std::string>(*first(failing)), "after");
}

TEST_F(HubTest, AppEventsReachMessageClientsAsJson) {
  Subscription subscription(hub_, {.appForPersonalNumber = "<1>"}, std::nullopt, true);
  hub_->AppSessions(appEvent(3, "<1>"));
  EXPECT_EQ(std::get<std::string>(*first(subscription)),
            R"({"appEventId":3,"eventType":"","personalNumber":"\u003c1\u003e",)"
            R"("AppStateString":"","OrderFlowString":""})");
}

TEST_F(HubTest, LongPollSendTimesOutWithoutAMessage) {
  ClientSubscriptions admin{.adminSessions = true};
  auto poll = [&]() -> asio::awaitable<LongPollMessage> {
    auto polled = co_await longPollSend(hub_, std::move(admin), request_);
    co_return polled ? *polled : LongPollMessage{.message = polled.error().message()};
  };
  LongPollMessage polled = SyncRun(poll());
  EXPECT_TRUE(polled.timedOut);
  EXPECT_EQ(polled.message, "");
}

}  // namespace
}  // namespace velka::frontend
