#include "platform/strconv/duration.hpp"

#include <cmath>
#include <string>

#include <fmt/core.h>

namespace velka::strconv {

namespace {

constexpr double kMaxMillis = 365.0 * 24 * 60 * 60 * 1000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

double unitMillis(std::string_view unit) {
  if (unit == "ms") return 1;
  if (unit == "s") return 1000;
  if (unit == "m") return 60'000;
  if (unit == "h") return 3'600'000;
  return 0;
}

}  // namespace

ErrorOr<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const Error invalid(fmt::format("invalid duration \"{}\"", text));
  if (text.empty()) return invalid;
  double total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = 0;
    bool digits = false;
    while (end < rest.size() && isDigit(rest[end])) digits = ++end;
    if (end < rest.size() && rest[end] == '.') {
      ++end;
      while (end < rest.size() && isDigit(rest[end])) digits = ++end;
    }
    if (!digits) return invalid;
    const double number = std::stod(std::string(rest.substr(0, end)));
    rest.remove_prefix(end);
    size_t unitEnd = 0;
    while (unitEnd < rest.size() && !isDigit(rest[unitEnd]) && rest[unitEnd] != '.') ++unitEnd;
    const double millis = unitMillis(rest.substr(0, unitEnd));
    if (millis == 0) {
      return Error(fmt::format("{}: unit must be ms, s, m or h", invalid.message()));
    }
    rest.remove_prefix(unitEnd);
    total += number * millis;
    if (total > kMaxMillis) return Error(fmt::format("{}: more than a year", invalid.message()));
  }
  const auto rounded = std::llround(total);
  if (rounded <= 0) return Error(fmt::format("{}: must be at least 1ms", invalid.message()));
  return std::chrono::milliseconds(rounded);
}

}  // namespace velka::strconv
