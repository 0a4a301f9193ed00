/*
 * Tests the text-level pieces of HTTP/1.1 handling: splitting a request target, searching header
 * values for tokens, judging transfer encodings, and writing the response head with its date and
 * numbers. These are plain functions on strings, so each test compares outputs directly. The
 * Append functions add to a string passed in by the caller.
 */
#include "platform/http/wire.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velka::http {
namespace {

TEST(SplitTarget, TakesPathAndQueryOfEachTargetForm) {
  struct Case {
    std::string target;
    std::optional<std::string> path;  // none: refused
    std::string rawQuery;
  };
  // The path is percent-decoded but the query is left raw, and only the first "?" separates them,
  // so "/a?b?c" gives "/a" and "b?c". An absolute target without a path yields an empty path and
  // is still accepted.
  const Case cases[] = {
      {"/", "/", ""},
      {"/a/b?x=1&y", "/a/b", "x=1&y"},
      {"/a%20b?q=%20", "/a b", "q=%20"},
      {"/?", "/", ""},
      {"/a?b?c", "/a", "b?c"},
      {"http://host:80/p?q", "/p", "q"},
      {"https://host", "", ""},
      {"http://host?q", "", "q"},
      {"*", "*", ""},
      {"", std::nullopt, ""},
      {"a/b", std::nullopt, ""},
      {"://host/p", std::nullopt, ""},
      {"/bad%zz", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::string path, rawQuery;
    bool ok = SplitTarget(c.target, path, rawQuery);
    EXPECT_EQ(ok, c.path.has_value()) << c.target;
    // The outputs are checked only on success, so the test sets no rule for what a refused target
    // leaves in them.
    if (ok && c.path) {
      EXPECT_EQ(path, *c.path) << c.target;
      EXPECT_EQ(rawQuery, c.rawQuery) << c.target;
    }
  }
}

TEST(HasToken, FindsCommaSeparatedTokensWithoutRegardToCase) {
  struct Case {
    std::string value;
    std::string token;
    bool found;
  };
  // Tokens must match whole, which is why "closed" does not contain "close", and blanks around the
  // commas do not count.
  const Case cases[] = {
      {"close", "close", true},
      {"Keep-Alive, Upgrade", "upgrade", true},
      {" keep-alive ,  close ", "close", true},
      {"closed", "close", false},
      {"", "close", false},
      {",,", "close", false},
      {"100-continue", "100-continue", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasToken(c.value, c.token), c.found) << c.value;
}

TEST(KnownTransferEncoding, TakesNoneOrChunkedAlone) {
  struct Case {
    std::vector<std::string_view> fields;
    bool known;
  };
  // Each element is one header field. No field at all is accepted, but a single empty field is
  // not, and neither is "chunked" given twice in separate fields.
  const Case cases[] = {
      {{}, true},
      {{"chunked"}, true},
      {{"Chunked"}, true},
      {{"gzip"}, false},
      {{"identity"}, false},
      {{"gzip, chunked"}, false},
      {{"chunked, gzip"}, false},
      {{"chunked", "chunked"}, false},
      {{""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KnownTransferEncoding(c.fields), c.known) << ::testing::PrintToString(c.fields);
  }
}

TEST(AppendHead, WritesStatusLineAndHeadersButLeavesLengthsToTheServer) {
  struct Case {
    int status;
    Headers headers;
    std::string expected;
  };
  const std::string date = "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n";
  // Unknown codes get a made-up reason phrase, and a short code is padded to three digits on the
  // status line only: 42 gives "042 status code 42". In the last row both length headers are
  // dropped, even with content-length in lower case. Each row supplies a Date so that the output
  // does not depend on the clock.
  const Case cases[] = {
      {200, {{"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}}, "HTTP/1.1 200 OK\r\n" + date},
      {404,
       {{"Content-Type", "text/plain"}, {"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n" + date},
      {299, {{"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}}, "HTTP/1.1 299 status code 299\r\n" + date},
      {42, {{"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}}, "HTTP/1.1 042 status code 42\r\n" + date},
      {200,
       {{"content-length", "9"},
        {"Transfer-Encoding", "chunked"},
        {"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       "HTTP/1.1 200 OK\r\n" + date},
  };
  for (const auto& c : cases) {
    Response response;
    response.status = c.status;
    response.headers = c.headers;
    std::string out;
    AppendHead(out, response);
    EXPECT_EQ(out, c.expected) << c.status;
  }
}

TEST(AppendHead, AddsTheCurrentDateWhenTheAnswerHasNone) {
  std::string out;
  AppendHead(out, Response{});
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nDate: " + HttpDateNow() + "\r\n");
}

TEST(FormatHttpDate, WritesTheImfFixdateForm) {
  // The argument counts seconds since the start of 1970 in UTC. The last value falls on the leap
  // day of 2000, a century year that does have one.
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(AppendNumber, WritesDecimalAndHexadecimal) {
  std::string out;
  AppendNumber(out, 0);
  out += ' ';
  // This is the largest 64-bit unsigned value, 20 digits long, so it checks both the range and the
  // room for digits.
  AppendNumber(out, 18446744073709551615u);
  out += ' ';
  AppendNumber(out, 255, 16);
  EXPECT_EQ(out, "0 18446744073709551615 ff");
}

}  // namespace
}  // namespace velka::http
