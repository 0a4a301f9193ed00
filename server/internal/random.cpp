#include "server/internal/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velka::internal {

// getrandom(2) reads the kernel's source directly: no user-space generator
// whose state could be shared across a fork, and a failure is reported
// with its errno rather than hidden behind a library's error queue.
ErrorOr<std::string> RandomBytes(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t filled = 0;
  while (filled < n) {
    ssize_t got = getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0) {
      // A signal may interrupt a large read; only a real failure ends it.
      if (errno == EINTR) continue;
      return Error(fmt::format("could not read random bytes: {}",
                               std::error_code(errno, std::generic_category()).message()));
    }
    filled += static_cast<std::size_t>(got);
  }
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

bool ReadsBackAsNumber(std::string_view token) {
  // In lower-case hex only two shapes are numbers: digits, and digits with
  // one "e" between them (an exponent).
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto e = token.find('e');
  if (e == std::string_view::npos) return digits(token);
  return digits(token.substr(0, e)) && digits(token.substr(e + 1));
}

ErrorOr<OrderTokens> NewOrderTokens() {
  OrderTokens tokens;
  struct Draw {
    std::string* token;
    std::size_t bytes;
  };
  const Draw draws[] = {
      {&tokens.OrderRef, 8},
      {&tokens.AutoStartToken, 16},
      {&tokens.QrStartToken, 8},
      {&tokens.QrStartSecret, 8},
  };
  for (const Draw& draw : draws) {
    do {
      auto hex = RandomBytes(draw.bytes);
      if (!hex) return hex.error();
      *draw.token = std::move(*hex);
    } while (ReadsBackAsNumber(*draw.token));
  }
  return tokens;
}

ErrorOr<std::string> NewUuid() {
  auto hex = RandomBytes(16);
  if (!hex) return hex.error();
  std::string digits = std::move(*hex);
  digits[12] = '4';  // version 4: random
  // The variant: the two high bits of the 17th digit are 10.
  constexpr std::string_view kVariant = "89ab";
  const int nibble = digits[16] <= '9' ? digits[16] - '0' : digits[16] - 'a' + 10;
  digits[16] = kVariant[static_cast<size_t>(nibble & 3)];
  return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
         digits.substr(16, 4) + '-' + digits.substr(20);
}

ErrorOr<OrderTokens> NewUuidOrderTokens() {
  OrderTokens tokens;
  for (std::string* token :
       {&tokens.OrderRef, &tokens.AutoStartToken, &tokens.QrStartToken, &tokens.QrStartSecret}) {
    auto uuid = NewUuid();
    if (!uuid) return uuid.error();
    *token = std::move(*uuid);
  }
  return tokens;
}

}  // namespace velka::internal
