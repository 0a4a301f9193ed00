/*
 * Turns a never-expiring timer into a one-shot event. Raising sets a flag and cancels the timer;
 * waits on the signal check the flag before they start and again on waking, which tells the event
 * from their own cancellation.
 */
#include "platform/http/client_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http/message.hpp"

namespace velka::http {
namespace {

namespace asio = boost::asio;

// A timer that never expires serves as the event: waiters complete when it
// is cancelled, either by Raise (all of them) or by their own cancellation.
asio::awaitable<void> waitOn(asio::steady_timer& timer, const bool& raised) {
  // The tuple form returns the cancellation error instead of throwing it, leaving the flag to
  // decide the outcome.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!raised) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

struct ClientSignal::State {
  explicit State(asio::any_io_executor executor)
      : timer(std::move(executor), asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool raised = false;
};

ClientSignal::ClientSignal(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

ClientSignal::~ClientSignal() = default;

void ClientSignal::Raise() {
  if (state_->raised) return;
  state_->raised = true;
  state_->timer.cancel();
}

bool ClientSignal::Raised() const { return state_->raised; }

asio::awaitable<void> ClientSignal::Wait() {
  if (state_->raised) co_return;
  co_await waitOn(state_->timer, state_->raised);
}

void ClientSignal::OnRaise(asio::cancellation_slot slot, std::function<void(bool raised)> done) {
  if (state_->raised) {
    asio::post(state_->timer.get_executor(), [done = std::move(done)] { done(true); });
    return;
  }
  // The weak pointer lets the state die with the signal; its timer's destruction then cancels this
  // wait, and done gets false.
  state_->timer.async_wait(asio::bind_cancellation_slot(
      slot, [state = std::weak_ptr(state_), done = std::move(done)](boost::system::error_code) {
        auto alive = state.lock();
        done(alive && alive->raised);
      }));
}

asio::awaitable<void> Request::ClientGone() const {
  // This copy keeps the signal alive in the coroutine frame even if the request goes first.
  std::shared_ptr<ClientSignal> signal = clientSignal;
  if (signal) {
    co_await signal->Wait();
    co_return;
  }
  // Without a signal, only cancelling the wait ends it, with operation_aborted.
  const bool never = false;
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await waitOn(forever, never);
}

bool Request::ClientIsGone() const { return clientSignal && clientSignal->Raised(); }

}  // namespace velka::http
