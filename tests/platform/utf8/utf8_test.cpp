/*
 * Checks the UTF-8 helpers at the borders where the encoding changes: code points where the length
 * goes up, overlong forms, surrogates and values above U+10FFFF. The functions share one idea of
 * what is valid and differ in their answer to bad input: a length of 0, false, or U+FFFD in its
 * place.
 */
#include "platform/utf8/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velka::utf8 {
namespace {

TEST(Utf8SequenceLengthTest, MeasuresValidSequencesAndRefusesInvalidOnes) {
  struct Case {
    std::string text;
    // 0 means that the text does not start with a valid sequence, which includes empty text.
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
    // Printed escaped, since the texts include a NUL and broken bytes.
    EXPECT_EQ(SequenceLength(c.text), c.length) << testing::PrintToString(c.text);
  }
}

TEST(Utf8IsValidTest, RefusesTextWithAnyBadByte) {
  EXPECT_TRUE(IsValid(""));
  EXPECT_TRUE(IsValid("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValid("plain \xC3\xA9\xFF"));
  EXPECT_FALSE(IsValid("cut off \xE2\x82"));
}

TEST(Utf8ToValidTest, ReplacesEachBadByteWithReplacementCharacter) {
  EXPECT_EQ(ToValid("plain \xC3\xA9"), "plain \xC3\xA9");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(ToValid("a\xFF"
                    "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut-off sequence gives one replacement per byte, as in Go.
  EXPECT_EQ(ToValid("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A surrogate's three bytes are each replaced on their own, giving three replacements rather
  // than one.
  EXPECT_EQ(ToValid("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8DecodeTest, DecodesTheFrontOrReplacesOneByte) {
  struct Case {
    std::string text;
    CodePoint expected;
  };
  // Bad input consumes one byte, so a caller can step on, while empty text consumes none. The flag
  // is what tells a failure from a real U+FFFD, which has length 3.
  const Case cases[] = {
      {"", {0xFFFD, 0, false}},
      {"a\xFF", {'a', 1, true}},
      {"\xC2\x80", {0x80, 2, true}},
      {"\xDF\xBF", {0x7FF, 2, true}},
      {"\xE0\xA0\x80", {0x800, 3, true}},
      {"\xEF\xBF\xBF", {0xFFFF, 3, true}},
      {"\xF0\x90\x80\x80", {0x10000, 4, true}},
      {"\xF4\x8F\xBF\xBFx", {0x10FFFF, 4, true}},
      {"\xEF\xBF\xBD", {0xFFFD, 3, true}},  // a real U+FFFD is valid
      {"\xC0\x80", {0xFFFD, 1, false}},
      {"\xED\xA0\x80", {0xFFFD, 1, false}},
      {"\xE2\x82", {0xFFFD, 1, false}},
  };
  for (const Case& c : cases) {
    const CodePoint decoded = Decode(c.text);
    EXPECT_EQ(decoded.value, c.expected.value) << testing::PrintToString(c.text);
    EXPECT_EQ(decoded.length, c.expected.length) << testing::PrintToString(c.text);
    EXPECT_EQ(decoded.valid, c.expected.valid) << testing::PrintToString(c.text);
  }
}

TEST(Utf8AppendTest, EncodesScalarValuesAndReplacesTheRest) {
  struct Case {
    char32_t codePoint;
    std::string encoded;
  };
  const Case cases[] = {
      {0x00, std::string("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},  // surrogates are not characters
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // The x in front shows that the text already there is kept.
    std::string out = "x";
    Append(out, c.codePoint);
    // The cast is needed because in C++20 a char stream does not accept char32_t.
    EXPECT_EQ(out, "x" + c.encoded) << std::hex << static_cast<unsigned long>(c.codePoint);
  }
}

}  // namespace
}  // namespace velka::utf8
