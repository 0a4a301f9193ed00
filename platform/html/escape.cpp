/*
 * Copies text byte by byte, writing the five HTML-special characters as references; bytes beyond
 * ASCII match no case, so UTF-8 passes through unchanged.
 */
#include "platform/html/escape.hpp"

namespace velka::html {

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace velka::html
