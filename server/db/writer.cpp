// The writer thread: takes what is queued, commits it as one batch and hands
// each write its outcome.

#include <algorithm>
#include <iterator>

#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "server/db/db.hpp"

namespace velka::db {

void Context::submit(WriteQuery query, Completion done) {
  {
    std::lock_guard lock(writesMutex_);
    writes_.push_back(write{std::move(query), std::move(done)});
  }
  writesReady_.notify_one();
}

Result Context::WriteWithResult(WriteQuery query) {
  auto outcome = std::make_shared<std::promise<Error>>();
  Result result(outcome->get_future());
  submit(std::move(query), [outcome](Error err) { outcome->set_value(std::move(err)); });
  return result;
}

void Context::MustWrite(WriteQuery query) {
  if (auto err = WriteWithResult(std::move(query)).Wait()) {
    log::Fatalf("got transaction error in MustWrite: {}", err.message());
  }
}

boost::asio::awaitable<void> Context::MustWriteAsync(WriteQuery query) {
  if (auto err = co_await Write(std::move(query), boost::asio::use_awaitable)) {
    log::Fatalf("got transaction error in MustWrite: {}", err.message());
  }
}

void Context::AddBatchTail(BatchTail tail) {
  std::lock_guard lock(writesMutex_);
  tails_.push_back(std::move(tail));
}

void Context::writeHandler() {
  std::vector<write> batch;
  std::vector<const BatchTail*> pendingTails;
  for (;;) {
    {
      std::unique_lock lock(writesMutex_);
      // Idle, the writer looks at the tails now and then: work that found
      // no batch to ride along with is written alone.
      const bool woken =
          writesReady_.wait_for(lock, kTailWait, [this] { return stopping_ || !writes_.empty(); });
      // The pointers are used while the lock is held, which AddBatchTail
      // takes too.
      pendingTails.clear();
      for (const BatchTail& tail : tails_) {
        if (tail.pending()) pendingTails.push_back(&tail);
      }
      if (!woken && pendingTails.empty()) continue;
      if (writes_.empty() && stopping_) return;  // every write is done
      // Everything already queued, and nothing more: a lone write never
      // waits for company.
      const size_t room = kMaxBatch - pendingTails.size();
      const auto taken = static_cast<std::ptrdiff_t>(std::min(writes_.size(), room));
      batch.assign(std::make_move_iterator(writes_.begin()),
                   std::make_move_iterator(writes_.begin() + taken));
      writes_.erase(writes_.begin(), writes_.begin() + taken);
      for (const BatchTail* tail : pendingTails) batch.push_back(write{tail->write, [](Error) {}});
    }
    runBatch(batch);
    batch.clear();
  }
}

void Context::runBatch(std::vector<write>& batch) {
  auto tx = Begin();
  std::vector<Error> outcomes(batch.size());
  std::vector<std::vector<std::function<void()>>> hooks(batch.size());
  size_t ran = 0;
  while (ran < batch.size()) {
    auto written = tx->runInSavepoint(batch[ran].query);
    outcomes[ran] = std::move(written.err);
    hooks[ran] = std::move(written.hooks);
    ++ran;
    if (written.transactionLost) {
      // The earlier writes went with the transaction; the later ones have
      // not run yet and go first into the next batch.
      const Error lost("transaction rolled back by an earlier failure");
      for (size_t i = 0; i + 1 < ran; ++i) {
        if (!outcomes[i]) outcomes[i] = lost;
        hooks[i].clear();
      }
      requeue(batch.begin() + static_cast<std::ptrdiff_t>(ran), batch.end());
      batch.resize(ran);
      break;
    }
  }

  if (auto err = tx->commitBatch()) {
    for (size_t i = 0; i < ran; ++i) {
      if (!outcomes[i]) outcomes[i] = err;
      hooks[i].clear();
    }
  } else {
    countCommit(ran);
  }
  tx.reset();

  // Hooks first, write by write in the order taken, then the submitters:
  // a submitter learns its outcome once its hooks have run.
  for (auto& writeHooks : hooks) {
    for (auto& hook : writeHooks) hook();
  }
  for (size_t i = 0; i < ran; ++i) batch[i].done(std::move(outcomes[i]));
}

void Context::requeue(std::vector<write>::iterator first, std::vector<write>::iterator last) {
  if (first == last) return;
  std::lock_guard lock(writesMutex_);
  writes_.insert(writes_.begin(), std::make_move_iterator(first), std::make_move_iterator(last));
}

void Context::countCommit(size_t batchSize) {
  commitsBySize_[batchSize].fetch_add(1, std::memory_order_relaxed);
}

Context::WriterStats Context::Stats() const {
  WriterStats stats;
  std::array<uint64_t, kMaxBatch + 1> bySize{};
  for (size_t size = 0; size <= kMaxBatch; ++size) {
    bySize[size] = commitsBySize_[size].load(std::memory_order_relaxed);
    stats.commits += bySize[size];
    stats.writes += bySize[size] * size;
  }
  if (stats.commits == 0) return stats;
  stats.meanBatch = static_cast<double>(stats.writes) / static_cast<double>(stats.commits);
  const uint64_t within = (stats.commits * 99 + 99) / 100;  // rounded up
  uint64_t seen = 0;
  for (size_t size = 0; size <= kMaxBatch; ++size) {
    seen += bySize[size];
    if (seen >= within) {
      stats.p99Batch = size;
      break;
    }
  }
  return stats;
}

}  // namespace velka::db
