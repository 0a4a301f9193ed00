#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error/error.hpp"

namespace velka::strconv {

// A decimal signed 64-bit integer with an optional "+" or "-", like Go's
// strconv.ParseInt(text, 10, 64), with its error texts:
//   strconv.ParseInt: parsing "x": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
ErrorOr<int64_t> ParseInt(std::string_view text);

}  // namespace velka::strconv
