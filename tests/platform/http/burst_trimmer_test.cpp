/*
 * Drives a connection counter up and down and counts how often it calls its release callback. A
 * burst that falls to a quarter of its peak releases once, and that lower count becomes the new
 * peak.
 */
#include "platform/http/burst_trimmer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velka::http {
namespace {

TEST(BurstTrimmer, ReleasesWhenABurstHasFallenToAQuarterOfItsPeak) {
  struct Case {
    std::string name;
    std::vector<int> steps;  // connections opened (positive) or closed (negative)
    int releases;
  };
  // In the second-burst row the count goes 300, 75, 375, 93: the release at 75 starts a new peak,
  // 375 / 4 is 93.75, and 93 is the first count under it.
  const Case cases[] = {
      {"steady traffic below a burst", {255, -255, 255, -255}, 0},
      {"a burst still above a quarter", {300, -224}, 0},
      {"a burst down to a quarter", {300, -225}, 1},
      {"a burst that ends: releases at 2500, 625, 156 and none open", {10000, -10000}, 4},
      {"a small burst that ends: releases at 75 and none open", {300, -300}, 2},
      {"a second burst after a release", {300, -225, 300, -282}, 2},
      {"connections that stay below the peak after a release", {300, -225, 50, -50}, 1},
  };
  for (const Case& c : cases) {
    int releases = 0;
    BurstTrimmer trimmer([&releases] { ++releases; });
    for (int step : c.steps) {
      for (int i = 0; i < step; ++i) trimmer.Opened();
      for (int i = 0; i > step; --i) trimmer.Closed();
    }
    EXPECT_EQ(releases, c.releases) << c.name;
  }
}

}  // namespace
}  // namespace velka::http
