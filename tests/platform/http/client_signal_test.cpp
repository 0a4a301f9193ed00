/*
 * Checks how a coroutine learns that its client has left. The helpers build a ClientSignal on
 * their own executor, raise it early, late or not at all, and return what the waiter saw for the
 * TEST bodies to compare. A request reaches the signal through its clientSignal pointer; with that
 * pointer empty, its client counts as staying.
 */
#include "platform/http/client_signal.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/http/message.hpp"
#include "tests/platform/http/sync_run.hpp"

namespace velka::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Which of "a timer that has already expired" and "the client went away" a
// handler sees first; raiseFirst raises the signal before the race starts.
asio::awaitable<size_t> race(bool withSignal, bool raiseFirst) {
  auto executor = co_await asio::this_coro::executor;
  Request request;
  if (withSignal) request.clientSignal = std::make_shared<ClientSignal>(executor);
  // raiseFirst needs withSignal, because the pointer is null without it.
  if (raiseFirst) request.clientSignal->Raise();
  asio::steady_timer timer(executor, asio::steady_timer::duration::zero());
  // The index is 0 for the timer and 1 for the client. The operator cancels the loser and waits
  // for it to finish, so ClientGone must end on cancellation even when there is no signal.
  auto winner = co_await (timer.async_wait(asio::use_awaitable) || request.ClientGone());
  co_return winner.index();
}

TEST(ClientGone, RacesAgainstWhatAHandlerWaitsFor) {
  EXPECT_EQ(SyncRun(race(true, true)), 1u);
  EXPECT_EQ(SyncRun(race(true, false)), 0u);
  EXPECT_EQ(SyncRun(race(false, false)), 0u);
}

asio::awaitable<int> raiseWakesEveryWaiter() {
  auto executor = co_await asio::this_coro::executor;
  Request request;
  request.clientSignal = std::make_shared<ClientSignal>(executor);
  // post does not run the lambda inside this call, which lets the coroutine go on to its two waits
  // before the raise.
  asio::post(executor, [signal = request.clientSignal] { signal->Raise(); });
  co_await (request.ClientGone() && request.ClientGone());
  EXPECT_TRUE(request.ClientIsGone());
  co_await request.ClientGone();  // already gone: at once
  co_return 3;
}

TEST(ClientGone, RaiseWakesEveryWaiterAndStays) { EXPECT_EQ(SyncRun(raiseWakesEveryWaiter()), 3); }

// What OnRaise reports for a signal raised before the wait, during it, or
// not at all with the wait cancelled.
asio::awaitable<bool> onRaise(bool raiseFirst, bool cancel) {
  auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<ClientSignal>(executor);
  if (raiseFirst) signal->Raise();
  asio::cancellation_signal cancellation;
  // This timer never expires and serves as an event: cancel() in the callback ends the wait below.
  // cancel() only reaches a wait that has begun, so the callback has to run after OnRaise and emit
  // have returned.
  asio::steady_timer reported(executor, asio::steady_timer::time_point::max());
  bool raised = false;
  signal->OnRaise(cancellation.slot(), [&](bool value) {
    raised = value;
    reported.cancel();
  });
  if (cancel) {
    cancellation.emit(asio::cancellation_type::terminal);
  } else if (!raiseFirst) {
    asio::post(executor, [signal] { signal->Raise(); });
  }
  co_await reported.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return raised;
}

TEST(ClientGone, OnRaiseReportsWhetherTheClientWent) {
  EXPECT_TRUE(SyncRun(onRaise(true, false)));
  EXPECT_TRUE(SyncRun(onRaise(false, false)));
  EXPECT_FALSE(SyncRun(onRaise(false, true)));
}

asio::awaitable<bool> requestWithoutConnection() {
  Request request;
  co_return request.ClientIsGone();
}

TEST(ClientGone, ARequestWithoutConnectionKeepsItsClient) {
  EXPECT_FALSE(SyncRun(requestWithoutConnection()));
}

}  // namespace
}  // namespace velka::http
