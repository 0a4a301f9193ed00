// Request bodies as the order API reads them: the first JSON value of the
// body, the record of each endpoint read from it, and the v6.0 checks of
// those records. Besides crashes it stops when a parsed string is not valid
// UTF-8, when an error has no text, or when a record written back as JSON
// does not read back to the same JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "platform/json/value.hpp"
#include "platform/utf8/utf8.hpp"
#include "server/orders/bodies.hpp"
#include "server/orders/v6_bodies.hpp"
#include "server/orders/v6_validate.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using velka::fuzz::Require;
namespace json = velka::json;
namespace orders = velka::orders;

void checkStrings(const json::Value& value) {
  if (value.kind == json::Value::Kind::String) {
    Require(velka::utf8::IsValid(value.text), "a parsed string is valid UTF-8");
  }
  if (value.kind == json::Value::Kind::Number) {
    Require(!value.text.empty(), "a parsed number keeps its text");
  }
  for (const json::Value& item : value.items) checkStrings(item);
  for (const auto& [name, member] : value.members) {
    Require(velka::utf8::IsValid(name), "a parsed member name is valid UTF-8");
    checkStrings(member);
  }
}

// Reads the body as a T. What was read, written as JSON, must read again;
// written once more it must not change. (The first writing may differ from
// the second: an empty list comes back as null, and null as absent.)
template <typename T>
velka::ErrorOr<T> decodeChecked(std::string_view body) {
  auto record = json::Decode<T>(body);
  if (!record) {
    Require(!record.error().message().empty(), "a decoding error has a message");
    Require(velka::utf8::IsValid(record.error().message()), "a decoding error is valid UTF-8");
    return record;
  }
  const std::string once = json::Encode(*record);
  auto again = json::Decode<T>(once);
  Require(again.ok(), "a written record reads back");
  const std::string twice = json::Encode(*again);
  auto third = json::Decode<T>(twice);
  Require(third.ok() && json::Encode(*third) == twice, "writing a record read back is stable");
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto value = json::ParseFirstValue(body);
  if (value) {
    checkStrings(*value);
  } else {
    Require(!value.error().message().empty(), "a syntax error has a message");
  }

  decodeChecked<orders::AuthRequestBody>(body);
  decodeChecked<orders::SignRequestBody>(body);
  decodeChecked<orders::CollectRequestBody>(body);
  decodeChecked<orders::v6::OrderRefRequestBody>(body);
  if (auto request = decodeChecked<orders::v6::AuthOrSignRequestBody>(body)) {
    (void)orders::v6::ValidateAuthOrSign(*request, "auth");
    (void)orders::v6::ValidateAuthOrSign(*request, "sign");
  }
  if (auto request = decodeChecked<orders::v6::PhoneRequestBody>(body)) {
    (void)orders::v6::ValidatePhone(*request, "auth");
    (void)orders::v6::ValidatePhone(*request, "sign");
  }
  return 0;
}
