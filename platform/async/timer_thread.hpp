#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velka {

// A thread of its own that runs functions at points in wall-clock time.
// What it runs may start coroutines on its executor, which then wait
// there without holding any other thread.
class TimerThread {
 public:
  TimerThread();
  // Stops the thread; what has not run yet never does.
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  boost::asio::io_context::executor_type executor() { return context_->get_executor(); }

  // Runs the function on the thread at the time, at once when it is past.
  // Safe from any thread.
  void At(std::chrono::system_clock::time_point at, std::function<void()> function);

 private:
  std::unique_ptr<boost::asio::io_context> context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace velka
