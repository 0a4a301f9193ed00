// Bytes as a client sends them to the HTTP server: the head and body read by
// Beast's request parser with the server's limits, the target split and
// decoded, the query and form values a handler asks for, and the router with
// the server's routes. Besides crashes it stops when the query or form
// accessors disagree with one another, when an answer's head could carry a
// header of the client's making, or when following the router's redirects
// does not come to rest.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/ascii/ascii.hpp"
#include "platform/http/form.hpp"
#include "platform/http/message.hpp"
#include "platform/http/router.hpp"
#include "platform/http/url.hpp"
#include "platform/http/wire.hpp"
#include "server/frontend/long_poll_query.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/platform/http/sync_run.hpp"

namespace {

using velka::fuzz::Require;
namespace http = velka::http;
namespace bhttp = boost::beast::http;

// The limits the server's connections set on each request.
constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = 10 << 20;

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

// The server's routes; every handler answers 200 with its pattern.
const http::Router& serverRoutes() {
  static const http::Router router = [] {
    http::Router routes;
    for (const char* pattern : {"/",
                                "/status",
                                "/bind",
                                "/finalize",
                                "/app",
                                "/admin",
                                "/order-events-poll",
                                "/app-events-poll",
                                "/privacy",
                                "/dist/",
                                "/_/ping",
                                "/_/client.p12",
                                "/_/client-key.pem",
                                "/_/client-cert.pem",
                                "/_/server.pem",
                                "/_/config.zip",
                                "/_/manifest.json",
                                "/_/config.json",
                                "/rp/v5.1/auth",
                                "/rp/v5.1/sign",
                                "/rp/v5.1/collect",
                                "/rp/v5.1/cancel",
                                "/rp/v6.0/auth",
                                "/rp/v6.0/sign",
                                "/rp/v6.0/phone/auth",
                                "/rp/v6.0/phone/sign",
                                "/rp/v6.0/collect",
                                "/rp/v6.0/cancel",
                                "/rp/v6.0/"}) {
      routes.Handle(pattern, [pattern](http::Request&) -> boost::asio::awaitable<http::Response> {
        http::Response response;
        response.body = pattern;
        co_return response;
      });
    }
    return routes;
  }();
  return router;
}

// Parses the bytes the way a connection does once the client has sent them
// all and shut its side: none when the server would refuse the request.
std::optional<http::Request> parseRequest(std::string_view bytes) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  boost::beast::error_code error;
  while (!parser.is_done() && !bytes.empty()) {
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    bytes.remove_prefix(used);
    if (error == bhttp::error::need_more) {
      error = {};
      break;
    }
    if (error) return std::nullopt;
    if (used == 0) break;
  }
  if (!parser.is_done()) {
    if (!parser.got_some()) return std::nullopt;
    parser.put_eof(error);
    if (error || !parser.is_done()) return std::nullopt;
  }

  auto& message = parser.get();
  http::Request request;
  request.method = view(message.method_string());
  request.target = view(message.target());
  if (!http::SplitTarget(request.target, request.path, request.rawQuery)) return std::nullopt;
  for (const auto& field : message) {
    request.headers.emplace_back(view(field.name_string()), view(field.value()));
  }
  request.body = std::move(message.body());
  request.remoteAddress = "127.0.0.1:1";
  return request;
}

void checkQueryAndForm(const http::Request& request) {
  for (std::string_view name :
       {"from", "fetchLast", "autostarttoken", "redirect", "x-async", "final", ""}) {
    const auto all = request.QueryAll(name);
    Require(request.HasQuery(name) == !all.empty(), "HasQuery agrees with QueryAll");
    Require(request.Query(name) == (all.empty() ? "" : all.front()), "Query is QueryAll's first");
    if (all.empty()) {
      Require(request.FormValue(name) == request.PostFormValue(name),
              "without the name in the query, FormValue is PostFormValue");
    }
  }
  (void)velka::frontend::ParseFrom(request);
  (void)velka::frontend::WantsFetchLast(request, "sessions");

  if (auto contentType = request.Header("Content-Type")) {
    if (auto media = http::ParseMediaType(*contentType)) {
      Require(!media->type.empty() && media->type == velka::ascii::ToLower(media->type),
              "a media type is lower case");
      for (const auto& [name, value] : media->params) {
        Require(!name.empty() && name == velka::ascii::ToLower(name),
                "a parameter name is lower case");
      }
      (void)http::ParseMultipartFormValues(request.body, media->Param("boundary"));
    }
  }
}

// One line per header and the status line: no value may break a line.
void checkHead(const http::Response& response) {
  std::string head;
  http::AppendHead(head, response);
  std::size_t crlfs = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;
       at = head.find("\r\n", at + 2)) {
    ++crlfs;
  }
  const auto count = [&](char c) {
    return static_cast<std::size_t>(std::count(head.begin(), head.end(), c));
  };
  Require(count('\r') == crlfs && count('\n') == crlfs, "the head's lines end only in CRLF");
  const std::size_t expected = 1 + response.headers.size() + (response.Get("Date") ? 0 : 1);
  Require(crlfs == expected, "no header value breaks the head's lines");
}

// Serves the request and follows the router's own redirects: a cleaned path
// may be redirected once more, to its subtree, and must then be served.
void checkRouting(http::Request request) {
  for (int hop = 0;; ++hop) {
    http::Response response = http::SyncRun(serverRoutes().Serve(request));
    checkHead(response);
    if (response.status != 301) {
      Require(response.status == 200 || response.status == 404, "routing answers 200 or 404");
      return;
    }
    Require(hop < 2, "redirects come to rest");
    auto location = response.Get("Location");
    Require(location.has_value(), "a redirect has a Location");
    http::Request next;
    next.method = request.method;
    next.target = std::string(*location);
    Require(http::SplitTarget(next.target, next.path, next.rawQuery),
            "a redirect's Location is a target the server reads");
    Require(http::ParseQuery(next.rawQuery) == http::ParseQuery(request.rawQuery),
            "a redirect keeps the query");
    request = std::move(next);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = parseRequest(bytes);
  if (!request) return 0;
  (void)http::HasToken(request->Header("Connection").value_or(""), "keep-alive");
  (void)http::HasToken(request->Header("Expect").value_or(""), "100-continue");
  checkQueryAndForm(*request);
  checkRouting(std::move(*request));
  return 0;
}
