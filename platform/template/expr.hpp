#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/template/lex.hpp"
#include "platform/template/tree.hpp"

// The expressions inside {{ … }} and the if and for tags.
namespace velka::tmpl::detail {

// A macro call met in an expression. Macros may be defined or imported
// after the call, so calls are checked once the whole template is read.
struct MacroUse {
  std::string name;
  std::size_t args = 0;
};

// Reads one expression from the front of tokens and leaves what follows:
//
//   expr     := filtered [("==" | "!=") filtered]
//   filtered := primary {"|" "escapejs"}
//   primary  := "text" | name {"." name} | name "(" [expr {"," expr}] ")"
//
// Appends the macro calls it reads to calls. Expressions nest at most 64
// deep. Errors carry no location.
ErrorOr<Expr> ParseExpr(TokenReader& tokens, std::vector<MacroUse>& calls);

}  // namespace velka::tmpl::detail
