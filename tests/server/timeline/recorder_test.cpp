#include "server/timeline/recorder.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "server/timeline/entry.hpp"
#include "tests/platform/http/sync_run.hpp"
#include "tests/server/db/db_fixture.hpp"

namespace velka::timeline {
namespace {

using RecorderTest = db::testing::DbFixture;

// Entries noted from several threads at once all reach the store, once
// each, by the time a flush completes; an entry (a refusal, say) that
// names an order the store does not know is left out.
TEST_F(RecorderTest, EveryEntryNotedBeforeAFlushIsStoredOnce) {
  context->MustWrite([](db::Tx& tx) {
    return tx.InsertOrderEvents({db::OrderEvent{.OrderEventType = "order.created",
                                                .OrderRef = "known",
                                                .OrderFlow = "auth",
                                                .OrderState = "pending"}});
  });
  auto recorder = Recorder::NewRecorder(*context);
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        recorder->Note(Entry("known", "collect", {{"n", t * kEach + i}}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  recorder->Note(Entry("known", "refused", {{"status", 400}}));
  recorder->Note(Entry("unknown", "refused", {{"status", 400}}));
  recorder->Note(Entry("unknown", "opened", {{"via", "qr"}}));
  http::SyncRun([&]() -> boost::asio::awaitable<bool> {
    co_await recorder->Flush();
    co_return true;
  }());

  auto tx = context->BeginRO();
  auto known = tx->TimelineOfOrder("known");
  ASSERT_TRUE(known);
  std::vector<bool> seen(kThreads * kEach);
  int refused = 0;
  for (const db::TimelineEntry& entry : *known) {
    if (entry.Kind == "refused") {
      ++refused;
      continue;
    }
    const int n = std::stoi(entry.Detail.substr(entry.Detail.find(':') + 1));
    EXPECT_FALSE(seen[n]) << "stored twice: " << n;
    seen[n] = true;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
  auto unknown = tx->TimelineOfOrder("unknown");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
  EXPECT_TRUE(rawQuery("select 1 from order_timeline where order_ref = 'unknown'").empty());
}

// With no write to ride along with and no reader, the idle writer still
// stores an entry, so that a stop or a crash soon after loses little.
TEST_F(RecorderTest, AnEntryNobodyFlushesIsStoredByTheIdleWriter) {
  context->MustWrite([](db::Tx& tx) {
    return tx.InsertOrderEvents({db::OrderEvent{.OrderEventType = "order.created",
                                                .OrderRef = "lonely",
                                                .OrderFlow = "auth",
                                                .OrderState = "pending"}});
  });
  auto recorder = Recorder::NewRecorder(*context);
  recorder->Note(Entry("lonely", "opened", {{"via", "autostart"}}));
  size_t stored = 0;
  for (int tries = 0; tries < 100 && stored == 0; ++tries) {
    std::this_thread::sleep_for(db::Context::kTailWait / 4);
    auto found = context->BeginRO()->TimelineOfOrder("lonely");
    ASSERT_TRUE(found);
    stored = found->size();
  }
  EXPECT_EQ(stored, 1u);
}

}  // namespace
}  // namespace velka::timeline
