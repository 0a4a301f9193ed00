#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 checks shared by the JSON reader and writer. Both treat invalid
// input the way Go does: every byte that does not start a valid sequence
// stands for one U+FFFD on its own, and decoding goes on at the next byte.
namespace velka::json {

// The length (1 to 4) of the valid UTF-8 sequence at the start of text, or 0
// when text is empty or does not start with one (a stray continuation byte,
// an overlong form, a surrogate, a code point above U+10FFFF, a cut-off
// sequence).
std::size_t Utf8SequenceLength(std::string_view text);

// text with every byte that is not part of a valid sequence replaced by
// U+FFFD.
std::string ToValidUtf8(std::string_view text);

}  // namespace velka::json
