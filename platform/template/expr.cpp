/*
 * Parses one expression by recursive descent and builds its tree on the way. A comparison is made
 * of filtered values, a filtered value wraps a primary one, and a macro call's arguments start
 * again at the comparison. All levels share one token reader and consume a symbol only when it
 * matches, so what follows the expression is left for the caller. Macro calls are noted in a
 * shared list as they are completed.
 */
#include "platform/template/expr.hpp"

#include <memory>
#include <utility>

namespace velka::tmpl::detail {
namespace {

// Depth counts from 0 and 64 is refused, which bounds the recursion here and the height of the
// tree.
constexpr int kMaxNesting = 64;

Error bad(const Error& err) { return err.Wrap("bad expression"); }

class ExprParser {
 public:
  ExprParser(TokenReader& tokens, std::vector<MacroUse>& calls) : tokens_(tokens), calls_(calls) {}

  ErrorOr<Expr> Expression(int depth) {
    if (depth >= kMaxNesting) {
      return Error("expression nested too deeply");
    }
    auto left = filtered(depth);
    if (!left) {
      return left;
    }
    bool equal = true;
    if (!tokens_.TakeSymbol("==")) {
      if (!tokens_.TakeSymbol("!=")) {
        return left;
      }
      equal = false;
    }
    // At most one comparison is read: in "a == b == c" the second "==" stays in tokens.
    auto right = filtered(depth);
    if (!right) {
      return right;
    }
    return Expr{Comparison{std::make_unique<Expr>(std::move(*left)),
                           std::make_unique<Expr>(std::move(*right)), equal}};
  }

 private:
  ErrorOr<Expr> filtered(int depth) {
    auto expr = primary(depth);
    if (!expr) {
      return expr;
    }
    // Each filter wraps the expression once more: a long chain nests as
    // deeply as calls do, and is evaluated and freed by recursion too.
    while (tokens_.TakeSymbol("|")) {
      // depth is this call's own copy, so filters on the left side of a comparison do not count
      // against the right. At depth 0, 63 filters pass and the 64th fails.
      if (++depth >= kMaxNesting) {
        return Error("expression nested too deeply");
      }
      auto filter = tokens_.TakeName("a filter name");
      if (!filter) {
        return bad(filter.error());
      }
      if (*filter != "escapejs") {
        return Error("unknown filter " + Quoted(*filter));
      }
      // The filter written first ends up innermost and so is applied first.
      expr = Expr{Filtered{std::make_unique<Expr>(std::move(*expr)), Filter::EscapeJs}};
    }
    return expr;
  }

  ErrorOr<Expr> primary(int depth) {
    const Token* token = tokens_.Peek();
    if (token != nullptr && token->kind == Token::Kind::Text) {
      // Peek has shown a string literal, so TakeText cannot fail and its result is read unchecked.
      return Expr{Literal{Value(*tokens_.TakeText("text"))}};
    }
    auto name = tokens_.TakeName("a value");
    if (!name) {
      return bad(name.error());
    }
    std::vector<std::string> path{std::move(*name)};
    std::string dotted = path.front();
    while (tokens_.TakeSymbol(".")) {
      auto field = tokens_.TakeName("a field name");
      if (!field) {
        return bad(field.error());
      }
      dotted += "." + *field;
      path.push_back(std::move(*field));
    }
    if (!tokens_.TakeSymbol("(")) {
      return Expr{Lookup{std::move(path)}};
    }
    // Only a plain name can be called: "a.b(" fails, quoting "a.b".
    if (path.size() > 1) {
      return Error(Quoted(dotted) + " is not a macro");
    }
    MacroCall call{std::move(path.front()), {}};
    if (!tokens_.TakeSymbol(")")) {
      while (true) {
        // A comma must be followed by another argument: "f(a,)" fails here, as ")" is not a value.
        auto arg = Expression(depth + 1);
        if (!arg) {
          return arg;
        }
        call.args.push_back(std::move(*arg));
        if (tokens_.TakeSymbol(")")) {
          break;
        }
        if (!tokens_.TakeSymbol(",")) {
          return bad(Error("expected \",\" or \")\", found " + tokens_.DescribeNext()));
        }
      }
    }
    // Noted once the arguments are read, so in "f(g(x))" g comes before f. It must also come
    // before the move below, which takes the name and arguments out of call.
    calls_.push_back({call.name, call.args.size()});
    return Expr{std::move(call)};
  }

  TokenReader& tokens_;
  std::vector<MacroUse>& calls_;
};

}  // namespace

ErrorOr<Expr> ParseExpr(TokenReader& tokens, std::vector<MacroUse>& calls) {
  return ExprParser(tokens, calls).Expression(0);
}

}  // namespace velka::tmpl::detail
