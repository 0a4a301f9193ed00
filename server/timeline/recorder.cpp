/*
 * Queues timeline entries and row notes in memory until a database write takes them. Note and
 * NoteRow append under mutex_; store empties both lists and writes the row notes before the
 * entries. Flushing is left to TailSource, which is handed a shared pointer to the recorder.
 */
#include "server/timeline/recorder.hpp"

#include "platform/log/log.hpp"

namespace velka::timeline {

std::shared_ptr<Recorder> Recorder::NewRecorder(db::Context& context) {
  // The constructor is private, so std::make_shared cannot reach it.
  auto recorder = std::shared_ptr<Recorder>(new Recorder(context));
  Attach(recorder);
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

void Recorder::FlushNow() { TailSource::FlushNow(shared_from_this()); }

boost::asio::awaitable<void> Recorder::Flush() { co_await TailSource::Flush(shared_from_this()); }

Error Recorder::store(db::Tx& tx) {
  std::vector<db::TimelineEntry> entries;
  std::vector<db::RowNote> rows;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the lock short: callers of Note do not wait for the statements below, and
    // what they add meanwhile stays for a later call.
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
