#pragma once

#include <chrono>
#include <string_view>

#include "platform/error/error.hpp"

namespace velka::strconv {

// A positive duration written the way Go's time.ParseDuration reads one:
// numbers, each with a unit of "ms", "s", "m" or "h", added up ("30s",
// "3m", "1h30m", "1.5s", "250ms"). Kept to whole milliseconds, at most a
// year, half a millisecond rounded up; anything else is an error that
// quotes the text.
ErrorOr<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace velka::strconv
