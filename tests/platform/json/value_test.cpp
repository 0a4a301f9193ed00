/*
 * Runs ParseFirstValue on a table of bodies, each of which must give either a certain value or an
 * exact error message. Reads and Fails build the rows, and the parameterized test runs once for
 * each; an empty error in the row means that the body must parse. A parsed tree is flattened by
 * show into one short string, so that nesting, order and kinds are compared in a single step. The
 * nesting limit has its own test, because its bodies are built at run time.
 */
#include "platform/json/value.hpp"

#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace velka::json {
namespace {

// A compact picture of a parsed value: strings unquoted, members in order.
std::string show(const Value& value) {
  // There is no default branch; the "?" after the switch is returned only for a kind that no case
  // names.
  switch (value.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return value.boolean ? "true" : "false";
    case Value::Kind::Number:
      // The number is shown as the text the parser kept, without conversion, so -1.50e+3 must come
      // back with its trailing zero and plus sign.
      return value.text;
    case Value::Kind::String:
      // Strings and numbers share the text field, and the single quotes tell them apart: 1 is a
      // number, '1' a string. The content is not escaped, so the picture is fit for comparing but
      // not for parsing again.
      return "'" + value.text + "'";
    case Value::Kind::Array: {
      std::string out = "[";
      for (const Value& item : value.items) {
        // A size above 1 means that something already follows the opening bracket. For [1,2] the
        // size is 1 before the first item, so no comma, and 2 before the second, so one is added.
        out += (out.size() > 1 ? "," : "") + show(item);
      }
      return out + "]";
    }
    case Value::Kind::Object: {
      std::string out = "{";
      // Members are walked as stored, with no lookup by name, so repeated names all show up.
      for (const auto& [name, member] : value.members) {
        out += (out.size() > 1 ? "," : "") + name + ":" + show(member);
      }
      return out + "}";
    }
  }
  return "?";
}

struct ParseCase {
  // Also becomes part of the test's name, so it must be unique in the table and consist of
  // letters, digits or underscores, as GoogleTest requires.
  std::string name;
  std::string body;
  std::string value{};  // show() of the result, when it parses
  // Decides which branch the test takes, so a row that expects failure must have a message here.
  std::string error{};
};

// Leaves error empty, which makes the test demand a successful parse.
ParseCase Reads(std::string name, std::string body, std::string value) {
  return {.name = std::move(name), .body = std::move(body), .value = std::move(value)};
}

// Leaves value empty; the failure branch does not look at it.
ParseCase Fails(std::string name, std::string body, std::string error) {
  return {.name = std::move(name), .body = std::move(body), .error = std::move(error)};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. It makes reports show the row's name in place of the struct's contents.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseFirstValueTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseFirstValueTest, ReadsValueOrNamesFault) {
  const ParseCase& c = GetParam();
  ErrorOr<Value> parsed = ParseFirstValue(c.body);
  if (c.error.empty()) {
    // ASSERT leaves the test on failure, so the next line reads *parsed only when there is a
    // value.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(show(*parsed), c.value);
  } else {
    // The streamed part is evaluated only when the assertion fails, which is just when parsed
    // holds a value to show.
    ASSERT_FALSE(parsed.ok()) << show(*parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

// A body with nothing but blanks gives "EOF"; one that stops inside a value gives "unexpected
// EOF". The end of the body completes 123, but not "1." or "-". In [01] the number ends after 0,
// and in [truex] the literal ends after true, so both messages complain about what follows an
// array element. The byte order mark is reported by its first byte alone, 0xEF, shown as the
// character U+00EF, which is C3 AF in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseFirstValueTest,
    testing::Values(
        Reads("EmptyObject", "{}", "{}"), Reads("Blanks", " \t\r\n{ } \n", "{}"),
        Reads("Null", "null", "null"), Reads("NumberEndingTheBody", "123", "123"),
        Reads("NumberKeepsItsText", "-1.50e+3 ", "-1.50e+3"),
        Reads("Nested", R"({"a":[true,false,null],"b":{"c":"d"}})",
              "{a:[true,false,null],b:{c:'d'}}"),
        Reads("RepeatedNamesKeptInOrder", R"({"a":1,"A":2,"a":3})", "{a:1,A:2,a:3}"),
        Reads("Escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")",
              "'\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80'"),
        Reads("InvalidUtf8BecomesReplacementCharacter", "\"a\xFF\"", "'a\xEF\xBF\xBD'"),
        Reads("InvalidUtf8InName", "{\"\xC0\":1}", "{\xEF\xBF\xBD:1}"),

        // Only the first value counts.
        Reads("TrailingWords", "{} garbage", "{}"), Reads("SecondValueCutOff", "{}{", "{}"),
        Reads("ExtraClosingBrace", R"({"a":1}})", "{a:1}"),
        Reads("ArrayThenGarbage", "[1,2]x", "[1,2]"),

        Fails("Empty", "", "EOF"), Fails("OnlyBlanks", " \n\t\r ", "EOF"),

        Fails("OpenObject", "{", "unexpected EOF"), Fails("OpenArray", "[1,2", "unexpected EOF"),
        Fails("OpenString", R"({"a":")", "unexpected EOF"),
        Fails("CutLiteral", "tru", "unexpected EOF"), Fails("CutFraction", "1.", "unexpected EOF"),
        Fails("CutNegative", "-", "unexpected EOF"),

        Fails("Word", "x", "invalid character 'x' looking for beginning of value"),
        Fails("WordAfterBlanks", "  plain words",
              "invalid character 'p' looking for beginning of value"),
        Fails("ByteOrderMark", "\xEF\xBB\xBF{}",
              "invalid character '\xC3\xAF' looking for beginning of value"),
        Fails("ControlCharacter", "\x01",
              "invalid character '\\x01' looking for beginning of value"),
        Fails("SingleQuote", "'a'", "invalid character '\\'' looking for beginning of value"),
        Fails("MissingValue", R"({"a":})", "invalid character '}' looking for beginning of value"),
        Fails("ArrayTrailingComma", "[1,]", "invalid character ']' looking for beginning of value"),

        Fails("ObjectComma", "{,}",
              "invalid character ',' looking for beginning of object key string"),
        Fails("ObjectTrailingComma", R"({"a":1,})",
              "invalid character '}' looking for beginning of object key string"),
        Fails("UnquotedName", "{a:1}",
              "invalid character 'a' looking for beginning of object key string"),
        Fails("MissingColon", R"({"a" 1})", "invalid character '1' after object key"),
        Fails("MissingComma", R"({"a":1 "b":2})",
              "invalid character '\"' after object key:value pair"),
        Fails("MissingArrayComma", "[1 2]", "invalid character '2' after array element"),
        Fails("WrongBracket", "[1}", "invalid character '}' after array element"),
        Fails("LeadingZero", "[01]", "invalid character '1' after array element"),

        Fails("MisspeltTrue", "trux", "invalid character 'x' in literal true (expecting 'e')"),
        Fails("MisspeltTrueInArray", "[tx]",
              "invalid character 'x' in literal true (expecting 'r')"),
        Fails("MisspeltFalse", R"({"a":fals})",
              "invalid character '}' in literal false (expecting 'e')"),
        Fails("MisspeltNull", "nul1", "invalid character '1' in literal null (expecting 'l')"),
        Fails("LetterAfterLiteral", "[truex]", "invalid character 'x' after array element"),
        Fails("LiteralForName", R"({"a":1,true:1})",
              "invalid character 't' looking for beginning of object key string"),

        Fails("MinusAlone", "[-x]", "invalid character 'x' in numeric literal"),
        Fails("BadFraction", "[1.x]",
              "invalid character 'x' after decimal point in numeric literal"),
        Fails("BadExponent", "[1ex]", "invalid character 'x' in exponent of numeric literal"),
        Fails("BadExponentSign", "[1e+x]", "invalid character 'x' in exponent of numeric literal"),

        Fails("TabInString", "\"a\tb\"", "invalid character '\\t' in string literal"),
        Fails("LineFeedInName", "{\"a\nb\":1}", "invalid character '\\n' in string literal"),
        Fails("BadEscape", R"("a\x")", "invalid character 'x' in string escape code"),
        Fails("BadHexEscape", R"("\u12x4")",
              "invalid character 'x' in \\u hexadecimal character escape"),
        Fails("LoneHighSurrogate", R"("\ud800")", "unpaired UTF-16 surrogate in \\u escape"),
        Fails("LoneLowSurrogate", R"("\udc00")", "unpaired UTF-16 surrogate in \\u escape"),
        Fails("HighSurrogateWithoutLow", R"("\ud800\u0041")",
              "unpaired UTF-16 surrogate in \\u escape")),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(ParseFirstValue, RefusesNestingDeeperThanTenThousand) {
  // Builds depth arrays inside each other: nested(2) is "[[]]".
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Both sides of the limit are tested: 10000 levels are the most accepted, and one more is
  // refused.
  EXPECT_TRUE(ParseFirstValue(nested(10000)).ok());
  ErrorOr<Value> tooDeep = ParseFirstValue(nested(10001));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().message(), "exceeded max depth");
}

}  // namespace
}  // namespace velka::json
