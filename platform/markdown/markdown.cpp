#include "platform/markdown/markdown.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cmark-gfm/render.h>

#include "platform/ascii/ascii.hpp"
#include "platform/html/escape.hpp"
#include "platform/markdown/html_writer.hpp"
#include "platform/markdown/inline_syntax.hpp"
#include "platform/markdown/tree_rewrite.hpp"
#include "platform/owned/owned.hpp"

namespace velka::markdown {
namespace {

// Strikethrough only with two tildes, so a lone "~" stays text. UTF-8 is
// checked so that the output is always valid UTF-8.
constexpr int kParseOptions =
    CMARK_OPT_SMART | CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE;
// No CMARK_OPT_UNSAFE: a raw HTML node that slipped through would still be
// rendered as a comment, and a javascript: link as an empty href.
constexpr int kRenderOptions = CMARK_OPT_DEFAULT;

constexpr std::array<const char*, 3> kExtensions = {"table", "strikethrough", "autolink"};
constexpr std::array<std::string_view, 4> kAllowedSchemes = {"http", "https", "ftp", "mailto"};

void freeRendered(char* html) { std::free(html); }

using Parser = Owned<cmark_parser, cmark_parser_free>;
using Node = Owned<cmark_node, cmark_node_free>;
using Rendered = Owned<char, freeRendered>;

// The extension registry is a global list filled on first use and read-only
// afterwards; a function-local static makes the filling happen once.
void registerExtensions() {
  static const bool registered = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return true;
  }();
  (void)registered;
}

// cmark-gfm keeps the characters its inline extensions react to ("~" of
// strikethrough, ":" and "w" of bare addresses, "$" and "{" of ours) in one
// table for the whole process, which each parse fills when it starts on the
// inlines and clears when it is done. Two parses at once would clear them
// under each other's feet, so they take turns.
std::mutex& parseTurn() {
  static std::mutex turn;
  return turn;
}

enum class Address { kRelative, kAbsolute, kForbidden };

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isSchemeChar(char c) {
  return isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}
bool isSlash(char c) { return c == '/' || c == '\\'; }

// Classifies a link destination as a browser would read it. cmark stores the
// destination with entities and backslash escapes already decoded. Browsers
// skip leading control characters and spaces and ignore tabs and newlines
// anywhere, so "\x01java\tscript:" still runs script.
Address classify(std::string_view url) {
  std::string cleaned;
  cleaned.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') {
      cleaned += c;
    }
  }
  std::size_t start = 0;
  while (start < cleaned.size() && static_cast<unsigned char>(cleaned[start]) <= 0x20) {
    ++start;
  }
  const std::string_view rest = std::string_view(cleaned).substr(start);

  // "//host/path" keeps the page's scheme but leaves the site.
  if (rest.size() >= 2 && isSlash(rest[0]) && isSlash(rest[1])) {
    return Address::kAbsolute;
  }
  if (rest.empty() || !isAsciiAlpha(rest[0])) {
    return Address::kRelative;
  }
  std::size_t end = 1;
  while (end < rest.size() && isSchemeChar(rest[end])) {
    ++end;
  }
  if (end == rest.size() || rest[end] != ':') {
    return Address::kRelative;
  }
  const std::string_view scheme = rest.substr(0, end);
  for (std::string_view allowed : kAllowedSchemes) {
    if (ascii::EqualFold(scheme, allowed)) {
      return Address::kAbsolute;
    }
  }
  return Address::kForbidden;
}

void appendHex(std::string& out, unsigned char byte) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  out += '%';
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

// The same escaping cmark gives the hrefs it renders itself: characters
// that are safe in a URL stay, "&" and "'" become entities, everything else
// (quotes, spaces, brackets, non-ASCII bytes) is percent-encoded.
std::string escapeHref(std::string_view url) {
  constexpr std::string_view kSafe = "!#$%()*+,-./:;=?@_~";
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (isAsciiAlpha(c) || isAsciiDigit(c) || kSafe.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '\'') {
      out += "&#x27;";
    } else {
      appendHex(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string_view textOf(const char* text) { return text == nullptr ? "" : text; }

// Moves node's children to where node is and frees the emptied node: a
// link or image reduced to its text.
void unwrap(cmark_node* node) {
  while (cmark_node* child = cmark_node_first_child(node)) {
    // Should the parent refuse a child, the rest goes with the node
    // rather than the loop never ending.
    if (!cmark_node_insert_before(node, child)) {
      break;
    }
  }
  cmark_node_free(node);
}

// Writes the <a> tag of a link to an absolute address with target="_blank",
// which cmark's own renderer cannot add. The node stays a link, so every
// container that may hold a link (a table cell too) still accepts it, and
// cmark renders its children as usual.
void renderNewWindowLink(cmark_syntax_extension*, cmark_html_renderer* renderer, cmark_node* link,
                         cmark_event_type event, int) {
  if (event != CMARK_EVENT_ENTER) {
    cmark_strbuf_puts(renderer->html, "</a>");
    return;
  }
  std::string open = "<a href=\"" + escapeHref(textOf(cmark_node_get_url(link))) + "\"";
  const std::string_view title = textOf(cmark_node_get_title(link));
  if (!title.empty()) {
    open += " title=\"" + html::Escape(title) + "\"";
  }
  open += " target=\"_blank\">";
  Write(renderer, open);
}

// A render-only extension: attached to a node, it replaces cmark's HTML for
// that node. Made once and kept for the life of the process.
cmark_syntax_extension* newWindowLinks() {
  static cmark_syntax_extension* const extension = [] {
    cmark_syntax_extension* created = cmark_syntax_extension_new("velka-new-window-link");
    cmark_syntax_extension_set_html_render_func(created, renderNewWindowLink);
    return created;
  }();
  return extension;
}

struct Fraction {
  std::string_view ascii;
  std::string_view glyph;
};
constexpr std::array<Fraction, 3> kFractions = {{
    {"1/2", "\u00BD"},
    {"1/4", "\u00BC"},
    {"3/4", "\u00BE"},
}};

// A fraction stands alone: "1/2" but not "11/2", "1/25", "1/2/2024" or
// the tail of a path.
bool isFractionBoundary(char c) { return !isAsciiAlpha(c) && !isAsciiDigit(c) && !isSlash(c); }

std::string withFractions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (i == 0 || isFractionBoundary(text[i - 1])) {
      for (const Fraction& fraction : kFractions) {
        const std::size_t end = i + fraction.ascii.size();
        if (text.substr(i, fraction.ascii.size()) == fraction.ascii &&
            (end == text.size() || isFractionBoundary(text[end]))) {
          out += fraction.glyph;
          i = end;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += text[i++];
    }
  }
  return out;
}

// Applies the rules the renderer cannot: raw HTML is dropped, links and
// images go through the scheme allow-list, fractions are typeset. The walk
// rewrites text in place but only records the nodes to remove or replace;
// those change after it, innermost link first. Only HTML leaves and emptied
// links and images are freed, so every recorded node is alive at its turn.
void sanitize(cmark_node* root) {
  std::vector<cmark_node*> html;
  std::vector<cmark_node*> targets;  // links and images, innermost first
  int linkDepth = 0;
  {
    Owned<cmark_iter, cmark_iter_free> iter(cmark_iter_new(root));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_HTML_INLINE:
          html.push_back(node);
          break;
        case CMARK_NODE_LINK:
          if (event == CMARK_EVENT_ENTER) {
            ++linkDepth;
          } else {
            --linkDepth;
            targets.push_back(node);
          }
          break;
        case CMARK_NODE_IMAGE:
          if (event == CMARK_EVENT_EXIT) {
            targets.push_back(node);
          }
          break;
        case CMARK_NODE_TEXT:
          // A link's text often is its address, which must stay as written.
          if (linkDepth == 0) {
            const std::string_view text = textOf(cmark_node_get_literal(node));
            const std::string typeset = withFractions(text);
            if (typeset != text) {
              cmark_node_set_literal(node, typeset.c_str());
            }
          }
          break;
        default:
          break;
      }
    }
  }

  for (cmark_node* node : html) {
    cmark_node_free(node);
  }
  for (cmark_node* node : targets) {
    const Address address = classify(textOf(cmark_node_get_url(node)));
    if (address == Address::kForbidden) {
      unwrap(node);
    } else if (address == Address::kAbsolute && cmark_node_get_type(node) == CMARK_NODE_LINK) {
      cmark_node_set_syntax_extension(node, newWindowLinks());
    }
  }
}

}  // namespace

std::string ToHtml(std::string_view markdown) {
  registerExtensions();
  Parser parser(cmark_parser_new(kParseOptions));
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  AttachInlineSyntax(parser.get());
  Node root;
  {
    const std::lock_guard<std::mutex> turn(parseTurn());
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    root.reset(cmark_parser_finish(parser.get()));
  }
  RewriteTree(root.get());
  sanitize(root.get());

  Rendered html(cmark_render_html(root.get(), kRenderOptions,
                                  cmark_parser_get_syntax_extensions(parser.get())));
  return html ? std::string(html.get()) : std::string();
}

}  // namespace velka::markdown
