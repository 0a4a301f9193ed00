#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 checks for everything that reads or writes text: JSON, certificate
// names, PKCS#12 pass phrases. Invalid input is treated the way Go does:
// every byte that does not start a valid sequence stands for one U+FFFD on
// its own, and decoding goes on at the next byte.
namespace velka::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The length (1 to 4) of the valid UTF-8 sequence at the start of text, or 0
// when text is empty or does not start with one (a stray continuation byte,
// an overlong form, a surrogate, a code point above U+10FFFF, a cut-off
// sequence).
std::size_t SequenceLength(std::string_view text);

struct CodePoint {
  char32_t value = kReplacementCharacter;
  std::size_t length = 0;  // bytes taken from the text
  bool valid = false;
};

// The code point at the front of text. An invalid sequence yields U+FFFD
// with a length of one byte; empty text yields U+FFFD with a length of 0.
CodePoint Decode(std::string_view text);

bool IsValid(std::string_view text);

// text with every byte that is not part of a valid sequence replaced by
// U+FFFD.
std::string ToValid(std::string_view text);

// Appends the encoding of a code point; a surrogate or a value above
// U+10FFFF is written as U+FFFD.
void Append(std::string& out, char32_t codePoint);

}  // namespace velka::utf8
