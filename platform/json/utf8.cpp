/*
 * Checks UTF-8 by the range of each byte, without computing code points. ToValidUtf8 calls
 * Utf8SequenceLength again and again, copying what is valid and replacing the rest byte by byte.
 */
#include "platform/json/utf8.hpp"

namespace velka::json {
namespace {

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  // The second byte's range excludes overlong forms, surrogates and code
  // points above U+10FFFF; later bytes are plain continuation bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (inRange(first, 0xC2, 0xDF)) {
    length = 2;
  } else if (inRange(first, 0xE0, 0xEF)) {
    length = 3;
    if (first == 0xE0) {
      low = 0xA0;
    } else if (first == 0xED) {
      high = 0x9F;
    }
  } else if (inRange(first, 0xF0, 0xF4)) {
    length = 4;
    if (first == 0xF0) {
      low = 0x90;
    } else if (first == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  // The size is tested first, so byte(1) and the loop below never read past the end of text.
  if (text.size() < length || !inRange(byte(1), low, high)) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!inRange(byte(i), 0x80, 0xBF)) {
      return 0;
    }
  }
  return length;
}

std::string ToValidUtf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    // A broken sequence costs one replacement per byte: E2 82 41 gives U+FFFD twice and then "A".
    // Each replacement is three bytes long, so the result can outgrow the reserved size.
    std::size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      valid += "\xEF\xBF\xBD";
      length = 1;
    } else {
      valid.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return valid;
}

}  // namespace velka::json
