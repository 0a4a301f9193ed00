/*
 * Sorts durations into fixed-width buckets with relaxed atomics, and turns a copy of the counts
 * into a total, a maximum and two percentiles. Recording adds to a bucket before it raises the
 * maximum, so a summary taken in between can count a duration that its maximum does not show yet.
 */
#include "platform/metrics/latency_histogram.hpp"

#include <algorithm>
#include <vector>

namespace velka::metrics {

namespace chrono = std::chrono;

void LatencyHistogram::Record(chrono::steady_clock::duration duration) {
  const int64_t micros =
      std::max<int64_t>(0, chrono::duration_cast<chrono::microseconds>(duration).count());
  // 25 µs falls in bucket 2; 100 ms and longer share the last one, 10000.
  const auto bucket =
      std::min<size_t>(static_cast<size_t>(micros / kResolution.count()), kBuckets - 1);
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored a maximum at
  // least as large.
  int64_t seen = maxMicroseconds_.load(std::memory_order_relaxed);
  while (micros > seen &&
         !maxMicroseconds_.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
  }
}

LatencyHistogram::Summary LatencyHistogram::Summarize() const {
  // Both percentiles and the total come from this one copy, so they agree while other threads go
  // on recording.
  std::vector<uint64_t> counts(kBuckets);
  Summary summary;
  for (size_t bucket = 0; bucket < kBuckets; ++bucket) {
    counts[bucket] = counts_[bucket].load(std::memory_order_relaxed);
    summary.count += counts[bucket];
  }
  summary.max = chrono::microseconds(maxMicroseconds_.load(std::memory_order_relaxed));
  if (summary.count == 0) return summary;

  // The upper edge of the bucket that holds the rank'th duration, never
  // beyond the longest one seen; the last bucket has no edge but that.
  auto percentile = [&](uint64_t percent) {
    // Of 10 durations, p50 takes the 5th (599 / 100) and p99 the 10th (1089 / 100). The rank is at
    // least 1, so empty buckets at the front are passed over.
    const uint64_t rank = (summary.count * percent + 99) / 100;  // rounded up
    uint64_t seen = 0;
    for (size_t bucket = 0; bucket < kBuckets; ++bucket) {
      seen += counts[bucket];
      if (seen < rank) continue;
      if (bucket == kBuckets - 1) return summary.max;
      return std::min(kResolution * static_cast<int64_t>(bucket + 1), summary.max);
    }
    return summary.max;
  };
  summary.p50 = percentile(50);
  summary.p99 = percentile(99);
  return summary;
}

}  // namespace velka::metrics
