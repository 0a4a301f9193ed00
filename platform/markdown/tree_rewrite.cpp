#include "platform/markdown/tree_rewrite.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm/utf8.h>

#include "platform/markdown/html_writer.hpp"
#include "platform/owned/owned.hpp"
#include "platform/utf8/utf8.hpp"

namespace velka::markdown {
namespace {

bool isType(cmark_node* node, cmark_node_type type) { return cmark_node_get_type(node) == type; }
bool isEmphasis(cmark_node* node) {
  return isType(node, CMARK_NODE_EMPH) || isType(node, CMARK_NODE_STRONG);
}
bool isParagraph(cmark_node* node) { return isType(node, CMARK_NODE_PARAGRAPH); }
bool isLineBreak(cmark_node* node) {
  return isType(node, CMARK_NODE_SOFTBREAK) || isType(node, CMARK_NODE_LINEBREAK);
}

std::string_view literalOf(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text == nullptr ? "" : text;
}

// The nodes under root that wanted picks, in document order: a node comes
// before the nodes inside it. They are all collected before anything
// changes, as cmark's iterator must not see the tree change under it.
std::vector<cmark_node*> collect(cmark_node* root, bool (*wanted)(cmark_node*)) {
  std::vector<cmark_node*> nodes;
  Owned<cmark_iter, cmark_iter_free> iter(cmark_iter_new(root));
  cmark_event_type event;
  while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (event == CMARK_EVENT_ENTER && wanted(node)) {
      nodes.push_back(node);
    }
  }
  return nodes;
}

void insertTextBefore(cmark_node* node, const char* text) {
  cmark_node* inserted = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(inserted, text);
  if (!cmark_node_insert_before(node, inserted)) {
    cmark_node_free(inserted);
  }
}

// --- Emphasis inside words ---

// What cmark's emphasis rules count as part of a word: neither white space
// nor punctuation. 0 stands for no character at all: the edge of a block,
// or markup other than text.
bool isWordCharacter(char32_t c) {
  const auto codePoint = static_cast<int32_t>(c);
  return c != 0 && !cmark_utf8proc_is_space(codePoint) && !cmark_utf8proc_is_punctuation(codePoint);
}

char32_t firstCharacter(std::string_view text) {
  return text.empty() ? 0 : utf8::Decode(text).value;
}

char32_t lastCharacter(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return utf8::Decode(text.substr(start)).value;
}

cmark_node* sibling(cmark_node* node, bool after) {
  return after ? cmark_node_next(node) : cmark_node_previous(node);
}

// The character a reader sees right before the delimiter run that opens
// node (after: right after the run that closes it). What emphasis left of
// a run it used in part ("**" of "x***y*") is text that cmark has merged
// into its neighbour, and so are the stars spellOut puts back: stars next
// to node are looked through. Emphasis that opens or closes together with
// its first or last child shares the run, so then the parent's neighbour
// counts.
char32_t outside(cmark_node* node, bool after) {
  for (;;) {
    for (cmark_node* next = sibling(node, after); next != nullptr; next = sibling(next, after)) {
      if (!isType(next, CMARK_NODE_TEXT)) {
        return 0;
      }
      const std::string_view text = literalOf(next);
      if (after) {
        const std::size_t start = text.find_first_not_of('*');
        if (start != std::string_view::npos) {
          return firstCharacter(text.substr(start));
        }
      } else {
        const std::size_t end = text.find_last_not_of('*');
        if (end != std::string_view::npos) {
          return lastCharacter(text.substr(0, end + 1));
        }
      }
    }
    node = cmark_node_parent(node);
    if (!isEmphasis(node)) {
      return 0;
    }
  }
}

// The first character of node's text (last: its last one), looking into
// emphasis that starts (ends) together with it.
char32_t inside(cmark_node* node, bool last) {
  cmark_node* child = node;
  do {
    child = last ? cmark_node_last_child(child) : cmark_node_first_child(child);
  } while (isEmphasis(child));
  if (!isType(child, CMARK_NODE_TEXT)) {
    return 0;
  }
  return last ? lastCharacter(literalOf(child)) : firstCharacter(literalOf(child));
}

// Emphasis opened or closed by delimiters with word characters on both
// sides, as in "foo*bar*baz" or "foo**bar**": cmark takes "*" there for
// emphasis, "_" it does not.
bool isInsideWord(cmark_node* node) {
  return (isWordCharacter(outside(node, false)) && isWordCharacter(inside(node, false))) ||
         (isWordCharacter(inside(node, true)) && isWordCharacter(outside(node, true)));
}

// Puts the delimiters back as text, around the content, in node's place.
// Inside a word only "*" makes emphasis, so that is what was written.
void spellOut(cmark_node* node) {
  const char* delimiters = isType(node, CMARK_NODE_STRONG) ? "**" : "*";
  insertTextBefore(node, delimiters);
  while (cmark_node* child = cmark_node_first_child(node)) {
    // Should the parent refuse a child, the rest goes with the node
    // rather than the loop never ending.
    if (!cmark_node_insert_before(node, child)) {
      break;
    }
  }
  insertTextBefore(node, delimiters);
  cmark_node_free(node);
}

// Outer emphasis first: once spelled out, its delimiters are the text
// around the emphasis inside it, which is then judged by the same rule.
void keepEmphasisOutOfWords(cmark_node* root) {
  for (cmark_node* node : collect(root, isEmphasis)) {
    if (isInsideWord(node)) {
      spellOut(node);
    }
  }
}

// --- Definition lists ---

constexpr char kTerm[] = "dt";
constexpr char kDefinition[] = "dd";
constexpr std::string_view kListOpen = "<dl>";

// Writes a term or a definition: a paragraph whose user data names its tag.
void renderListPart(cmark_syntax_extension*, cmark_html_renderer* renderer, cmark_node* part,
                    cmark_event_type event, int) {
  const std::string tag = static_cast<const char*>(cmark_node_get_user_data(part));
  if (event == CMARK_EVENT_ENTER) {
    StartLine(renderer);
    Write(renderer, "<" + tag + ">");
  } else {
    Write(renderer, "</" + tag + ">\n");
  }
}

// A render-only extension, made once and kept for the life of the process.
cmark_syntax_extension* listParts() {
  static cmark_syntax_extension* const extension = [] {
    cmark_syntax_extension* created = cmark_syntax_extension_new("velka-definition-list");
    cmark_syntax_extension_set_html_render_func(created, renderListPart);
    return created;
  }();
  return extension;
}

// The first inline of each of paragraph's lines; null for a line that has
// none, as after two hard breaks in a row.
std::vector<cmark_node*> lineStarts(cmark_node* paragraph) {
  std::vector<cmark_node*> starts = {cmark_node_first_child(paragraph)};
  for (cmark_node* node = starts.front(); node != nullptr; node = cmark_node_next(node)) {
    if (isLineBreak(node)) {
      cmark_node* next = cmark_node_next(node);
      starts.push_back(isLineBreak(next) ? nullptr : next);
    }
  }
  return starts;
}

// ": " or ":" and a tab opening a line marks a definition.
bool opensDefinition(cmark_node* lineStart) {
  if (!isType(lineStart, CMARK_NODE_TEXT)) {
    return false;
  }
  const std::string_view text = literalOf(lineStart);
  return text.size() >= 2 && text[0] == ':' && (text[1] == ' ' || text[1] == '\t');
}

// Terms, each group of them followed by its definitions: the paragraph
// starts with a term, ends with a definition, and has no empty line.
bool readsAsDefinitionList(const std::vector<cmark_node*>& starts) {
  if (starts.size() < 2 || opensDefinition(starts.front()) || !opensDefinition(starts.back())) {
    return false;
  }
  for (cmark_node* start : starts) {
    if (start == nullptr) {
      return false;
    }
  }
  return true;
}

bool isDefinitionList(cmark_node* node) {
  if (!isType(node, CMARK_NODE_CUSTOM_BLOCK)) {
    return false;
  }
  const char* open = cmark_node_get_on_enter(node);
  return open != nullptr && open == kListOpen;
}

// Drops the ": " and any further blanks from the start of a definition.
void dropMarker(cmark_node* text) {
  const std::string_view literal = literalOf(text);
  const std::size_t start = literal.find_first_not_of(" \t", 1);
  if (start == std::string_view::npos) {
    cmark_node_free(text);
  } else {
    cmark_node_set_literal(text, std::string(literal.substr(start)).c_str());
  }
}

void makePart(cmark_node* paragraph, const char* tag) {
  cmark_node_set_syntax_extension(paragraph, listParts());
  cmark_node_set_user_data(paragraph, const_cast<char*>(tag));
}

// Moves the inlines of the line that starts at start into part, up to the
// next line break or the end.
void moveLine(cmark_node* start, cmark_node* part) {
  cmark_node* node = start;
  while (node != nullptr && !isLineBreak(node)) {
    cmark_node* next = cmark_node_next(node);
    cmark_node_append_child(part, node);
    node = next;
  }
}

// A list that follows another one, with only blank lines between them in
// the text, joins it.
void joinPreviousList(cmark_node* list) {
  cmark_node* previous = cmark_node_previous(list);
  if (!isDefinitionList(previous)) {
    return;
  }
  while (cmark_node* part = cmark_node_first_child(list)) {
    cmark_node_append_child(previous, part);
  }
  cmark_node_free(list);
}

// The paragraph itself stays on as the first term, keeping its first line:
// cmark's text nodes point into the source text their paragraph holds, so
// the paragraph must live as long as they do.
void toDefinitionList(cmark_node* paragraph, const std::vector<cmark_node*>& starts) {
  cmark_node* list = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
  cmark_node_set_on_enter(list, std::string(kListOpen).c_str());
  cmark_node_set_on_exit(list, "</dl>");
  if (!cmark_node_insert_before(paragraph, list)) {
    cmark_node_free(list);
    return;
  }
  cmark_node_append_child(list, paragraph);
  makePart(paragraph, kTerm);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    cmark_node_free(cmark_node_previous(starts[i]));  // the line break before it
    const bool definition = opensDefinition(starts[i]);
    cmark_node* part = cmark_node_new(CMARK_NODE_PARAGRAPH);
    makePart(part, definition ? kDefinition : kTerm);
    cmark_node_append_child(list, part);
    moveLine(starts[i], part);
    if (definition) {
      dropMarker(starts[i]);
    }
  }
  joinPreviousList(list);
}

void buildDefinitionLists(cmark_node* root) {
  for (cmark_node* paragraph : collect(root, isParagraph)) {
    const std::vector<cmark_node*> starts = lineStarts(paragraph);
    if (readsAsDefinitionList(starts)) {
      toDefinitionList(paragraph, starts);
    }
  }
}

}  // namespace

void RewriteTree(cmark_node* root) {
  keepEmphasisOutOfWords(root);
  buildDefinitionLists(root);
}

}  // namespace velka::markdown
