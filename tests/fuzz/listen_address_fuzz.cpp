// A listen address as -appaddr and -apiaddr take it ("host:port", ":port",
// "[::1]:port"). Besides crashes it stops when an address read has a port
// that is not the digits after its last colon, when its host holds a bracket
// (Go's net package takes them only around the whole host), or when the
// address written again as the listener names it does not read back the
// same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "platform/http/server.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using velka::fuzz::Require;
namespace http = velka::http;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = http::ParseListenAddress(text);
  if (!parsed) {
    Require(!parsed.error().message().empty(), "an error has a message");
    return 0;
  }

  std::string_view digits = text.substr(text.rfind(':') + 1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  Require(digits == std::to_string(parsed->port), "the port is the digits after the last colon");
  Require(parsed->host.find_first_of("[]") == std::string::npos, "a host holds no brackets");

  const std::string written = parsed->host.find(':') != std::string::npos
                                  ? fmt::format("[{}]:{}", parsed->host, parsed->port)
                                  : fmt::format("{}:{}", parsed->host, parsed->port);
  auto again = http::ParseListenAddress(written);
  Require(again.ok() && *again == *parsed, "an address written again reads back the same");
  return 0;
}
