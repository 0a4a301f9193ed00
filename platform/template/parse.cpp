// The template parser: one recursive-descent pass over text, tags and
// expressions. About 480 lines, kept together because every tag's parsing
// shares the parser's state (nesting depth, blocks, macros, the template
// being built).

#include "platform/template/parse.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/template/expr.hpp"
#include "platform/template/lex.hpp"

namespace velka::tmpl::detail {
namespace {

// Bounds the parser's recursion.
constexpr int kMaxNesting = 64;

// Good for one Run, which moves the finished unit out. Name, source and resolve are borrowed and
// must outlive the parser; the tree gets its own copies of the name and the text.
class Parser {
 public:
  Parser(std::string_view name, std::string_view source, const Resolve& resolve)
      : name_(name), source_(source), resolve_(resolve), unit_(std::make_unique<Unit>()) {
    unit_->name = std::string(name);
    // Collected in ascending order, which the binary search in lineAt relies on.
    for (std::size_t at = source.find('\n'); at != std::string_view::npos;
         at = source.find('\n', at + 1)) {
      newlines_.push_back(at);
    }
  }

  // With no end tags to look for, parseBody returns only at the end of the source or on an error.
  // Calls are checked after that, since a macro may be defined or imported below its first use.
  ErrorOr<std::unique_ptr<Unit>> Run() {
    auto end = parseBody(unit_->root, {}, 0);
    if (!end) {
      return end.error();
    }
    if (Error err = checkCalls()) {
      return err;
    }
    // Moving the pointer leaves the Unit at its address, so the owner pointers held by its macros
    // stay valid.
    return std::move(unit_);
  }

 private:
  // The tag that ended a body, with its own arguments still to read.
  struct EndTag {
    std::string name;
    TokenReader args;
    int line = 0;
  };

  Error at(int line, std::string_view message) const { return Located(name_, line, message); }

  // closer is the tag's closing tag, e.g. "endif" for "if".
  Error unclosed(int line, std::string_view closer) const {
    return at(line, "unclosed " + Quoted(closer.substr(3)) + ": no " + Quoted(closer) + " follows");
  }

  // Counts the line feeds before offset. With line feeds at 4 and 10, offset 10 gives 1 + 1 = 2,
  // so a line feed belongs to the line it ends, and offset 11 gives 3.
  int lineAt(std::size_t offset) const {
    return 1 + static_cast<int>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) -
                                newlines_.begin());
  }

  // The next "{{", "{%" or "{#" at or after from.
  std::size_t findOpening(std::size_t from) const {
    // A brace not followed by one of the three characters stays text: in "a{b{{c" the brace at 1
    // is passed over and 3 is returned.
    for (std::size_t at = source_.find('{', from); at != std::string_view::npos;
         at = source_.find('{', at + 1)) {
      if (at + 1 < source_.size() &&
          (source_[at + 1] == '{' || source_[at + 1] == '%' || source_[at + 1] == '#')) {
        return at;
      }
    }
    return std::string_view::npos;
  }

  // Reads nodes into `into` up to a tag named in ends, which it returns.
  // With no ends it reads to the end of the source; otherwise reaching the
  // end is an error about the tag opened on openLine.
  ErrorOr<EndTag> parseBody(Nodes& into, std::initializer_list<std::string_view> ends,
                            int openLine) {
    while (true) {
      const std::size_t open = findOpening(pos_);
      // When nothing opens, open is npos and the count runs past the end; substr clamps it, so the
      // rest of the source becomes text.
      const std::string_view text = source_.substr(pos_, open - pos_);
      if (!text.empty()) {
        // Blank text is still emitted but does not count as content, so line breaks before
        // "extends" are allowed.
        if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
          sawContent_ = true;
        }
        into.push_back(Node{TextNode{std::string(text)}, lineAt(pos_)});
      }
      if (open == std::string_view::npos) {
        if (ends.size() != 0) {
          // The closing tag must be listed last in ends: for {"else", "endif"} the message names
          // "endif".
          return unclosed(openLine, *(ends.end() - 1));
        }
        pos_ = source_.size();
        return EndTag{};
      }
      const int line = lineAt(open);
      const char kind = source_[open + 1];
      if (kind == '#') {
        const std::size_t close = source_.find("#}", open + 2);
        if (close == std::string_view::npos ||
            source_.substr(open, close - open).find('\n') != std::string_view::npos) {
          return at(line, "\"{#\" comment is not closed on its line");
        }
        pos_ = close + 2;
        continue;
      }
      auto lexed = LexTag(source_, open + 2, kind == '{' ? "}}" : "%}");
      if (!lexed) {
        return at(line, lexed.error().message());
      }
      // Set before the tag is handled, because parseTag may recurse into parseBody or call
      // skipComment, and both go on from pos_.
      pos_ = lexed->end;
      TokenReader tokens(std::move(lexed->tokens));
      if (kind == '{') {
        sawContent_ = true;
        auto expr = parseExpr(tokens, line);
        if (!expr) {
          return expr.error();
        }
        into.push_back(Node{OutputNode{std::move(*expr)}, line});
        continue;
      }
      auto tagName = tokens.TakeName("a tag name");
      if (!tagName) {
        return at(line, tagName.error().message());
      }
      // Checked before parseTag, which reports a closing tag as unexpected. The arguments go back
      // unread, since endblock may take a name where the other end tags take none.
      if (std::find(ends.begin(), ends.end(), *tagName) != ends.end()) {
        return EndTag{std::move(*tagName), std::move(tokens), line};
      }
      if (Error err = parseTag(*tagName, tokens, line, into)) {
        return err;
      }
    }
  }

  // parseBody one level deeper.
  ErrorOr<EndTag> parseInner(Nodes& into, std::initializer_list<std::string_view> ends,
                             int openLine) {
    // Levels are open tags, not tags seen: with 64 open the next one fails, while siblings reuse a
    // level because nesting_ drops again.
    if (nesting_ >= kMaxNesting) {
      return at(openLine, "tags nested too deeply");
    }
    ++nesting_;
    auto end = parseBody(into, ends, openLine);
    --nesting_;
    return end;
  }

  // parseInner for a section whose end tag takes no arguments; the name of
  // the tag that ended it.
  ErrorOr<std::string> parseSection(Nodes& into, std::initializer_list<std::string_view> ends,
                                    int openLine) {
    auto end = parseInner(into, ends, openLine);
    if (!end) {
      return end.error();
    }
    if (Error err = expectEnd(end->args, end->line)) {
      return err;
    }
    return end->name;
  }

  Error parseTag(const std::string& tag, TokenReader& args, int line, Nodes& into) {
    // Read before the flag is set, because this tag is itself content: a second extends, or one
    // inside another tag's body, is then refused.
    const bool first = !sawContent_;
    sawContent_ = true;
    if (tag == "extends") {
      if (!first) {
        return at(line, "\"extends\" must be the first tag");
      }
      return parseExtends(args, line);
    }
    if (tag == "block") {
      return parseBlock(args, line, into);
    }
    if (tag == "if") {
      return parseIf(args, line, into);
    }
    if (tag == "for") {
      return parseFor(args, line, into);
    }
    if (tag == "include") {
      return parseInclude(args, line, into);
    }
    if (tag == "import") {
      return parseImport(args, line);
    }
    if (tag == "macro") {
      return parseMacro(args, line);
    }
    if (tag == "comment") {
      return skipComment(args, line);
    }
    // Closers get this far only when the enclosing body was not waiting for them, such as a second
    // "else" once parseIf has moved on to "endif".
    for (const std::string_view closer :
         {"else", "endif", "endfor", "endblock", "endmacro", "endcomment"}) {
      if (tag == closer) {
        return at(line, "unexpected " + Quoted(tag));
      }
    }
    return at(line, "unknown tag " + Quoted(tag));
  }

  // Arguments and end tags that take nothing more.
  Error expectEnd(const TokenReader& args, int line) const {
    Error err = args.ExpectEnd();
    return err ? at(line, err.message()) : Error{};
  }

  // Gets the named template during parsing, so an include in a branch that never renders still has
  // to load. A failure is reported at this tag's line with the inner message kept.
  ErrorOr<std::shared_ptr<const Template>> load(const TokenReader& args, int line,
                                                const std::string& name) {
    if (Error err = expectEnd(args, line)) {
      return err;
    }
    auto loaded = resolve_(name);
    if (!loaded) {
      return at(line, loaded.error().message());
    }
    return loaded;
  }

  // The child's remaining nodes are still parsed and its blocks and macros collected, but
  // rendering starts from the topmost parent's nodes, so the child's text outside blocks is not
  // printed.
  Error parseExtends(TokenReader& args, int line) {
    auto name = args.TakeText("a template name in quotes");
    if (!name) {
      return at(line, name.error().message());
    }
    auto parent = load(args, line, *name);
    if (!parent) {
      return parent.error();
    }
    unit_->parent = std::move(*parent);
    return {};
  }

  // Stores the body in the unit and leaves just the name in the node list, so that rendering can
  // pick a child's version. Nested blocks share the same map, hence names must be unique in the
  // file.
  Error parseBlock(TokenReader& args, int line, Nodes& into) {
    // Macro bodies render with their own file as the leaf, so a child's override of such a block
    // would not be found.
    if (inMacro_) {
      return at(line, "\"block\" inside a macro");
    }
    auto name = args.TakeName("a block name");
    if (!name) {
      return at(line, name.error().message());
    }
    if (Error err = expectEnd(args, line)) {
      return err;
    }
    Nodes body;
    auto end = parseInner(body, {"endblock"}, line);
    if (!end) {
      return end.error();
    }
    // The repeated name is optional: for block "nav", both "endblock" and "endblock nav" close it,
    // and "endblock foot" is an error.
    if (!end->args.AtEnd()) {
      auto endName = end->args.TakeName("the block's name");
      if (!endName) {
        return at(end->line, endName.error().message());
      }
      if (*endName != *name) {
        return at(end->line, Quoted("endblock " + *endName) + " closes block " + Quoted(*name));
      }
      if (Error err = expectEnd(end->args, end->line)) {
        return err;
      }
    }
    // Checked after the body, which may hold a block of the same name.
    if (!unit_->blocks.emplace(*name, std::move(body)).second) {
      return at(line, "block " + Quoted(*name) + " is defined twice");
    }
    into.push_back(Node{BlockNode{std::move(*name)}, line});
    return {};
  }

  Error parseIf(TokenReader& args, int line, Nodes& into) {
    auto condition = parseExpr(args, line);
    if (!condition) {
      return condition.error();
    }
    IfNode node{std::move(*condition), {}, {}};
    auto end = parseSection(node.then, {"else", "endif"}, line);
    if (!end) {
      return end.error();
    }
    // Without an else, otherwise stays empty. The second section gets the same opening line, so an
    // if left open after its else is still reported where it began.
    if (*end == "else") {
      end = parseSection(node.otherwise, {"endif"}, line);
      if (!end) {
        return end.error();
      }
    }
    into.push_back(Node{std::move(node), line});
    return {};
  }

  Error parseFor(TokenReader& args, int line, Nodes& into) {
    auto variable = args.TakeName("a loop variable");
    if (!variable) {
      return at(line, variable.error().message());
    }
    auto in = args.TakeName("\"in\"");
    if (!in || *in != "in") {
      return at(line, "expected \"in\" after the loop variable");
    }
    auto list = parseExpr(args, line);
    if (!list) {
      return list.error();
    }
    ForNode node{std::move(*variable), std::move(*list), {}};
    auto end = parseSection(node.body, {"endfor"}, line);
    if (!end) {
      return end.error();
    }
    into.push_back(Node{std::move(node), line});
    return {};
  }

  Error parseInclude(TokenReader& args, int line, Nodes& into) {
    auto name = args.TakeText("a template name in quotes");
    if (!name) {
      return at(line, name.error().message());
    }
    auto target = load(args, line, *name);
    if (!target) {
      return target.error();
    }
    into.push_back(Node{IncludeNode{std::move(*target)}, line});
    return {};
  }

  Error parseImport(TokenReader& args, int line) {
    auto file = args.TakeText("a template name in quotes");
    if (!file) {
      return at(line, file.error().message());
    }
    // The names are gathered first, because load insists that the tag has ended before it fetches
    // the file.
    std::vector<std::string> names;
    do {
      auto name = args.TakeName("a macro name");
      if (!name) {
        return at(line, name.error().message());
      }
      names.push_back(std::move(*name));
    } while (args.TakeSymbol(","));
    auto target = load(args, line, *file);
    if (!target) {
      return target.error();
    }
    const Unit& source = (*target)->unit();
    for (const std::string& name : names) {
      const auto found = source.macros.find(name);
      // Only the file's own exported macros, not those it imports itself.
      if (found == source.macros.end() || !found->second->exported ||
          found->second->owner != &source) {
        return at(line, Quoted(*file) + " exports no macro " + Quoted(name));
      }
      if (Error err = addMacro(name, found->second, line)) {
        return err;
      }
    }
    // Macros point to their owning unit without keeping it alive, so this unit holds on to the
    // imported template for them.
    unit_->imports.push_back(std::move(*target));
    return {};
  }

  // Registers the macro in the unit and adds no node, so a definition prints nothing where it
  // stands. One written inside another macro or an if branch is still known to the whole file.
  Error parseMacro(TokenReader& args, int line) {
    auto name = args.TakeName("a macro name");
    if (!name) {
      return at(line, name.error().message());
    }
    if (!args.TakeSymbol("(")) {
      return at(line, "expected \"(\", found " + args.DescribeNext());
    }
    auto macro = std::make_shared<Macro>();
    // Calls inside the body are looked up among this unit's macros, even when another file has
    // imported the macro.
    macro->owner = unit_.get();
    if (!args.TakeSymbol(")")) {
      while (true) {
        auto param = args.TakeName("a parameter name");
        if (!param) {
          return at(line, param.error().message());
        }
        if (std::find(macro->params.begin(), macro->params.end(), *param) != macro->params.end()) {
          return at(line, "parameter " + Quoted(*param) + " is named twice");
        }
        macro->params.push_back(std::move(*param));
        if (args.TakeSymbol(")")) {
          break;
        }
        if (!args.TakeSymbol(",")) {
          return at(line, "expected \",\" or \")\", found " + args.DescribeNext());
        }
      }
    }
    if (!args.AtEnd()) {
      auto word = args.TakeName("\"export\"");
      if (!word || *word != "export") {
        return at(line, "expected \"export\" or the end of the tag");
      }
      macro->exported = true;
    }
    if (Error err = expectEnd(args, line)) {
      return err;
    }
    // Saved and restored rather than simply cleared: a macro may hold another, and the rest of the
    // outer body must still refuse blocks.
    const bool wasInMacro = inMacro_;
    inMacro_ = true;
    auto end = parseSection(macro->body, {"endmacro"}, line);
    inMacro_ = wasInMacro;
    if (!end) {
      return end.error();
    }
    return addMacro(*name, std::move(macro), line);
  }

  // Own and imported macros share one map, so a local macro clashes with an imported one of the
  // same name, and importing a name twice fails too.
  Error addMacro(const std::string& name, std::shared_ptr<const Macro> macro, int line) {
    if (!unit_->macros.emplace(name, std::move(macro)).second) {
      return at(line, "macro " + Quoted(name) + " is defined twice");
    }
    return {};
  }

  // Skips to the next {% endcomment %} without reading the tags between.
  Error skipComment(const TokenReader& args, int line) {
    if (Error err = expectEnd(args, line)) {
      return err;
    }
    const auto skipSpace = [&](std::size_t at) {
      while (at < source_.size() &&
             std::string_view(" \t\r\n").find(source_[at]) != std::string_view::npos) {
        ++at;
      }
      return at;
    };
    for (std::size_t open = source_.find("{%", pos_); open != std::string_view::npos;
         open = source_.find("{%", open + 2)) {
      // The end tag is matched by hand with blanks allowed around the word: "{%endcomment%}" ends
      // the comment, while "{% endcomments %}" and "{% endcomment x %}" do not. Since at never
      // exceeds the source's size, substr(at) cannot throw.
      std::size_t at = skipSpace(open + 2);
      if (!source_.substr(at).starts_with("endcomment")) {
        continue;
      }
      at = skipSpace(at + std::string_view("endcomment").size());
      if (source_.substr(at).starts_with("%}")) {
        pos_ = at + 2;
        return {};
      }
    }
    return unclosed(line, "endcomment");
  }

  // An expression that takes the rest of the tag.
  ErrorOr<Expr> parseExpr(TokenReader& tokens, int line) {
    // ParseExpr lists here the macro calls it meets; they are queued with the tag's line because
    // their macros may not be known yet.
    std::vector<MacroUse> uses;
    auto expr = ParseExpr(tokens, uses);
    if (!expr) {
      return at(line, expr.error().message());
    }
    if (Error err = tokens.ExpectEnd()) {
      return at(line, "bad expression: " + err.message());
    }
    for (MacroUse& use : uses) {
      calls_.push_back({std::move(use), line});
    }
    return expr;
  }

  // A call may pass fewer arguments than there are parameters, as rendering leaves the rest empty,
  // but not more: two parameters accept zero to two arguments. The first bad call in source order
  // is the one reported.
  Error checkCalls() const {
    for (const auto& [use, line] : calls_) {
      const auto found = unit_->macros.find(use.name);
      if (found == unit_->macros.end()) {
        return at(line, Quoted(use.name) + " is not a macro");
      }
      const std::size_t params = found->second->params.size();
      if (use.args > params) {
        return at(line, "macro " + Quoted(use.name) + " takes " + std::to_string(params) +
                            " arguments, called with " + std::to_string(use.args));
      }
    }
    return {};
  }

  std::string_view name_;
  std::string_view source_;
  const Resolve& resolve_;
  std::unique_ptr<Unit> unit_;
  std::vector<std::size_t> newlines_;  // offsets of the source's line feeds
  std::size_t pos_ = 0;                // where reading goes on
  // Tags open around the current position, kept by parseInner.
  int nesting_ = 0;
  bool sawContent_ = false;  // anything but blank text and {# #} so far: extends comes too late
  // True while a macro's body is being read, at whatever depth inside it.
  bool inMacro_ = false;
  std::vector<std::pair<MacroUse, int>> calls_;  // macro calls and their lines
};

}  // namespace

ErrorOr<std::unique_ptr<Unit>> Parse(std::string_view name, std::string_view source,
                                     const Resolve& resolve) {
  return Parser(name, source, resolve).Run();
}

}  // namespace velka::tmpl::detail
