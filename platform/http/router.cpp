/*
 * Picks a handler by request path and runs it, or answers with a redirect or a 404. Handle fills
 * two tables that share each handler: exact_ holds every pattern, subtrees_ only those ending in a
 * slash. Serve goes through around_ if one is set, then serveRoute, which asks match for either a
 * handler or a ready answer.
 */
#include "platform/http/router.hpp"

#include <algorithm>

#include "platform/http/url.hpp"
#include "platform/log/log.hpp"

namespace velka::http {
namespace {

// Go's cleanPath: rooted, cleaned, and a trailing slash kept.
std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = CleanPath(rooted);
  // Cleaning drops the trailing slash, which tells a subtree from a file, so it is put back:
  // "/a/../b/" becomes "/b/". The root already ends in one.
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

// True when cleanRequestPath would return the path unchanged: rooted, and no
// segment after the root is empty, "." or "..". Most paths are, and this
// check spares them the cleaning's copies.
bool isCleanRequestPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (size_t start = 1; start < path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Steps over the slash. In "/a/" the next start equals the size and the loop ends, so a
    // trailing slash is not taken for an empty segment.
    start = end + 1;
  }
  return true;
}

Response permanentRedirect(const Request& request, std::string_view path) {
  std::string location = EscapePath(path);
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  return Redirect(request, location, 301);
}

}  // namespace

void Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    log::Fatalf("http: invalid pattern \"{}\"", pattern);
  }
  auto shared = std::make_shared<const Handler>(std::move(handler));
  if (exact_.contains(pattern)) log::Fatalf("http: multiple registrations for {}", pattern);
  if (pattern.back() == '/') {
    // With the longest first, the first prefix that fits in match is the most specific one:
    // "/a/b/" is tried before "/a/".
    auto longerFirst = [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); };
    subtrees_.emplace_back(pattern, shared);
    std::stable_sort(subtrees_.begin(), subtrees_.end(), longerFirst);
  }
  exact_.emplace(std::move(pattern), std::move(shared));
}

const Handler* Router::match(const Request& request, Response& instead) const {
  std::string cleaned;
  std::string_view path = request.path;
  if (!isCleanRequestPath(path)) {
    cleaned = cleanRequestPath(path);
    path = cleaned;
  }
  // Tested before the plain clean-path redirect so that one answer does both jobs: with only
  // "/dist/" registered, "/x/../dist" goes straight to "/dist/" instead of by way of "/dist".
  if (!path.ends_with('/') && !exact_.contains(path) && exact_.contains(std::string(path) + "/")) {
    instead = permanentRedirect(request, std::string(path) + "/");
    return nullptr;
  }
  if (path != request.path) {
    instead = permanentRedirect(request, path);
    return nullptr;
  }
  if (auto it = exact_.find(path); it != exact_.end()) return it->second.get();
  for (const auto& [pattern, handler] : subtrees_) {
    if (path.starts_with(pattern)) return handler.get();
  }
  instead = TextError(404, "404 page not found");
  return nullptr;
}

void Router::SetAround(Around around) {
  around_ = std::move(around);
  // The stored handler captures this, so the router must stay at the same address once this has
  // been called.
  serveRoute_ = [this](Request& request) { return serveRoute(request); };
}

boost::asio::awaitable<Response> Router::Serve(Request& request) const {
  if (around_) co_return co_await around_(request, serveRoute_);
  co_return co_await serveRoute(request);
}

boost::asio::awaitable<Response> Router::serveRoute(Request& request) const {
  Response instead;
  const Handler* handler = match(request, instead);
  if (!handler) co_return instead;
  co_return co_await (*handler)(request);
}

}  // namespace velka::http
