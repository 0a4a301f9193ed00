/*
 * Checks how a header value is split into a media type and its parameters, and which values are
 * refused.
 */
#include "platform/http/form.hpp"

#include <gtest/gtest.h>

namespace velka::http {
namespace {

TEST(ParseMediaType, TakesTypeAndParametersApart) {
  struct Case {
    const char* value;
    const char* type;
    Values params;
  };
  // Type and parameter names come back in lower case without the blanks around them, quoted values
  // lose their quotes and escaping backslashes, and a trailing semicolon is allowed.
  const Case cases[] = {
      {"text/plain", "text/plain", {}},
      {" Multipart/Form-Data ; Boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
      {"form-data; name=\"a \\\"b\\\"\"; filename=\"\"",
       "form-data",
       {{"name", "a \"b\""}, {"filename", ""}}},
      {"application/x-www-form-urlencoded;charset=utf-8;",
       "application/x-www-form-urlencoded",
       {{"charset", "utf-8"}}},
  };
  for (const Case& c : cases) {
    auto parsed = ParseMediaType(c.value);
    ASSERT_TRUE(parsed.has_value()) << c.value;
    EXPECT_EQ(parsed->type, c.type) << c.value;
    EXPECT_EQ(parsed->params, c.params) << c.value;
  }
}

TEST(ParseMediaType, RefusesMalformedValues) {
  // The last value fails because x and X are the same name once lowered.
  for (const char* value : {"", "text/", "/plain", "text/plain/x", "a b", "text/plain; x",
                            "text/plain; x=\"open", "text/plain; x=1; X=2"}) {
    EXPECT_FALSE(ParseMediaType(value).has_value()) << value;
  }
}

}  // namespace
}  // namespace velka::http
