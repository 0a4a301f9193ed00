/*
 * Pins PersonalNumberHash to the 64-bit FNV-1a function by comparing its results with fixed values
 * for three short inputs.
 */
#include "server/internal/personal_number_hash.hpp"

#include <gtest/gtest.h>

namespace velka::internal {
namespace {

TEST(PersonalNumberHashTest, IsFnv1a64) {
  EXPECT_EQ(PersonalNumberHash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(PersonalNumberHash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(PersonalNumberHash("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace velka::internal
