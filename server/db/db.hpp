#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "platform/error/error.hpp"
#include "server/db/checkpointer.hpp"
#include "server/db/db_app.hpp"
#include "server/db/db_certs.hpp"
#include "server/db/db_order_options.hpp"
#include "server/db/db_order_timeline.hpp"
#include "server/db/db_orders.hpp"
#include "server/db/db_review.hpp"
#include "server/db/db_scenarios.hpp"
#include "server/db/db_user_certs.hpp"
#include "server/db/db_user_names.hpp"
#include "server/db/sqlite.hpp"

// The event store. Every change goes through one writer thread, which runs
// the writes in the order submitted. What is queued when the writer becomes
// free is committed together: one transaction, each write in a savepoint of
// its own, so that a failing write is undone alone while the batch shares
// one commit. Each write hands the order and app events it recorded to one
// listener before its savepoint is released.
namespace velka::db {

class Context;
class Tx;

// A row a write inserted: exactly one of Order and App is set, holding the
// row as the database returned it, and the transaction, still uncommitted,
// so that a listener can read and write in it.
struct Event {
  std::optional<OrderEvent> Order;
  std::optional<AppEvent> App;
  db::Tx* Tx = nullptr;
};

// The work of one write; an error makes the writer undo the write.
using WriteQuery = std::function<Error(Tx&)>;
// Called once for each write, inside its transaction, before the write is
// kept; tx.Events() lists the rows it inserted. Rows the listener inserts
// join that list as it runs, so a listener that reads the list last sees
// everything the write stores. An error (or an exception) undoes the write.
using EventListener = std::function<Error(Tx&)>;
// Given the new Context, returns its event listener.
using ListenerFactory = std::function<EventListener(Context&)>;

// Work that rides along with the writes of others: when pending says there
// is some, write joins the next batch after its other writes, so that it
// costs no commit of its own. While no other write comes, it is written
// alone (with any other pending tail) within Context::kTailWait.
struct BatchTail {
  std::function<bool()> pending;  // called under the writer's lock: keep it short
  WriteQuery write;
};

struct AppEventOrCreated {
  bool created = false;
  AppEvent event;
};

// One transaction. Used by one thread at a time; a transaction that is
// neither committed nor rolled back is rolled back when it is destroyed,
// which is how a reader ends one: it lets the Tx go.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // Runs the function after a successful commit; never after a rollback.
  void AfterCommit(std::function<void()> hook);

  // The rows inserted so far, in the order inserted.
  const std::vector<Event>& Events() const { return events_; }

  // Hands the transaction to the listener, commits, then runs the hooks.
  Error Commit();
  void MustCommit();
  Error Rollback();
  void MustRollback();
  // Creates the tables and their indexes where missing.
  Error Migrate();

  // order_event
  Error InsertOrderEvents(const std::vector<OrderEvent>& events);
  // The same, each row with the timeline's note of the event it is (an
  // empty note: none): a call whose answer is known inside its write keeps
  // its note at no cost of an update.
  Error InsertOrderEvents(const std::vector<OrderEvent>& events,
                          const std::vector<std::string>& notes);
  // The newest row that matches the filter, if any.
  ErrorOr<std::optional<OrderEvent>> LastOrderEvent(const OrderEventFilter& filter);
  ErrorOr<std::optional<OrderEvent>> LastOrderEventByOrderRef(std::string_view orderRef);
  ErrorOr<std::optional<OrderEvent>> LastOrderEventByAutoStartToken(std::string_view token);
  ErrorOr<std::optional<OrderEvent>> LastOrderEventByQrStartToken(std::string_view token);
  // The orders whose newest row names the personal number and is pending,
  // oldest first.
  ErrorOr<std::vector<std::string>> PendingOrderRefsByPersonalNumber(
      std::string_view personalNumber);
  // How many rows of the type the order has with an id above idAfter.
  ErrorOr<int64_t> CountOrderEventsAfter(std::string_view orderRef, std::string_view type,
                                         int64_t idAfter);
  // When the order's first row was stored (whole seconds), if it has one.
  ErrorOr<std::optional<TimePoint>> OrderCreatedAt(std::string_view orderRef);
  // The orders created at or after the time, oldest first, with when.
  ErrorOr<std::vector<std::pair<std::string, TimePoint>>> OrdersCreatedSince(TimePoint since);

  // The newest orders, newest first: their created rows, or with a personal
  // number the rows that gave the orders that number (created or bound).
  ErrorOr<std::vector<OrderEvent>> RecentOrders(const RecentOrdersFilter& filter, int64_t limit);
  // Keeps each note on its row.
  Error SetRowNotes(const std::vector<RowNote>& notes);
  // The notes kept on the order's rows, oldest first.
  ErrorOr<std::vector<std::string>> RowNotes(std::string_view orderRef);
  // The note on the order's first row, if it has one.
  ErrorOr<std::optional<std::string>> FirstRowNote(std::string_view orderRef);
  // The order's first row, if it has one.
  ErrorOr<std::optional<OrderEvent>> FirstOrderEventByOrderRef(std::string_view orderRef);

  // order_timeline
  Error InsertTimelineEntries(const std::vector<TimelineEntry>& entries);
  // The order's entries, in the order of their times.
  ErrorOr<std::vector<TimelineEntry>> TimelineOfOrder(std::string_view orderRef);
  // When the order's newest entry happened, if it has one.
  ErrorOr<std::optional<int64_t>> LastTimelineAt(std::string_view orderRef);

  // review_finding and review_cleared
  // Stores each finding, or restates (its message) the one its order
  // already has under its rule. A finding of an order the store does not
  // know is left out.
  Error UpsertReviewFindings(const std::vector<ReviewFinding>& findings);
  // The findings of the filter, newest first, at most limit of them.
  ErrorOr<std::vector<ReviewFinding>> ReviewFindings(const ReviewFilter& filter, int64_t limit);
  ErrorOr<int64_t> CountReviewFindings(const ReviewFilter& filter);
  // The order's findings, oldest first.
  ErrorOr<std::vector<ReviewFinding>> ReviewFindingsOfOrder(std::string_view orderRef);
  // Removes the client's findings and marks the orders made so far as
  // reviewed.
  Error ClearReview(std::string_view client);
  // How many orders the client made at or after the time (milliseconds
  // since the epoch, taken to the second) and after its review was last
  // cleared.
  ErrorOr<int64_t> CountReviewedOrders(std::string_view client, int64_t since);
  // The state of the order's newest row older than the other order's
  // first row; none when it has none.
  ErrorOr<std::optional<std::string>> OrderStateBefore(std::string_view orderRef,
                                                       std::string_view laterOrderRef);

  // order_option
  Error InsertOrderOptions(const std::vector<OrderOption>& options);
  // The newest row of the order, if any.
  ErrorOr<std::optional<OrderOption>> LastOrderOptionByOrderRef(std::string_view orderRef);

  // app_event
  ErrorOr<std::vector<AppEvent>> InsertAppEvents(const std::vector<AppEvent>& events);
  // Without an id: the newest row of the number, if any. With an id: every
  // row of the number newer than it, newest first.
  ErrorOr<std::vector<AppEvent>> LastAppEventByPersonalNumber(
      std::string_view personalNumber, std::optional<int64_t> idAfter = std::nullopt);
  // The newest row of the number, inserting an idle "app.created" row first
  // when the number has none. Inserts, so only inside a write.
  ErrorOr<AppEventOrCreated> LastAppEventByPersonalNumberOrCreate(std::string_view personalNumber);
  // The numbers with any row in the last hour, each once, in no set order.
  ErrorOr<std::vector<std::string>> MostRecentlyActivePersonalNumbers();

  // scenario_binding
  Error InsertScenarioBindings(const std::vector<ScenarioBinding>& bindings);
  // The newest row of the target, removed or not, if any.
  ErrorOr<std::optional<ScenarioBinding>> LastScenarioBinding(std::string_view target);
  // The newest row of every target that is set, oldest first.
  ErrorOr<std::vector<ScenarioBinding>> CurrentScenarioBindings();

  // order_script
  Error InsertOrderScripts(const std::vector<OrderScript>& scripts);
  ErrorOr<std::optional<OrderScript>> LastOrderScript(std::string_view orderRef);
  // The newest row of every order whose current step ends with time at or
  // after the time (milliseconds since the epoch), soonest first.
  ErrorOr<std::vector<OrderScript>> OrderScriptsWaitingForTime(int64_t since);

  // user_name
  Error InsertUserNames(const std::vector<UserName>& names);
  // The newest row of the number, names taken back or not, if any.
  ErrorOr<std::optional<UserName>> LastUserName(std::string_view personalNumber);

  // user_cert and order_user_cert
  // The new row's user_cert_id.
  ErrorOr<int64_t> InsertUserCert(const UserCert& cert);
  // The newest certificate of the number, if any.
  ErrorOr<std::optional<UserCert>> LastUserCert(std::string_view personalNumber);
  // The certificate that signed the order, if one did.
  ErrorOr<std::optional<UserCert>> OrderUserCert(std::string_view orderRef);
  // An order has one: a second is refused by the table.
  Error InsertOrderUserCert(std::string_view orderRef, int64_t userCertId);

  // cert
  ErrorOr<std::vector<Cert>> InsertCerts(const std::vector<Cert>& certs);
  ErrorOr<std::vector<Cert>> SelectCerts(const CertFilter& filter);
  // One row or none; more than one matching row is an error.
  ErrorOr<std::optional<Cert>> SelectCert(const CertFilter& filter);

 private:
  friend class Context;
  friend class TxTestAccess;  // tests reach the connection to make a commit fail
  Tx(Context& context, Handle::Lease lease, bool readOnly);

  // One write of a batch: its rows, its listener calls and its after-commit
  // hooks, all kept or all undone.
  struct BatchedWrite {
    Error err;
    // The failure ended SQLite's whole transaction, the batch's earlier
    // writes with it.
    bool transactionLost = false;
    std::vector<std::function<void()>> hooks;  // to run after the commit
  };
  BatchedWrite runInSavepoint(const WriteQuery& query);
  // Hands the write to the listener. An exception from it is the error.
  Error callListener();
  Error commitBatch();

  sqlite3* connection() const { return lease_.get(); }
  // A statement from the connection's cache.
  ErrorOr<Statement> prepare(std::string_view sql) { return lease_.connection().Prepare(sql); }
  void addEvent(Event event);
  Error migrateApp();
  Error migrateOrders();
  Error trackPendingOrder(const OrderEvent& row);
  Error migrateCerts();
  Error migrateOrderOptions();
  Error migrateOrderTimeline();
  Error migrateReview();
  Error migrateScenarios();
  Error migrateUserNames();
  Error migrateUserCerts();

  std::mutex mu_;  // guards events_ in addEvent and Rollback; held by Migrate
  Context& ctx_;
  Handle::Lease lease_;
  const bool readOnly_;
  bool done_ = false;
  std::vector<Event> events_;
  std::vector<std::function<void()>> afterCommit_;
};

// The outcome of a write submitted with WriteWithResult: exactly one value,
// no error or the failure.
class Result {
 public:
  // Blocks the calling thread until the outcome is known.
  Error Wait() { return outcome_.get(); }

 private:
  friend class Context;
  explicit Result(std::future<Error> outcome) : outcome_(std::move(outcome)) {}
  std::future<Error> outcome_;
};

class Context {
 public:
  // What the writer has done since it started.
  struct WriterStats {
    uint64_t writes = 0;
    uint64_t commits = 0;  // batches committed
    double meanBatch = 0;  // writes per commit
    size_t p99Batch = 0;   // 99% of commits held at most this many writes
  };
  // The most writes one commit takes.
  static constexpr size_t kMaxBatch = 256;
  // The longest a pending tail waits for other writes to ride along with.
  static constexpr std::chrono::milliseconds kTailWait{200};

  // Calls the factory once with the new context, keeps what it returns as
  // the event listener, and starts the writer thread.
  static std::unique_ptr<Context> NewContext(std::shared_ptr<Handle> db, std::shared_ptr<Handle> ro,
                                             const ListenerFactory& listenerFactory);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Finishes the writes already submitted, then stops the writer.
  ~Context();

  // Submits a write from a plain thread; the Result yields its outcome.
  Result WriteWithResult(WriteQuery query);
  // Adds work that rides along with every batch. Tails are written in the
  // order added, each as a write of its own after the batch's others.
  void AddBatchTail(BatchTail tail);

  // Submits a write and completes with its Error once the write's listener
  // calls, commit and after-commit hooks have run. The completion runs on
  // the handler's associated executor, so `co_await ctx.Write(q,
  // asio::use_awaitable)` resumes the coroutine on its own executor and never
  // blocks a thread while it waits.
  template <typename CompletionToken>
  auto Write(WriteQuery query, CompletionToken&& token);

  // Submits a write and blocks until it is done; a failure ends the process.
  // For plain threads only (start-up), never for an I/O thread.
  void MustWrite(WriteQuery query);
  // MustWrite for coroutines: waits for the write without holding the
  // thread, resuming on the coroutine's executor.
  boost::asio::awaitable<void> MustWriteAsync(WriteQuery query);

  // A transaction on the read-write handle. Only the writer and start-up use it.
  std::unique_ptr<Tx> Begin();
  // A read-only transaction from the read-only handle's pool. It never waits
  // for the writer, and ends when the Tx goes: a reader lets it go as soon
  // as it has read, before it waits for anything, so that no connection or
  // snapshot is held meanwhile. A failed end is fatal, as in MustRollback.
  std::unique_ptr<Tx> BeginRO();

  // Safe from any thread.
  WriterStats Stats() const;
  // Times the write-ahead log was copied into the database file. Safe from
  // any thread.
  Checkpointer::Counts Checkpoints() const { return checkpointer_.Checkpoints(); }
  // Every copy asked for is made and the log is wholly copied (see
  // Checkpointer::CaughtUp). Safe from any thread.
  bool CheckpointsCaughtUp() const { return checkpointer_.CaughtUp(); }

 private:
  friend class Tx;
  using Completion = std::function<void(Error)>;
  struct write {
    WriteQuery query;
    Completion done;  // called once, on the writer thread, with the outcome
  };

  Context(std::shared_ptr<Handle> db, std::shared_ptr<Handle> ro);
  void submit(WriteQuery query, Completion done);
  void writeHandler();
  // Runs the batch in one transaction and hands every write its outcome.
  // Writes the batch could not take (its transaction was lost part-way) are
  // moved back to the front of the queue.
  void runBatch(std::vector<write>& batch);
  void requeue(std::vector<write>::iterator first, std::vector<write>::iterator last);
  void countCommit(size_t batchSize);

  const std::shared_ptr<Handle> db_;
  const std::shared_ptr<Handle> ro_;
  Checkpointer checkpointer_{db_};
  EventListener eventListener_;

  std::mutex writesMutex_;
  std::condition_variable writesReady_;
  std::deque<write> writes_;      // taken in the order submitted
  std::vector<BatchTail> tails_;  // guarded by writesMutex_
  bool stopping_ = false;
  std::thread writer_;

  // commitsBySize_[n]: commits that held n writes.
  std::array<std::atomic<uint64_t>, kMaxBatch + 1> commitsBySize_{};
};

template <typename CompletionToken>
auto Context::Write(WriteQuery query, CompletionToken&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<CompletionToken, void(Error)>(
      [this](auto handler, WriteQuery query) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        // The pending write counts as work, so the executor's io_context keeps
        // running until the completion has been delivered.
        using WorkGuard = decltype(asio::make_work_guard(executor));
        struct Pending {
          Handler handler;
          WorkGuard work;
        };
        auto pending =
            std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(executor)});
        submit(std::move(query), [pending](Error err) {
          // The guard is let go only after post() has returned: until then
          // the io_context cannot run out of work and be destroyed while
          // this thread is still inside post().
          auto work = std::move(pending->work);
          asio::post(work.get_executor(), [pending, err = std::move(err)]() mutable {
            std::move(pending->handler)(std::move(err));
          });
        });
      },
      token, std::move(query));
}

}  // namespace velka::db
