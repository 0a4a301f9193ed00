/*
 * Writes text as a JSON string literal in one pass from front to back, appending to the caller's
 * buffer. ASCII bytes are handled one at a time and longer UTF-8 sequences as a unit.
 */
#include "platform/json/encode.hpp"

#include "platform/utf8/utf8.hpp"

namespace velka::json {

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative and pass for
    // ASCII.
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Besides control characters, <, > and & are escaped so that the
          // text can sit inside an HTML script element.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = utf8::SequenceLength(text);
    // Only one byte is dropped, so a valid sequence right after a bad byte is still kept.
    if (length == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    // U+2028 and U+2029 end a line in JavaScript source.
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    text.remove_prefix(length);
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace velka::json
