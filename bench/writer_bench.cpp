// Single-row inserts through the database writer, from one coroutine and
// from 64, next to a raw SQLite loop on one thread with the same schema,
// pragmas and durability. Each insert is its own transaction.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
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
  state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                   benchmark::Counter::kIsRate);
}

// The insert the writer runs, prepared once, as a hand-written loop would.
void BM_RawSqliteLoop(benchmark::State& state) {
  Database database;
  // A connection of the same handle: the same pragmas as the writer's.
  auto lease = *database.readWrite().Acquire();
  auto insert = db::Statement::Prepare(
      lease.get(),
      "insert into order_event (order_event_type, client_name, personal_number, order_ref, "
      "order_flow, order_state, end_user_ip, user_visible_data, user_visible_data_format, "
      "user_non_visible_data, auto_start_token, qr_start_token, qr_start_secret, "
      "collect_status, hint_code, completion_data) "
      "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) returning order_event_id, "
      "order_event_time, order_event_type, client_name, personal_number, order_ref, order_flow, "
      "order_state, end_user_ip, user_visible_data, user_visible_data_format, "
      "user_non_visible_data, auto_start_token, qr_start_token, qr_start_secret, "
      "collect_status, hint_code, completion_data");
  if (!insert) return state.SkipWithError(insert.error().message().c_str());
  const auto order = sampleOrder();
  const db::NullString* fields[] = {
      &order.OrderEventType,     &order.ClientName,      &order.PersonalNumber,
      &order.OrderRef,           &order.OrderFlow,       &order.OrderState,
      &order.EndUserIp,          &order.UserVisibleData, &order.UserVisibleDataFormat,
      &order.UserNonVisibleData, &order.AutoStartToken,  &order.QrStartToken,
      &order.QrStartSecret,      &order.CollectStatus,   &order.HintCode,
      &order.CompletionData};
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      db::ExecScript(lease.get(), "begin");
      insert->Reset();
      for (int f = 0; f < 16; ++f) insert->Bind(f + 1, *fields[f]);
      if (auto err = insert->Exec()) return state.SkipWithError(err.message().c_str());
      if (auto err = db::ExecScript(lease.get(), "commit")) {
        return state.SkipWithError(err.message().c_str());
      }
    }
  }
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
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          it != run.counters.end()) {
        rates[run.run_name.str()] = it->second.value;
      }
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

// fsync latency drifts on shared disks, so the runs are repeated, interleaved
// at random, and compared by their medians.
constexpr int repetitions = 7;
BENCHMARK(BM_RawSqliteLoop)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Writer)
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto raw = reporter.rates.begin();
  while (raw != reporter.rates.end() && !raw->first.starts_with("BM_RawSqliteLoop")) ++raw;
  if (raw == reporter.rates.end() || raw->second <= 0) return 0;
  std::cout << "\nmedian writer commits/s relative to the raw loop (" << raw->second
            << " commits/s):\n";
  for (const auto& [name, rate] : reporter.rates) {
    if (name.starts_with("BM_Writer")) {
      std::cout << "  " << name << ": " << rate << " commits/s, ratio " << rate / raw->second
                << "\n";
    }
  }
  benchmark::Shutdown();
  return 0;
}
