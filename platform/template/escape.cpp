#include "platform/template/escape.hpp"

#include "platform/utf8/utf8.hpp"

namespace velka::tmpl {
namespace {

// "\\u%04X": at least four upper-case hex digits, as many as the code
// point needs.
void appendUnicodeEscape(std::string& out, char32_t codePoint) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out += "\\u";
  int shift = 12;
  while (shift < 28 && (codePoint >> (shift + 4)) != 0) shift += 4;
  for (; shift >= 0; shift -= 4) {
    out += kHex[(codePoint >> shift) & 0xF];
  }
}

bool passesUnescaped(char32_t codePoint) {
  return (codePoint >= 'a' && codePoint <= 'z') || (codePoint >= 'A' && codePoint <= 'Z') ||
         codePoint == ' ' || codePoint == '/';
}

}  // namespace

std::string EscapeJs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::CodePoint decoded = utf8::Decode(text);
    const char32_t codePoint = decoded.value;
    if (codePoint == '\\' && text.size() > 1 && (text[1] == 'n' || text[1] == 'r')) {
      appendUnicodeEscape(out, text[1] == 'n' ? '\n' : '\r');
      text.remove_prefix(2);
      continue;
    }
    if (passesUnescaped(codePoint)) {
      out += static_cast<char>(codePoint);
    } else if (codePoint != utf8::kReplacementCharacter) {
      appendUnicodeEscape(out, codePoint);
    }
    // A replacement character has written nothing by now but is stepped over all the same.
    text.remove_prefix(decoded.length);
  }
  return out;
}

}  // namespace velka::tmpl
