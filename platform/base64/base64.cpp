/*
 * Decodes Base64 in two passes: the first copies the text without the ignored characters and
 * settles how much padding it ends in, the second gathers six bits per character and emits a byte
 * whenever eight are ready.
 */
#include "platform/base64/base64.hpp"

#include <cstdint>

namespace velka::base64 {
namespace {

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> Decode(std::string_view text, std::string_view ignored) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (ignored.find(c) == std::string_view::npos) chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  // The length is a multiple of four here, so text that is not empty has a second-to-last
  // character to look at. "TWE=" has one "=": three characters give 18 bits, two bytes "Ma", and
  // two bits left over. A further "=" reaches valueOf and fails.
  size_t padding = 0;
  if (!chars.empty() && chars.back() == '=') {
    padding = chars[chars.size() - 2] == '=' ? 2 : 1;
  }

  std::string bytes;
  bytes.reserve(chars.size() / 4 * 3);
  uint32_t pending = 0;
  int pendingBits = 0;
  for (size_t i = 0; i < chars.size() - padding; ++i) {
    int value = valueOf(chars[i]);
    if (value < 0) return std::nullopt;
    pending = (pending << 6) | static_cast<uint32_t>(value);
    pendingBits += 6;
    if (pendingBits >= 8) {
      pendingBits -= 8;
      bytes.push_back(static_cast<char>((pending >> pendingBits) & 0xff));
    }
  }
  return bytes;
}

}  // namespace velka::base64
