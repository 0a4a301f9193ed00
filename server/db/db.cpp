#include "server/db/db.hpp"

#include <exception>

#include <sqlite3.h>

#include "platform/async/thread_name.hpp"
#include "platform/log/log.hpp"

namespace velka::db {
namespace {

const Error transactionDone("transaction has already been committed or rolled back");

// Runs one of the transaction statements through the connection's statement
// cache, so that it is compiled once per connection rather than per use.
Error execCached(Connection& connection, std::string_view sql) {
  auto statement = connection.Prepare(sql);
  if (!statement) return statement.error();
  return statement->Exec();
}

}  // namespace

// ---- Tx ----

Tx::Tx(Context& context, Handle::Lease lease, bool readOnly)
    : ctx_(context), lease_(std::move(lease)), readOnly_(readOnly) {}

Tx::~Tx() {
  // A reader's transaction ends here, and a failed commit can leave a
  // writer's open; the connection goes back to the pool clean either way.
  if (sqlite3_get_autocommit(connection()) != 0) return;
  Error err = execCached(lease_.connection(), "rollback");
  // The pool would lend a reader's connection out again with its snapshot
  // still held, so that no later begin on it could succeed.
  if (err && readOnly_) log::Fatal(err.Wrap("rollback failed").message());
}

void Tx::addEvent(Event event) {
  std::lock_guard lock(mu_);
  event.Tx = this;
  events_.push_back(std::move(event));
}

void Tx::AfterCommit(std::function<void()> hook) { afterCommit_.push_back(std::move(hook)); }

Error Tx::callListener() {
  if (!ctx_.eventListener_) return {};
  try {
    return ctx_.eventListener_(*this);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Error Tx::Commit() {
  if (done_) return transactionDone;
  if (auto err = callListener()) {
    Rollback();
    return err;
  }
  done_ = true;
  if (auto err = execCached(lease_.connection(), "commit")) return err;
  const size_t hookCount = afterCommit_.size();
  for (size_t i = 0; i < hookCount; ++i) {
    const auto hook = afterCommit_[i];
    hook();
  }
  return {};
}

Tx::BatchedWrite Tx::runInSavepoint(const WriteQuery& query) {
  BatchedWrite outcome;
  auto& connection = lease_.connection();
  if (auto err = execCached(connection, "savepoint batched_write")) {
    outcome.err = err;
    outcome.transactionLost = sqlite3_get_autocommit(this->connection()) != 0;
    return outcome;
  }
  Error err;
  try {
    err = query(*this);
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  if (!err) err = callListener();
  if (!err) err = execCached(connection, "release batched_write");
  {
    std::lock_guard lock(mu_);
    events_.clear();
    if (!err) outcome.hooks = std::move(afterCommit_);
    afterCommit_.clear();
  }
  if (!err) return outcome;

  // The write's own error is what its submitter learns. Some failures (a full
  // disk, an I/O error) end SQLite's whole transaction; then there is no
  // savepoint left to return to.
  outcome.err = err;
  if (sqlite3_get_autocommit(this->connection()) != 0 ||
      execCached(connection, "rollback to batched_write") ||
      execCached(connection, "release batched_write")) {
    outcome.transactionLost = true;
  }
  return outcome;
}

Error Tx::commitBatch() {
  if (done_) return transactionDone;
  done_ = true;
  return execCached(lease_.connection(), "commit");
}

void Tx::MustCommit() {
  if (auto err = Commit()) log::Fatal(err.Wrap("commit failed").message());
}

Error Tx::Rollback() {
  std::lock_guard lock(mu_);
  if (done_) return transactionDone;
  done_ = true;
  events_.clear();
  return execCached(lease_.connection(), "rollback");
}

void Tx::MustRollback() {
  if (auto err = Rollback()) log::Fatal(err.Wrap("rollback failed").message());
}

Error Tx::Migrate() {
  std::lock_guard lock(mu_);
  for (auto step : {&Tx::migrateApp, &Tx::migrateOrders, &Tx::migrateCerts,
                    &Tx::migrateOrderOptions, &Tx::migrateOrderTimeline, &Tx::migrateReview, &Tx::migrateScenarios,
                    &Tx::migrateUserNames, &Tx::migrateUserCerts}) {
    if (auto err = (this->*step)()) return err.Wrap("could not migrate database");
  }
  return {};
}

// ---- Context ----

std::unique_ptr<Context> Context::NewContext(std::shared_ptr<Handle> db, std::shared_ptr<Handle> ro,
                                             const ListenerFactory& listenerFactory) {
  std::unique_ptr<Context> context(new Context(std::move(db), std::move(ro)));
  if (listenerFactory) context->eventListener_ = listenerFactory(*context);
  context->writer_ = std::thread([ctx = context.get()] {
    async::NameThisThread("velka-db-writer");
    ctx->writeHandler();
  });
  return context;
}

Context::Context(std::shared_ptr<Handle> db, std::shared_ptr<Handle> ro)
    : db_(std::move(db)), ro_(std::move(ro)) {}

Context::~Context() {
  {
    std::lock_guard lock(writesMutex_);
    stopping_ = true;
  }
  writesReady_.notify_one();
  if (writer_.joinable()) writer_.join();
}

std::unique_ptr<Tx> Context::Begin() {
  auto lease = db_->Acquire();
  if (!lease) log::Fatalf("could not open transaction: {}", lease.error().message());
  checkpointer_.Watch(lease->get());
  std::unique_ptr<Tx> tx(new Tx(*this, std::move(*lease), false));
  if (auto err = execCached(tx->lease_.connection(), "begin")) {
    log::Fatalf("could not open transaction: {}", err.message());
  }
  return tx;
}

std::unique_ptr<Tx> Context::BeginRO() {
  auto lease = ro_->Acquire();
  if (!lease) log::Fatalf("could not open read-only transaction: {}", lease.error().message());
  std::unique_ptr<Tx> tx(new Tx(*this, std::move(*lease), true));
  if (auto err = execCached(tx->lease_.connection(), "begin")) {
    log::Fatalf("could not open read-only transaction: {}", err.message());
  }
  return tx;
}

}  // namespace velka::db
