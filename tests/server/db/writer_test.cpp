// The writer's batches: what is queued together shares one commit, while
// each write keeps its own rows, listener calls, hooks and outcome.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "server/db/db.hpp"
#include "tests/server/db/db_fixture.hpp"

namespace velka::db {

namespace {

using testing::DbFixture;

OrderEvent orderNamed(const std::string& orderRef) {
  OrderEvent event;
  event.OrderEventType = "order.created";
  event.OrderRef = orderRef;
  return event;
}

// Holds the writer inside a write until released, so that what is submitted
// meanwhile is queued and taken as one batch.
class WriterGate {
 public:
  explicit WriterGate(Context& context)
      : held_(context.WriteWithResult([this](Tx&) {
          entered_.set_value();
          release_.get_future().wait();
          return Error{};
        })) {
    entered_.get_future().wait();
  }

  void Release() {
    release_.set_value();
    EXPECT_FALSE(held_.Wait());
  }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  Result held_;
};

class BatchedWriterTest : public DbFixture {
 protected:
  // A write that inserts the named order and records its query and hook.
  Result submitNamed(const std::string& name) {
    return context->WriteWithResult([this, name](Tx& tx) {
      steps.push_back(name + " query");
      tx.AfterCommit([this, name] { steps.push_back(name + " hook"); });
      return tx.InsertOrderEvents({orderNamed(name)});
    });
  }

  std::vector<std::string> orderRefs() {
    return rawQuery("select order_ref from order_event order by order_event_id");
  }

  std::vector<std::string> steps;  // written by the writer thread only
};

TEST_F(BatchedWriterTest, QueuedWritesShareOneCommitAndKeepTheirOrder) {
  const auto before = context->Stats();
  WriterGate gate(*context);
  std::vector<Result> results;
  for (std::string name : {"a", "b", "c"}) results.push_back(submitNamed(name));
  gate.Release();
  for (auto& result : results) EXPECT_FALSE(result.Wait());

  // Queries in order, then the hooks in order, each after the one commit.
  EXPECT_EQ(steps, (std::vector<std::string>{"a query", "b query", "c query", "a hook", "b hook",
                                             "c hook"}));
  EXPECT_EQ(orderRefs(), (std::vector<std::string>{"a", "b", "c"}));
  const auto after = context->Stats();
  EXPECT_EQ(after.commits - before.commits, 2u);  // the gate's write, then the three
  EXPECT_EQ(after.writes - before.writes, 4u);
}

// Each pending tail rides along as a write of its own after the batch's
// writes, in the order the tails were added; a tail with nothing pending
// is left out, and one whose work comes while the writer is idle is still
// written, alone.
TEST_F(BatchedWriterTest, EveryPendingTailRidesAlongInTheOrderAdded) {
  std::atomic<bool> firstPending = false;
  std::atomic<bool> secondPending = false;
  std::atomic<bool> thirdPending = false;
  auto addTail = [&](std::atomic<bool>& pending, std::string name) {
    context->AddBatchTail({.pending = [&pending] { return pending.load(); },
                           .write =
                               [this, &pending, name](Tx& tx) {
                                 pending = false;
                                 steps.push_back(name);
                                 return tx.InsertOrderEvents({orderNamed(name)});
                               }});
  };
  addTail(firstPending, "first tail");
  addTail(secondPending, "second tail");
  addTail(thirdPending, "third tail");

  const auto before = context->Stats();
  WriterGate gate(*context);
  Result a = submitNamed("a");
  Result b = submitNamed("b");
  thirdPending = true;
  firstPending = true;
  gate.Release();
  EXPECT_FALSE(a.Wait());
  EXPECT_FALSE(b.Wait());
  EXPECT_EQ(orderRefs(), (std::vector<std::string>{"a", "b", "first tail", "third tail"}));
  const auto after = context->Stats();
  EXPECT_EQ(after.commits - before.commits, 2u);  // the gate's write, then a, b and two tails
  EXPECT_EQ(after.writes - before.writes, 5u);

  secondPending = true;
  for (int i = 0; i < 100 && orderRefs().back() != "second tail"; ++i) {
    std::this_thread::sleep_for(Context::kTailWait / 4);
  }
  EXPECT_EQ(orderRefs().back(), "second tail");
}

// The middle write of a batch fails in each way a write can fail. It is
// undone alone: its rows, the rows its listener added and its hooks go,
// it gets exactly its own error, and the writes around it are committed.
TEST_F(BatchedWriterTest, AFailingWriteInABatchIsUndoneAlone) {
  struct Case {
    std::string name;
    std::function<Error(Tx&)> failingQuery;
    bool listenerThrows;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"returns an error",
       [](Tx& tx) {
         EXPECT_FALSE(tx.InsertOrderEvents({orderNamed("b")}));
         return Error("b failed");
       },
       false, "b failed"},
      {"throws",
       [](Tx& tx) -> Error {
         EXPECT_FALSE(tx.InsertOrderEvents({orderNamed("b")}));
         throw std::runtime_error("b threw");
       },
       false, "b threw"},
      {"listener throws", [](Tx& tx) { return tx.InsertOrderEvents({orderNamed("b")}); }, true,
       "listener failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    steps.clear();
    events.clear();
    // Each order's listener call adds an app row named after the order.
    onEvent = [&](const Event& event) {
      AppEvent app;
      app.AppEventType = "app.update";
      app.PersonalNumber = event.Order->OrderRef;
      EXPECT_TRUE(event.Tx->InsertAppEvents({app}));
      event.Tx->AfterCommit([this, ref = app.PersonalNumber.value_or("")] {
        steps.push_back(ref + " listener hook");
      });
      if (c.listenerThrows && event.Order->OrderRef == "b") {
        throw std::runtime_error("listener failed");
      }
    };

    WriterGate gate(*context);
    auto a = submitNamed("a");
    auto b = context->WriteWithResult([&](Tx& tx) {
      tx.AfterCommit([this] { steps.push_back("b hook"); });
      return c.failingQuery(tx);
    });
    auto later = submitNamed("c");
    gate.Release();

    EXPECT_FALSE(a.Wait());
    EXPECT_EQ(b.Wait(), Error(c.wantError));
    EXPECT_FALSE(later.Wait());
    EXPECT_EQ(orderRefs(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(rawQuery("select personal_number from app_event order by app_event_id"),
              (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(steps, (std::vector<std::string>{"a query", "c query", "a hook", "a listener hook",
                                               "c hook", "c listener hook"}));
    if (!c.listenerThrows) {
      ASSERT_EQ(events.size(), 2u);  // no listener call for a write that failed first
      EXPECT_EQ(events[1].Order->OrderRef, "c");
    }
  }
}

TEST_F(BatchedWriterTest, AWriteSubmittedByAHookLandsInALaterBatch) {
  const auto before = context->Stats();
  std::optional<Result> fromHook;
  WriterGate gate(*context);
  auto a = context->WriteWithResult([&](Tx& tx) {
    steps.push_back("a query");
    tx.AfterCommit([&] {
      steps.push_back("a hook");
      fromHook = submitNamed("d");
    });
    return tx.InsertOrderEvents({orderNamed("a")});
  });
  auto b = submitNamed("b");
  gate.Release();
  EXPECT_FALSE(a.Wait());
  EXPECT_FALSE(b.Wait());
  ASSERT_TRUE(fromHook);
  EXPECT_FALSE(fromHook->Wait());
  EXPECT_EQ(steps, (std::vector<std::string>{"a query", "b query", "a hook", "b hook", "d query",
                                             "d hook"}));
  EXPECT_EQ(context->Stats().commits - before.commits, 3u);
}

TEST_F(BatchedWriterTest, SubmittersAndReadersSeeAWriteOnlyAfterTheBatchCommits) {
  std::optional<bool> seenByReaderInBatch;
  bool hookRan = false;
  WriterGate gate(*context);
  auto a = context->WriteWithResult([&](Tx& tx) {
    tx.AfterCommit([&] { hookRan = true; });
    return tx.InsertOrderEvents({orderNamed("a")});
  });
  auto b = context->WriteWithResult([&](Tx&) {
    auto reader = context->BeginRO();
    auto last = reader->LastOrderEventByOrderRef("a");
    reader->MustRollback();
    seenByReaderInBatch = last && last->has_value();
    return Error{};
  });
  gate.Release();
  EXPECT_FALSE(a.Wait());
  EXPECT_TRUE(hookRan);  // the outcome comes after the write's hooks
  EXPECT_FALSE(b.Wait());
  EXPECT_EQ(seenByReaderInBatch, std::optional<bool>(false));
  auto reader = context->BeginRO();
  EXPECT_TRUE(reader->LastOrderEventByOrderRef("a")->has_value());
  reader->MustRollback();
}

std::atomic<bool> failNextCommit = false;

TEST_F(BatchedWriterTest, AFailedCommitFailsEveryWriteOfTheBatchAndRunsNoHook) {
  WriterGate gate(*context);
  auto a = context->WriteWithResult([&](Tx& tx) {
    failNextCommit = true;
    sqlite3_commit_hook(
        TxTestAccess::Connection(tx), [](void*) { return failNextCommit.exchange(false) ? 1 : 0; },
        nullptr);
    tx.AfterCommit([this] { steps.push_back("a hook"); });
    return tx.InsertOrderEvents({orderNamed("a")});
  });
  auto b = submitNamed("b");
  auto failing = context->WriteWithResult([](Tx&) { return Error("own error"); });
  gate.Release();

  const Error err = a.Wait();
  EXPECT_TRUE(err);
  EXPECT_EQ(b.Wait(), err);
  EXPECT_EQ(failing.Wait(), Error("own error"));
  EXPECT_EQ(steps, std::vector<std::string>{"b query"});
  EXPECT_TRUE(orderRefs().empty());
  EXPECT_EQ(events.size(), 2u);  // listener calls happen before the commit

  // The writer goes on with the next batch.
  EXPECT_FALSE(submitNamed("c").Wait());
  EXPECT_EQ(orderRefs(), std::vector<std::string>{"c"});
}

// A write that ends SQLite's transaction takes the batch's earlier writes
// with it; they are told so, and the writes after it run in the next batch.
TEST_F(BatchedWriterTest, ALostTransactionFailsTheEarlierWritesAndRetriesTheLater) {
  WriterGate gate(*context);
  auto a = submitNamed("a");
  auto b = context->WriteWithResult([](Tx& tx) {
    EXPECT_FALSE(tx.Rollback());
    return Error("b ended the transaction");
  });
  auto later = submitNamed("c");
  gate.Release();
  EXPECT_EQ(a.Wait(), Error("transaction rolled back by an earlier failure"));
  EXPECT_EQ(b.Wait(), Error("b ended the transaction"));
  EXPECT_FALSE(later.Wait());
  EXPECT_EQ(orderRefs(), std::vector<std::string>{"c"});
  EXPECT_EQ(steps, (std::vector<std::string>{"a query", "c query", "c hook"}));
}

// The write-ahead log is copied into the database file beside the commits,
// and stays bounded when commits never pause.
class CheckpointTest : public DbFixture {
 protected:
  // Commits about `pages` pages of log, a page per row, a hundred rows a write.
  void writeLogPages(int pages) {
    for (int written = 0; written < pages; written += 100) {
      context->MustWrite([this](Tx& tx) {
        std::vector<OrderEvent> rows(100);
        for (auto& row : rows) {
          row.OrderEventType = "order.created";
          row.OrderRef = "r" + std::to_string(next++);
          row.ClientName = std::string(3900, 'x');
        }
        return tx.InsertOrderEvents(rows);
      });
    }
  }

  int logPages() const {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(directory / "velka.db-wal", error);
    return error ? 0 : static_cast<int>(bytes / 4096);
  }

  // Waits, within a bound that only a fault reaches, for the thread to have
  // copied all of the log.
  bool caughtUp() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!context->CheckpointsCaughtUp()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  int next = 0;
};

TEST_F(CheckpointTest, TheLogIsCopiedBesideTheCommitsAndStartsAgain) {
  writeLogPages(Checkpointer::kLogPages + 200);
  ASSERT_TRUE(caughtUp());
  EXPECT_GE(context->Checkpoints().besideCommits, 1u);
  EXPECT_EQ(context->Checkpoints().inCommits, 0u);

  // Once all of it is copied, a write starts the log again from the top:
  // the file stops growing.
  const int afterFirst = logPages();
  for (int round = 0; round < 3; ++round) {
    writeLogPages(Checkpointer::kLogPages + 200);
    ASSERT_TRUE(caughtUp());
  }
  EXPECT_LE(logPages(), afterFirst + Checkpointer::kLogPages);
  EXPECT_EQ(rawQuery("select count(*) from order_event"),
            std::vector<std::string>{std::to_string(next)});
}

TEST_F(CheckpointTest, CommitsThatNeverPauseKeepTheLogBounded) {
  writeLogPages(4 * Checkpointer::kMostLogPages);
  EXPECT_LE(logPages(), Checkpointer::kMostLogPages + 2 * Checkpointer::kLogPages);
  EXPECT_EQ(rawQuery("select count(*) from order_event"),
            std::vector<std::string>{std::to_string(next)});
}

}  // namespace
}  // namespace velka::db
