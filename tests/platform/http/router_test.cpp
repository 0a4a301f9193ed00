/*
 * Checks how a router picks a handler from a request path. The registered handlers return a name
 * as the body, and serve runs one request through Router::Serve to completion, so comparing bodies
 * shows the choice. A path is matched exactly, else by the longest subtree, else answered with
 * 404, while an unclean path or a subtree without its slash gets a 301.
 */
#include "platform/http/router.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/http/sync_run.hpp"

namespace velka::http {
namespace {

// Each handler answers with its own pattern, so a test sees which one ran.
Handler answers(std::string name) {
  // The captured name lives in the lambda and not in the coroutine's frame, so the stored handler
  // must outlive the call.
  return [name](Request&) -> boost::asio::awaitable<Response> {
    Response response;
    response.body = name;
    co_return response;
  };
}

Response serve(const Router& router, std::string method, std::string path,
               std::string rawQuery = "") {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.rawQuery = std::move(rawQuery);
  return SyncRun(router.Serve(request));
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // A pattern ending in a slash covers everything below it; the others match only themselves.
    // That is why /app/ falls to the catch-all.
    for (const char* pattern : {"/", "/status", "/app", "/dist/", "/dist/deep/", "/_/ping"}) {
      router_.Handle(pattern, answers(pattern));
    }
  }
  Router router_;
};

TEST_F(RouterTest, ChoosesExactThenLongestSubtreeThenCatchAll) {
  struct Case {
    const char* path;
    const char* handler;
  };
  const Case cases[] = {
      {"/status", "/status"},
      {"/app", "/app"},
      {"/app/", "/"},
      {"/apps", "/"},
      {"/", "/"},
      {"/bankid.abc.0.def", "/"},
      {"/dist/", "/dist/"},
      {"/dist/output.css", "/dist/"},
      {"/dist/deep/x.js", "/dist/deep/"},
      {"/dist/deep/", "/dist/deep/"},
      {"/_/ping", "/_/ping"},
      {"/_/other", "/"},
  };
  // Patterns carry no method, so a path must give the same handler for all three.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    for (const Case& c : cases) {
      Response response = serve(router_, method, c.path);
      EXPECT_EQ(response.status, 200) << method << " " << c.path;
      EXPECT_EQ(response.body, c.handler) << method << " " << c.path;
    }
  }
}

TEST_F(RouterTest, RedirectsUncleanPathsAndBareSubtrees) {
  struct Case {
    const char* method;
    const char* path;
    const char* rawQuery;
    const char* location;
  };
  // One redirect does all the repairs: //dist is cleaned to /dist and gets its slash in the same
  // step. The path is held decoded, so the space in c d is escaped for Location, while the raw
  // query is copied unchanged.
  const Case cases[] = {
      {"GET", "/dist", "", "/dist/"},
      {"GET", "/dist", "v=1&w=%2F", "/dist/?v=1&w=%2F"},
      {"POST", "/dist/deep", "", "/dist/deep/"},
      {"GET", "//status", "", "/status"},
      {"GET", "/a//b/", "", "/a/b/"},
      {"GET", "/dist/./output.css", "x=1", "/dist/output.css?x=1"},
      {"GET", "/dist/../status", "", "/status"},
      {"GET", "/..", "", "/"},
      {"GET", "//dist", "", "/dist/"},
      {"GET", "/a b/../c d", "", "/c%20d"},
      {"GET", "rel", "", "/rel"},
  };
  for (const Case& c : cases) {
    Response response = serve(router_, c.method, c.path, c.rawQuery);
    EXPECT_EQ(response.status, 301) << c.path;
    EXPECT_EQ(response.Get("Location"), c.location) << c.path;
  }
}

TEST_F(RouterTest, RedirectOfAGetCarriesGosHtmlBody) {
  Response response = serve(router_, "GET", "/dist");
  EXPECT_EQ(response.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.body, "<a href=\"/dist/\">Moved Permanently</a>.\n\n");
}

TEST(Router, AnswersNotFoundWithoutACatchAll) {
  Router router;
  router.Handle("/rp/v5.1/auth", answers("auth"));
  router.Handle("/_/ping", answers("ping"));
  // A missing slash is added but an extra one is not removed: /rp/v5.1/auth/ is not redirected to
  // the route without it.
  for (const char* path : {"/rp/v5.1/other", "/", "/rp/v5.1/auth/", "/_/ping/x"}) {
    Response response = serve(router, "GET", path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(serve(router, "PUT", "/rp/v5.1/auth").body, "auth");
}

TEST(Router, AnExactRouteForTheBarePathWinsOverTheRedirect) {
  Router router;
  router.Handle("/dist/", answers("subtree"));
  router.Handle("/dist", answers("bare"));
  EXPECT_EQ(serve(router, "GET", "/dist").body, "bare");
}

TEST(Router, RoutesAddedLaterAreServed) {
  Router router;
  router.Handle("/", answers("launch"));
  EXPECT_EQ(serve(router, "GET", "/_/config.json").body, "launch");
  // The more specific route must win even after the catch-all has answered for the same path.
  router.Handle("/_/config.json", answers("config"));
  EXPECT_EQ(serve(router, "GET", "/_/config.json").body, "config");
}

TEST(Router, AroundSeesEveryAnswerRoutesRedirectsAndNotFound) {
  Router router;
  router.Handle("/rp/v6.0/auth", answers("auth"));
  std::vector<std::string> seen;
  // The wrapper receives the rest of the routing as serve, which hides the helper of that name
  // here. It sees the path as sent, so the record keeps the double slash of the redirected
  // request.
  router.SetAround(
      [&seen](Request& request, const Handler& serve) -> boost::asio::awaitable<Response> {
        Response response = co_await serve(request);
        seen.push_back(request.path + " " + std::to_string(response.status));
        response.Set("X-Seen", "yes");
        co_return response;
      });
  for (const char* path : {"/rp/v6.0/auth", "/rp/v6.0//auth", "/other"}) {
    EXPECT_EQ(serve(router, "POST", path).Get("X-Seen"), "yes") << path;
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"/rp/v6.0/auth 200", "/rp/v6.0//auth 301", "/other 404"}));
}

TEST(RouterDeathTest, RefusesADuplicateOrUnrootedPattern) {
  // The statement runs in a child process that must die with a matching message on standard error,
  // so the failed registration does not end the test run.
  EXPECT_DEATH(
      {
        Router router;
        router.Handle("/x", answers("a"));
        router.Handle("/x", answers("b"));
      },
      "multiple registrations for /x");
  EXPECT_DEATH(Router().Handle("x", answers("a")), "invalid pattern");
}

}  // namespace
}  // namespace velka::http
