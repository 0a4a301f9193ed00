/*
 * Looks up headers, query parameters and form values in a request, and builds responses, among
 * them plain-text errors and redirects. Form lookups parse the Content-Type, let it choose between
 * the multipart and the URL-encoded parser, and search the resulting list of pairs; the first
 * match wins, so the order in which lists are joined decides between body and query. Nothing
 * parsed is kept: each query or form lookup works through the raw text again, which a handler
 * reading many values pays for each time.
 */
#include "platform/http/message.hpp"

#include <algorithm>
#include <cctype>

#include "platform/ascii/ascii.hpp"
#include "platform/html/escape.hpp"
#include "platform/http/form.hpp"
#include "platform/http/url.hpp"

namespace velka::http {
namespace {

// The view points into headers and is good only until they change.
std::optional<std::string_view> firstHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii::EqualFold(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Unlike header names, these must match in case. Null means absent, which differs from present but
// empty; the pointer is good only while values lives unchanged.
const std::string* firstValue(const Values& values, std::string_view name) {
  for (const auto& [key, value] : values) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// What Go's url.Parse finds at the front of a location: a scheme ("http:")
// or a host ("//example.com"). Such a location is used as it stands.
bool namesSchemeOrHost(std::string_view location) {
  if (location.starts_with("//")) return true;
  // The cast matters: the ctype functions are undefined for negative values, which a plain char
  // may hold for bytes from 0x80 up.
  if (location.empty() || !std::isalpha(static_cast<unsigned char>(location[0]))) return false;
  for (char c : location) {
    if (c == ':') return true;
    // A character that no scheme may hold ends the search, so "a/b:c" is a path, while "mailto:x"
    // names a scheme.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

// Go leaves a location that its URL parser refuses as it stands.
bool parsesAsUrl(std::string_view location) {
  // Control characters are looked for in the whole location, but only the text before '?' and '#'
  // is tried for decoding.
  std::string_view beforeFragment = location.substr(0, location.find('#'));
  if (std::any_of(location.begin(), location.end(),
                  [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
    return false;
  }
  return UnescapeQuery(beforeFragment.substr(0, beforeFragment.find('?'))).has_value();
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  return firstHeader(headers, name);
}

std::string Request::Query(std::string_view name) const {
  Values values = ParseQuery(rawQuery);
  const std::string* value = firstValue(values, name);
  return value ? *value : std::string();
}

std::vector<std::string> Request::QueryAll(std::string_view name) const {
  std::vector<std::string> result;
  for (auto& [key, value] : ParseQuery(rawQuery)) {
    if (key == name) result.push_back(std::move(value));
  }
  return result;
}

bool Request::HasQuery(std::string_view name) const {
  // The parsed values live until the end of this expression, long enough for the null test; the
  // pointer must not be kept beyond it.
  return firstValue(ParseQuery(rawQuery), name) != nullptr;
}

namespace {

// The form values a request's body carries, if any; multipart bodies count
// for any method, URL-encoded ones only for POST, PUT and PATCH.
Values bodyFormValues(const Request& request, const std::optional<MediaType>& contentType) {
  // A missing Content-Type and one that does not parse look the same here: no form values.
  if (!contentType) return {};
  if (contentType->type == "multipart/form-data") {
    // A missing boundary comes back as "", for which the parser returns no values.
    return ParseMultipartFormValues(request.body, contentType->Param("boundary"));
  }
  const bool formMethod =
      request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  // ParseMediaType has lower-cased the type, so an exact comparison covers any spelling the client
  // sent.
  if (formMethod && contentType->type == "application/x-www-form-urlencoded") {
    return ParseQuery(request.body);
  }
  return {};
}

std::optional<MediaType> contentTypeOf(const Request& request) {
  auto header = request.Header("Content-Type");
  if (!header) return std::nullopt;
  return ParseMediaType(*header);
}

}  // namespace

std::string Request::FormValue(std::string_view name) const {
  std::optional<MediaType> contentType = contentTypeOf(*this);
  Values body = bodyFormValues(*this, contentType);
  Values query = ParseQuery(rawQuery);
  // Go puts a multipart body's values after the query's, a URL-encoded
  // body's before them.
  const bool queryFirst = contentType && contentType->type == "multipart/form-data";
  // With a=1 in the body and ?a=2 in the target, a URL-encoded POST yields "1" and a multipart one
  // "2". A URL-encoded GET has no body values, so it also yields "2".
  Values& first = queryFirst ? query : body;
  Values& second = queryFirst ? body : query;
  first.insert(first.end(), std::make_move_iterator(second.begin()),
               std::make_move_iterator(second.end()));
  const std::string* value = firstValue(first, name);
  return value ? *value : std::string();
}

std::string Request::PostFormValue(std::string_view name) const {
  Values body = bodyFormValues(*this, contentTypeOf(*this));
  const std::string* value = firstValue(body, name);
  return value ? *value : std::string();
}

void Response::Set(std::string name, std::string value) {
  auto same = [&](const auto& header) { return ascii::EqualFold(header.first, name); };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  // The first match is overwritten in place, so the header keeps its position in the answer. name
  // is empty or unspecified once moved, so the removal compares with the stored copy instead; it
  // starts after that entry, which therefore stays put and keeps the reference valid.
  first->first = std::move(name);
  first->second = std::move(value);
  const std::string& kept = first->first;
  headers.erase(
      std::remove_if(std::next(first), headers.end(),
                     [&](const auto& header) { return ascii::EqualFold(header.first, kept); }),
      headers.end());
}

void Response::Add(std::string name, std::string value) {
  // Headers of that name already there stay, as repeatable ones such as Set-Cookie need; Get still
  // finds the first.
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Response::Get(std::string_view name) const {
  return firstHeader(headers, name);
}

// The texts are string literals, so the returned view stays valid for the life of the program.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    // 413, 414 and 416 keep the older wording that Go uses; newer HTTP standards word some of
    // these differently.
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    // An unlisted code, 418 for instance, gets an empty text, and a Redirect with it a link
    // without words.
    default:
      return "";
  }
}

Response TextError(int status, std::string_view message) {
  Response response;
  response.status = status;
  // nosniff tells browsers to take the message as plain text and not to guess HTML from its
  // content.
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body.reserve(message.size() + 1);
  response.body.append(message);
  response.body.push_back('\n');
  return response;
}

Response Redirect(const Request& request, std::string_view location, int status) {
  std::string url(location);
  // A location that fails either test skips the path handling and reaches the Location header
  // without being joined or cleaned.
  if (!namesSchemeOrHost(location) && parsesAsUrl(location)) {
    if (url.empty() || url.front() != '/') {
      std::string_view oldPath = request.path.empty() ? "/" : std::string_view(request.path);
      // The directory runs up to and including the last '/': path "/a/b" and location "c?x=1" give
      // "/a/c?x=1". A path without any slash gives npos + 1, which is 0, and so an empty prefix.
      url.insert(0, oldPath.substr(0, oldPath.rfind('/') + 1));
    }
    std::string query;
    // The query is set aside while the path is cleaned, so that slashes and dots in its values, as
    // in "?next=/x/../y", stay untouched.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Noted before CleanPath runs, so that a slash lost there can be put back; the second test
    // avoids doubling one that survived, as in "/".
    const bool trailingSlash = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (trailingSlash && url.back() != '/') url.push_back('/');
    url += query;
  }

  Response response;
  response.status = status;
  response.Set("Location", HexEscapeNonAscii(url));
  if (request.method == "GET" || request.method == "HEAD") {
    response.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (request.method == "GET") {
    // The link may hold text taken from the request, so it is HTML-escaped before it goes inside
    // the href quotes.
    response.body =
        "<a href=\"" + html::Escape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  }
  return response;
}

}  // namespace velka::http
