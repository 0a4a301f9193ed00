#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/queue.hpp"
#include "platform/error/error.hpp"
#include "platform/http/message.hpp"
#include "server/db/db_orders.hpp"
#include "server/frontend/events.hpp"

// The hub wakes the requests that wait for committed events. It owns its
// client set alone, on a thread of its own: everything that reaches it (a
// client joining or leaving, an event) is posted to that thread and taken in
// the order posted, so nothing else ever touches the set. Offering an event
// to a client never waits: a client whose inbox is full is dropped at once.
namespace velka::frontend {

using SharedAppEvent = std::shared_ptr<const AppEvent>;
// An order event as the hub passes it on: the row, and when its transaction
// committed, from which the wake of a waiting poll is timed.
struct CommittedOrderEvent {
  db::OrderEvent row;
  std::chrono::steady_clock::time_point committedAt;
};

using SharedOrderEvent = std::shared_ptr<const CommittedOrderEvent>;
using AdminSessionList = std::shared_ptr<const std::vector<AppEvent>>;

struct ClientSubscriptions {
  bool adminSessions = false;
  // Which sessions of the admin list the client shows, and how the selected
  // ones become the HTML it is sent. Called on the hub's thread.
  std::function<bool(const AppEvent&)> adminSessionFilter;
  std::function<ErrorOr<std::string>(const std::vector<AppEvent>&)> adminSessionRenderer;
  std::optional<std::string> appForPersonalNumber;
  std::optional<std::string> orderAutoStartToken;
};

// What a waiting client receives: a message (admin HTML or app event JSON),
// an app event or an order event.
using Delivery = std::variant<std::string, SharedAppEvent, SharedOrderEvent>;

// One waiting request. Its inbox holds at most kInboxCapacity deliveries;
// the request takes only the first.
struct Client {
  static constexpr std::size_t kInboxCapacity = 256;

  ClientSubscriptions subscriptions;
  // Only app and order events with a greater id are delivered.
  std::optional<int64_t> from;
  // A send client gets messages; the others get the events themselves.
  bool wantsMessages = false;
  std::shared_ptr<async::Queue<Delivery>> inbox = async::Queue<Delivery>::New(kInboxCapacity);
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  static std::shared_ptr<Hub> newHub();
  // Stops the hub's thread, if it runs.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the hub's thread, once; the loop runs until the hub is destroyed.
  void Start();
  // The hub's loop on the calling thread; returns only once the hub stops.
  void run();

  // The hand-overs, from any thread. Each is taken by the hub in the order
  // posted; none waits for the hub.
  void Register(std::shared_ptr<Client> client);
  void Unregister(std::shared_ptr<Client> client);
  void Orders(SharedOrderEvent event);
  void AppSessions(SharedAppEvent event);
  void AdminSessions(AdminSessionList sessions);
  void Broadcast(std::string message);

  // Whether an admin client is registered: the admin session list is worth
  // building only then.
  bool HasAdminClients() const { return adminClients_.load() > 0; }

 private:
  Hub();
  void closeClient(const std::shared_ptr<Client>& client);
  // Puts the delivery in the client's inbox, or drops the client when it is
  // full. False when the client was dropped.
  bool offer(const std::shared_ptr<Client>& client, Delivery delivery);
  void fanOutOrder(const SharedOrderEvent& event);
  void fanOutAppSession(const SharedAppEvent& event);
  void fanOutAdminSessions(const AdminSessionList& sessions);

  using ClientSet = std::unordered_set<std::shared_ptr<Client>>;
  void add(const std::shared_ptr<Client>& client);

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  // The hub's thread only. Besides the set, the clients by what they wait
  // for, so that an event costs only the clients that want it.
  ClientSet clients_;
  std::unordered_map<std::string, ClientSet> byPersonalNumber_;
  std::unordered_map<std::string, ClientSet> byAutoStartToken_;
  ClientSet messageClients_;
  // Registered admin clients, counted by the threads that register them.
  std::atomic<int> adminClients_ = 0;
};

// A client registered with the hub for as long as this lives: made before a
// request's last database look-up, so that an event committed after the
// look-up reaches the client, and unregistered however the request ends.
class Subscription {
 public:
  Subscription(std::shared_ptr<Hub> hub, ClientSubscriptions subscriptions,
               std::optional<int64_t> from, bool wantsMessages);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The first delivery within the wait; none when the wait ran out or the
  // request's client went away; the error "the hub closed the channel" when
  // the hub dropped the client.
  boost::asio::awaitable<ErrorOr<std::optional<Delivery>>> Wait(
      std::chrono::steady_clock::duration wait, const http::Request& request);

 private:
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Client> client_;
};

// How long a long poll waits for the hub.
inline constexpr std::chrono::seconds kLongPollWait{2};

struct LongPollEvents {
  std::vector<SharedAppEvent> appEvents;
  std::vector<SharedOrderEvent> orderEvents;
};

// Registers a client and waits for its first app or order event; at most
// one of the lists holds an item, and then exactly one.
boost::asio::awaitable<ErrorOr<LongPollEvents>> longPollEvents(std::shared_ptr<Hub> hub,
                                                               ClientSubscriptions subscriptions,
                                                               std::optional<int64_t> from,
                                                               const http::Request& request);

// The events of a delivery that Subscription::Wait gave.
LongPollEvents eventsOf(const std::optional<Delivery>& delivery);

struct LongPollMessage {
  std::string message;
  bool timedOut = false;
};

// Registers a client that wants messages and waits for the first.
boost::asio::awaitable<ErrorOr<LongPollMessage>> longPollSend(std::shared_ptr<Hub> hub,
                                                              ClientSubscriptions subscriptions,
                                                              const http::Request& request);

}  // namespace velka::frontend
