#include "platform/strconv/duration.hpp"

#include <cstdint>
#include <optional>

#include <fmt/core.h>

namespace velka::strconv {

namespace {

// Counted in whole nanoseconds, as Go counts: no floating point, so that
// no number of digits can overflow or lose what the text says.
constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kMaxNanos = 365LL * 24 * 60 * 60 * 1000 * kNanosPerMilli;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int64_t unitNanos(std::string_view unit) {
  if (unit == "ms") return kNanosPerMilli;
  if (unit == "s") return 1'000 * kNanosPerMilli;
  if (unit == "m") return 60'000 * kNanosPerMilli;
  if (unit == "h") return 3'600'000 * kNanosPerMilli;
  return 0;
}

// whole.fraction units in nanoseconds, less what is left below a
// nanosecond; none when it is more than a year.
std::optional<int64_t> termNanos(std::string_view whole, std::string_view fraction, int64_t unit) {
  int64_t count = 0;
  for (char c : whole) {
    count = count * 10 + (c - '0');
    if (count > kMaxNanos / unit) return std::nullopt;
  }
  // From the last digit to the first: each step divides what the digits
  // after it are worth by ten, rounded down, which rounds the whole
  // fraction down once.
  int64_t part = 0;
  for (auto digit = fraction.rbegin(); digit != fraction.rend(); ++digit) {
    part = ((*digit - '0') * unit + part) / 10;
  }
  return count * unit + part;
}

}  // namespace

ErrorOr<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const Error invalid(fmt::format("invalid duration \"{}\"", text));
  if (text.empty()) return invalid;
  int64_t total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && isDigit(rest[end])) ++end;
    const std::string_view whole = rest.substr(0, end);
    std::string_view fraction;
    if (end < rest.size() && rest[end] == '.') {
      const size_t start = ++end;
      while (end < rest.size() && isDigit(rest[end])) ++end;
      fraction = rest.substr(start, end - start);
    }
    if (whole.empty() && fraction.empty()) return invalid;
    rest.remove_prefix(end);
    size_t unitEnd = 0;
    while (unitEnd < rest.size() && !isDigit(rest[unitEnd]) && rest[unitEnd] != '.') ++unitEnd;
    const int64_t unit = unitNanos(rest.substr(0, unitEnd));
    if (unit == 0) {
      return Error(fmt::format("{}: unit must be ms, s, m or h", invalid.message()));
    }
    rest.remove_prefix(unitEnd);
    const std::optional<int64_t> term = termNanos(whole, fraction, unit);
    if (!term || *term > kMaxNanos - total) {
      return Error(fmt::format("{}: more than a year", invalid.message()));
    }
    total += *term;
  }
  const int64_t millis = (total + kNanosPerMilli / 2) / kNanosPerMilli;
  if (millis <= 0) return Error(fmt::format("{}: must be at least 1ms", invalid.message()));
  return std::chrono::milliseconds(millis);
}

}  // namespace velka::strconv
