#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace velka::http {

// Tells the handlers of one connection that its client went away. The
// connection raises it; handlers wait for it (Request::ClientGone). All calls
// belong on the executor given at construction (the connection's).
class ClientSignal {
 public:
  explicit ClientSignal(boost::asio::any_io_executor executor);
  ~ClientSignal();
  ClientSignal(const ClientSignal&) = delete;
  ClientSignal& operator=(const ClientSignal&) = delete;

  // Marks the client gone for good and wakes every waiter.
  void Raise();
  bool Raised() const;

  // Completes once raised; a cancelled wait ends with operation_aborted.
  boost::asio::awaitable<void> Wait();
  // The same wait as a callback, for waits raced by hand: done(true) once
  // raised (posted, when it already is); done(false) when the wait is
  // cancelled through slot first, or the signal ends.
  void OnRaise(boost::asio::cancellation_slot slot, std::function<void(bool raised)> done);

 private:
  struct State;
  // Shared with the waits of OnRaise, which outlive the signal when it ends
  // before them.
  std::shared_ptr<State> state_;
};

}  // namespace velka::http
