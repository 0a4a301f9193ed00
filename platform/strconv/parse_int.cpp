#include "platform/strconv/parse_int.hpp"

#include <charconv>
#include <string>

#include <fmt/core.h>

namespace velka::strconv {
namespace {

// Quoted with the escapes that keep the text on one readable line.
std::string quote(std::string_view text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      quoted += fmt::format("\\x{:02x}", c);
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

}  // namespace

ErrorOr<int64_t> ParseInt(std::string_view text) {
  auto failure = [&](std::string_view why) {
    return Error(fmt::format("strconv.ParseInt: parsing {}: {}", quote(text), why));
  };
  std::string_view digits = text;
  // from_chars takes the "-" itself but not the "+"; "+-7" must not pass.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return failure("invalid syntax");
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) return failure("value out of range");
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return failure("invalid syntax");
  }
  return value;
}

}  // namespace velka::strconv
