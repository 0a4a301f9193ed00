#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velka::http {

// io_contexts run by one thread each. What is bound to one of them runs on
// its thread alone, so a connection placed there needs no strand: its
// coroutine and its completion handlers never run at the same time, and
// completions are delivered without the cross-thread hand-offs of a strand.
class IoContextPool {
 public:
  // At least one context.
  explicit IoContextPool(int threads) {
    const int count = std::max(threads, 1);
    contexts_.reserve(static_cast<size_t>(count));
    // The hint says one thread runs each context; other threads may still
    // post to it (database completions, Listener::Close).
    for (int i = 0; i < count; ++i)
      contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  }

  // Stops the threads before the contexts go, so that no handler runs while
  // another context is being torn down.
  ~IoContextPool() {
    work_.clear();
    for (auto& context : contexts_) context->stop();
    for (std::thread& runner : runners_) runner.join();
  }

  IoContextPool(const IoContextPool&) = delete;
  IoContextPool& operator=(const IoContextPool&) = delete;

  boost::asio::io_context& First() { return *contexts_.front(); }

  // The contexts in turn. Thread-safe.
  boost::asio::io_context& Next() {
    size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
    return *contexts_[turn % contexts_.size()];
  }

  // Runs every context on a thread of its own until the pool is destroyed.
  // Returns at once; call it once.
  void Start() {
    for (auto& context : contexts_) {
      work_.emplace_back(context->get_executor());
      runners_.emplace_back([&context = *context] { context.run(); });
    }
  }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> runners_;
  std::atomic<size_t> next_{0};
};

}  // namespace velka::http
