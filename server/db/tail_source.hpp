#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/error/error.hpp"
#include "server/db/db.hpp"

// What waits in memory to be stored as a batch tail (see BatchTail): noting
// costs its caller a lock, and the store no commit of its own. A source
// says whether it holds something and stores it in a write; it can also be
// flushed, for a reader that must see what was noted before it.
namespace velka::db {

class TailSource {
 public:
  virtual ~TailSource() = default;

 protected:
  // `what` names what a failed last store loses, for the log: "the
  // timeline's last entries".
  TailSource(Context& context, std::string what) : context_(context), what_(std::move(what)) {}
  // Adds the source's batch tail, which holds the source only while it
  // lives. Called once the source is owned by a shared_ptr.
  static void Attach(const std::shared_ptr<TailSource>& source);
  // Completes once everything noted before the call is stored. A failed
  // store is the source's to log; the reader then reads what was kept.
  static boost::asio::awaitable<void> Flush(std::shared_ptr<TailSource> source);
  // The same for a plain thread, which it blocks: for a stop.
  static void FlushNow(const std::shared_ptr<TailSource>& source);

  Context& context_;

 private:
  // Whether something waits; called under the writer's lock: keep it short.
  virtual bool pending() = 0;
  // Takes what waits and stores it in the write.
  virtual Error store(Tx& tx) = 0;

  const std::string what_;
};

}  // namespace velka::db
