#include "server/frontend/hub.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/thread_name.hpp"
#include "platform/http/client_signal.hpp"
#include "platform/log/log.hpp"

namespace velka::frontend {

namespace asio = boost::asio;

SharedAppEvent Delivery::AsAppEvent() const {
  auto* event = std::get_if<SharedAppEvent>(&item);
  return event ? *event : nullptr;
}

SharedOrderEvent Delivery::AsOrderEvent() const {
  auto* event = std::get_if<SharedOrderEvent>(&item);
  return event ? *event : nullptr;
}

std::shared_ptr<Hub> Hub::newHub(size_t maxBacklog) {
  return std::shared_ptr<Hub>(new Hub(maxBacklog));
}

Hub::Hub(size_t maxBacklog)
    : work_(asio::make_work_guard(context_)), maxBacklog_(std::max<size_t>(maxBacklog, 1)) {}

Hub::~Hub() {
  {
    // A writer waiting for the hub goes on; what it posts is never run.
    std::lock_guard lock(backlogMutex_);
    running_ = false;
  }
  backlogShrank_.notify_all();
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
  // Waiting requests and status streams see their queues closed rather than
  // waiting on.
  for (const auto& client : clients_) client->inbox->Close();
  for (const auto& client : joining_) client->inbox->Close();
  for (const auto& [orderRef, queues] : statusStreams_) {
    for (const auto& queue : queues) queue->Close();
  }
}

void Hub::Start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(backlogMutex_);
    running_ = true;
  }
  thread_ = std::thread([this] {
    async::NameThisThread("velka-hub");
    run();
  });
}

void Hub::run() { context_.run(); }

void Hub::Register(std::shared_ptr<Client> client) {
  std::lock_guard lock(membershipMutex_);
  joining_.insert(std::move(client));
  postMembershipLocked();
}

void Hub::Unregister(std::shared_ptr<Client> client) {
  std::lock_guard lock(membershipMutex_);
  if (joining_.erase(client) > 0) return;  // it never joined
  leaving_.insert(std::move(client));
  postMembershipLocked();
}

// One task takes every hand-over made until it runs. A change delivered
// after a Register is posted after the task that takes it: the one already
// waiting, or the one this Register posts.
void Hub::postMembershipLocked() {
  if (membershipPosted_) return;
  membershipPosted_ = true;
  asio::post(context_, [this] { takeJoinsAndLeaves(); });
}

void Hub::takeJoinsAndLeaves() {
  ClientSet joining;
  ClientSet leaving;
  {
    std::lock_guard lock(membershipMutex_);
    joining.swap(joining_);
    leaving.swap(leaving_);
    membershipPosted_ = false;
  }
  for (const auto& client : joining) add(client);
  for (const auto& client : leaving) {
    // A client the hub dropped is not closed a second time.
    if (clients_.contains(client)) closeClient(client);
  }
}

void Hub::Deliver(SharedChange change) {
  {
    std::unique_lock lock(backlogMutex_);
    if (running_ && backlog_ >= maxBacklog_) {
      if (!backlogLogged_) {
        backlogLogged_ = true;
        log::Printf("the hub is {} commits behind: commits wait for it", backlog_);
      }
      backlogShrank_.wait(lock, [this] { return !running_ || backlog_ < maxBacklog_; });
    }
    ++backlog_;
  }
  asio::post(context_, [this, change = std::move(change)] {
    fanOut(*change);
    {
      std::lock_guard lock(backlogMutex_);
      --backlog_;
    }
    backlogShrank_.notify_one();
  });
}

std::shared_ptr<StatusQueue> Hub::WatchStatus(const std::string& orderRef) {
  // Room for the messages of a reader that falls behind; the last one always
  // fits (see updateStatusStreams).
  auto queue = StatusQueue::New(kStatusQueueCapacity);
  asio::post(context_, [this, orderRef, queue] { statusStreams_[orderRef].insert(queue); });
  return queue;
}

void Hub::UnwatchStatus(const std::string& orderRef, std::shared_ptr<StatusQueue> queue) {
  asio::post(context_, [this, orderRef, queue = std::move(queue)] {
    auto found = statusStreams_.find(orderRef);
    if (found == statusStreams_.end()) return;
    found->second.erase(queue);
    if (found->second.empty()) statusStreams_.erase(found);
  });
}

asio::awaitable<SessionList::Page> Hub::AdminSessions(SessionList::Filter filter,
                                                      std::string search) {
  auto page = [](Hub* hub, SessionList::Filter filter,
                 std::string search) -> asio::awaitable<SessionList::Page> {
    co_return hub->sessions_.Recent(SessionList::Clock::now(), filter, search);
  };
  co_return co_await asio::co_spawn(context_, page(this, std::move(filter), std::move(search)),
                                    asio::use_awaitable);
}

void Hub::SeedSessions(const std::vector<StoredSession>& sessions) {
  for (const StoredSession& session : sessions) {
    sessions_.Update(session.event, session.at, session.order);
  }
}

namespace {

using ClientIndex = std::unordered_map<std::string, std::unordered_set<std::shared_ptr<Client>>>;

void eraseFrom(ClientIndex& index, const std::optional<std::string>& key,
               const std::shared_ptr<Client>& client) {
  if (!key) return;
  auto found = index.find(*key);
  if (found == index.end()) return;
  found->second.erase(client);
  if (found->second.empty()) index.erase(found);
}

// The clients of the index under key, copied: offering may drop a client.
std::vector<std::shared_ptr<Client>> clientsOf(const ClientIndex& index, const std::string& key) {
  auto found = index.find(key);
  if (found == index.end()) return {};
  return {found->second.begin(), found->second.end()};
}

bool isNewer(const Client& client, int64_t id) { return !client.from || *client.from < id; }

}  // namespace

void Hub::add(const std::shared_ptr<Client>& client) {
  clients_.insert(client);
  const ClientSubscriptions& wants = client->subscriptions;
  if (wants.appForPersonalNumber) byPersonalNumber_[*wants.appForPersonalNumber].insert(client);
  if (wants.orderAutoStartToken) byAutoStartToken_[*wants.orderAutoStartToken].insert(client);
  if (wants.adminSessions) adminClients_.insert(client);
}

void Hub::closeClient(const std::shared_ptr<Client>& client) {
  client->inbox->Close();
  clients_.erase(client);
  eraseFrom(byPersonalNumber_, client->subscriptions.appForPersonalNumber, client);
  eraseFrom(byAutoStartToken_, client->subscriptions.orderAutoStartToken, client);
  adminClients_.erase(client);
}

void Hub::offer(const std::shared_ptr<Client>& client, Delivery delivery) {
  if (!client->inbox->TrySend(delivery)) closeClient(client);
}

void Hub::fanOut(const CommittedChange& change) {
  for (const SharedOrderEvent& order : change.orders) {
    offerToWaiters(byAutoStartToken_, order->AutoStartToken, order->OrderEventId,
                   Delivery{.item = order, .committedAt = change.committedAt});
    updateStatusStreams(*order);
  }
  const auto now = SessionList::Clock::now();
  for (const SharedAppEvent& app : change.apps) {
    sessions_.Update(app, now);
    offerToWaiters(byPersonalNumber_, app->PersonalNumber, app->AppEventId,
                   Delivery{.item = app, .committedAt = change.committedAt});
  }
  // After the app rows: the row that a new app row names is in the same
  // write, and the session shows it from then on.
  for (const SharedOrderEvent& order : change.orders) sessions_.UpdateOrder(order);
  if (change.apps.empty()) return;
  // Numbers that went quiet are forgotten now and then, not at every change.
  if (now - sessionsPruned_ > std::chrono::minutes(1)) {
    sessions_.Prune(now);
    sessionsPruned_ = now;
  }
  wakeAdminClients(change);
}

void Hub::offerToWaiters(const std::unordered_map<std::string, ClientSet>& index,
                         const std::optional<std::string>& key, int64_t id,
                         const Delivery& delivery) {
  if (!key) return;
  for (const auto& client : clientsOf(index, *key)) {
    if (isNewer(*client, id)) offer(client, delivery);
  }
}

void Hub::wakeAdminClients(const CommittedChange& change) {
  const auto now = SessionList::Clock::now();
  // Copied: offering may drop a client from the set.
  for (auto client : std::vector(adminClients_.begin(), adminClients_.end())) {
    if (client->adminWoken) continue;
    const ClientSubscriptions& wants = client->subscriptions;
    const bool shown = std::any_of(change.apps.begin(), change.apps.end(), [&](const auto& app) {
      return SessionList::Shows(*app, wants.adminSessionFilter, wants.adminSearch);
    });
    if (!shown) continue;
    client->adminWoken = true;
    AdminSessionsChanged changed{
        sessions_.Recent(now, wants.adminSessionFilter, wants.adminSearch)};
    offer(client, Delivery{.item = std::move(changed), .committedAt = change.committedAt});
  }
}

void Hub::updateStatusStreams(const db::OrderEvent& row) {
  if (!row.OrderRef || !row.OrderEventType) return;
  const bool collected = *row.OrderEventType == "order.collected";
  const bool finalized = *row.OrderEventType == "order.finalized";
  if (!collected && !finalized) return;
  auto found = statusStreams_.find(*row.OrderRef);
  if (found == statusStreams_.end()) return;
  orders::Event message{.OrderRef = *row.OrderRef};
  if (collected) {
    message.Type = "collected";
    for (const auto& queue : found->second) {
      // A reader that fell this far behind skips collects; the slot kept free
      // is for the order's end, which it must see.
      if (queue->Size() + 1 >= kStatusQueueCapacity) continue;
      orders::Event copy = message;
      queue->TrySend(copy);
    }
    return;
  }
  message.Type = row.OrderState == "complete" ? "completed" : "failed";
  for (const auto& queue : found->second) {
    orders::Event copy = message;
    // The last message goes first, so a reader always sees it before the end.
    queue->TrySend(copy);
    queue->Close();
  }
  statusStreams_.erase(found);
}

Subscription::Subscription(std::shared_ptr<Hub> hub, ClientSubscriptions subscriptions,
                           std::optional<int64_t> from)
    : hub_(std::move(hub)), client_(std::make_shared<Client>()) {
  client_->subscriptions = std::move(subscriptions);
  client_->from = from;
  hub_->Register(client_);
}

Subscription::~Subscription() { hub_->Unregister(client_); }

namespace {

// What ends a wait besides a delivery: each cancels the wait's receive. The
// handlers of the timer and the client's going hold it, so it outlives the
// wait when they run after its end.
struct WaitEnders {
  asio::cancellation_signal receive;
  asio::cancellation_signal clientWait;

  void EndReceive() { receive.emit(asio::cancellation_type::terminal); }
};

}  // namespace

// The wait is the receive alone, which the timer and the client's going
// cancel: a delivery resumes the request straight from its hand-over,
// without first waiting for the other two to be cancelled, and nothing
// throws.
asio::awaitable<ErrorOr<std::optional<Delivery>>> Subscription::Wait(
    std::chrono::steady_clock::duration wait, const http::Request& request) {
  auto enders = std::make_shared<WaitEnders>();
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  timer.async_wait([enders](boost::system::error_code error) {
    if (!error) enders->EndReceive();
  });
  if (request.clientSignal) {
    request.clientSignal->OnRaise(enders->clientWait.slot(), [enders](bool raised) {
      if (raised) enders->EndReceive();
    });
  }

  auto [error, delivery] = co_await client_->inbox->AsyncReceive(
      asio::bind_cancellation_slot(enders->receive.slot(), asio::as_tuple(asio::use_awaitable)));
  timer.cancel();
  enders->clientWait.emit(asio::cancellation_type::terminal);
  if (error) co_return std::optional<Delivery>();  // ended by the timer or the client
  if (!delivery) co_return Error("the hub closed the channel");
  co_return std::move(delivery);
}

}  // namespace velka::frontend
