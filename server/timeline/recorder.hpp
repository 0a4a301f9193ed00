#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/db/db.hpp"

// The timeline entries that are noted outside the order's own write: the
// calls of the order API, each with its answer, and the tester opening an
// order. Noting one costs the caller a lock and no wait: the entries wait
// here and one write stores all that gathered while it was queued.
namespace velka::timeline {

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  static std::shared_ptr<Recorder> NewRecorder(db::Context& context);

  // Keeps the entry; a write is submitted when none is waiting already.
  void Note(db::TimelineEntry entry);
  // Completes once every entry noted before the call is stored, so that a
  // reader after it sees them.
  boost::asio::awaitable<void> Flush();

 private:
  explicit Recorder(db::Context& context) : context_(context) {}
  // Takes the waiting entries and stores them in the write. A refusal names
  // an order only by what its caller sent: one for an order the store does
  // not know is left out.
  Error store(db::Tx& tx);

  db::Context& context_;
  std::mutex mutex_;  // guards waiting_ and submitted_
  std::vector<db::TimelineEntry> waiting_;
  bool submitted_ = false;  // a write that will take waiting_ is queued
};

}  // namespace velka::timeline
