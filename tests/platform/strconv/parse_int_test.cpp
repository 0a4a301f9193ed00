/*
 * Parses each text of a table as a 64-bit decimal integer and compares both the value and the full
 * error message. Refusals fall into two kinds, bad syntax and a number outside the 64-bit range,
 * each with its own wording.
 */
#include "platform/strconv/parse_int.hpp"

#include <gtest/gtest.h>

namespace velka::strconv {
namespace {

TEST(ParseInt, ReadsDecimalWithGoErrorTexts) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
    std::string error;
  };
  // The message quotes the input with escapes: a newline shows as \x0a and a double quote gains a
  // backslash.
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"", std::nullopt, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"abc", std::nullopt, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"1.5", std::nullopt, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"+-1", std::nullopt, "strconv.ParseInt: parsing \"+-1\": invalid syntax"},
      {"-", std::nullopt, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {" 1", std::nullopt, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1\n\"", std::nullopt, "strconv.ParseInt: parsing \"1\\x0a\\\"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseInt(c.text);
    EXPECT_EQ(parsed.ok(), c.value.has_value()) << c.text;
    if (c.value && parsed) {
      EXPECT_EQ(*parsed, *c.value) << c.text;
    }
    // Checked on success too, where the error must carry an empty message.
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace velka::strconv
