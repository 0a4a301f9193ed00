#include "platform/markdown/inline_syntax.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm/chunk.h>

#include "platform/html/escape.hpp"
#include "platform/markdown/html_writer.hpp"

namespace velka::markdown {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that need no escaping in an attribute and read the same in a
// URL fragment, so "#id" links to the heading as written.
bool isIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

// The text cmark is parsing (a paragraph, a heading, a table row) and the
// place of the character the extension was called for.
struct Subject {
  std::string_view text;
  std::size_t at;
};

Subject subjectOf(cmark_inline_parser* parser) {
  const cmark_chunk* chunk = cmark_inline_parser_get_chunk(parser);
  return {std::string_view(reinterpret_cast<const char*>(chunk->data),
                           static_cast<std::size_t>(chunk->len)),
          static_cast<std::size_t>(cmark_inline_parser_get_offset(parser))};
}

void skipTo(cmark_inline_parser* parser, std::size_t offset) {
  cmark_inline_parser_set_offset(parser, static_cast<int>(offset));
}

cmark_node* newText(const char* literal) {
  cmark_node* node = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(node, literal);
  return node;
}

// The first closing at or after from that no backslash escapes: TeX writes
// its own "\$" and "\{", and those stay inside the math.
std::size_t findClosing(std::string_view text, std::size_t from, std::string_view closing) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text.substr(i, closing.size()) == closing) {
      return i;
    }
  }
  return kNone;
}

// Tells display math from inline math, through the node's user data.
constexpr char kDisplay[] = "display";
constexpr char kInline[] = "inline";

// Math is a code span that this extension renders: every container of
// inlines takes code (a table cell takes no custom node), and cmark neither
// merges code with the text around it nor typesets it.
cmark_node* newMath(cmark_syntax_extension* extension, std::string_view tex, bool display) {
  cmark_node* node = cmark_node_new(CMARK_NODE_CODE);
  cmark_node_set_literal(node, std::string(tex).c_str());
  cmark_node_set_syntax_extension(node, extension);
  cmark_node_set_user_data(node, const_cast<char*>(display ? kDisplay : kInline));
  return node;
}

// "$$tex$$" or "$tex$" at the parser's place. Math is taken whole before
// cmark sees its inside, so "*", "_", "<" or "--" in it mean nothing.
cmark_node* matchMath(cmark_syntax_extension* extension, cmark_inline_parser* parser) {
  const auto [text, at] = subjectOf(parser);
  if (text.substr(at, 2) == "$$") {
    const std::size_t start = at + 2;
    const std::size_t end = findClosing(text, start, "$$");
    if (end == kNone || end == start) {
      // Both dollars stay text, lest the second one open inline math.
      skipTo(parser, start);
      return newText("$$");
    }
    skipTo(parser, end + 2);
    return newMath(extension, text.substr(start, end - start), true);
  }

  const std::size_t start = at + 1;
  if (start == text.size() || isBlank(text[start])) {
    return nullptr;
  }
  const std::size_t end = findClosing(text, start, "$");
  if (end == kNone || isBlank(text[end - 1]) || (end + 1 < text.size() && isDigit(text[end + 1]))) {
    return nullptr;
  }
  skipTo(parser, end + 1);
  return newMath(extension, text.substr(start, end - start), false);
}

void freeId(cmark_mem* mem, void* id) { mem->free(id); }

// "{#id}" at the parser's place, after a blank and closing a heading's text
// (cmark has trimmed the blanks after it). The heading keeps the id for its
// render function, and the blanks before "{#" go from its text.
cmark_node* matchHeadingId(cmark_syntax_extension* extension, cmark_node* heading,
                           cmark_inline_parser* parser) {
  if (cmark_node_get_type(heading) != CMARK_NODE_HEADING) {
    return nullptr;
  }
  const auto [text, at] = subjectOf(parser);
  if (at == 0 || !isSpaceOrTab(text[at - 1]) || text.size() < at + 4 ||
      text.substr(at, 2) != "{#" || text.back() != '}') {
    return nullptr;
  }
  const std::string_view id = text.substr(at + 2, text.size() - at - 3);
  if (!std::all_of(id.begin(), id.end(), isIdChar)) {
    return nullptr;
  }

  int blanks = 0;
  while (static_cast<std::size_t>(blanks) < at && isSpaceOrTab(text[at - 1 - blanks])) {
    ++blanks;
  }
  // The blanks end the text node just before "{": blanks never start a
  // node of their own, and a line's leading ones are skipped, not kept.
  cmark_node_unput(heading, blanks);

  cmark_mem* mem = cmark_get_default_mem_allocator();
  char* copy = static_cast<char*>(mem->calloc(id.size() + 1, 1));
  std::memcpy(copy, id.data(), id.size());
  cmark_node_set_user_data(heading, copy);
  cmark_node_set_user_data_free_func(heading, freeId);
  cmark_node_set_syntax_extension(heading, extension);

  skipTo(parser, text.size());
  // cmark wants a node for the text it was told to skip.
  return newText("");
}

cmark_node* matchInline(cmark_syntax_extension* extension, cmark_parser*, cmark_node* parent,
                        unsigned char character, cmark_inline_parser* parser) {
  // cmark asks every extension about every character that starts a piece
  // of text, not only about the ones it registered.
  switch (character) {
    case '$':
      return matchMath(extension, parser);
    case '{':
      return matchHeadingId(extension, parent, parser);
    default:
      return nullptr;
  }
}

// The HTML MathJax looks for: \(tex\) inline, \[tex\] on a line of its
// own, in a span that says which.
void renderMath(cmark_html_renderer* renderer, cmark_node* math) {
  const bool display = cmark_node_get_user_data(math) == kDisplay;
  std::string html =
      display ? R"(<span class="math display">\[)" : R"(<span class="math inline">\()";
  html::AppendEscaped(html, cmark_node_get_literal(math));
  html += display ? R"(\]</span>)" : R"(\)</span>)";
  Write(renderer, html);
}

// A heading with an id; cmark's own heading has no attributes. The id holds
// only characters that need no escaping; it is escaped all the same, so
// that the tag stays whole should the rule ever widen.
void renderHeadingWithId(cmark_html_renderer* renderer, cmark_node* heading,
                         cmark_event_type event) {
  const std::string level = std::to_string(cmark_node_get_heading_level(heading));
  if (event != CMARK_EVENT_ENTER) {
    Write(renderer, "</h" + level + ">\n");
    return;
  }
  const char* id = static_cast<const char*>(cmark_node_get_user_data(heading));
  StartLine(renderer);
  Write(renderer, "<h" + level + " id=\"" + html::Escape(id == nullptr ? "" : id) + "\">");
}

// Writes the nodes this extension made or marked.
void render(cmark_syntax_extension*, cmark_html_renderer* renderer, cmark_node* node,
            cmark_event_type event, int) {
  if (cmark_node_get_type(node) == CMARK_NODE_HEADING) {
    renderHeadingWithId(renderer, node, event);
  } else {
    renderMath(renderer, node);
  }
}

// Made once and kept for the life of the process, like cmark's own
// extensions. It owns the list of its characters.
cmark_syntax_extension* inlineSyntax() {
  static cmark_syntax_extension* const extension = [] {
    cmark_syntax_extension* created = cmark_syntax_extension_new("velka-inline-syntax");
    cmark_llist* characters = nullptr;
    for (const char c : {'$', '{'}) {
      characters = cmark_llist_append(cmark_get_default_mem_allocator(), characters,
                                      reinterpret_cast<void*>(static_cast<std::uintptr_t>(c)));
    }
    cmark_syntax_extension_set_special_inline_chars(created, characters);
    cmark_syntax_extension_set_match_inline_func(created, matchInline);
    cmark_syntax_extension_set_html_render_func(created, render);
    return created;
  }();
  return extension;
}

}  // namespace

void AttachInlineSyntax(cmark_parser* parser) {
  cmark_parser_attach_syntax_extension(parser, inlineSyntax());
}

}  // namespace velka::markdown
