/*
 * Checks the message types that handlers work with: header lookup, query and form values, plain
 * text errors and redirects. The query, form and redirect tests build a Request through
 * requestFor, call an accessor or factory on it and compare the result directly, so neither a
 * server nor a coroutine is involved. The form and redirect tables hold one request per row.
 */
#include "platform/http/message.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velka::http {
namespace {

// Derives target from the path and raw query, with a question mark only when there is a query, so
// the three fields agree.
Request requestFor(std::string method, std::string path, std::string rawQuery = "") {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.rawQuery = std::move(rawQuery);
  request.target = request.path + (request.rawQuery.empty() ? "" : "?" + request.rawQuery);
  return request;
}

TEST(TextError, IsStatusPlainTextHeadersAndMessageWithLineFeed) {
  Response response = TextError(404, "404 page not found");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                       {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(response.body, "404 page not found\n");
}

TEST(Headers, LookUpWithoutRegardToCase) {
  Request request;
  // Two spellings of one name: the first entry wins. Accept is present with an empty value, which
  // must stay distinct from Origin, which is absent.
  request.headers = {{"X-Redirect", "no"}, {"x-redirect", "yes"}, {"Accept", ""}};
  EXPECT_EQ(request.Header("x-REDIRECT"), "no");
  EXPECT_EQ(request.Header("accept"), "");
  EXPECT_FALSE(request.Header("Origin").has_value());

  Response response;
  response.Add("Vary", "a");
  response.Add("Cache-Control", "no-cache");
  response.Add("vary", "b");
  // Set replaces the first Vary where it stands, takes the new spelling and drops the second, so
  // two headers remain in their order.
  response.Set("VARY", "c");
  EXPECT_EQ(response.headers, (Headers{{"VARY", "c"}, {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(response.Get("vary"), "c");
  EXPECT_FALSE(response.Get("Location").has_value());
}

// Query gives an empty string both for createApp, present without a value, and for from, which is
// absent; HasQuery tells them apart. Decoding turns %2B into a plus and a plus into a space, so
// a%2Bb+c reads a+b c.
TEST(Query, FirstValueAllValuesAndPresence) {
  Request request = requestFor(
      "GET", "/", "personalNumber=1234&createApp&fetchLast=x&fetchLast=personalNumber&q=a%2Bb+c");
  EXPECT_EQ(request.Query("personalNumber"), "1234");
  EXPECT_EQ(request.Query("fetchLast"), "x");
  EXPECT_EQ(request.QueryAll("fetchLast"), (std::vector<std::string>{"x", "personalNumber"}));
  EXPECT_EQ(request.Query("q"), "a+b c");
  EXPECT_EQ(request.Query("from"), "");
  EXPECT_TRUE(request.QueryAll("from").empty());
  EXPECT_TRUE(request.HasQuery("createApp"));
  EXPECT_EQ(request.Query("createApp"), "");
  EXPECT_FALSE(request.HasQuery("from"));
}

TEST(FormValue, ReadsUrlencodedAndMultipartBodiesAndTheQuery) {
  // The line break before a boundary belongs to the boundary, so the value of note ends without
  // one, while the break inside it stays. The text before the first boundary is skipped.
  const std::string multipart =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"final\"\r\n"
      "\r\n"
      "cancel\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "file content\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "two\r\nlines\r\n"
      "--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string method;
    std::string contentType;
    std::string body;
    std::string rawQuery;
    std::string field;
    std::string value;
    std::string postValue;  // the body's value alone
  };
  // The order of lookup is urlencoded body, then query, then multipart body: with final in two
  // places, cancel wins over timeout when urlencoded and loses to it when multipart. PostFormValue
  // leaves out the query, so it gives cancel in both rows.
  const Case cases[] = {
      {"urlencoded body", "POST", "application/x-www-form-urlencoded", "final=complete&x=1", "",
       "final", "complete", "complete"},
      {"body before query", "POST", "application/x-www-form-urlencoded", "final=cancel",
       "final=timeout", "final", "cancel", "cancel"},
      {"media type parameters and case", "PATCH",
       "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=b+c", "", "a", "b c", "b c"},
      {"query when absent from the body", "POST", "application/x-www-form-urlencoded", "x=1",
       "redirect=%2Fdone", "redirect", "/done", ""},
      {"GET ignores an urlencoded body", "GET", "application/x-www-form-urlencoded", "final=cancel",
       "", "final", "", ""},
      {"other content types are not read", "POST", "text/plain", "final=cancel", "", "final", "",
       ""},
      {"no content type", "POST", "", "final=cancel", "final=q", "final", "q", ""},
      {"multipart field", "POST", "multipart/form-data; boundary=XyZ", multipart, "", "final",
       "cancel", "cancel"},
      {"multipart field with line breaks", "POST", "multipart/form-data; boundary=\"XyZ\"",
       multipart, "", "note", "two\r\nlines", "two\r\nlines"},
      {"multipart files are not values", "POST", "multipart/form-data; boundary=XyZ", multipart, "",
       "upload", "", ""},
      {"multipart comes after the query", "POST", "multipart/form-data; boundary=XyZ", multipart,
       "final=timeout", "final", "timeout", "cancel"},
      {"multipart with bare line feeds", "POST", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"k\"\n\nv\n--b--\n", "", "k", "v", "v"},
  };
  for (const Case& c : cases) {
    Request request = requestFor(c.method, "/", c.rawQuery);
    if (!c.contentType.empty()) request.headers.emplace_back("Content-Type", c.contentType);
    request.body = c.body;
    EXPECT_EQ(request.FormValue(c.field), c.value) << c.name;
    EXPECT_EQ(request.PostFormValue(c.field), c.postValue) << c.name;
  }
}

TEST(Redirect, ResolvesRelativeLocationsLikeGo) {
  struct Case {
    std::string requestPath;
    std::string location;
    std::string expected;
  };
  // The location is joined to the directory of the request path and then cleaned: /a/b with ../c
  // becomes /a/../c and so /c. Only the path is cleaned, so /../ inside the query survives, and a
  // location with a host is kept as given.
  const Case cases[] = {
      {"/a/b", "c", "/a/c"},
      {"/a/b/", "c", "/a/b/c"},
      {"/a/b", "../c?x=1&y=/../", "/c?x=1&y=/../"},
      {"/a/b", "", "/a/"},
      {"/", "", "/"},
      {"/a", "/x//y/./z/", "/x/y/z/"},
      {"/a", "/x/..", "/"},
      {"/a", "https://rp.example/done?x=1", "https://rp.example/done?x=1"},
      {"/a", "//rp.example/p/../q", "//rp.example/p/../q"},
      {"/a", "%zz/../b", "%zz/../b"},  // not a URL: left as it is
      {"/a", "\xC3\xA4", "/%C3%A4"},
  };
  for (const Case& c : cases) {
    Request request = requestFor("POST", c.requestPath);
    Response response = Redirect(request, c.location, 303);
    EXPECT_EQ(response.status, 303);
    EXPECT_EQ(response.Get("Location"), c.expected) << c.requestPath << " + " << c.location;
  }
}

TEST(Redirect, GetCarriesAnHtmlLinkHeadOnlyTheTypeOthersNeither) {
  // The link text comes from the status, and the ampersand and less-than sign in the target are
  // escaped for HTML.
  Response get = Redirect(requestFor("GET", "/x"), "/next?a=1&b=<", 301);
  EXPECT_EQ(get.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/next?a=1&amp;b=&lt;\">Moved Permanently</a>.\n\n");

  Response head = Redirect(requestFor("HEAD", "/x"), "/next", 303);
  EXPECT_EQ(head.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  Response post = Redirect(requestFor("POST", "/x"), "/next", 303);
  EXPECT_FALSE(post.Get("Content-Type").has_value());
  EXPECT_EQ(post.body, "");
}

}  // namespace
}  // namespace velka::http
