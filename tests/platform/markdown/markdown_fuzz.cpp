// libFuzzer entry for the Markdown renderer. Not part of the normal build:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     platform/markdown/markdown.cpp tests/platform/markdown/markdown_fuzz.cpp \
//     $(pkg-config --cflags --libs libcmark-gfm) -o markdown_fuzz
// Besides crashes and leaks it stops on any tag the renderer never writes
// itself, which would be the input's own HTML getting through.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/markdown/markdown.hpp"

namespace {

constexpr std::array<std::string_view, 26> kRenderedTags = {
    "a",      "blockquote", "br",    "code", "del", "em",    "h1", "h2", "h3",
    "h4",     "h5",         "h6",    "hr",   "img", "li",    "ol", "p",  "pre",
    "strong", "table",      "tbody", "td",   "th",  "thead", "tr", "ul"};

bool isKnownTag(std::string_view name) {
  for (std::string_view tag : kRenderedTags) {
    if (name == tag) {
      return true;
    }
  }
  return false;
}

bool onlyRenderedTags(std::string_view html) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::size_t start = at + 1;
    if (start < html.size() && html[start] == '/') {
      ++start;
    }
    std::size_t end = start;
    while (end < html.size() &&
           ((html[end] >= 'a' && html[end] <= 'z') || (html[end] >= '0' && html[end] <= '9'))) {
      ++end;
    }
    if (!isKnownTag(html.substr(start, end - start))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string html =
      velka::markdown::ToHtml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!onlyRenderedTags(html)) {
    std::abort();
  }
  return 0;
}
