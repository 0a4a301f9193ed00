/*
 * Drives a queue of ints through coroutines and checks what sending, receiving and closing do
 * while it has room, is full, is empty or is closed. Some tests run one coroutine to its end with
 * SyncRun. Those that must look at a coroutine while it is suspended spawn it on an io_context and
 * call poll(), which runs what is ready and returns without blocking.
 */
#include "platform/async/queue.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/platform/http/sync_run.hpp"

namespace velka::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using http::SyncRun;
using IntQueue = Queue<int>;

// Receives until the end and returns everything taken.
asio::awaitable<std::vector<int>> drain(std::shared_ptr<IntQueue> queue) {
  // The loop stops at the first empty optional, so the queue must be closed at some point or the
  // caller waits forever. A received 0 does not stop it, as the optional is tested and not the
  // number.
  std::vector<int> taken;
  while (auto value = co_await queue->AsyncReceive(asio::use_awaitable)) taken.push_back(*value);
  co_return taken;
}

TEST(Queue, ClosedQueueYieldsWhatItHoldsThenEnds) {
  auto queue = IntQueue::New(100);
  auto run = [&]() -> asio::awaitable<std::vector<int>> {
    EXPECT_TRUE(co_await queue->AsyncSend(1, asio::use_awaitable));
    int two = 2;
    EXPECT_TRUE(queue->TrySend(two));
    queue->Close();
    // Sending to a closed queue completes with false; the 3 must not show up in what drain
    // returns.
    EXPECT_FALSE(co_await queue->AsyncSend(3, asio::use_awaitable));
    auto taken = co_await drain(queue);
    // The end stays the end.
    EXPECT_FALSE(co_await queue->AsyncReceive(asio::use_awaitable));
    co_return taken;
  };
  EXPECT_EQ(SyncRun(run()), (std::vector<int>{1, 2}));
}

TEST(Queue, FullQueueMakesSendersWaitInTurn) {
  asio::io_context context;
  auto queue = IntQueue::New(1);
  std::vector<int> sent;
  for (int value : {1, 2, 3}) {
    // value is captured by copy because the coroutines run in poll(), after the loop variable is
    // gone.
    asio::co_spawn(
        context,
        [&, value]() -> asio::awaitable<void> {
          const bool put = co_await queue->AsyncSend(value, asio::use_awaitable);
          if (put) sent.push_back(value);
        },
        asio::detached);
  }
  // With room for one, the 1 goes in and the senders of 2 and 3 stay suspended.
  context.poll();
  EXPECT_EQ(sent, (std::vector<int>{1}));
  int four = 4;
  EXPECT_FALSE(queue->TrySend(four));
  EXPECT_EQ(four, 4);  // left as it was

  std::vector<int> taken;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        taken.push_back(*co_await queue->AsyncReceive(asio::use_awaitable));
      },
      asio::detached);
  // Taking the 1 frees the only place, which goes to the sender of 2, the first in line; 3 still
  // waits.
  context.poll();
  EXPECT_EQ(taken, (std::vector<int>{1}));
  EXPECT_EQ(sent, (std::vector<int>{1, 2}));

  // Closing fails the sender still waiting; the value already in stays.
  queue->Close();
  context.poll();
  EXPECT_EQ(sent, (std::vector<int>{1, 2}));
  EXPECT_EQ(SyncRun(drain(queue)), (std::vector<int>{2}));
}

TEST(Queue, WaitingReceiverWakesOnItsOwnThread) {
  auto queue = IntQueue::New(100);
  asio::io_context readerContext;
  std::optional<int> received;
  std::thread::id receivedOn;
  asio::co_spawn(
      readerContext,
      [&]() -> asio::awaitable<void> {
        received = co_await queue->AsyncReceive(asio::use_awaitable);
        receivedOn = std::this_thread::get_id();
      },
      asio::detached);
  // The receive starts on this thread but must resume on the one that calls run(), which
  // receivedOn shows.
  readerContext.poll();  // now waiting
  std::thread reader([&] { readerContext.run(); });
  const auto readerId = reader.get_id();

  EXPECT_TRUE(SyncRun([&]() -> asio::awaitable<bool> {
    co_return co_await queue->AsyncSend(7, asio::use_awaitable);
  }()));
  reader.join();  // run() returns once the receiver has finished
  EXPECT_EQ(received, 7);
  EXPECT_EQ(receivedOn, readerId);
}

TEST(Queue, CancelledReceiveTakesNothing) {
  auto queue = IntQueue::New(100);
  auto run = [&]() -> asio::awaitable<std::optional<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // The operator waits for whichever finishes first and cancels the other. Nothing has been
    // sent, so the timer wins, giving index 1.
    auto winner = co_await (queue->AsyncReceive(asio::use_awaitable) ||
                            timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
    // The withdrawn receiver does not swallow the next value.
    EXPECT_TRUE(co_await queue->AsyncSend(5, asio::use_awaitable));
    co_return co_await queue->AsyncReceive(asio::use_awaitable);
  };
  EXPECT_EQ(SyncRun(run()), 5);
}

TEST(Queue, CloseEndsAWaitingReceiver) {
  asio::io_context context;
  auto queue = IntQueue::New(100);
  bool ended = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        ended = !(co_await queue->AsyncReceive(asio::use_awaitable)).has_value();
      },
      asio::detached);
  context.poll();
  EXPECT_FALSE(ended);
  queue->Close();
  context.run();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace velka::async
