#include "server/timeline/recorder.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"

namespace velka::timeline {

std::shared_ptr<Recorder> Recorder::NewRecorder(db::Context& context) {
  auto recorder = std::shared_ptr<Recorder>(new Recorder(context));
  std::weak_ptr<Recorder> weak = recorder;
  context.AddBatchTail({.pending =
                            [weak] {
                              auto self = weak.lock();
                              return self && self->pending();
                            },
                        .write = [weak](db::Tx& tx) -> Error {
                          auto self = weak.lock();
                          return self ? self->store(tx) : Error{};
                        }});
  return recorder;
}

void Recorder::Note(db::TimelineEntry entry) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(entry));
}

void Recorder::NoteRow(db::RowNote note) {
  std::lock_guard lock(mutex_);
  rows_.push_back(std::move(note));
}

bool Recorder::pending() {
  std::lock_guard lock(mutex_);
  return !waiting_.empty() || !rows_.empty();
}

void Recorder::FlushNow() {
  auto self = shared_from_this();
  if (Error err = context_.WriteWithResult([this](db::Tx& tx) { return store(tx); }).Wait()) {
    log::Printf("could not store the timeline's last entries: {}", err.message());
  }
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
  std::vector<db::RowNote> rows;
  {
    std::lock_guard lock(mutex_);
    entries.swap(waiting_);
    rows.swap(rows_);
  }
  if (auto err = tx.SetRowNotes(rows)) {
    log::Printf("could not store {} notes on orders' rows: {}", rows.size(), err.message());
    return err;
  }
  if (entries.empty()) return {};
  // The write is undone alone (the writer's savepoint), so the writes it
  // shares a commit with are kept; its entries are lost, and said so.
  if (auto err = tx.InsertTimelineEntries(entries)) {
    log::Printf("could not store {} timeline entries: {}", entries.size(), err.message());
    return err;
  }
  return {};
}

}  // namespace velka::timeline
