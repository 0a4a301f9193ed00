/*
 * Takes apart what a request's head says (target, token lists, transfer codings) and writes the
 * head of the answer. The Append functions add to the end of the caller's string, so one buffer
 * can hold a whole answer. AppendHead takes its date from HttpDateNow, whose per-thread cached
 * text is the only state kept between calls.
 */
#include "platform/http/wire.hpp"

#include <array>
#include <charconv>

#include <fmt/core.h>

#include "platform/ascii/ascii.hpp"
#include "platform/http/url.hpp"

namespace velka::http {

// A target without "?" leaves rawQuery as it was, and a call that returns false may already have
// set it.
bool SplitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target == "*") {
    path = "*";
    return true;
  }
  if (!target.starts_with('/')) {
    size_t schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return false;
    target.remove_prefix(schemeEnd + 3);
    size_t pathStart = target.find_first_of("/?");
    target = pathStart == std::string_view::npos ? "" : target.substr(pathStart);
  }
  size_t question = target.find('?');
  if (question != std::string_view::npos) rawQuery = target.substr(question + 1);
  // The query is split off before decoding, so an escaped "%3F" stays part of the path.
  auto decoded = UnescapePath(target.substr(0, question));
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (ascii::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool KnownTransferEncoding(std::span<const std::string_view> fields) {
  if (fields.empty()) return true;
  // A second field is refused even if both say "chunked", and so is a list such as "gzip, chunked"
  // in one field.
  if (fields.size() != 1) return false;
  return ascii::EqualFold(fields[0], "chunked");
}

// Through a stack buffer: formatting into a string through a back_inserter
// goes one character at a time.
void AppendNumber(std::string& out, uint64_t number, int base) {
  // The largest 64-bit number takes 20 digits in base 10 and 16 in base 16; base 2 would need 64.
  std::array<char, 24> digits;
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number, base).ptr;
  out.append(digits.data(), end);
}

// The blank line that ends the head is not written, so the caller can still add its framing
// headers.
void AppendHead(std::string& out, const Response& response) {
  std::string_view text = StatusText(response.status);
  std::array<char, 64> code;
  auto formatted = fmt::format_to_n(code.data(), code.size(), "{:03}", response.status);
  out.append("HTTP/1.1 ").append(code.data(), formatted.out).append(" ");
  if (text.empty()) {
    formatted = fmt::format_to_n(code.data(), code.size(), "{}", response.status);
    out.append("status code ").append(code.data(), formatted.out);
  } else {
    out.append(text);
  }
  out.append("\r\n");
  for (const auto& [name, value] : response.headers) {
    if (ascii::EqualFold(name, "Content-Length") || ascii::EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!response.Get("Date")) out.append("Date: ").append(HttpDateNow()).append("\r\n");
}

std::string FormatHttpDate(std::time_t time) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  gmtime_r(&time, &t);
  // tm_wday counts from Sunday and tm_mon from January, both from 0, so they index the tables
  // directly.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[t.tm_wday], t.tm_mday,
                     kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// The reference is to this thread's own string, which a later call on the same thread may
// overwrite.
const std::string& HttpDateNow() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = FormatHttpDate(now);
    cachedSecond = now;
  }
  return cached;
}

Response PlainAnswer(int status) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
  response.body = fmt::format("{} {}", status, StatusText(status));
  return response;
}

}  // namespace velka::http
