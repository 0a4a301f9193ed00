/*
 * Serves a fixed set of files held in memory, under a path prefix. StaticFilesHandler wraps the
 * files in a handler; for each request serveFile maps the path to a file name and then answers
 * with a redirect, a 404, the root's listing, or serveContent. serveContent settles the content
 * type and uses parseRange to choose between the whole file, one part and a multipart answer.
 */
#include "platform/http/static_files.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <random>

#include <fmt/core.h>

#include "platform/ascii/ascii.hpp"
#include "platform/html/escape.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/url.hpp"

namespace velka::http {
namespace {

struct ByteRange {
  size_t start = 0;
  size_t length = 0;
  std::string ContentRange(size_t size) const {
    // The header names the last byte, not the one after it: start 0 and length 10 in a file of 100
    // give "bytes 0-9/100".
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// What a Range header comes to. kAll means it named no range at all, as "bytes=" does; kNoOverlap
// means that ranges were named but none touches the file.
enum class RangeOutcome { kAll, kRanges, kInvalid, kNoOverlap };

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<size_t> parseSize(std::string_view s) {
  size_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character that is no digit, so the end is compared to refuse
  // "5x". A sign, or a number too large for size_t, is refused as well.
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Go's parseRange: "bytes=0-9,20-,-5" against a file of size bytes.
RangeOutcome parseRange(std::string_view header, size_t size, std::vector<ByteRange>& ranges) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeOutcome::kInvalid;
  header.remove_prefix(kUnit.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    // Empty items are skipped, so "0-9," and "0-9,,20-29" are accepted.
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
      std::string_view first = trim(item.substr(0, dash));
      std::string_view last = trim(item.substr(dash + 1));
      ByteRange range;
      if (first.empty()) {
        // "-N": the last N bytes.
        auto suffix = parseSize(last);
        if (!suffix) return RangeOutcome::kInvalid;
        if (*suffix == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the file means all of it: "-500" of 100 bytes starts at 0.
          range.start = size - std::min(*suffix, size);
          range.length = size - range.start;
          ranges.push_back(range);
        }
      } else {
        auto start = parseSize(first);
        if (!start) return RangeOutcome::kInvalid;
        // Past this test size is at least 1, so size - 1 below can't wrap around.
        if (*start >= size) {
          noOverlap = true;
        } else {
          range.start = *start;
          if (last.empty()) {
            range.length = size - range.start;
          } else {
            auto end = parseSize(last);
            if (!end || *end < range.start) return RangeOutcome::kInvalid;
            // An end beyond the file is cut to its last byte: "90-200" of 100 bytes gives 99 - 90
            // + 1 = 10.
            range.length = std::min(*end, size - 1) - range.start + 1;
          }
          ranges.push_back(range);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One range inside the file is enough for kRanges, even when others missed it.
  if (ranges.empty()) return noOverlap ? RangeOutcome::kNoOverlap : RangeOutcome::kAll;
  return RangeOutcome::kRanges;
}

std::string_view contentTypeByExtension(std::string_view name) {
  // The dot is the last one in the whole name, folders included: "v1.2/readme" gives ".2/readme",
  // which is not in the table. The empty result makes serveContent sniff the content instead.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string extension = ascii::ToLower(name.substr(dot));
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(extension);
  return it == kTypes.end() ? "" : it->second;
}

std::string multipartBoundary() {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string boundary;
  // Four times 16 hex digits make 64, cut to 60 below; a multipart boundary may have at most 70
  // characters.
  for (int i = 0; i < 4; ++i) boundary += fmt::format("{:016x}", random());
  return boundary.substr(0, 60);
}

// A redirect relative to the request's own URL, as Go's localRedirect.
Response localRedirect(const Request& request, std::string location) {
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  Response response;
  response.status = 301;
  // The location stays relative, so the browser resolves it against the URL it asked for and the
  // handler need not know where it is mounted.
  response.Set("Location", std::move(location));
  return response;
}

// The name serves only to find the type; a type the table lacks is sniffed from the whole content,
// even when just a part is sent. HEAD takes the same path as GET, body included.
Response serveContent(const Request& request, std::string_view name, std::string_view content) {
  Response response;
  std::string contentType(contentTypeByExtension(name));
  if (contentType.empty()) contentType = DetectContentType(content);

  std::vector<ByteRange> ranges;
  auto rangeHeader = request.Header("Range");
  const bool getOrHead = request.method == "GET" || request.method == "HEAD";
  // Without validators of its own, an If-Range condition never holds here.
  if (rangeHeader && !(getOrHead && request.Header("If-Range"))) {
    switch (parseRange(*rangeHeader, content.size(), ranges)) {
      case RangeOutcome::kInvalid:
        return TextError(416, "invalid range");
      case RangeOutcome::kNoOverlap: {
        Response error = TextError(416, "invalid range: failed to overlap");
        // Tells the client the real size, so that it can ask again with a range that fits.
        error.Set("Content-Range", fmt::format("bytes */{}", content.size()));
        return error;
      }
      case RangeOutcome::kAll:
      case RangeOutcome::kRanges:
        break;
    }
    // "0-59,50-99" of 100 bytes adds up to 60 + 50 = 110, so the file is sent once, whole, instead
    // of the overlap twice.
    size_t total = 0;
    for (const ByteRange& range : ranges) total += range.length;
    // Ranges that ask for more than the file are answered with the whole file.
    if (total > content.size()) ranges.clear();
  }

  // Reached without a Range header, with one that named no range, and after the ranges were
  // cleared above.
  if (ranges.empty()) {
    response.Set("Content-Type", contentType);
    response.body = content;
  } else if (ranges.size() == 1) {
    response.status = 206;
    response.Set("Content-Range", ranges[0].ContentRange(content.size()));
    response.Set("Content-Type", contentType);
    response.body = content.substr(ranges[0].start, ranges[0].length);
  } else {
    response.status = 206;
    std::string boundary = multipartBoundary();
    response.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a boundary belongs to the boundary, not to the part before it, so
      // the first part has none. Each part repeats the file's type because the answer's own
      // Content-Type is the multipart one.
      response.body += fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                   i == 0 ? "" : "\r\n", boundary,
                                   ranges[i].ContentRange(content.size()), contentType);
      response.body.append(content.substr(ranges[i].start, ranges[i].length));
    }
    response.body += fmt::format("\r\n--{}--\r\n", boundary);
  }
  response.Set("Accept-Ranges", "bytes");
  return response;
}

Response listFolder(const StaticFiles& files) {
  Response response;
  response.Set("Content-Type", "text/html; charset=utf-8");
  response.body = "<pre>\n";
  for (const auto& [name, content] : files) {
    // The name is written in two forms: escaped as a URL path for the link and as HTML for the
    // visible text.
    std::string href = EscapePath(name);
    // A colon in the first segment would read as a URL scheme.
    if (href.substr(0, href.find('/')).find(':') != std::string::npos) href.insert(0, "./");
    response.body += fmt::format("<a href=\"{}\">{}</a>\n", href, html::Escape(name));
  }
  response.body += "</pre>\n";
  return response;
}

// The last segment without trailing slashes: "/css/app.css/" gives "app.css", and "/" alone gives
// an empty view.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// With prefix "/static/", the path "/static/css/a.css" is cut to "css/a.css", rooted to
// "/css/a.css" and looked up as "css/a.css". A prefix without the trailing slash leads to the same
// name. Only the root has an index or a listing.
Response serveFile(const Request& request, std::string_view prefix, const StaticFiles& files) {
  if (prefix.empty() || !request.path.starts_with(prefix)) {
    return TextError(404, "404 page not found");
  }
  std::string path = request.path.substr(prefix.size());
  if (!path.starts_with('/')) path.insert(0, "/");
  // Sends the browser to the folder's own URL, so that the index page is not served under two
  // addresses.
  if (path.ends_with("/index.html")) return localRedirect(request, "./");

  std::string name = CleanPath(path);
  if (name == "/") {
    if (!path.ends_with('/')) return localRedirect(request, std::string(baseName(name)) + "/");
    if (auto index = files.find("index.html"); index != files.end()) {
      return serveContent(request, index->first, index->second);
    }
    return listFolder(files);
  }
  // The names in files have no leading slash, so the one CleanPath leaves is dropped.
  auto file = files.find(std::string_view(name).substr(1));
  if (file == files.end()) return TextError(404, "404 page not found");
  // CleanPath removed the trailing slash, so "/app.js/" finds the file; "../app.js" then leads to
  // its proper URL. Coming after the lookup, this leaves unknown names a 404 rather than a
  // redirect.
  if (path.ends_with('/')) return localRedirect(request, "../" + std::string(baseName(name)));
  return serveContent(request, file->first, file->second);
}

}  // namespace

Handler StaticFilesHandler(std::string prefix, StaticFiles files) {
  // Copies of the handler share this one set of files, and nothing changes it afterwards, so
  // threads can read it without a lock.
  auto shared = std::make_shared<const StaticFiles>(std::move(files));
  return
      [prefix = std::move(prefix), shared](Request& request) -> boost::asio::awaitable<Response> {
        // The coroutine reads prefix and shared from the lambda object itself, so the handler must
        // outlive every call it has started. The router does this by keeping its handlers as long
        // as it lives.
        co_return serveFile(request, prefix, *shared);
      };
}

}  // namespace velka::http
