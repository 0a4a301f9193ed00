/*
 * Exercises the handler made by StaticFilesHandler by calling it directly with hand-made requests,
 * without a socket. The fixture holds one handler over a small in-memory folder mounted at /dist/.
 * Its get() builds a GET request and drives the returned awaitable to its end with SyncRun, so
 * each test can inspect a finished Response. The cases cover content types, the folder listing,
 * redirects and byte ranges, and a last test builds its own handler to see a folder with an index
 * page.
 */
#include "platform/http/static_files.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/platform/http/sync_run.hpp"

namespace velka::http {
namespace {

class StaticFilesTest : public ::testing::Test {
 protected:
  // The request is a local that lives until SyncRun returns, so it is still there whenever the
  // handler's coroutine resumes. An exception thrown by the handler is rethrown here and fails the
  // test.
  Response get(std::string path, Headers headers = {}, std::string rawQuery = "") {
    Request request;
    request.method = "GET";
    request.path = std::move(path);
    request.rawQuery = std::move(rawQuery);
    request.headers = std::move(headers);
    return SyncRun(handler_(request));
  }

  // GoogleTest builds a new fixture for each test, so no test sees a handler that another has
  // used. The names data and digits have no extension, so their differing types have to come from
  // their bytes. In digits every byte equals its own offset, which makes a returned range easy to
  // check: bytes 7-9 are "789".
  Handler handler_ = StaticFilesHandler(
      "/dist/", {{"velka-client.js", "customElements.define('velka-client', X);\n"},
                 {"output.css", "body{margin:0}"},
                 {"dummy.txt", "dummy"},
                 {"page.html", "<p>hi</p>"},
                 {"data", "\x01\x02\x03"},
                 {"digits", "0123456789"},
                 {"a&b<c>.txt", "odd name"}});
};

TEST_F(StaticFilesTest, ServesFilesWithTheirContentType) {
  struct Case {
    const char* path;
    const char* contentType;
    const char* body;
  };
  const Case cases[] = {
      {"/dist/velka-client.js", "text/javascript; charset=utf-8",
       "customElements.define('velka-client', X);\n"},
      {"/dist/output.css", "text/css; charset=utf-8", "body{margin:0}"},
      {"/dist/dummy.txt", "text/plain; charset=utf-8", "dummy"},
      {"/dist/page.html", "text/html; charset=utf-8", "<p>hi</p>"},
      {"/dist/data", "application/octet-stream", "\x01\x02\x03"},
      {"/dist/digits", "text/plain; charset=utf-8", "0123456789"},
  };
  for (const Case& c : cases) {
    Response response = get(c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.Get("Content-Type"), c.contentType) << c.path;
    EXPECT_EQ(response.Get("Accept-Ranges"), "bytes") << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
  }
}

TEST_F(StaticFilesTest, MissingFilesAreNotFound) {
  // A path below an existing file and a path outside the /dist/ prefix get the same 404 as an
  // unknown name. The body is compared whole, including its final newline.
  for (const char* path :
       {"/dist/missing.js", "/dist/sub/", "/dist/dummy.txt/x", "/other/dummy.txt"}) {
    Response response = get(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "404 page not found\n") << path;
  }
}

TEST_F(StaticFilesTest, ListsTheFolder) {
  Response response = get("/dist/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Get("Content-Type"), "text/html; charset=utf-8");
  // Entries come sorted by name, not in the order given to the handler. The odd name shows two
  // separate escapings: the link percent-encodes < and > but leaves & alone, while the visible
  // text turns all three into HTML entities.
  EXPECT_EQ(response.body,
            "<pre>\n"
            "<a href=\"a&b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
            "<a href=\"data\">data</a>\n"
            "<a href=\"digits\">digits</a>\n"
            "<a href=\"dummy.txt\">dummy.txt</a>\n"
            "<a href=\"output.css\">output.css</a>\n"
            "<a href=\"page.html\">page.html</a>\n"
            "<a href=\"velka-client.js\">velka-client.js</a>\n"
            "</pre>\n");
}

TEST_F(StaticFilesTest, RedirectsLikeGosFileServer) {
  struct Case {
    const char* path;
    const char* rawQuery;
    const char* location;
  };
  // Locations are relative to the requested path: "./" seen from /dist/index.html is /dist/, and
  // "../dummy.txt" seen from /dist/dummy.txt/ is /dist/dummy.txt. The fixture has no index.html,
  // so that redirect depends on the path alone and not on a file being found. The query string has
  // to survive it.
  const Case cases[] = {
      {"/dist/index.html", "", "./"},
      {"/dist/index.html", "v=2", "./?v=2"},
      {"/dist/dummy.txt/", "", "../dummy.txt"},
  };
  for (const Case& c : cases) {
    Response response = get(c.path, {}, c.rawQuery);
    EXPECT_EQ(response.status, 301) << c.path;
    EXPECT_EQ(response.Get("Location"), c.location) << c.path;
    EXPECT_EQ(response.body, "") << c.path;
  }
}

TEST_F(StaticFilesTest, AnswersByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    const char* body;
  };
  // The file has 10 bytes, so valid offsets are 0 to 9. An end past the file is cut to 9, and a
  // suffix longer than the file starts at 0. Blanks and empty list items are skipped. The row
  // "0-5,3-9" asks for 6 + 7 = 13 bytes, more than 10, and so gets a plain 200.
  const Case cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-2", 206, "bytes 8-9/10", "89"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes= 2-2 ,", 206, "bytes 2-2/10", "2"},
      {"bytes=12-,3-4", 206, "bytes 3-4/10", "34"},   // the part past the end is dropped
      {"bytes=0-5,3-9", 200, nullptr, "0123456789"},  // more than the file: all of it
  };
  for (const Case& c : cases) {
    Response response = get("/dist/digits", {{"Range", c.range}});
    EXPECT_EQ(response.status, c.status) << c.range;
    // A null contentRange means the header must be absent. It is turned into nullopt because an
    // empty string would instead demand a header that is present with an empty value.
    EXPECT_EQ(response.Get("Content-Range"),
              c.contentRange ? std::optional<std::string_view>(c.contentRange) : std::nullopt)
        << c.range;
    EXPECT_EQ(response.Get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
  }
}

TEST_F(StaticFilesTest, AnswersSeveralRangesAsMultipart) {
  Response response = get("/dist/digits", {{"Range", "bytes=0-1,-3"}});
  // The status and the prefix are asserted rather than expected, since the boundary cut out below
  // would be meaningless without them.
  ASSERT_EQ(response.status, 206);
  std::string_view contentType = response.Get("Content-Type").value_or("");
  const std::string_view prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(contentType.starts_with(prefix)) << contentType;
  // The boundary is not fixed by the test, so it is read from the header and then used to build
  // the expected body.
  std::string boundary(contentType.substr(prefix.size()));
  EXPECT_FALSE(boundary.empty());
  // Parts follow the order of the request, and "-3" becomes bytes 7-9. The line break before a
  // later delimiter belongs to the delimiter and not to the data, and the last delimiter ends in
  // two extra dashes.
  EXPECT_EQ(response.body, "--" + boundary +
                               "\r\nContent-Range: bytes 0-1/10\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n\r\n01"
                               "\r\n--" +
                               boundary +
                               "\r\nContent-Range: bytes 7-9/10\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n\r\n789"
                               "\r\n--" +
                               boundary + "--\r\n");
}

TEST_F(StaticFilesTest, RefusesUnsatisfiableAndMalformedRanges) {
  struct Case {
    const char* range;
    const char* contentRange;
    const char* body;
  };
  // The first three rows are well formed but select no byte, as "-0" asks for the last zero bytes.
  // They get a Content-Range that states the size of 10. The other rows cannot be parsed, for
  // instance "5-2" ends before it starts, and they carry no Content-Range.
  const Case cases[] = {
      {"bytes=10-", "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=20-30,40-", "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", "bytes */10", "invalid range: failed to overlap\n"},
      {"items=0-1", nullptr, "invalid range\n"},
      {"bytes=5-2", nullptr, "invalid range\n"},
      {"bytes=x-2", nullptr, "invalid range\n"},
      {"bytes=1", nullptr, "invalid range\n"},
  };
  for (const Case& c : cases) {
    Response response = get("/dist/digits", {{"Range", c.range}});
    EXPECT_EQ(response.status, 416) << c.range;
    EXPECT_EQ(response.Get("Content-Range"),
              c.contentRange ? std::optional<std::string_view>(c.contentRange) : std::nullopt)
        << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
  }
}

TEST_F(StaticFilesTest, IfRangeWithoutValidatorsServesTheWholeFile) {
  // The file has nothing that the tag "abc" could match, so the condition fails and the Range
  // header is ignored: all ten bytes come back with 200 instead of two with 206.
  Response response = get("/dist/digits", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "0123456789");
}

// Needs its own handler because the fixture's folder has no index.html and would answer with a
// listing.
TEST(StaticFiles, AFolderWithAnIndexServesIt) {
  Handler handler =
      StaticFilesHandler("/web/", {{"index.html", "<!doctype html><title>x</title>"}});
  Request request;
  request.method = "GET";
  request.path = "/web/";
  Response response = SyncRun(handler(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.body, "<!doctype html><title>x</title>");
}

}  // namespace
}  // namespace velka::http
