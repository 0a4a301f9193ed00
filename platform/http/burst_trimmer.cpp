/*
 * Tracks the open count and its peak under one mutex and calls the release function when a burst
 * ebbs.
 */
#include "platform/http/burst_trimmer.hpp"

#include <algorithm>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velka::http {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

BurstTrimmer::BurstTrimmer(std::function<void()> release) : release_(std::move(release)) {}

void BurstTrimmer::Opened() {
  std::lock_guard lock(mutex_);
  ++open_;
  peak_ = std::max(peak_, open_);
}

void BurstTrimmer::Closed() {
  {
    std::lock_guard lock(mutex_);
    --open_;
    // From a peak of 1000 this holds at 250 open; the peak restarts at 250, below kBurst, so
    // closing the rest releases once more, at zero.
    const bool burstFell = peak_ >= kBurst && open_ <= peak_ / 4;
    // What went after the burst's last release comes back too.
    const bool burstOver = open_ == 0 && releasedSinceIdle_;
    if (!burstFell && !burstOver) return;
    peak_ = open_;
    releasedSinceIdle_ = open_ > 0;
  }
  release_();
}

}  // namespace velka::http
