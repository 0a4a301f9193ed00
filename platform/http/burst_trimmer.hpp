#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace velka::http {

// Gives the allocator's free memory back to the system (glibc's
// malloc_trim); elsewhere it does nothing.
void ReleaseFreeMemory();

// Counts a server's open connections and hands the memory of a burst of them
// back to the system once the burst has passed. The allocator keeps what was
// freed below live blocks, and thousands of connections that come and go
// together (idle clients, a load test) would otherwise leave hundreds of
// megabytes with the process for good. Memory is released when the count
// falls to a quarter of its peak since the last release, for peaks of at
// least kBurst, and once more when the last connection of such a burst has
// gone: a few times after a burst, never in steady traffic. Thread-safe.
class BurstTrimmer {
 public:
  static constexpr size_t kBurst = 256;

  // release runs on the thread whose Closed() ends the burst, outside the
  // trimmer's lock.
  explicit BurstTrimmer(std::function<void()> release = ReleaseFreeMemory);

  void Opened();
  void Closed();

 private:
  std::function<void()> release_;
  std::mutex mutex_;
  size_t open_ = 0;
  size_t peak_ = 0;  // since the last release
  bool releasedSinceIdle_ = false;
};

// One connection, counted as open from construction to destruction. As the
// first member of a connection it goes last, once the rest of the
// connection's memory is free, so that a release finds that memory too.
class CountedConnection {
 public:
  explicit CountedConnection(std::shared_ptr<BurstTrimmer> trimmer) : trimmer_(std::move(trimmer)) {
    trimmer_->Opened();
  }
  ~CountedConnection() { trimmer_->Closed(); }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

 private:
  std::shared_ptr<BurstTrimmer> trimmer_;
};

}  // namespace velka::http
