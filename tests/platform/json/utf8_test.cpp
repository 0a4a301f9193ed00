#include "platform/json/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velka::json {
namespace {

TEST(Utf8SequenceLength, MeasuresValidSequencesAndRefusesInvalidOnes) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 1},
      {std::string("\0", 1), 1},
      {"\xC3\xA9", 2},          // é
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x98\x80", 4},  // U+1F600
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xC3\xA9rest", 2},
      {"\x80", 0},              // continuation byte on its own
      {"\xC0\x80", 0},          // overlong NUL
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\x9F\xBF", 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0},      // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\xE2\x82", 0},   // cut off
      {"\xE2\x82x", 0},  // broken by an ASCII byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.text), c.length) << testing::PrintToString(c.text);
  }
}

TEST(ToValidUtf8, ReplacesEachBadByteWithReplacementCharacter) {
  EXPECT_EQ(ToValidUtf8("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(ToValidUtf8("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut-off sequence gives one replacement per byte, as in Go.
  EXPECT_EQ(ToValidUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velka::json
