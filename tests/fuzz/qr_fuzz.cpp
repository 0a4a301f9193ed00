// A scanned QR payload as it reaches the launch page ("/bankid.<token>.
// <time>.<code>", the path after its slash), split into its parts and
// checked against an order's QR tokens. Besides crashes it stops when the
// parts of a payload, put together again, read differently, or when a
// payload carrying the right code for its time does not validate.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/frontend/qr_code.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using velka::fuzz::Require;
namespace frontend = velka::frontend;

constexpr std::string_view kSecret = "9a2bd7d8-fe33-4cba-b1aa-0d6b8e1b5a42";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto parts = frontend::QrDataParts(payload);
  if (!parts) {
    Require(parts.error().message() == "invalid QR code data: " + std::string(payload),
            "a refused payload is named in the error");
    const frontend::QrCode code{.QrStartToken = "", .QrStartSecret = std::string(kSecret)};
    Require(!code.Validate(payload), "a malformed payload never validates");
    return 0;
  }

  const frontend::QrCode code{.QrStartToken = parts->QrStartToken,
                              .QrStartSecret = std::string(kSecret)};
  const std::string expected = code.AuthCode(parts->Time);
  Require(
      expected.size() == 64 && expected.find_first_not_of("0123456789abcdef") == std::string::npos,
      "a code is 64 lower-case hexadecimal digits");
  Require(code.Validate(payload) == (parts->AuthCode == expected),
          "a payload validates exactly when its code is the time's");

  // The payload with its code replaced by the right one, time as written.
  const std::string_view withoutCode = payload.substr(0, payload.rfind('.') + 1);
  Require(code.Validate(std::string(withoutCode) + expected), "the right code validates");

  const std::string rebuilt =
      "bankid." + parts->QrStartToken + "." + std::to_string(parts->Time) + "." + parts->AuthCode;
  auto again = frontend::QrDataParts(rebuilt);
  Require(again && again->QrStartToken == parts->QrStartToken && again->Time == parts->Time &&
              again->AuthCode == parts->AuthCode,
          "parts put together read the same");
  const frontend::QrCode other{.QrStartToken = parts->QrStartToken + "x",
                               .QrStartSecret = std::string(kSecret)};
  Require(!other.Validate(payload), "another order's token never validates");
  return 0;
}
