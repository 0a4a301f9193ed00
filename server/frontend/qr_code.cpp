/*
 * Makes and checks the codes in an order's QR payloads. AuthCode hashes a time under the order's
 * secret, and QrDataParts takes a payload apart. Validate joins the two: it parses the payload,
 * matches the start token, and computes the code anew for the time the payload itself names.
 */
#include "server/frontend/qr_code.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/log/log.hpp"
#include "platform/strconv/parse_int.hpp"

namespace velka::frontend {
namespace {

// The parts are views into text and live no longer than it does. Empty parts are kept: "a..b"
// gives three, and an empty text gives one.
std::vector<std::string_view> splitAtDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string QrCode::AuthCode(std::int64_t time) const {
  const std::string message = fmt::format("{}", time);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), QrStartSecret.data(), static_cast<int>(QrStartSecret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &length) == nullptr) {
    // Only a broken OpenSSL fails here; no input can cause it.
    log::Fatal("could not compute HMAC-SHA256 of the QR code time");
  }
  return fmt::format("{:02x}", fmt::join(mac, mac + length, ""));
}

ErrorOr<QrDataPartsResult> QrDataParts(std::string_view payload) {
  auto parts = splitAtDots(payload);
  std::optional<std::int64_t> time;
  if (parts.size() == 4 && parts[0] == "bankid") {
    if (auto parsed = strconv::ParseInt(parts[2])) time = *parsed;
  }
  // A wrong number of parts, a wrong first part and an unreadable time all leave time unset and
  // meet here.
  if (!time) return Error(fmt::format("invalid QR code data: {}", payload));
  return QrDataPartsResult{
      .QrStartToken = std::string(parts[1]),
      .Time = *time,
      .AuthCode = std::string(parts[3]),
  };
}

bool QrCode::Validate(std::string_view payload) const {
  auto parts = QrDataParts(payload);
  if (!parts || parts->QrStartToken != QrStartToken) return false;
  // The code is computed from the parsed number, so a payload with the time "+7" needs the code of
  // "7".
  const std::string expected = AuthCode(parts->Time);
  // A constant-time comparison, so that the time a mismatch takes does not
  // tell how much of a guessed code was right.
  return parts->AuthCode.size() == expected.size() &&
         CRYPTO_memcmp(parts->AuthCode.data(), expected.data(), expected.size()) == 0;
}

}  // namespace velka::frontend
