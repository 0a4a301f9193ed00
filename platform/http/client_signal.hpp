#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velka::http
