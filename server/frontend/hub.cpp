#include "server/frontend/hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/client_signal.hpp"
#include "platform/json/encode.hpp"
#include "platform/log/log.hpp"

namespace velka::frontend {

namespace asio = boost::asio;

std::shared_ptr<Hub> Hub::newHub() { return std::shared_ptr<Hub>(new Hub()); }

Hub::Hub() : work_(asio::make_work_guard(context_)) {}

Hub::~Hub() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
  // Waiting requests see their inboxes closed rather than waiting on.
  for (const auto& client : clients_) client->inbox->Close();
}

void Hub::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Hub::run() { context_.run(); }

void Hub::Register(std::shared_ptr<Client> client) {
  if (client->subscriptions.adminSessions) ++adminClients_;
  asio::post(context_, [this, client = std::move(client)] { add(client); });
}

void Hub::Unregister(std::shared_ptr<Client> client) {
  if (client->subscriptions.adminSessions) --adminClients_;
  asio::post(context_, [this, client = std::move(client)] {
    // A client the hub dropped is not closed a second time.
    if (clients_.contains(client)) closeClient(client);
  });
}

void Hub::Orders(SharedOrderEvent event) {
  asio::post(context_, [this, event = std::move(event)] { fanOutOrder(event); });
}

void Hub::AppSessions(SharedAppEvent event) {
  asio::post(context_, [this, event = std::move(event)] { fanOutAppSession(event); });
}

void Hub::AdminSessions(AdminSessionList sessions) {
  asio::post(context_, [this, sessions = std::move(sessions)] { fanOutAdminSessions(sessions); });
}

void Hub::Broadcast(std::string message) {
  asio::post(context_, [this, message = std::move(message)] {
    // Copied: offering may drop a client from the set.
    for (auto client : std::vector(messageClients_.begin(), messageClients_.end())) {
      offer(client, message);
    }
  });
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
  if (client->wantsMessages) messageClients_.insert(client);
}

void Hub::closeClient(const std::shared_ptr<Client>& client) {
  client->inbox->Close();
  clients_.erase(client);
  eraseFrom(byPersonalNumber_, client->subscriptions.appForPersonalNumber, client);
  eraseFrom(byAutoStartToken_, client->subscriptions.orderAutoStartToken, client);
  messageClients_.erase(client);
}

bool Hub::offer(const std::shared_ptr<Client>& client, Delivery delivery) {
  if (client->inbox->TrySend(delivery)) return true;
  closeClient(client);
  return false;
}

void Hub::fanOutOrder(const SharedOrderEvent& event) {
  if (!event->row.AutoStartToken) return;
  for (const auto& client : clientsOf(byAutoStartToken_, *event->row.AutoStartToken)) {
    if (!isNewer(*client, event->row.OrderEventId)) continue;
    if (!client->wantsMessages) offer(client, event);
  }
}

void Hub::fanOutAppSession(const SharedAppEvent& event) {
  if (!event->PersonalNumber) return;
  std::optional<std::string> encoded;
  for (const auto& client : clientsOf(byPersonalNumber_, *event->PersonalNumber)) {
    if (!isNewer(*client, event->AppEventId)) continue;
    if (client->wantsMessages) {
      if (!encoded) encoded = json::Encode(*event);
      offer(client, *encoded);
    } else {
      offer(client, event);
    }
  }
}

void Hub::fanOutAdminSessions(const AdminSessionList& sessions) {
  for (auto client : std::vector(messageClients_.begin(), messageClients_.end())) {
    const ClientSubscriptions& subscriptions = client->subscriptions;
    if (!subscriptions.adminSessions) continue;
    std::vector<AppEvent> selected;
    for (const AppEvent& session : *sessions) {
      if (!subscriptions.adminSessionFilter || subscriptions.adminSessionFilter(session)) {
        selected.push_back(session);
      }
    }
    if (selected.empty() || !subscriptions.adminSessionRenderer) continue;
    auto rendered = subscriptions.adminSessionRenderer(selected);
    if (!rendered) {
      log::Printf("could not render admin session: {}", rendered.error().message());
      continue;
    }
    offer(client, std::move(*rendered));
  }
}

Subscription::Subscription(std::shared_ptr<Hub> hub, ClientSubscriptions subscriptions,
                           std::optional<int64_t> from, bool wantsMessages)
    : hub_(std::move(hub)), client_(std::make_shared<Client>()) {
  client_->subscriptions = std::move(subscriptions);
  client_->from = from;
  client_->wantsMessages = wantsMessages;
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

LongPollEvents eventsOf(const std::optional<Delivery>& delivery) {
  LongPollEvents events;
  if (!delivery) return events;
  if (auto* app = std::get_if<SharedAppEvent>(&*delivery)) events.appEvents.push_back(*app);
  if (auto* order = std::get_if<SharedOrderEvent>(&*delivery)) {
    events.orderEvents.push_back(*order);
  }
  return events;
}

asio::awaitable<ErrorOr<LongPollEvents>> longPollEvents(std::shared_ptr<Hub> hub,
                                                        ClientSubscriptions subscriptions,
                                                        std::optional<int64_t> from,
                                                        const http::Request& request) {
  Subscription subscription(std::move(hub), std::move(subscriptions), from, false);
  auto delivery = co_await subscription.Wait(kLongPollWait, request);
  if (!delivery) co_return delivery.error();
  co_return eventsOf(*delivery);
}

asio::awaitable<ErrorOr<LongPollMessage>> longPollSend(std::shared_ptr<Hub> hub,
                                                       ClientSubscriptions subscriptions,
                                                       const http::Request& request) {
  Subscription subscription(std::move(hub), std::move(subscriptions), std::nullopt, true);
  auto delivery = co_await subscription.Wait(kLongPollWait, request);
  if (!delivery) co_return delivery.error();
  LongPollMessage answer;
  if (*delivery) {
    if (auto* message = std::get_if<std::string>(&**delivery)) answer.message = *message;
  } else {
    answer.timedOut = true;
  }
  co_return answer;
}

}  // namespace velka::frontend
