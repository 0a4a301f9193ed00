/*
 * Checks that FormatEntry puts the time before the message and ends the entry with a line feed,
 * adding none when the message already has one.
 */
#include "platform/log/log.hpp"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace velka::log {
namespace {

// Takes calendar numbers and shifts them to what std::tm counts, years from 1900 and months from
// 0: 2024 and 3 become 124 and 2.
std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
  // Zeroes the fields not set below, such as the weekday.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatEntry, WritesPrefixMessageAndOneLineFeed) {
  struct Case {
    std::tm time;
    std::string message;
    std::string entry;
  };
  const std::tm morning = localTime(2024, 3, 7, 8, 5, 9);
  const Case cases[] = {
      {morning, "started", "2024/03/07 08:05:09 started\n"},
      {localTime(2024, 12, 31, 23, 59, 58), "x", "2024/12/31 23:59:58 x\n"},
      {localTime(987, 1, 1, 0, 0, 0), "x", "0987/01/01 00:00:00 x\n"},
      {morning, "", "2024/03/07 08:05:09 \n"},
      {morning, "ends with line feed\n", "2024/03/07 08:05:09 ends with line feed\n"},
      {morning, "first\nsecond", "2024/03/07 08:05:09 first\nsecond\n"},
      {morning, "first\nsecond\n", "2024/03/07 08:05:09 first\nsecond\n"},
      {morning, "100% {braces}", "2024/03/07 08:05:09 100% {braces}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatEntry(c.time, c.message), c.entry);
  }
}

}  // namespace
}  // namespace velka::log
