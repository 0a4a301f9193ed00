#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <fmt/core.h>

// The process's one log. Every entry goes to standard error as
// "YYYY/MM/DD HH:MM:SS message" in local time, written with a single call so
// that entries from different threads never interleave. A multi-line entry
// carries the prefix on its first line only.
namespace velka::log {

// Writes one entry.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Writes one entry and ends the process with exit status 1 at once:
// no destructors, no atexit handlers, nothing flushed but the entry itself.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The entry as it is written: prefix, message and a final line feed (added
// unless the message already ends with one).
std::string FormatEntry(const std::tm& localTime, std::string_view message);

}  // namespace velka::log
