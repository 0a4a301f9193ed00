/*
 * Takes apart header values such as Content-Type and, with the same parser, the parts of multipart
 * form bodies. The consume helpers eat what they recognise from the front of a string_view, so a
 * parser moves forward by handing the same view from one to the next. The multipart loop cuts the
 * body into header block and content at each delimiter, runs the part's Content-Disposition
 * through ParseMediaType and keeps parts that have a name and no file name. Bad input shows as an
 * empty optional or as a shorter list of values.
 */
#include "platform/http/form.hpp"

#include <unordered_set>

#include "platform/ascii/ascii.hpp"
#include "platform/http/message.hpp"

namespace velka::http {
namespace {

// Visible ASCII apart from the listed separators; spaces, control characters, DEL and bytes from
// 0x80 up end a token.
bool isTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Lines are cut at '\n', so one that ended in CRLF still carries its '\r' at the back.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Reads a token from the front of s.
std::string_view consumeToken(std::string_view& s) {
  // When s is empty or starts with a separator, the token is empty and s stays as it was; callers
  // test for that.
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Reads a token or a quoted string from the front of s; none when malformed.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  // Inside quotes ';' and '=' are plain text, and a backslash makes the next character literal:
  // "a\"b" yields a"b. An empty quoted string is a valid value, an empty token is not.
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out.push_back(c);
  }
  return std::nullopt;
}

// Both views point into the body being parsed and own nothing.
struct Part {
  std::string_view headers;
  std::string_view content;
};

std::optional<std::string_view> partHeader(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    size_t end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    // The block is cut before its final line ending, so its last line has no '\n' and takes all
    // that is left.
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        ascii::EqualFold(trimSpace(line.substr(0, colon)), name)) {
      return trimSpace(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string MediaType::Param(std::string_view name) const {
  // Keys are stored in lower case and compared exactly, so name must be in lower case too.
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return "";
}

std::optional<MediaType> ParseMediaType(std::string_view value) {
  MediaType result;
  size_t semicolon = value.find(';');
  std::string_view type = trimSpace(value.substr(0, semicolon));
  if (type.empty()) return std::nullopt;
  // "type/subtype" or, for dispositions, one token.
  std::string_view rest = type;
  if (consumeToken(rest).empty()) return std::nullopt;
  // For "text/html" rest is now "/html", for "form-data" it is empty. Text left after the subtype,
  // as in "a/b/c", is refused.
  if (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (consumeToken(rest).empty() || !rest.empty()) return std::nullopt;
  }
  result.type = ascii::ToLower(type);

  // The leading ';' is kept, so that the loop can demand one before every parameter.
  std::string_view params = semicolon == std::string_view::npos ? "" : value.substr(semicolon);
  // Names seen so far, for the duplicate check: a header of a megabyte may
  // hold a hundred thousand parameters, too many to compare pairwise.
  std::unordered_set<std::string> names;
  while (true) {
    params = trimSpace(params);
    if (params.empty()) break;
    if (params.front() != ';') return std::nullopt;
    params.remove_prefix(1);
    params = trimSpace(params);
    if (params.empty()) break;  // a trailing ';' is tolerated
    std::string_view key = consumeToken(params);
    params = trimSpace(params);
    if (key.empty() || params.empty() || params.front() != '=') return std::nullopt;
    params.remove_prefix(1);
    params = trimSpace(params);
    auto parsed = consumeValue(params);
    if (!parsed) return std::nullopt;
    std::string name = ascii::ToLower(key);
    // Names are lower-cased first, so "a=1; A=2" is a duplicate and refuses the whole value.
    if (!names.insert(name).second) return std::nullopt;  // duplicate parameter
    result.params.emplace_back(std::move(name), std::move(*parsed));
  }
  return result;
}

Values ParseMultipartFormValues(std::string_view body, std::string_view boundary) {
  Values values;
  if (boundary.empty()) return values;
  const std::string dashBoundary = "--" + std::string(boundary);

  // Skip the preamble up to the first delimiter line; it tells the line ending.
  size_t first = body.starts_with(dashBoundary) ? 0 : body.find("\n" + dashBoundary);
  if (first == std::string_view::npos) return values;
  if (first != 0) ++first;
  body.remove_prefix(first + dashBoundary.size());
  size_t lineEnd = body.find('\n');
  if (lineEnd == std::string_view::npos) return values;
  const bool crlf = lineEnd > 0 && body[lineEnd - 1] == '\r';
  const std::string newline = crlf ? "\r\n" : "\n";
  // Starting with the line break keeps that break out of the content: with boundary "b" and CRLF,
  // "1\r\n--b" yields "1".
  const std::string delimiter = newline + dashBoundary;
  const std::string headerEnd = newline + newline;
  // Only blanks may follow the boundary here: "--bc" does not pass for boundary "b", nor does
  // "--b--", a body without parts.
  if (!trimSpace(body.substr(0, lineEnd)).empty()) return values;
  body.remove_prefix(lineEnd + 1);

  while (true) {
    // An empty header block ends right at the start.
    size_t headersEnd;
    size_t contentStart;
    if (body.starts_with(newline)) {
      headersEnd = 0;
      contentStart = newline.size();
    } else {
      headersEnd = body.find(headerEnd);
      if (headersEnd == std::string_view::npos) return values;
      contentStart = headersEnd + headerEnd.size();
    }
    size_t contentEnd = body.find(delimiter, contentStart);
    // A part with no delimiter after it may be cut short, so it is dropped and the earlier ones
    // are returned.
    if (contentEnd == std::string_view::npos) return values;
    Part part{body.substr(0, headersEnd), body.substr(contentStart, contentEnd - contentStart)};

    if (auto disposition = partHeader(part.headers, "Content-Disposition")) {
      // A disposition that does not parse costs only this part; the loop goes on.
      auto parsed = ParseMediaType(*disposition);
      if (parsed && parsed->type == "form-data") {
        std::string name = parsed->Param("name");
        // An empty filename counts as none, so such a part is kept as a value.
        if (!name.empty() && parsed->Param("filename").empty()) {
          values.emplace_back(std::move(name), std::string(part.content));
        }
      }
    }

    body.remove_prefix(contentEnd + delimiter.size());
    if (body.starts_with("--")) return values;  // the closing delimiter
    lineEnd = body.find('\n');
    if (lineEnd == std::string_view::npos) return values;
    body.remove_prefix(lineEnd + 1);
  }
}

}  // namespace velka::http
