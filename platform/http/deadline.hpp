#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velka::http {

// A point in time by which what a connection waits for must be done, and the
// watchdog that acts once it has passed.
//
// Moving the point is meant to be cheap enough to do for every request: it
// stores a time and touches no timer as long as the point moves later. The
// watchdog's timer never sleeps longer than recheckEvery; when it wakes
// before the point (because the point moved on), it sleeps again. Only
// moving the point before the timer's wake-up re-arms the timer, so timeouts
// shorter than recheckEvery cost a timer operation each.
//
// Not thread-safe: everything runs on the owner's executor.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(boost::asio::any_io_executor executor, Clock::duration recheckEvery)
      : timer_(std::move(executor), Clock::time_point::max()), recheckEvery_(recheckEvery) {}

  // From now on, what runs must be done within timeout (give or take the
  // coarse clock's tick, a few milliseconds).
  void ExpiresAfter(Clock::duration timeout) {
    due_ = coarseNow() + timeout;
    // Waking later than the point would be too late: wake earlier.
    if (due_ < timer_.expiry()) timer_.expires_at(due_);
  }

  // No bound until the next ExpiresAfter.
  void ExpiresNever() { due_ = Clock::time_point::max(); }

  // Has a point ever passed? What expired() does usually cannot be undone.
  bool Expired() const { return expired_; }

  // The watchdog: calls expired() once the point has passed (after which no
  // bound holds until the next ExpiresAfter), until Stop().
  template <class OnExpiry>
  boost::asio::awaitable<void> Watch(OnExpiry expired) {
    while (!stopped_) {
      const Clock::time_point now = Clock::now();
      if (due_ <= now) {
        due_ = Clock::time_point::max();
        expired_ = true;
        expired();
        continue;
      }
      // On the clock ExpiresAfter reads, so that a later ExpiresAfter never
      // finds the timer set past its point.
      timer_.expires_at(std::min(due_, coarseNow() + recheckEvery_));
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // Ends the watchdog; no more expiries after this.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  // The steady clock's time as of its last tick: a few times cheaper to read
  // than the clock itself, which this is set from several times a request.
  // CLOCK_MONOTONIC_COARSE runs on the steady clock's timeline, behind it by
  // less than a tick.
  static Clock::time_point coarseNow() {
#ifdef CLOCK_MONOTONIC_COARSE
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0) {
      return Clock::time_point(std::chrono::seconds(now.tv_sec) +
                               std::chrono::nanoseconds(now.tv_nsec));
    }
#endif
    return Clock::now();
  }

  boost::asio::steady_timer timer_;
  Clock::duration recheckEvery_;
  Clock::time_point due_ = Clock::time_point::max();
  bool expired_ = false;
  bool stopped_ = false;
};

}  // namespace velka::http
