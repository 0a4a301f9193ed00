#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
#include "server/frontend/session_list.hpp"
#include "server/orders/status_event.hpp"

// The hub wakes everything that waits for committed changes: order polls,
// app polls, admin consoles and order status streams. It owns its clients
// and the status streams' queues alone, on a thread of its own: everything
// that reaches it (a client joining or leaving, a committed write, a
// look-up) is posted to that thread and taken in the order posted, so
// nothing else ever touches them. Offering to a client never waits: a
// client whose inbox is full is dropped at once.
namespace velka::frontend {

using SharedAppEvent = std::shared_ptr<const AppEvent>;
using SharedOrderEvent = std::shared_ptr<const db::OrderEvent>;

// Everything one write committed, as the hub hands it on: its order rows,
// its app rows in their browser form, and when it committed, from which the
// wake of a waiter is timed.
struct CommittedChange {
  std::vector<SharedOrderEvent> orders;
  std::vector<SharedAppEvent> apps;
  std::chrono::steady_clock::time_point committedAt;
};
using SharedChange = std::shared_ptr<const CommittedChange>;

struct ClientSubscriptions {
  // The client is an admin console, woken by a committed app event of a
  // session it shows: one its filter lets through, of a personal number
  // that starts with its search. It is handed the sessions it shows then.
  bool adminSessions = false;
  // Called on the hub's thread; none lets every session through.
  std::function<bool(const AppEvent&)> adminSessionFilter;
  std::string adminSearch;
  std::optional<std::string> appForPersonalNumber;
  std::optional<std::string> orderAutoStartToken;
};

// A session as the store holds it: the newest app event of its number, the
// time it was stored, and the newest row of the order it names, if any.
struct StoredSession {
  SharedAppEvent event;
  SessionList::Clock::time_point at;
  SharedOrderEvent order;
};

// What wakes an admin console: the sessions it shows, just changed.
struct AdminSessionsChanged {
  SessionList::Page page;
};

// What a waiting client receives, and when the write that caused it
// committed.
struct Delivery {
  std::variant<AdminSessionsChanged, SharedAppEvent, SharedOrderEvent> item;
  std::chrono::steady_clock::time_point committedAt;

  // The item when it is of that kind, else null.
  SharedAppEvent AsAppEvent() const;
  SharedOrderEvent AsOrderEvent() const;
};

// One waiting request. Its inbox holds at most kInboxCapacity deliveries;
// the request takes only the first.
struct Client {
  static constexpr std::size_t kInboxCapacity = 256;

  ClientSubscriptions subscriptions;
  // Only app and order events with a greater id are delivered.
  std::optional<int64_t> from;
  std::shared_ptr<async::Queue<Delivery>> inbox = async::Queue<Delivery>::New(kInboxCapacity);
  // An admin console takes only its first delivery: the hub makes no second.
  bool adminWoken = false;
};

// One status stream's messages, first in first out, readable after close:
// "collected" for every collect of its order, then "completed" or "failed",
// after which the hub closes it.
using StatusQueue = async::Queue<orders::Event>;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // The most committed changes handed over and not yet fanned out.
  static constexpr size_t kMaxBacklog = 4096;
  // What one status stream holds for a reader that does not keep up.
  static constexpr size_t kStatusQueueCapacity = 100;
  static std::shared_ptr<Hub> newHub(size_t maxBacklog = kMaxBacklog);
  // Stops the hub's thread, if it runs.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the hub's thread, once; the loop runs until the hub is destroyed.
  void Start();
  // The hub's loop on the calling thread; returns only once the hub stops.
  void run();

  // The hand-overs, from any thread. Each is taken by the hub in the order
  // posted; none waits for the hub. A client that leaves before the hub took
  // its joining never joins, so what waits for the hub here is bounded by
  // the open requests however far behind the hub is.
  void Register(std::shared_ptr<Client> client);
  void Unregister(std::shared_ptr<Client> client);
  // A committed write: each of its rows goes to every client that waits for
  // it; an "order.collected" row puts "collected" on every status stream of
  // the order, an "order.finalized" row ends them with "completed" or
  // "failed". Called by the database writer, which waits here
  // while the running hub is maxBacklog changes behind: commits then slow to
  // the hub's pace instead of piling up in memory, and nothing is dropped.
  // The first wait is logged.
  void Deliver(SharedChange change);

  // A status stream of the order, from any thread: from the time the hub
  // takes it, in turn with every change posted before, each of the order's
  // collects and its end reach the queue. Watch before reading the order, so
  // that a change committed after the read cannot be missed.
  std::shared_ptr<StatusQueue> WatchStatus(const std::string& orderRef);
  // The stream is gone: the hub forgets its queue, unless it already ended.
  void UnwatchStatus(const std::string& orderRef, std::shared_ptr<StatusQueue> queue);
  // The admin console's sessions (see SessionList::Recent), on the hub's
  // thread in turn with everything posted before.
  boost::asio::awaitable<SessionList::Page> AdminSessions(SessionList::Filter filter,
                                                          std::string search);
  // The sessions the store holds at start. Before Start only.
  void SeedSessions(const std::vector<StoredSession>& sessions);

 private:
  using ClientSet = std::unordered_set<std::shared_ptr<Client>>;
  explicit Hub(size_t maxBacklog);
  void closeClient(const std::shared_ptr<Client>& client);
  // Puts the delivery in the client's inbox, or drops the client when it is
  // full.
  void offer(const std::shared_ptr<Client>& client, Delivery delivery);
  void fanOut(const CommittedChange& change);
  void wakeAdminClients(const CommittedChange& change);
  void updateStatusStreams(const db::OrderEvent& row);

  void add(const std::shared_ptr<Client>& client);
  // Posts takeJoinsAndLeaves unless it is already posted and not yet run.
  void postMembershipLocked();
  // On the hub's thread: every join and leave handed over since the last.
  void takeJoinsAndLeaves();
  // Offers the delivery to the clients of the index under key (none: no
  // one) that wait for an event newer than id.
  void offerToWaiters(const std::unordered_map<std::string, ClientSet>& index,
                      const std::optional<std::string>& key, int64_t id, const Delivery& delivery);

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  // Deliver's bound: the changes posted and not yet fanned out.
  const size_t maxBacklog_;
  std::mutex backlogMutex_;
  std::condition_variable backlogShrank_;
  size_t backlog_ = 0;
  bool running_ = false;  // the hub's thread runs; before it, nothing waits
  bool backlogLogged_ = false;
  // Joins and leaves handed over and not yet taken by the hub's thread.
  std::mutex membershipMutex_;
  ClientSet joining_;
  ClientSet leaving_;
  bool membershipPosted_ = false;
  // The hub's thread only. Besides the set, the clients by what they wait
  // for, so that an event costs only the clients that want it.
  ClientSet clients_;
  std::unordered_map<std::string, ClientSet> byPersonalNumber_;
  std::unordered_map<std::string, ClientSet> byAutoStartToken_;
  ClientSet adminClients_;
  std::unordered_map<std::string, std::unordered_set<std::shared_ptr<StatusQueue>>> statusStreams_;
  SessionList sessions_;
  SessionList::Clock::time_point sessionsPruned_;
};

// A client registered with the hub for as long as this lives: made before a
// request's last database look-up, so that a change committed after the
// look-up reaches the client, and unregistered however the request ends.
class Subscription {
 public:
  Subscription(std::shared_ptr<Hub> hub, ClientSubscriptions subscriptions,
               std::optional<int64_t> from);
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

}  // namespace velka::frontend
