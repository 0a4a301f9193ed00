/*
 * Checks, decodes, repairs and writes UTF-8. SequenceLength alone decides what is valid; Decode,
 * IsValid and ToValid step through text by the length it returns. Its 0 means empty as well as
 * invalid, so each of them rules out empty text first. Append goes the other way and makes its own
 * check of the code point.
 */
#include "platform/utf8/utf8.hpp"

namespace velka::utf8 {
namespace {

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

bool isSurrogate(char32_t value) { return value >= 0xD800 && value <= 0xDFFF; }

}  // namespace

std::size_t SequenceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  // char may be signed, so bytes are compared as unsigned.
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
  // 0xC0 and 0xC1 are left out: they could only encode values below 0x80, which take one byte.
  if (inRange(first, 0xC2, 0xDF)) {
    length = 2;
  } else if (inRange(first, 0xE0, 0xEF)) {
    length = 3;
    // E0 9F BF would be U+07FF, which fits in two bytes, and ED A0 80 would be the surrogate
    // U+D800.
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
  // The size test must come first, as it keeps byte(1) and the loop below inside text.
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

CodePoint Decode(std::string_view text) {
  // Length 0 here means a caller that advances by length must stop on empty text itself.
  if (text.empty()) {
    return {};
  }
  const std::size_t length = SequenceLength(text);
  if (length == 0) {
    return {.length = 1};
  }
  // The lead byte's payload bits, then six from each continuation byte.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
  char32_t value = static_cast<unsigned char>(text[0]) & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return {.value = value, .length = length, .valid = true};
}

bool IsValid(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    if (length == 0) {
      return false;
    }
    text.remove_prefix(length);
  }
  return true;
}

std::string ToValid(std::string_view text) {
  std::string valid;
  // Only a first guess: each replaced byte grows to three.
  valid.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = SequenceLength(text);
    if (length == 0) {
      valid += "\xEF\xBF\xBD";
      // Skipping one byte lets the next be tried as a start, so a cut-off E2 82 gives two
      // replacements.
      length = 1;
    } else {
      valid.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return valid;
}

void Append(std::string& out, char32_t codePoint) {
  // Replacing before the size is chosen sends these through the three-byte branch. Surrogate
  // halves are not joined; each becomes its own U+FFFD.
  if (isSurrogate(codePoint) || codePoint > 0x10FFFF) {
    codePoint = kReplacementCharacter;
  }
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (codePoint < 0x80) {
    out.push_back(byte(codePoint));
  } else if (codePoint < 0x800) {
    // U+00E9 becomes C3 A9.
    out.push_back(byte(0xC0 | (codePoint >> 6)));
    out.push_back(byte(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(byte(0xE0 | (codePoint >> 12)));
    out.push_back(byte(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(byte(0x80 | (codePoint & 0x3F)));
  } else {
    // U+1F600 becomes F0 9F 98 80.
    out.push_back(byte(0xF0 | (codePoint >> 18)));
    out.push_back(byte(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(byte(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(byte(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace velka::utf8
