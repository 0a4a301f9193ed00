#include "server/db/db.hpp"

#include <sqlite3.h>

#include <exception>

#include <boost/asio/use_awaitable.hpp>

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

Tx::Tx(Context& context, Handle::Lease lease) : ctx_(context), lease_(std::move(lease)) {}

Tx::~Tx() {
  // A failed commit can leave SQLite's transaction open; the connection goes
  // back to the pool clean either way.
  if (sqlite3_get_autocommit(connection()) == 0) execCached(lease_.connection(), "rollback");
}

void Tx::addEvent(Event event) {
  std::lock_guard lock(mu_);
  event.Tx = this;
  events_.push_back(std::move(event));
}

void Tx::AfterCommit(std::function<void()> hook) { afterCommit_.push_back(std::move(hook)); }

Error Tx::Commit() {
  if (done_) return transactionDone;
  // Only the events recorded so far go to the listener: rows a listener adds
  // to this transaction are committed with it but not handed on.
  const size_t eventCount = events_.size();
  for (size_t i = 0; i < eventCount && ctx_.eventListener_; ++i) {
    const Event event = events_[i];  // a copy: the listener may append to events_
    ctx_.eventListener_(event);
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
  for (auto step :
       {&Tx::migrateApp, &Tx::migrateOrders, &Tx::migrateCerts, &Tx::migrateOrderOptions}) {
    if (auto err = (this->*step)()) return err.Wrap("could not migrate database");
  }
  return {};
}

// ---- Context ----

std::unique_ptr<Context> Context::NewContext(std::shared_ptr<Handle> db, std::shared_ptr<Handle> ro,
                                             const ListenerFactory& listenerFactory) {
  std::unique_ptr<Context> context(new Context(std::move(db), std::move(ro)));
  if (listenerFactory) context->eventListener_ = listenerFactory(*context);
  context->writer_ = std::thread([ctx = context.get()] { ctx->writeHandler(); });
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

void Context::submit(WriteQuery query, Completion done) {
  {
    std::lock_guard lock(writesMutex_);
    writes_.push_back(write{std::move(query), std::move(done)});
  }
  writesReady_.notify_one();
}

Result Context::WriteWithResult(WriteQuery query) {
  auto outcome = std::make_shared<std::promise<Error>>();
  Result result(outcome->get_future());
  submit(std::move(query), [outcome](Error err) { outcome->set_value(std::move(err)); });
  return result;
}

void Context::MustWrite(WriteQuery query) {
  if (auto err = WriteWithResult(std::move(query)).Wait()) {
    log::Fatalf("got transaction error in MustWrite: {}", err.message());
  }
}

boost::asio::awaitable<void> Context::MustWriteAsync(WriteQuery query) {
  if (auto err = co_await Write(std::move(query), boost::asio::use_awaitable)) {
    log::Fatalf("got transaction error in MustWrite: {}", err.message());
  }
}

std::unique_ptr<Tx> Context::Begin() {
  auto lease = db_->Acquire();
  if (!lease) log::Fatalf("could not open transaction: {}", lease.error().message());
  std::unique_ptr<Tx> tx(new Tx(*this, std::move(*lease)));
  if (auto err = execCached(tx->lease_.connection(), "begin")) {
    log::Fatalf("could not open transaction: {}", err.message());
  }
  return tx;
}

std::unique_ptr<Tx> Context::BeginRO() {
  auto lease = ro_->Acquire();
  if (!lease) log::Fatalf("could not open read-only transaction: {}", lease.error().message());
  std::unique_ptr<Tx> tx(new Tx(*this, std::move(*lease)));
  if (auto err = execCached(tx->lease_.connection(), "begin")) {
    log::Fatalf("could not open read-only transaction: {}", err.message());
  }
  return tx;
}

Error Context::runWrite(const WriteQuery& query) {
  auto tx = Begin();
  Error err;
  try {
    err = query(*tx);
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  if (err) {
    // The query's own error is what the submitter learns, even when the
    // rollback fails too.
    tx->Rollback();
    return err;
  }
  return tx->Commit();
}

void Context::writeHandler() {
  for (;;) {
    write next;
    {
      std::unique_lock lock(writesMutex_);
      writesReady_.wait(lock, [this] { return stopping_ || !writes_.empty(); });
      if (writes_.empty()) return;  // stopping, and every write is done
      next = std::move(writes_.front());
      writes_.pop_front();
    }
    next.done(runWrite(next.query));
  }
}

}  // namespace velka::db
