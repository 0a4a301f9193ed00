/*
 * Checks that text is escaped for HTML, quotes becoming numeric references and non-ASCII letters
 * staying unchanged.
 */
#include "platform/html/escape.hpp"

#include <gtest/gtest.h>

namespace velka::html {
namespace {

TEST(Escape, WritesTheFiveSpecialCharactersAsReferences) {
  EXPECT_EQ(Escape("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(Escape("plain ä"), "plain ä");
}

}  // namespace
}  // namespace velka::html
