/*
 * Runs a table of texts through the duration parser and checks either the milliseconds it yields
 * or that it refuses the text with an error quoting it. Rows sit on both sides of the limits: one
 * millisecond at the bottom and 8760 hours at the top.
 */
#include "platform/strconv/duration.hpp"

#include <gtest/gtest.h>

namespace velka::strconv {
namespace {

TEST(ParseDuration, ReadsGoStyleDurations) {
  using std::chrono::milliseconds;
  struct Case {
    std::string text;
    // Empty when the text must be refused.
    std::optional<milliseconds> value;
  };
  // Rounding comes last and on the exact sum: 1.4999999999999998ms plus 1ms stays just under 2.5ms
  // and gives 2, while 8759h60m0.0005ms is refused for passing 8760h by a fraction that rounding
  // would drop.
  const Case cases[] = {
      {"30s", milliseconds(30'000)},
      {"3m", milliseconds(180'000)},
      {"1h30m", milliseconds(5'400'000)},
      {"1.5s", milliseconds(1'500)},
      {"250ms", milliseconds(250)},
      {"2m3s", milliseconds(123'000)},
      {".5s", milliseconds(500)},
      {"", std::nullopt},
      {"30", std::nullopt},   // no unit
      {"3d", std::nullopt},   // not a unit
      {"-3s", std::nullopt},  // not positive
      {"0s", std::nullopt},
      {"0.1ms", std::nullopt},  // less than a millisecond
      {"9000h", std::nullopt},  // more than a year
      {"8760h", milliseconds(31'536'000'000)},
      {"8759h60m0.0005ms", std::nullopt},
      {"0.0005s", milliseconds(1)},  // half a millisecond rounds up
      {"0.0004999999999999999999s", std::nullopt},
      {"1.4999999999999998ms1ms", milliseconds(2)},
      {"1.000000000000000000000000001s", milliseconds(1'000)},
      // Numbers no double holds: the parser once threw std::out_of_range.
      {"1" + std::string(400, '0') + "ms", std::nullopt},
      {"0." + std::string(400, '0') + "1ms", std::nullopt},
      {"0." + std::string(400, '0') + "1ms1s", milliseconds(1'000)},
      {"1s ", std::nullopt},
      {"s", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDuration(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
      if (!parsed) {
        EXPECT_NE(parsed.error().message().find('"' + c.text + '"'), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace velka::strconv
