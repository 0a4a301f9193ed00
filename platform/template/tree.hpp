#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/template/template.hpp"

// The compiled form of a template, built by the parser and read by the
// renderer. Nothing in it changes after compiling.
namespace velka::tmpl::detail {

// How compile and render errors begin: `template "page.html", line 12: `.
inline Error Located(std::string_view name, int line, std::string_view message) {
  return Error("template \"" + std::string(name) + "\", line " + std::to_string(line) + ": " +
               std::string(message));
}

struct Expr;

// a.b.c: a variable and the fields read from it.
struct Lookup {
  std::vector<std::string> path;
};

// "text"
struct Literal {
  Value value;
};

// name(args...): the macro is found by name in the calling template.
struct MacroCall {
  std::string name;
  std::vector<Expr> args;
};

enum class Filter { EscapeJs };

struct Filtered {
  std::unique_ptr<Expr> input;
  Filter filter;
};

// left == right or left != right, compared as printed text.
struct Comparison {
  std::unique_ptr<Expr> left;
  std::unique_ptr<Expr> right;
  bool equal;
};

struct Expr {
  std::variant<Lookup, Literal, MacroCall, Filtered, Comparison> form;
};

struct Node;
using Nodes = std::vector<Node>;

struct TextNode {
  std::string text;
};

struct OutputNode {
  Expr expr;
};

struct IfNode {
  Expr condition;
  Nodes then;
  Nodes otherwise;
};

struct ForNode {
  std::string variable;
  Expr list;
  Nodes body;
};

// Renders the most derived template's definition of the block.
struct BlockNode {
  std::string name;
};

struct IncludeNode {
  std::shared_ptr<const Template> target;
};

struct Node {
  std::variant<TextNode, OutputNode, IfNode, ForNode, BlockNode, IncludeNode> form;
  int line = 0;
};

struct Unit;

struct Macro {
  std::vector<std::string> params;
  Nodes body;
  bool exported = false;
  const Unit* owner = nullptr;  // the template that defines it: its macros are visible inside
};

struct Unit {
  std::string name;
  std::shared_ptr<const Template> parent;  // set by extends
  Nodes root;                              // not rendered when there is a parent
  std::map<std::string, Nodes, std::less<>> blocks;
  // Macros defined here and imported, by the name they are called with.
  std::map<std::string, std::shared_ptr<const Macro>, std::less<>> macros;
  std::vector<std::shared_ptr<const Template>> imports;  // keeps imported macros' owners alive
};

}  // namespace velka::tmpl::detail
