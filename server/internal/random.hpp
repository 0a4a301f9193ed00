#pragma once

#include <cstddef>
#include <string>

#include "platform/error/error.hpp"

namespace velka::internal {

// n bytes from the kernel's cryptographic random source, written as 2n
// lower-case hexadecimal digits, high nibble first. A failing source is
// returned as an error; nothing is retried beyond interrupted reads.
ErrorOr<std::string> RandomBytes(std::size_t n);

// The four random tokens of a new order, each lower-case hexadecimal.
struct OrderTokens {
  std::string OrderRef;        // 8 bytes, 16 digits
  std::string AutoStartToken;  // 16 bytes, 32 digits
  std::string QrStartToken;    // 8 bytes, 16 digits
  std::string QrStartSecret;   // 8 bytes, 16 digits
};

// Draws the tokens of a new order, each afresh and in the order of the
// fields; the first failure of the random source is returned.
ErrorOr<OrderTokens> NewOrderTokens();

}  // namespace velka::internal
