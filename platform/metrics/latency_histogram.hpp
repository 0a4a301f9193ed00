#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace velka::metrics {

// Counts durations in buckets of kResolution up to kRange, longer ones in
// one last bucket, so that recording from many threads costs one relaxed
// atomic increment and never allocates. Percentiles are read as the upper
// edge of their bucket, so they overstate by at most kResolution.
class LatencyHistogram {
 public:
  static constexpr std::chrono::microseconds kResolution{10};
  static constexpr std::chrono::microseconds kRange{100'000};

  struct Summary {
    uint64_t count = 0;
    std::chrono::microseconds p50{0};
    std::chrono::microseconds p99{0};
    std::chrono::microseconds max{0};
  };

  // Negative durations count as zero.
  void Record(std::chrono::steady_clock::duration duration);
  Summary Summarize() const;

 private:
  static constexpr size_t kBuckets = kRange / kResolution + 1;

  std::array<std::atomic<uint64_t>, kBuckets> counts_{};
  std::atomic<int64_t> maxMicroseconds_ = 0;
};

}  // namespace velka::metrics
