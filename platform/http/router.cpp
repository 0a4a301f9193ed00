#include "platform/http/router.hpp"

#include <algorithm>
#include <mutex>

#include "platform/http/url.hpp"
#include "platform/log/log.hpp"

namespace velka::http {
namespace {

// Go's cleanPath: rooted, cleaned, and a trailing slash kept.
std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = CleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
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
  std::unique_lock lock(mutex_);
  if (exact_.contains(pattern)) log::Fatalf("http: multiple registrations for {}", pattern);
  if (pattern.back() == '/') {
    auto longerFirst = [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); };
    subtrees_.emplace_back(pattern, shared);
    std::stable_sort(subtrees_.begin(), subtrees_.end(), longerFirst);
  }
  exact_.emplace(std::move(pattern), std::move(shared));
}

std::shared_ptr<const Handler> Router::match(const Request& request, Response& instead) const {
  std::string path = cleanRequestPath(request.path);
  std::shared_lock lock(mutex_);

  if (!path.ends_with('/') && !exact_.contains(path) && exact_.contains(path + "/")) {
    instead = permanentRedirect(request, path + "/");
    return nullptr;
  }
  if (path != request.path) {
    instead = permanentRedirect(request, path);
    return nullptr;
  }
  if (auto it = exact_.find(path); it != exact_.end()) return it->second;
  for (const auto& [pattern, handler] : subtrees_) {
    if (path.starts_with(pattern)) return handler;
  }
  instead = TextError(404, "404 page not found");
  return nullptr;
}

boost::asio::awaitable<Response> Router::Serve(Request& request) const {
  Response instead;
  std::shared_ptr<const Handler> handler = match(request, instead);
  if (!handler) co_return instead;
  co_return co_await (*handler)(request);
}

}  // namespace velka::http
