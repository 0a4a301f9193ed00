/*
 * Lowers the soft limit on open files and checks that RaiseOpenFilesLimit brings it back up to the
 * hard limit.
 */
#include "main/open_files_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace velka::main {
namespace {

TEST(RaiseOpenFilesLimit, RaisesTheSoftLimitToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = std::min<rlim_t>(64, original.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  Error error = RaiseOpenFilesLimit();

  rlimit raised{};
  getrlimit(RLIMIT_NOFILE, &raised);
  // Restored before the checks, so that a failed one cannot leave the process changed.
  setrlimit(RLIMIT_NOFILE, &original);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(raised.rlim_cur, original.rlim_max);
}

}  // namespace
}  // namespace velka::main
