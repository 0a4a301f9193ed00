/*
 * Stamps each message with the local time and writes it to standard error under one mutex, after
 * which Print returns and Fatal ends the process.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace velka::log {
namespace {

std::mutex writeMutex;

void writeAll(std::string_view text) {
  std::lock_guard lock(writeMutex);
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // A write may take only part of the text; the rest goes out under the same lock.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string entryNow(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatEntry(local, message);
}

}  // namespace

std::string FormatEntry(const std::tm& t, std::string_view message) {
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
  std::string entry = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900,
                                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  entry.append(message);
  // The prefix keeps entry non-empty, so back() is valid even for an empty message.
  if (entry.back() != '\n') entry.push_back('\n');
  return entry;
}

void Print(std::string_view message) { writeAll(entryNow(message)); }

void Fatal(std::string_view message) {
  writeAll(entryNow(message));
  // The entry bypassed stdio buffers, so skipping their flush loses none of it.
  std::_Exit(1);
}

}  // namespace velka::log
