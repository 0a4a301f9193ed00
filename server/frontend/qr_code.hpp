#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

// The QR payload a relying party shows: "bankid.<token>.<time>.<code>",
// where the code is an HMAC-SHA256 of the time under the order's QR start
// secret. The time is never compared with a clock.
namespace velka::frontend {

// The QR tokens of one order.
struct QrCode {
  std::string QrStartToken;
  std::string QrStartSecret;

  // HMAC-SHA256 of the time's plain decimal form, keyed with the secret's
  // characters as they are (the hexadecimal is not decoded), as 64
  // lower-case hexadecimal digits.
  std::string AuthCode(std::int64_t time) const;

  // True when the payload is well formed, names this order's QR start
  // token and carries the code of its time, all compared exactly.
  bool Validate(std::string_view payload) const;
};

// The three variable parts of a well-formed payload.
struct QrDataPartsResult {
  std::string QrStartToken;
  std::int64_t Time = 0;
  std::string AuthCode;
};

// Splits a payload of exactly four dot-separated parts, the first "bankid"
// and the third a decimal integer with an optional sign; anything else is
// the error "invalid QR code data: <payload>". Token and code are not checked.
ErrorOr<QrDataPartsResult> QrDataParts(std::string_view payload);

}  // namespace velka::frontend
