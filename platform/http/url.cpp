/*
 * Converts URL text between its escaped and plain forms, splits queries into pairs and normalises
 * paths, working on bytes without checking for UTF-8. Both decoders share one loop and differ only
 * in how they treat '+'; both encoders write their escapes through one helper. The functions keep
 * no state and return new strings. CleanPath decodes nothing, so it resolves "%2E%2E" as ".." only
 * if the path was unescaped first.
 */
#include "platform/http/url.hpp"

#include <algorithm>

namespace velka::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41" passes and
      // gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool pathByteIsPlain(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The unsigned type keeps both table indexes within 0 to 15; 0xE9 gives "%E9".
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view text) { return unescape(text, false); }

std::optional<std::string> UnescapeQuery(std::string_view text) { return unescape(text, true); }

// '%' is itself escaped, so pass unescaped text: "%20" would become "%2520".
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (pathByteIsPlain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

Values ParseQuery(std::string_view rawQuery) {
  Values values;
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery.substr(0, rawQuery.find('&'));
    // The last pair has no '&' after it, so the minimum keeps the removal within the view.
    rawQuery.remove_prefix(std::min(pair.size() + 1, rawQuery.size()));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    // Decoding after the split keeps an escaped "%26" or "%3D" as data instead of a separator.
    auto name = UnescapeQuery(rawName);
    auto value = UnescapeQuery(rawValue);
    if (!name || !value) continue;
    values.emplace_back(std::move(*name), std::move(*value));
  }
  return values;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  size_t dotDotFloor = 0;  // segments below this index are leading ".." of a relative path
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A relative "a/../../b" drops "a", keeps the second ".." and raises the floor to 1, giving
      // "../b". In a rooted path the surplus ".." vanishes: "/../b" gives "/b".
      if (segments.size() > dotDotFloor) {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);
        dotDotFloor = segments.size();
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  // Only a relative path can end up empty here, as "a/.." does.
  return out.empty() ? "." : out;
}

// '%' passes through, so escapes already present are not doubled.
std::string HexEscapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x80) {
      appendEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace velka::http
