// The thread that copies the write-ahead log into the database file.

#include "server/db/checkpointer.hpp"

#include <sqlite3.h>

#include "platform/async/thread_name.hpp"
#include "platform/log/log.hpp"

namespace velka::db {

Checkpointer::Checkpointer(std::shared_ptr<Handle> db) : db_(std::move(db)) {
  thread_ = std::thread([this] {
    async::NameThisThread("velka-checkpoint");
    run();
  });
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_one();
  thread_.join();
}

void Checkpointer::Watch(sqlite3* connection) {
  // Replaces SQLite's own hook, which would copy inside the commit.
  sqlite3_wal_hook(connection, &Checkpointer::logGrew, this);
}

Checkpointer::Counts Checkpointer::Checkpoints() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool Checkpointer::CaughtUp() const {
  std::lock_guard lock(mutex_);
  return !due_ && !copying_ && lastCopyWhole_;
}

// Called by SQLite right after a commit, on the committing thread, with the
// log's length in pages.
int Checkpointer::logGrew(void* self, sqlite3* connection, const char* database, int pages) {
  if (pages < kLogPages) return SQLITE_OK;
  auto* checkpointer = static_cast<Checkpointer*>(self);
  if (pages >= kMostLogPages) {
    // A failure here leaves the log as it is; the thread's copies go on.
    if (sqlite3_wal_checkpoint_v2(connection, database, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr) == SQLITE_OK) {
      std::lock_guard lock(checkpointer->mutex_);
      ++checkpointer->counts_.inCommits;
    }
    return SQLITE_OK;
  }
  {
    std::lock_guard lock(checkpointer->mutex_);
    checkpointer->due_ = true;
  }
  checkpointer->wanted_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wanted_.wait(lock, [this] { return stopping_ || due_; });
      if (stopping_) return;
      due_ = false;
      copying_ = true;
    }
    checkpoint();
  }
}

// A passive copy: it never blocks the writer or a reader, and copies what no
// reader still needs. The log starts again from its beginning at a later
// commit once all of it has been copied, so it does not keep growing.
void Checkpointer::checkpoint() {
  auto lease = db_->Acquire();
  int logFrames = 0;
  int copiedFrames = 0;
  int rc = lease ? sqlite3_wal_checkpoint_v2(lease->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             &logFrames, &copiedFrames)
                 : SQLITE_CANTOPEN;
  {
    std::lock_guard lock(mutex_);
    copying_ = false;
    lastCopyWhole_ = rc == SQLITE_OK && copiedFrames == logFrames;
    if (rc == SQLITE_OK) ++counts_.besideCommits;
  }
  if (rc == SQLITE_OK) return;
  // The next commit past the mark asks again; a store that cannot copy keeps
  // working with a longer log, so one line says so and the rest stay quiet.
  if (!failureLogged_) {
    failureLogged_ = true;
    log::Printf("database checkpoint failed, the write-ahead log keeps growing: {}",
                lease ? sqlite3_errmsg(lease->get()) : lease.error().message());
  }
}

}  // namespace velka::db
