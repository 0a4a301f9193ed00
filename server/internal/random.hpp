#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace velka::internal {

// n bytes from the kernel's cryptographic random source, written as 2n
// lower-case hexadecimal digits, high nibble first. A failing source is
// returned as an error; nothing is retried beyond interrupted reads.
ErrorOr<std::string> RandomBytes(std::size_t n);

// True for a hex token that the order_event table would store as a number:
// its text columns have numeric affinity, so "0123456789012345" comes back
// without its zero and "1616597e48946355" as infinity, which no longer finds
// its own order and collides with every other such token.
bool ReadsBackAsNumber(std::string_view token);

// The four random tokens of a new order, each lower-case hexadecimal.
struct OrderTokens {
  std::string OrderRef;        // 8 bytes, 16 digits
  std::string AutoStartToken;  // 16 bytes, 32 digits
  std::string QrStartToken;    // 8 bytes, 16 digits
  std::string QrStartSecret;   // 8 bytes, 16 digits
};

// Draws the tokens of a new order, each afresh and in the order of the
// fields, drawing again any that would read back as a number; the first
// failure of the random source is returned.
ErrorOr<OrderTokens> NewOrderTokens();

// A random UUID (version 4) in its usual form, lower-case:
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". The dashes keep it text to SQLite.
ErrorOr<std::string> NewUuid();

// The tokens of a new order in that form, as the service gives them in
// API v6.0.
ErrorOr<OrderTokens> NewUuidOrderTokens();

}  // namespace velka::internal
