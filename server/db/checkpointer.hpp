#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "server/db/sqlite.hpp"

namespace velka::db {

// Copies the write-ahead log back into the database file on a thread of its
// own. SQLite would otherwise do it inside whichever commit first finds the
// log long, and that commit would wait for the copy and its sync: on a large
// store, where a commit dirties pages all over its indexes, that is tens of
// milliseconds. Commits still sync the log itself, so what was acknowledged
// stays stored.
//
// The log starts again from its beginning only at a write that finds all of
// it copied. Under a steady stream of commits a copy made beside them may
// never catch up, so past a second mark the committing connection copies
// itself, as SQLite would, and the log stays bounded.
class Checkpointer {
 public:
  // SQLite's own default length of log at which to copy it back.
  static constexpr int kLogPages = 1000;
  static constexpr int kMostLogPages = 4 * kLogPages;

  struct Counts {
    uint64_t besideCommits = 0;  // made by the thread
    uint64_t inCommits = 0;      // made by a commit that found the log too long
  };

  explicit Checkpointer(std::shared_ptr<Handle> db);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Stops the thread; a copy under way finishes first.
  ~Checkpointer();

  // Makes the connection's commits ask this thread for copies instead of
  // copying themselves. Cheap enough to call at every transaction.
  void Watch(sqlite3* connection);

  // Copies made since the start. Safe from any thread.
  Counts Checkpoints() const;
  // No copy is asked for or under way, and the last one copied the whole
  // log: the next write starts it again from the top. Safe from any thread.
  bool CaughtUp() const;

 private:
  static int logGrew(void* self, sqlite3* connection, const char* database, int pages);
  void run();
  void checkpoint();

  const std::shared_ptr<Handle> db_;
  mutable std::mutex mutex_;
  std::condition_variable wanted_;
  bool due_ = false;
  bool copying_ = false;
  bool lastCopyWhole_ = true;
  bool stopping_ = false;
  bool failureLogged_ = false;  // only touched by the thread
  Counts counts_;
  std::thread thread_;
};

}  // namespace velka::db
