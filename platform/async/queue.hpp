#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

// A bounded first-in-first-out queue between coroutines that may run on
// different threads. A full queue makes senders wait; an empty one makes
// receivers wait. Closing it lets receivers take what is left and then see
// the end. Asio's own channels drop buffered values on close, which is why
// this exists.
namespace velka::async {

template <typename T>
class Queue : public std::enable_shared_from_this<Queue<T>> {
 public:
  static std::shared_ptr<Queue> New(std::size_t capacity) {
    return std::shared_ptr<Queue>(new Queue(capacity));
  }

  // Completes with true once the value is in the queue (or handed to a
  // waiting receiver), waiting while the queue is full; with false, the
  // value dropped, when the queue is or gets closed first.
  template <typename CompletionToken>
  auto AsyncSend(T value, CompletionToken&& token);

  // Puts the value in without waiting and returns true; false, the value
  // left as it was, when the queue is full or closed.
  bool TrySend(T& value);

  // How many values wait in the queue now. A sender that is the queue's only
  // one can rely on it as an upper bound: receivers only take values away.
  std::size_t Size() const;

  // Completes with the oldest value, waiting while the queue is empty; with
  // no value once the queue is closed and empty. Supports cancellation (it
  // then ends with operation_aborted and takes nothing), so that waiting can
  // be raced against something else with awaitable operators.
  template <typename CompletionToken>
  auto AsyncReceive(CompletionToken&& token);

  // Waiting senders get false; waiting receivers, which only wait on an
  // empty queue, see the end. Later sends are dropped.
  void Close();

 private:
  using error_code = boost::system::error_code;

  // A suspended operation; Complete posts its handler to the handler's own
  // executor, so no handler ever runs on the thread of another coroutine.
  struct Receiver {
    virtual ~Receiver() = default;
    virtual void Complete(error_code error, std::optional<T> value) = 0;
  };
  struct Sender {
    explicit Sender(T v) : value(std::move(v)) {}
    virtual ~Sender() = default;
    virtual void Complete(bool sent) = 0;
    T value;
  };

  template <typename Handler>
  class ReceiveOp;
  template <typename Handler>
  class SendOp;
  class CancelReceive;

  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  void startReceive(std::shared_ptr<Receiver> receiver, boost::asio::cancellation_slot slot);
  void startSend(std::shared_ptr<Sender> sender);
  // Removes a receiver that is still waiting; false when it was completed.
  bool withdraw(const Receiver* receiver);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<T> values_;
  std::list<std::shared_ptr<Receiver>> receivers_;  // waiting; values_ is empty then
  std::list<std::shared_ptr<Sender>> senders_;      // waiting; values_ is full then
};

template <typename T>
template <typename Handler>
class Queue<T>::ReceiveOp final : public Receiver,
                                  public std::enable_shared_from_this<ReceiveOp<Handler>> {
 public:
  explicit ReceiveOp(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))),
        slot_(boost::asio::get_associated_cancellation_slot(handler_)) {}

  boost::asio::cancellation_slot slot() const { return slot_; }

  void Complete(error_code error, std::optional<T> value) override {
    auto executor = work_.get_executor();
    boost::asio::post(executor,
                      [self = this->shared_from_this(), error, value = std::move(value)]() mutable {
                        // On the handler's own thread, where cancellation is emitted too.
                        if (self->slot_.is_connected()) self->slot_.clear();
                        auto work = std::move(self->work_);
                        std::move(self->handler_)(error, std::move(value));
                      });
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  boost::asio::cancellation_slot slot_;
};

template <typename T>
template <typename Handler>
class Queue<T>::SendOp final : public Sender, public std::enable_shared_from_this<SendOp<Handler>> {
 public:
  SendOp(T value, Handler handler)
      : Sender(std::move(value)),
        handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  void Complete(bool sent) override {
    auto executor = work_.get_executor();
    boost::asio::post(executor, [self = this->shared_from_this(), sent]() mutable {
      auto work = std::move(self->work_);
      std::move(self->handler_)(sent);
    });
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

// Installed in a waiting receiver's cancellation slot: takes the receiver
// off the queue, unless a sender got to it first.
template <typename T>
class Queue<T>::CancelReceive {
 public:
  CancelReceive(std::weak_ptr<Queue> queue, std::weak_ptr<Receiver> receiver)
      : queue_(std::move(queue)), receiver_(std::move(receiver)) {}

  void operator()(boost::asio::cancellation_type type) {
    if ((type & boost::asio::cancellation_type::all) == boost::asio::cancellation_type::none) {
      return;
    }
    auto queue = queue_.lock();
    auto receiver = receiver_.lock();
    if (!queue || !receiver) return;
    if (queue->withdraw(receiver.get())) {
      receiver->Complete(boost::asio::error::operation_aborted, std::nullopt);
    }
  }

 private:
  std::weak_ptr<Queue> queue_;
  std::weak_ptr<Receiver> receiver_;
};

template <typename T>
template <typename CompletionToken>
auto Queue<T>::AsyncReceive(CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(error_code, std::optional<T>)>(
      // A plain pointer: the initiation stays in the awaiting coroutine's
      // frame, and a strong one would make queue, waiting operation and
      // frame keep each other alive. The caller holds the queue meanwhile.
      [self = this](auto handler) {
        auto op = std::make_shared<ReceiveOp<decltype(handler)>>(std::move(handler));
        auto slot = op->slot();
        self->startReceive(std::move(op), slot);
      },
      token);
}

template <typename T>
template <typename CompletionToken>
auto Queue<T>::AsyncSend(T value, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(bool)>(
      [self = this](auto handler, T value) {
        self->startSend(
            std::make_shared<SendOp<decltype(handler)>>(std::move(value), std::move(handler)));
      },
      token, std::move(value));
}

template <typename T>
void Queue<T>::startReceive(std::shared_ptr<Receiver> receiver,
                            boost::asio::cancellation_slot slot) {
  std::unique_lock lock(mu_);
  if (!values_.empty()) {
    T value = std::move(values_.front());
    values_.pop_front();
    // Room again: the longest-waiting sender gets its value in.
    std::shared_ptr<Sender> sender;
    if (!senders_.empty()) {
      sender = std::move(senders_.front());
      senders_.pop_front();
      values_.push_back(std::move(sender->value));
    }
    lock.unlock();
    receiver->Complete({}, std::move(value));
    if (sender) sender->Complete(true);
    return;
  }
  if (closed_) {
    lock.unlock();
    receiver->Complete({}, std::nullopt);
    return;
  }
  receivers_.push_back(receiver);
  lock.unlock();
  // A sender may complete the receiver before the handler is installed;
  // the completion is posted and clears the slot on this same thread, so it
  // always finds the handler in place.
  if (slot.is_connected()) {
    slot.template emplace<CancelReceive>(this->weak_from_this(), receiver);
  }
}

template <typename T>
void Queue<T>::startSend(std::shared_ptr<Sender> sender) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    sender->Complete(false);
    return;
  }
  if (!receivers_.empty()) {
    auto receiver = std::move(receivers_.front());
    receivers_.pop_front();
    lock.unlock();
    receiver->Complete({}, std::move(sender->value));
    sender->Complete(true);
    return;
  }
  if (values_.size() < capacity_) {
    values_.push_back(std::move(sender->value));
    lock.unlock();
    sender->Complete(true);
    return;
  }
  senders_.push_back(std::move(sender));
}

template <typename T>
std::size_t Queue<T>::Size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

template <typename T>
bool Queue<T>::TrySend(T& value) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  if (!receivers_.empty()) {
    auto receiver = std::move(receivers_.front());
    receivers_.pop_front();
    lock.unlock();
    receiver->Complete({}, std::move(value));
    return true;
  }
  if (values_.size() >= capacity_) return false;
  values_.push_back(std::move(value));
  return true;
}

template <typename T>
bool Queue<T>::withdraw(const Receiver* receiver) {
  std::lock_guard lock(mu_);
  for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
    if (it->get() == receiver) {
      receivers_.erase(it);
      return true;
    }
  }
  return false;
}

template <typename T>
void Queue<T>::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  auto receivers = std::move(receivers_);
  auto senders = std::move(senders_);
  receivers_.clear();
  senders_.clear();
  lock.unlock();
  for (auto& receiver : receivers) receiver->Complete({}, std::nullopt);
  for (auto& sender : senders) sender->Complete(false);
}

}  // namespace velka::async
