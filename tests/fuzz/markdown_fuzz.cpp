// Markdown a relying party sends, rendered to the HTML an end user sees.
// Besides crashes and leaks it stops on any tag or attribute the renderer
// never writes itself (the input's own HTML getting through), on a heading
// id with characters outside its safe set, on a link or image address whose
// scheme is not allowed, and on output that is not valid UTF-8.

#include "platform/markdown/markdown.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ascii/ascii.hpp"
#include "platform/utf8/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using velka::fuzz::Require;

constexpr std::array<std::string_view, 30> kRenderedTags = {
    "a",   "blockquote", "br",     "code",  "dd",    "del", "dl",  "dt",    "em", "h1",
    "h2",  "h3",         "h4",     "h5",    "h6",    "hr",  "img", "li",    "ol", "p",
    "pre", "span",       "strong", "table", "tbody", "td",  "th",  "thead", "tr", "ul"};

// The attributes the renderer writes: links, images, table alignment, a
// list's start, a code block's language, a heading's id, a math span's class.
constexpr std::array<std::string_view, 9> kRenderedAttributes = {
    "align", "alt", "class", "href", "id", "src", "start", "target", "title"};

constexpr std::array<std::string_view, 4> kAllowedSchemes = {"http", "https", "ftp", "mailto"};

bool isKnownTag(std::string_view name) {
  for (std::string_view tag : kRenderedTags) {
    if (name == tag) return true;
  }
  return false;
}

bool isKnownAttribute(std::string_view name) {
  for (std::string_view attribute : kRenderedAttributes) {
    if (name == attribute) return true;
  }
  return false;
}

// A heading id is only letters, digits and "-_:.", taken from the input as
// written, so it can carry nothing that a browser would read as markup.
bool isSafeId(std::string_view id) {
  for (char c : id) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == ':' || c == '.';
    if (!safe) return false;
  }
  return !id.empty();
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether a browser would follow the attribute value to a scheme outside
// the allow-list. It decodes the two entities the renderer writes, drops
// tabs and line breaks anywhere and skips leading blanks and controls.
bool hasForbiddenScheme(std::string_view value) {
  std::string url;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.substr(i).starts_with("&amp;")) {
      url += '&';
      i += 4;
    } else if (value.substr(i).starts_with("&#x27;")) {
      url += '\'';
      i += 5;
    } else if (value[i] != '\t' && value[i] != '\n' && value[i] != '\r') {
      url += value[i];
    }
  }
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  if (start == url.size() || !isAlpha(url[start])) return false;
  std::size_t end = start + 1;
  while (end < url.size() && (isAlpha(url[end]) || (url[end] >= '0' && url[end] <= '9') ||
                              url[end] == '+' || url[end] == '-' || url[end] == '.')) {
    ++end;
  }
  if (end == url.size() || url[end] != ':') return false;
  const std::string_view scheme = std::string_view(url).substr(start, end - start);
  for (std::string_view allowed : kAllowedSchemes) {
    if (velka::ascii::EqualFold(scheme, allowed)) return false;
  }
  return true;
}

// Walks every tag the way a browser reads it: a known name, then name="value"
// attributes up to ">" or " />". Text never holds a raw "<" or a raw quote
// inside a value, so any other shape is the input's markup getting through.
void checkTags(std::string_view html) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at)) {
    ++at;
    if (at < html.size() && html[at] == '/') ++at;
    const std::size_t nameEnd = html.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", at);
    Require(isKnownTag(html.substr(at, nameEnd - at)), "only the renderer's own tags appear");
    at = nameEnd;
    for (;;) {
      Require(at < html.size(), "a tag is closed");
      if (html[at] == '>') break;
      if (html.substr(at).starts_with(" />")) {
        at += 2;
        break;
      }
      Require(html[at] == ' ', "attributes are separated by a blank");
      const std::size_t attributeStart = ++at;
      while (at < html.size() && isLowerOrDigit(html[at])) ++at;
      const std::string_view attribute = html.substr(attributeStart, at - attributeStart);
      Require(!attribute.empty() && html.substr(at).starts_with("=\""),
              "an attribute is name=\"value\"");
      Require(isKnownAttribute(attribute), "only the renderer's own attributes appear");
      const std::size_t valueStart = at + 2;
      const std::size_t valueEnd = html.find('"', valueStart);
      Require(valueEnd != std::string_view::npos, "an attribute value is closed");
      const std::string_view value = html.substr(valueStart, valueEnd - valueStart);
      Require(value.find('<') == std::string_view::npos, "no raw < in an attribute value");
      if (attribute == "href" || attribute == "src") {
        Require(!hasForbiddenScheme(value), "links and images use allowed schemes only");
      }
      if (attribute == "id") {
        Require(isSafeId(value), "a heading id holds only safe characters");
      }
      at = valueEnd + 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string html =
      velka::markdown::ToHtml(std::string_view(reinterpret_cast<const char*>(data), size));
  Require(velka::utf8::IsValid(html), "the HTML is valid UTF-8");
  checkTags(html);
  return 0;
}
