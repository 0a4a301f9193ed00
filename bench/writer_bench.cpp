// Single-row inserts through the database writer, from one coroutine and
// from 64, next to a raw SQLite loop on one thread with the same schema,
// pragmas and durability. Each insert is its own transaction.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/startup.hpp"
#include "server/db/db.hpp"

namespace {

namespace asio = boost::asio;
using namespace velka;

constexpr int batch = 256;  // inserts per benchmark iteration

// A fresh migrated database in its own directory under the working directory,
// so that it lives on the disk the server would use.
class Database {
 public:
  Database() {
    std::string pattern = (std::filesystem::current_path() / "velka-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    directory_ = pattern;
    uri_ = "file:" + (directory_ / "velka.db").string();
    readWrite_ = *db::Handle::Open(main::ReadWriteConnectionString(uri_));
    auto readOnly = *db::Handle::Open(main::ReadOnlyConnectionString(uri_));
    context_ = db::Context::NewContext(readWrite_, readOnly, nullptr);
    context_->MustWrite([](db::Tx& tx) { return tx.Migrate(); });
  }
  ~Database() {
    context_.reset();
    readWrite_.reset();
    std::filesystem::remove_all(directory_);
  }

  db::Context& context() { return *context_; }
  db::Handle& readWrite() { return *readWrite_; }

 private:
  std::filesystem::path directory_;
  std::string uri_;
  std::shared_ptr<db::Handle> readWrite_;
  std::unique_ptr<db::Context> context_;
};

db::OrderEvent sampleOrder() {
  db::OrderEvent event;
  event.OrderEventType = "order.created";
  event.ClientName = "default";
  event.OrderRef = "0123456789abcdef";
  event.OrderFlow = "auth";
  event.OrderState = "pending";
  event.EndUserIp = "127.0.0.1";
  return event;
}

void setRate(benchmark::State& state) {
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}

void BM_RawSqliteLoop(benchmark::State& state) {
  Database database;
  // A connection of the same handle: the same pragmas as the writer's.
  auto lease = *database.readWrite().Acquire();
  sqlite3* connection = lease.get();
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(connection,
                     "insert into order_event (order_event_type, client_name, order_ref, "
                     "order_flow, order_state, end_user_ip) values (?, ?, ?, ?, ?, ?) "
                     "returning order_event_id, order_event_time",
                     -1, &insert, nullptr);
  const auto order = sampleOrder();
  const std::string* fields[] = {&*order.OrderEventType, &*order.ClientName, &*order.OrderRef,
                                 &*order.OrderFlow,      &*order.OrderState, &*order.EndUserIp};
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      sqlite3_exec(connection, "begin", nullptr, nullptr, nullptr);
      for (int f = 0; f < 6; ++f) {
        sqlite3_bind_text(insert, f + 1, fields[f]->data(), static_cast<int>(fields[f]->size()),
                          SQLITE_TRANSIENT);
      }
      while (sqlite3_step(insert) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_int64(insert, 0));
      }
      sqlite3_reset(insert);
      if (sqlite3_exec(connection, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
        state.SkipWithError("commit failed");
      }
    }
  }
  sqlite3_finalize(insert);
  setRate(state);
}

// Runs `writes` inserts through the writer from `coroutines` coroutines on an
// io_context with two threads.
void writeThroughContext(db::Context& context, int coroutines, int writes) {
  asio::io_context io;
  std::atomic<int> failures = 0;
  const auto order = sampleOrder();
  for (int c = 0; c < coroutines; ++c) {
    const int share = writes / coroutines + (c < writes % coroutines ? 1 : 0);
    asio::co_spawn(
        io,
        [&, share]() -> asio::awaitable<void> {
          for (int i = 0; i < share; ++i) {
            auto err = co_await context.Write(
                [&](db::Tx& tx) { return tx.InsertOrderEvents({order}); }, asio::use_awaitable);
            if (err) ++failures;
          }
        },
        asio::detached);
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  if (failures > 0) std::abort();
}

void BM_Writer(benchmark::State& state) {
  Database database;
  const int coroutines = static_cast<int>(state.range(0));
  for (auto _ : state) writeThroughContext(database.context(), coroutines, batch);
  setRate(state);
}

// Prints each result as usual and keeps the rates for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("commits/s");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

BENCHMARK(BM_RawSqliteLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Writer)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto raw = reporter.rates.find("BM_RawSqliteLoop/real_time");
  if (raw == reporter.rates.end() || raw->second <= 0) return 0;
  std::cout << "\nwriter commits/s relative to the raw loop (" << raw->second << " commits/s):\n";
  for (const auto& [name, rate] : reporter.rates) {
    if (name.starts_with("BM_Writer")) {
      std::cout << "  " << name << ": " << rate << " commits/s, ratio " << rate / raw->second
                << "\n";
    }
  }
  benchmark::Shutdown();
  return 0;
}
