// A duration as -order-lifetime takes it ("30s", "1h30m", "1.5s"). Besides
// crashes it stops when an error does not quote the text, when a duration
// read is not 1 ms to a year, when it written again in milliseconds or in
// hours, minutes, seconds and milliseconds does not read back the same, or
// when one more millisecond written after the text does not add one.

#include "platform/strconv/duration.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "tests/fuzz/fuzz_check.hpp"

namespace {

using velka::fuzz::Require;
namespace strconv = velka::strconv;

constexpr std::int64_t kYearMillis = 365LL * 24 * 60 * 60 * 1000;

bool readsAs(const std::string& text, std::int64_t millis) {
  auto parsed = strconv::ParseDuration(text);
  return parsed && parsed->count() == millis;
}

// The way Go's Duration.String groups it: "1h2m3s4ms", leaving out the
// parts that are zero.
std::string grouped(std::int64_t millis) {
  std::string text;
  for (auto [unit, size] : {std::pair{"h", 3'600'000LL}, std::pair{"m", 60'000LL},
                            std::pair{"s", 1'000LL}, std::pair{"ms", 1LL}}) {
    if (millis >= size) text += fmt::format("{}{}", millis / size, unit);
    millis %= size;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = strconv::ParseDuration(text);
  if (!parsed) {
    Require(parsed.error().message().starts_with("invalid duration \"" + text + "\""),
            "an error quotes the text");
    return 0;
  }
  const std::int64_t millis = parsed->count();
  Require(millis >= 1 && millis <= kYearMillis, "a duration is 1 ms to a year");
  Require(readsAs(fmt::format("{}ms", millis), millis), "a duration reads back in milliseconds");
  Require(readsAs(grouped(millis), millis), "a duration reads back in hours to milliseconds");
  if (millis + 1 < kYearMillis) {
    Require(readsAs(text + "1ms", millis + 1), "one more millisecond adds one");
  }
  return 0;
}
