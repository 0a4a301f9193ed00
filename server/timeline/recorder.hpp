#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/db/db.hpp"
#include "server/db/tail_source.hpp"

// The timeline entries that are noted outside the order's own write: the
// calls of the order API that cancel an order or are refused, and the
// tester opening an order. Noting one costs the caller a lock and no wait, and the order path
// no commit: the entries wait here and ride along with the next batch of
// writes (see db::BatchTail), or are written alone once the writer is idle.
namespace velka::timeline {

class Recorder : public std::enable_shared_from_this<Recorder>, public db::TailSource {
 public:
  static std::shared_ptr<Recorder> NewRecorder(db::Context& context);

  // Keeps the entry until the writer takes it.
  void Note(db::TimelineEntry entry);
  // Keeps a note for a row of an order, which the writer then gives it (an
  // empty note takes the row's note back): a row just written is changed
  // in place, where a new entry would cost an index.
  void NoteRow(db::RowNote note);
  // Completes once every entry noted before the call is stored, so that a
  // reader after it sees them.
  boost::asio::awaitable<void> Flush();
  // The same for a plain thread, which it blocks: for a stop.
  void FlushNow();

 private:
  explicit Recorder(db::Context& context) : TailSource(context, "the timeline's last entries") {}
  // Takes the waiting entries and stores them in the write. A refusal names
  // an order only by what its caller sent: an entry of an order the store
  // does not know is left out.
  Error store(db::Tx& tx) override;

  bool pending() override;
  std::mutex mutex_;  // guards waiting_ and rows_
  std::vector<db::TimelineEntry> waiting_;
  std::vector<db::RowNote> rows_;
};

}  // namespace velka::timeline
