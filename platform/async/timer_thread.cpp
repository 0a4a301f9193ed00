#include "platform/async/timer_thread.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/system_timer.hpp>

namespace velka {

TimerThread::TimerThread()
    : context_(std::make_unique<boost::asio::io_context>(1)),
      work_(context_->get_executor()),
      thread_([context = context_.get()] { context->run(); }) {}

TimerThread::~TimerThread() {
  work_.reset();
  context_->stop();
  if (thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
    return;
  }
  // The owner went with the last function that held it, on this very
  // thread, which is still inside the context: the context must outlive
  // the function, so it is let go of instead of destroyed.
  thread_.detach();
  static_cast<void>(context_.release());
}

void TimerThread::At(std::chrono::system_clock::time_point at, std::function<void()> function) {
  boost::asio::post(
      *context_, [context = context_.get(), at, function = std::move(function)]() mutable {
        auto timer = std::make_shared<boost::asio::system_timer>(*context, at);
        timer->async_wait([timer, function = std::move(function)](boost::system::error_code ec) {
          if (!ec) function();
        });
      });
}

}  // namespace velka
