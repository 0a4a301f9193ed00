#include "server/db/db.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/server/db/db_fixture.hpp"

namespace velka::db {
namespace {

namespace asio = boost::asio;
using testing::DbFixture;
using ContextTest = DbFixture;

OrderEvent orderNamed(const std::string& orderRef) {
  OrderEvent event;
  event.OrderEventType = "order.created";
  event.OrderRef = orderRef;
  return event;
}

size_t orderRows(Context& context) {
  auto tx = context.BeginRO();
  auto last = tx->LastOrderEvent({});
  tx->MustRollback();
  return last->has_value() ? 1 : 0;
}

TEST_F(ContextTest, FailingWriteRollsBackAndReportsOnlyItsOwnError) {
  bool hookRan = false;
  auto result = context->WriteWithResult([&](Tx& tx) {
    EXPECT_FALSE(tx.InsertOrderEvents({orderNamed("a")}));
    tx.AfterCommit([&] { hookRan = true; });
    return Error("query failed");
  });
  EXPECT_EQ(result.Wait(), Error("query failed"));
  EXPECT_FALSE(hookRan);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(orderRows(*context), 0u);
}

TEST_F(ContextTest, AnExceptionFromTheQueryIsReportedAsItsError) {
  auto result = context->WriteWithResult([](Tx& tx) -> Error {
    EXPECT_FALSE(tx.InsertOrderEvents({orderNamed("a")}));
    throw std::runtime_error("thrown");
  });
  EXPECT_EQ(result.Wait(), Error("thrown"));
  EXPECT_EQ(orderRows(*context), 0u);
  // The writer survives and takes the next write.
  write([](Tx& tx) { return tx.InsertOrderEvents({orderNamed("b")}); });
  EXPECT_EQ(orderRows(*context), 1u);
}

TEST_F(ContextTest, ListenerSeesTheRowBeforeCommitAndHooksRunAfterIt) {
  std::vector<std::string> steps;
  onEvent = [&](const Event& event) {
    ASSERT_TRUE(event.Order);
    EXPECT_FALSE(event.App);
    // The row is visible in the committing transaction only.
    auto inTx = event.Tx->LastOrderEventByOrderRef("a");
    EXPECT_TRUE(inTx && *inTx);
    EXPECT_EQ(orderRows(*context), 0u);
    steps.push_back("listener");
    event.Tx->AfterCommit([&] {
      EXPECT_EQ(orderRows(*context), 1u);
      steps.push_back("hook from listener");
    });
  };
  context->MustWrite([&](Tx& tx) {
    tx.AfterCommit([&] { steps.push_back("hook"); });
    return tx.InsertOrderEvents({orderNamed("a")});
  });
  // MustWrite returns only once every hook has run.
  EXPECT_EQ(steps, (std::vector<std::string>{"listener", "hook", "hook from listener"}));
}

TEST_F(ContextTest, TheListenerIsCalledOncePerWriteAndSeesTheRowsItInserts) {
  std::vector<std::vector<std::string>> seen;  // per listener call, the rows of tx.Events()
  onWrite = [&](Tx& tx) -> Error {
    AppEvent app;
    app.AppEventType = "app.update";
    app.PersonalNumber = "pn";
    if (auto inserted = tx.InsertAppEvents({app}); !inserted) return inserted.error();
    std::vector<std::string> rows;
    for (const Event& event : tx.Events()) {
      rows.push_back(event.Order ? "order " + event.Order->OrderRef.value_or("")
                                 : "app " + event.App->PersonalNumber.value_or(""));
    }
    seen.push_back(rows);
    return {};
  };
  write([](Tx& tx) { return tx.InsertOrderEvents({orderNamed("a"), orderNamed("b")}); });
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"order a", "order b", "app pn"}}));
  EXPECT_EQ(rawQuery("select app_event_type from app_event"),
            std::vector<std::string>{"app.update"});
}

TEST_F(ContextTest, RolledBackTransactionRunsNoHookAndIsDone) {
  auto tx = context->Begin();
  bool hookRan = false;
  tx->AfterCommit([&] { hookRan = true; });
  EXPECT_FALSE(tx->InsertOrderEvents({orderNamed("a")}));
  EXPECT_FALSE(tx->Rollback());
  EXPECT_EQ(tx->Commit(), Error("transaction has already been committed or rolled back"));
  EXPECT_EQ(tx->Rollback(), Error("transaction has already been committed or rolled back"));
  tx.reset();
  EXPECT_FALSE(hookRan);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(orderRows(*context), 0u);
}

TEST_F(ContextTest, WritesAndHooksRunInSubmissionOrder) {
  std::vector<std::string> queries;
  std::vector<std::string> hooks;
  std::vector<Result> results;
  // Queries and hooks both run on the writer thread.
  for (std::string name : {"first", "second", "third"}) {
    results.push_back(context->WriteWithResult([&, name](Tx& tx) {
      queries.push_back(name);
      tx.AfterCommit([&, name] { hooks.push_back(name); });
      return tx.InsertOrderEvents({orderNamed(name)});
    }));
  }
  for (auto& result : results) EXPECT_FALSE(result.Wait());
  const std::vector<std::string> inOrder{"first", "second", "third"};
  EXPECT_EQ(queries, inOrder);
  EXPECT_EQ(hooks, inOrder);
  EXPECT_EQ(rawQuery("select order_ref from order_event order by order_event_id"), inOrder);
}

TEST_F(ContextTest, MigrateAgainChangesNothing) {
  const auto schema = rawQuery("select type, name, sql from sqlite_master order by name");
  // thirteen tables, twenty indexes, three autoindexes
  EXPECT_EQ(schema.size(), 3u * 36);
  write([](Tx& tx) { return tx.Migrate(); });
  EXPECT_EQ(rawQuery("select type, name, sql from sqlite_master order by name"), schema);
}

// A database from before the note column gets it, and keeps its rows.
TEST_F(ContextTest, MigrateAddsTheNoteColumnToAnOldDatabase) {
  write([](Tx& tx) { return tx.InsertOrderEvents({orderNamed("old")}); });
  rawQuery("alter table order_event drop column note");
  write([](Tx& tx) { return tx.Migrate(); });
  EXPECT_EQ(rawQuery("select count(*) from pragma_table_info('order_event') where name = 'note'"),
            std::vector<std::string>{"1"});
  write([](Tx& tx) { return tx.SetRowNotes({RowNote{.OrderEventId = 1, .Note = "{}"}}); });
  EXPECT_EQ(rawQuery("select order_ref, note from order_event"),
            (std::vector<std::string>{"old", "{}"}));
}

// The recent orders of all clients and of a number read the rows
// themselves: a database from before keeps its two indexes for them no
// longer, which cost every new order two pages a commit.
TEST_F(ContextTest, MigrateDropsTheIndexesTheRecentOrdersNoLongerRead) {
  rawQuery(
      "create index idx_order_event_created on order_event (order_event_id)"
      " where order_event_type = 'order.created'");
  rawQuery(
      "create index idx_order_event_numbered on order_event (personal_number, order_event_id)"
      " where order_event_type in ('order.created', 'order.bound')");
  write([](Tx& tx) { return tx.Migrate(); });
  EXPECT_EQ(rawQuery("select name from sqlite_master where name in"
                     " ('idx_order_event_created', 'idx_order_event_numbered')"),
            std::vector<std::string>{});
}

// A row is stored with its note, or none for an empty one, and an empty
// note takes a row's note back.
TEST_F(ContextTest, NotesAreStoredWithTheirRowsAndTakenBack) {
  write([](Tx& tx) {
    return tx.InsertOrderEvents({orderNamed("a"), orderNamed("b"), orderNamed("c")},
                                {R"({"kind":"created"})", ""});
  });
  const auto notes = [&] {
    return rawQuery(
        "select order_ref, coalesce(note, '-') from order_event order by order_event_id");
  };
  EXPECT_EQ(notes(), (std::vector<std::string>{"a", R"({"kind":"created"})", "b", "-", "c", "-"}));
  write([](Tx& tx) { return tx.SetRowNotes({RowNote{.OrderEventId = 1}}); });
  EXPECT_EQ(notes(), (std::vector<std::string>{"a", "-", "b", "-", "c", "-"}));
}

// Many coroutines on a two-thread io_context wait for their writes with
// co_await. While the writer is held up, the I/O threads must stay free: the
// gate that releases the writer is itself a task posted to the io_context.
TEST_F(ContextTest, AwaitedWritesNeverHoldAnIoThread) {
  constexpr int coroutines = 64;
  asio::io_context io;
  std::promise<void> gate;
  auto gateOpened = gate.get_future();
  bool gateOpenedInTime = false;

  // The first write blocks the writer in its hook until the gate opens.
  auto first = context->WriteWithResult([&](Tx& tx) {
    tx.AfterCommit([&] {
      gateOpenedInTime = gateOpened.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    return Error{};
  });

  std::atomic<int> completed = 0;
  std::atomic<int> resumedOnIoThread = 0;
  for (int i = 0; i < coroutines; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto err = co_await context->Write(
              [i](Tx& tx) { return tx.InsertOrderEvents({orderNamed(std::to_string(i))}); },
              asio::use_awaitable);
          EXPECT_FALSE(err) << err.message();
          auto executor = co_await asio::this_coro::executor;
          if (executor.target<asio::io_context::executor_type>()->running_in_this_thread()) {
            ++resumedOnIoThread;
          }
          ++completed;
        },
        asio::detached);
  }
  // Runs only if an I/O thread is free while 64 writes wait on the writer.
  asio::post(io, [&] { gate.set_value(); });

  std::thread second([&] { io.run(); });
  io.run();
  second.join();

  EXPECT_FALSE(first.Wait());
  EXPECT_TRUE(gateOpenedInTime);
  EXPECT_EQ(completed, coroutines);
  EXPECT_EQ(resumedOnIoThread, coroutines);
  EXPECT_EQ(rawQuery("select count(*) from order_event"),
            std::vector<std::string>{std::to_string(coroutines)});
}

TEST_F(ContextTest, AwaitedWriteDeliversTheQueryError) {
  asio::io_context io;
  Error seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        seen = co_await context->Write([](Tx&) { return Error("no"); }, asio::use_awaitable);
      },
      asio::detached);
  io.run();  // returns only after the completion arrived: the write kept it running
  EXPECT_EQ(seen, Error("no"));
}

// A reader ends its transaction by letting it go. Its connection goes back
// to the pool, and the next reader, who takes that same one, begins afresh
// and sees what was committed since.
TEST_F(ContextTest, AReaderLetGoEndsItsTransaction) {
  EXPECT_FALSE(context->BeginRO()->LastOrderEventByOrderRef("a")->has_value());
  write([](Tx& tx) { return tx.InsertOrderEvents({orderNamed("a")}); });
  EXPECT_TRUE(context->BeginRO()->LastOrderEventByOrderRef("a")->has_value());
}

TEST_F(ContextTest, ReadOnlyTransactionsCannotWrite) {
  auto tx = context->BeginRO();
  EXPECT_TRUE(tx->InsertOrderEvents({orderNamed("a")}));
  tx->MustRollback();
}

}  // namespace
}  // namespace velka::db
