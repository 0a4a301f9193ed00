#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/message.hpp"

namespace velka::http {

// Chooses the handler of a request by its path, like Go's http.ServeMux
// without host patterns:
// - a pattern without a trailing slash matches that path exactly;
// - a pattern ending in "/" matches every path below it, the longest such
//   pattern winning, and "/" catches every path that nothing else takes;
// - a request for a subtree's bare path ("/dist" when only "/dist/" is
//   registered) is redirected (301) to the subtree, the query kept;
// - a path with empty, "." or ".." segments is redirected (301) to its clean
//   form (a trailing slash kept), the query kept;
// - no match answers 404 "404 page not found".
// The method plays no part. Every route is added before the router serves;
// from then on it is only read, so threads share it without a lock.
class Router {
 public:
  // Ends the process for a pattern that does not begin with "/" or that is
  // registered twice: both are mistakes of the program, not of its input.
  void Handle(std::string pattern, Handler handler);

  // Runs around every request the router serves, its redirects and 404s
  // included: it gets the request and the router's own serving, which it
  // calls once. Set before the router serves, like the routes.
  using Around = std::function<boost::asio::awaitable<Response>(Request&, const Handler& serve)>;
  void SetAround(Around around);

  boost::asio::awaitable<Response> Serve(Request& request) const;

 private:
  // The handler for a clean path, or the redirect or 404 answer instead.
  // Handlers live as long as the router (routes are never removed), so no
  // reference count changes hands per request.
  const Handler* match(const Request& request, Response& instead) const;
  boost::asio::awaitable<Response> serveRoute(Request& request) const;

  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> exact_;
  // Patterns ending in "/", longest first.
  std::vector<std::pair<std::string, std::shared_ptr<const Handler>>> subtrees_;
  Around around_;
  Handler serveRoute_;  // serveRoute, as the Handler that around_ gets
};

}  // namespace velka::http
