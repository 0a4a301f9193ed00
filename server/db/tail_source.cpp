/*
 * Gives a source's store() two ways onto the writer thread. Attach registers callbacks that the
 * writer polls as it forms a batch; Flush and FlushNow queue a write of their own and wait for its
 * outcome. A flush stores whatever waits when its write runs, so entries noted after the call may
 * go along.
 */
#include "server/db/tail_source.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"

namespace velka::db {

void TailSource::Attach(const std::shared_ptr<TailSource>& source) {
  std::weak_ptr<TailSource> weak = source;
  source->context_.AddBatchTail({.pending =
                                     [weak] {
                                       auto self = weak.lock();
                                       return self && self->pending();
                                     },
                                 .write = [weak](Tx& tx) -> Error {
                                   // The source may have died since pending() said yes; the empty
                                   // Error then lets this write end as a success with nothing
                                   // stored.
                                   auto self = weak.lock();
                                   return self ? self->store(tx) : Error{};
                                 }});
}

boost::asio::awaitable<void> TailSource::Flush(std::shared_ptr<TailSource> source) {
  // The frame holds the source; the write is a named value, since a
  // closure made inside a co_await expression may be destroyed twice.
  WriteQuery query = [self = source.get()](Tx& tx) { return self->store(tx); };
  Error err = co_await source->context_.Write(std::move(query), boost::asio::use_awaitable);
  (void)err;
}

void TailSource::FlushNow(const std::shared_ptr<TailSource>& source) {
  WriteQuery query = [self = source.get()](Tx& tx) { return self->store(tx); };
  // Must not be called on the writer thread: it would wait for a write that only it can run.
  if (Error err = source->context_.WriteWithResult(std::move(query)).Wait()) {
    log::Printf("could not store {}: {}", source->what_, err.message());
  }
}

}  // namespace velka::db
