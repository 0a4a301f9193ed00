#include "server/timeline/recorder.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"

namespace velka::timeline {

std::shared_ptr<Recorder> Recorder::NewRecorder(db::Context& context) {
  return std::shared_ptr<Recorder>(new Recorder(context));
}

void Recorder::Note(db::TimelineEntry entry) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(entry));
    if (submitted_) return;
    submitted_ = true;
  }
  // The outcome is not waited for: store logs a failure itself.
  context_.WriteWithResult([self = shared_from_this()](db::Tx& tx) { return self->store(tx); });
}

boost::asio::awaitable<void> Recorder::Flush() {
  // The frame holds the recorder; the write is a named value, since a
  // closure made inside a co_await expression may be destroyed twice.
  auto self = shared_from_this();
  db::WriteQuery query = [this](db::Tx& tx) { return store(tx); };
  // A failed store is logged; the reader then reads what was kept.
  Error err = co_await context_.Write(std::move(query), boost::asio::use_awaitable);
  (void)err;
}

Error Recorder::store(db::Tx& tx) {
  std::vector<db::TimelineEntry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(waiting_);
    submitted_ = false;
  }
  if (entries.empty()) return {};
  std::vector<db::TimelineEntry> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries) {
    if (entry.Kind == "refused") {
      auto order = tx.LastOrderEventByOrderRef(entry.OrderRef);
      if (!order) return order.error();
      if (!*order) continue;
    }
    kept.push_back(std::move(entry));
  }
  // The write is undone alone (the writer's savepoint), so the writes it
  // shares a commit with are kept; its entries are lost, and said so.
  if (auto err = tx.InsertTimelineEntries(kept)) {
    log::Printf("could not store {} timeline entries: {}", kept.size(), err.message());
    return err;
  }
  return {};
}

}  // namespace velka::timeline
