#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/http/message.hpp"

// What the two long polls read from their query.
namespace velka::frontend {

// The first value of "from" as a decimal integer; none when it is missing
// or empty; the error "could not convert from: <parser's text>" otherwise.
ErrorOr<std::optional<int64_t>> ParseFrom(const http::Request& request);

// Whether any value of "fetchLast" is exactly the poll's own key name.
bool WantsFetchLast(const http::Request& request, std::string_view keyName);

}  // namespace velka::frontend
