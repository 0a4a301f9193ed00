#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velka::db {

// A stored time: whole seconds in UTC, as written by current_timestamp.
using TimePoint = std::chrono::system_clock::time_point;

// A nullable text column: NULL is std::nullopt, distinct from the empty text.
using NullString = std::optional<std::string>;

}  // namespace velka::db
