/*
 * Feeds a latency histogram known durations and checks the count, p50, p99 and maximum of its
 * summary. Percentiles come back rounded up to a bucket edge, whereas the maximum is the exact
 * value recorded.
 */
#include "platform/metrics/latency_histogram.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velka::metrics {
namespace {

using namespace std::chrono_literals;

TEST(LatencyHistogramTest, ReadsPercentilesAsTheUpperEdgeOfTheirBucket) {
  LatencyHistogram histogram;
  EXPECT_EQ(histogram.Summarize().count, 0u);

  // 98 quick ones, one slow one within range, one beyond it.
  for (int i = 0; i < 98; ++i) histogram.Record(1234us);
  histogram.Record(4321us);
  histogram.Record(3s);
  const auto summary = histogram.Summarize();
  EXPECT_EQ(summary.count, 100u);
  // Of 100 records in order, the 50th is 1234us and the 99th is 4321us; each reads as the end of
  // its bucket, 1240us and 4330us.
  EXPECT_EQ(summary.p50, 1240us);
  EXPECT_EQ(summary.p99, 4330us);
  EXPECT_EQ(summary.max, 3s);
}

TEST(LatencyHistogramTest, NeverReadsAPercentileBeyondTheLongestDuration) {
  LatencyHistogram histogram;
  histogram.Record(-5ms);  // a clock read out of order counts as zero
  histogram.Record(1ms);
  const auto summary = histogram.Summarize();
  EXPECT_EQ(summary.p50, 10us);
  EXPECT_EQ(summary.p99, 1ms);
  EXPECT_EQ(summary.max, 1ms);

  LatencyHistogram beyond;
  beyond.Record(7s);
  EXPECT_EQ(beyond.Summarize().p99, 7s);
}

TEST(LatencyHistogramTest, CountsEveryRecordFromManyThreads) {
  LatencyHistogram histogram;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&histogram, t] {
      for (int i = 0; i < 10'000; ++i) histogram.Record(std::chrono::microseconds(t * 1000 + i));
    });
  }
  // Destroying a jthread joins it, so every record is in before the summary is read.
  threads.clear();
  const auto summary = histogram.Summarize();
  EXPECT_EQ(summary.count, 40'000u);
  // The last thread's last record: 3 * 1000 + 9999.
  EXPECT_EQ(summary.max, 12'999us);
}

}  // namespace
}  // namespace velka::metrics
