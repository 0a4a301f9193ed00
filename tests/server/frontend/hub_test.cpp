#include "server/frontend/hub.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/http/client_signal.hpp"
#include "tests/platform/http/sync_run.hpp"
#include "tests/server/frontend/status_queue_reader.hpp"

namespace velka::frontend {
namespace {

namespace asio = boost::asio;
using http::SyncRun;
using namespace std::chrono_literals;

// Long enough never to end a wait that something was delivered to: every
// hand-over below is posted before the wait starts, and the hub takes them
// in that order.
constexpr auto kWait = 10s;

using Clock = std::chrono::steady_clock;

SharedAppEvent appEvent(int64_t id, std::string personalNumber,
                        std::optional<std::string> client = std::nullopt) {
  return std::make_shared<const AppEvent>(AppEvent{
      .AppEventId = id, .PersonalNumber = std::move(personalNumber), .LastClientName = client});
}

SharedOrderEvent orderEvent(int64_t id, std::string token) {
  return std::make_shared<const db::OrderEvent>(
      db::OrderEvent{.OrderEventId = id, .AutoStartToken = std::move(token)});
}

// A row of the order "ref" of the given type (and state).
SharedOrderEvent orderStep(int64_t id, std::string type, std::string state = "pending") {
  return std::make_shared<const db::OrderEvent>(db::OrderEvent{.OrderEventId = id,
                                                               .OrderEventType = std::move(type),
                                                               .OrderRef = "ref",
                                                               .OrderState = std::move(state)});
}

SharedChange change(std::vector<SharedOrderEvent> orders, std::vector<SharedAppEvent> apps,
                    Clock::time_point committedAt = Clock::now()) {
  return std::make_shared<const CommittedChange>(CommittedChange{
      .orders = std::move(orders), .apps = std::move(apps), .committedAt = committedAt});
}

// The id of the event a delivery carries; 0 for none.
int64_t idOf(const std::optional<Delivery>& delivery) {
  if (!delivery) return 0;
  if (auto app = delivery->AsAppEvent()) return app->AppEventId;
  if (auto order = delivery->AsOrderEvent()) return order->OrderEventId;
  return 0;
}

class HubTest : public ::testing::Test {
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

  // Returns once the hub took everything handed to it before.
  void settle() { SyncRun(hub_->AdminSessions({}, "")); }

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
  const auto committedAt = Clock::now() - std::chrono::milliseconds(5);
  for (const auto& c : cases) {
    Subscription subscription(hub_, c.subscriptions, c.from);
    hub_->Deliver(change({}, {appEvent(1, "1913"), appEvent(2, "1912")}, committedAt));
    hub_->Deliver(change({orderEvent(3, "T")}, {appEvent(4, "1912")}, committedAt));
    hub_->Deliver(change({orderEvent(5, "T"), orderEvent(6, "U")}, {}, committedAt));
    auto delivery = first(subscription);
    EXPECT_EQ(idOf(delivery), c.expectedId) << c.name;
    // Timed from the commit of the write that carried it.
    EXPECT_EQ(delivery->committedAt, committedAt) << c.name;
  }
}

TEST_F(HubTest, TwoWaitersOfOneNumberShareTheSameEvent) {
  Subscription one(hub_, {.appForPersonalNumber = "1912"}, std::nullopt);
  Subscription two(hub_, {.appForPersonalNumber = "1912"}, std::nullopt);
  auto event = appEvent(7, "1912");
  hub_->Deliver(change({}, {event}));
  EXPECT_EQ(first(one)->AsAppEvent(), event);
  EXPECT_EQ(first(two)->AsAppEvent(), event);
}

TEST_F(HubTest, NothingDeliveredEndsTheWaitEmpty) {
  Subscription subscription(hub_, {.appForPersonalNumber = "1912"}, std::nullopt);
  hub_->Deliver(change({orderEvent(1, "1912")}, {appEvent(2, "other")}));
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
      Subscription subscription(hub_, {.appForPersonalNumber = "1912"}, std::nullopt);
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
    hub_->Deliver(change({}, {appEvent(id, "1912")}));
  }
  // Dropped: its inbox ends after what it held, and it gets no more.
  hub_->Deliver(change({}, {appEvent(1000, "1912")}));
  // Taken only once the hub has handled everything before: drained earlier,
  // the inbox would never fill.
  Subscription handled(hub_, {.appForPersonalNumber = "handled"}, std::nullopt);
  hub_->Deliver(change({}, {appEvent(1001, "handled")}));
  ASSERT_TRUE(first(handled).has_value());
  EXPECT_EQ(SyncRun(drain(client)), static_cast<int>(Client::kInboxCapacity));
  // Leaving after the drop closes nothing twice.
  hub_->Unregister(client);
  Subscription later(hub_, {.appForPersonalNumber = "1912"}, std::nullopt);
  hub_->Deliver(change({}, {appEvent(1002, "1912")}));
  EXPECT_EQ(idOf(first(later)), 1002);
}

TEST_F(HubTest, AdminConsolesWakeOnAnAppEventTheyShow) {
  auto byClient = [](std::string name) -> std::function<bool(const AppEvent&)> {
    return [name](const AppEvent& event) { return event.LastClientName == name; };
  };
  struct Case {
    const char* name;
    std::function<bool(const AppEvent&)> filter;
    SharedChange change;
    bool woken;
  };
  const Case cases[] = {
      {"unfiltered, any app event", nullptr, change({}, {appEvent(1, "1", "b")}), true},
      {"filtered, one of its client's", byClient("a"),
       change({}, {appEvent(1, "1", "b"), appEvent(2, "2", "a")}), true},
      {"filtered, another client's", byClient("a"), change({}, {appEvent(1, "1", "b")}), false},
      {"filtered, no client", byClient("a"), change({}, {appEvent(1, "1")}), false},
      {"unfiltered, order rows only", nullptr, change({orderEvent(1, "T")}, {}), false},
  };
  for (const auto& c : cases) {
    Subscription console(hub_, {.adminSessions = true, .adminSessionFilter = c.filter},
                         std::nullopt);
    hub_->Deliver(c.change);
    auto delivery = first(console, 50ms);
    EXPECT_EQ(delivery.has_value(), c.woken) << c.name;
    if (delivery) {
      EXPECT_TRUE(std::holds_alternative<AdminSessionsChanged>(delivery->item)) << c.name;
    }
  }
}

// A write's app row names an order row of the same write: the console's
// session shows that row, and the order's later rows, without the store.
TEST_F(HubTest, AConsolesSessionShowsItsOrdersNewestRow) {
  auto active = std::make_shared<const AppEvent>(
      AppEvent{.AppEventId = 1, .PersonalNumber = "1912", .OrderRef = "ref"});
  hub_->Deliver(change({orderStep(5, "order.created")}, {active}));
  auto page = SyncRun(hub_->AdminSessions({}, ""));
  ASSERT_EQ(page.sessions.size(), 1u);
  ASSERT_TRUE(page.sessions[0].order);
  EXPECT_EQ(page.sessions[0].order->OrderEventId, 5);
  hub_->Deliver(change({orderStep(6, "order.collected")}, {}));
  page = SyncRun(hub_->AdminSessions({}, ""));
  EXPECT_EQ(page.sessions[0].order->OrderEventId, 6);
}

// Every stream of an order hears each collect that commits after it started
// watching, then the order's end, and ends; other orders' rows reach none.
TEST_F(HubTest, StatusStreamsFollowEveryCollectAndTheEndOfTheirOrder) {
  using Messages = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* finalState;
    Messages expected;
  };
  const Case cases[] = {
      {"completed", "complete", {"collected", "collected", "completed", "end"}},
      {"failed", "failed", {"collected", "collected", "failed", "end"}},
  };
  for (const auto& c : cases) {
    auto one = hub_->WatchStatus("ref");
    hub_->Deliver(change({orderStep(1, "order.created"), orderStep(2, "order.bound")}, {}));
    hub_->Deliver(change({orderStep(3, "order.collected")}, {}));
    auto two = hub_->WatchStatus("ref");  // opened between collects
    auto other = hub_->WatchStatus("other");
    hub_->Deliver(change({orderStep(4, "order.collected")}, {}));
    hub_->Deliver(change({orderStep(5, "order.finalized", c.finalState)}, {}));
    settle();
    EXPECT_EQ(testing::TakeStatusMessages(one), c.expected) << c.name;
    EXPECT_EQ(testing::TakeStatusMessages(two), (Messages{"collected", c.expected[2], "end"}))
        << c.name;
    EXPECT_EQ(testing::TakeStatusMessages(other), (Messages{"..."})) << c.name;
    hub_->UnwatchStatus("other", other);
  }
}

// A reader that takes nothing loses collects once its queue is nearly full,
// never the order's end.
TEST_F(HubTest, AStatusStreamThatFallsBehindStillSeesTheEnd) {
  auto stream = hub_->WatchStatus("ref");
  for (int64_t id = 1; id <= 150; ++id)
    hub_->Deliver(change({orderStep(id, "order.collected")}, {}));
  hub_->Deliver(change({orderStep(151, "order.finalized", "complete")}, {}));
  settle();
  const auto taken = testing::TakeStatusMessages(stream);
  ASSERT_EQ(taken.size(), Hub::kStatusQueueCapacity + 1);
  EXPECT_EQ(taken[taken.size() - 2], "completed");
  EXPECT_EQ(taken.back(), "end");
}

// A stream that went away before its order ended leaves nothing behind: the
// end of the order reaches only the streams still watching.
TEST_F(HubTest, AStreamThatLeftIsForgotten) {
  auto gone = hub_->WatchStatus("ref");
  auto staying = hub_->WatchStatus("ref");
  hub_->UnwatchStatus("ref", gone);
  hub_->Deliver(change({orderStep(1, "order.finalized", "complete")}, {}));
  settle();
  EXPECT_EQ(gone.use_count(), 1);
  EXPECT_EQ(testing::TakeStatusMessages(gone), (std::vector<std::string>{"..."}));
  EXPECT_EQ(testing::TakeStatusMessages(staying), (std::vector<std::string>{"completed", "end"}));
}

// A writer that gets a bounded number of changes ahead of a stalled hub
// waits for it, and every change still arrives in order.
TEST(HubBacklog, AWriterAheadOfTheHubWaitsAndNothingIsDropped) {
  auto hub = Hub::newHub(2);
  hub->SeedSessions({{appEvent(1, "1912"), SessionList::Clock::now()}});
  hub->Start();
  // The console's filter runs on the hub's thread: one that waits stalls it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stalled = false;
  std::thread console([&] {
    SyncRun(hub->AdminSessions(
        [&](const AppEvent&) {
          stalled = true;
          released.wait();
          return true;
        },
        ""));
  });
  while (!stalled.load()) std::this_thread::yield();

  auto stream = hub->WatchStatus("ref");
  std::atomic<int> handedOver = 0;
  std::thread writer([&] {
    for (int64_t id = 1; id <= 5; ++id) {
      hub->Deliver(change({orderStep(id, "order.collected")}, {}));
      ++handedOver;
    }
  });
  // Two are taken while the hub stands still; the third waits.
  while (handedOver.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(handedOver.load(), 2);
  release.set_value();
  writer.join();
  console.join();
  EXPECT_EQ(handedOver.load(), 5);
  // Each change arrived.
  SyncRun(hub->AdminSessions({}, ""));
  EXPECT_EQ(testing::TakeStatusMessages(stream),
            (std::vector<std::string>{"collected", "collected", "collected", "collected",
                                      "collected", "..."}));
}

// Requests that come and go while the hub stands still leave nothing
// behind for it: a client that leaves before the hub took it never joins
// and is let go at once, while one that stays joins when the hub runs.
TEST(HubMembership, ClientsThatLeaveBeforeTheHubTookThemAreLetGoAtOnce) {
  auto hub = Hub::newHub();
  for (int i = 0; i < 1000; ++i) {
    auto client = std::make_shared<Client>();
    hub->Register(client);
    hub->Unregister(client);
    ASSERT_EQ(client.use_count(), 1);
  }
  Subscription staying(hub, {.orderAutoStartToken = "T"}, std::nullopt);
  hub->Start();
  hub->Deliver(change({orderEvent(1, "T")}, {}));
  http::Request request;
  auto waited = [&]() -> asio::awaitable<std::optional<Delivery>> {
    auto delivered = co_await staying.Wait(kWait, request);
    co_return delivered ? *delivered : std::nullopt;
  };
  EXPECT_EQ(idOf(SyncRun(waited())), 1);
}

}  // namespace
}  // namespace velka::frontend
