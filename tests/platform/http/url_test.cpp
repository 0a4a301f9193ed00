/*
 * Pins down the URL helpers with tables of inputs and exact results: path cleaning,
 * percent-decoding and encoding, and query parsing. Malformed escapes yield no value from the two
 * unescape functions, whereas ParseQuery drops just the pair concerned.
 */
#include "platform/http/url.hpp"

#include <gtest/gtest.h>

namespace velka::http {
namespace {

TEST(CleanPath, MatchesGoPathClean) {
  struct Case {
    const char* path;
    const char* clean;
  };
  // A rooted path cannot climb above "/", so surplus ".." parts vanish, but a relative one keeps
  // them: "a/../../b" becomes "../b".
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"/a/b/", "/a/b"},
      {"a/../../b", "../b"},
      {"./", "."},
      {"abc/./../def", "def"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
}

TEST(Unescape, PathKeepsPlusQueryMakesItABlank) {
  EXPECT_EQ(UnescapePath("/a%20b+c%2F"), "/a b+c/");
  EXPECT_EQ(UnescapeQuery("a%20b+c"), "a b c");
  for (const char* malformed : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_FALSE(UnescapePath(malformed).has_value()) << malformed;
    EXPECT_FALSE(UnescapeQuery(malformed).has_value()) << malformed;
  }
}

TEST(ParseQuery, SplitsPairsAndSkipsBadOnes) {
  struct Case {
    const char* raw;
    Values values;
  };
  // Repeated keys and their order are kept. In the "bad" row the invalid escape and the pair
  // containing a semicolon are dropped, leaving only ok=1.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a&b=", {{"a", ""}, {"b", ""}}},
      {"a=1&&b=x%3Dy", {{"a", "1"}, {"b", "x=y"}}},
      {"q=a+b%26c", {{"q", "a b&c"}}},
      {"bad=%zz&x;y=1&ok=1", {{"ok", "1"}}},
      {"=v", {{"", "v"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseQuery(c.raw), c.values) << c.raw;
}

TEST(Escape, PathAndNonAscii) {
  EXPECT_EQ(EscapePath("/a b/ä?#%/$&+,:;=@-_.~"), "/a%20b/%C3%A4%3F%23%25/$&+,:;=@-_.~");
  EXPECT_EQ(HexEscapeNonAscii("/ä b"), "/%C3%A4 b");
}

}  // namespace
}  // namespace velka::http
