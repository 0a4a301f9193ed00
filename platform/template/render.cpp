/*
 * Walks a compiled template's tree and appends the text to a string. It starts at the topmost
 * parent's nodes and looks each block up from the most derived template upwards. A Frame passed
 * down the calls says which templates, variables and loop variables apply. One Renderer per Render
 * call holds the depth, step and output counters, shared by includes and macro calls. The first
 * error stops the walk and leaves in out what was written so far.
 */
#include "platform/template/render.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/html/escape.hpp"
#include "platform/template/escape.hpp"

namespace velka::tmpl::detail {
namespace {

constexpr int kMaxDepth = 200;
constexpr std::size_t kMaxSteps = 1'000'000;
constexpr std::size_t kMaxOutput = std::size_t{32} << 20;

// Loop variables in scope, innermost last.
using Locals = std::vector<std::pair<std::string_view, const Value*>>;

struct Frame {
  const Unit* leaf;        // the most derived template: where blocks are looked up
  const Unit* owner;       // the template the nodes come from: its macros, its name in errors
  const Context* context;  // variables, or a macro's arguments
  Locals* locals;
};

// An expression's value: read in place from the variables, or made.
class Evaluated {
 public:
  Evaluated() = default;
  explicit Evaluated(const Value* found) : found_(found) {}
  explicit Evaluated(Value made) : made_(std::move(made)) {}

  // Chosen on each call rather than stored, so that moving an Evaluated with a made value leaves
  // no pointer into the old object. The reference to a made value lasts only as long as its
  // Evaluated.
  const Value& get() const { return found_ != nullptr ? *found_ : made_; }

 private:
  const Value* found_ = nullptr;
  Value made_;
};

class Renderer {
 public:
  // Serves includes too: the included template becomes a leaf of its own, so the includer's blocks
  // do not replace its blocks, though context and loop variables carry over.
  Error RenderUnit(const Unit& leaf, const Context& context, Locals& locals, std::string& out) {
    const Unit* root = &leaf;
    while (root->parent != nullptr) {
      root = &root->parent->unit();
    }
    const Frame frame{&leaf, root, &context, &locals};
    return renderNodes(root->root, frame, out);
  }

 private:
  static Error at(const Frame& frame, int line, std::string_view message) {
    return Located(frame.owner->name, line, message);
  }

  // Runs render one level deeper.
  template <typename Render>
  Error nested(const Frame& frame, int line, Render&& render) {
    if (depth_ >= kMaxDepth) {
      return at(frame, line, "rendering nested too deeply");
    }
    ++depth_;
    Error err = render();
    --depth_;
    return err;
  }

  Error step(const Frame& frame, int line) {
    if (++steps_ > kMaxSteps) {
      return at(frame, line, "rendering takes too many steps");
    }
    return {};
  }

  static Error tooMuchText(const Frame& frame, int line) {
    return at(frame, line, "rendering produces too much text");
  }

  // Text counts wherever it is made and is never taken back: 10 bytes written inside a macro count
  // 10 there and 10 more when the result is printed.
  Error countOutput(const Frame& frame, int line, std::size_t bytes) {
    produced_ += bytes;
    return produced_ > kMaxOutput ? tooMuchText(frame, line) : Error{};
  }

  Error renderNodes(const Nodes& nodes, const Frame& frame, std::string& out) {
    for (const Node& node : nodes) {
      if (Error err = step(frame, node.line)) {
        return err;
      }
      Error err = std::visit([&](const auto& form) { return render(form, node.line, frame, out); },
                             node.form);
      if (err) {
        return err;
      }
    }
    return {};
  }

  Error render(const TextNode& node, int line, const Frame& frame, std::string& out) {
    out += node.text;
    return countOutput(frame, line, node.text.size());
  }

  Error render(const OutputNode& node, int line, const Frame& frame, std::string& out) {
    auto value = eval(node.expr, line, frame);
    if (!value) {
      return value.error();
    }
    const std::size_t before = out.size();
    if (value->get().IsSafe()) {
      out += value->get().Text();
    } else {
      html::AppendEscaped(out, value->get().Text());
    }
    return countOutput(frame, line, out.size() - before);
  }

  Error render(const IfNode& node, int line, const Frame& frame, std::string& out) {
    auto condition = eval(node.condition, line, frame);
    if (!condition) {
      return condition.error();
    }
    const Nodes& branch = condition->get().Truthy() ? node.then : node.otherwise;
    return nested(frame, line, [&] { return renderNodes(branch, frame, out); });
  }

  Error render(const ForNode& node, int line, const Frame& frame, std::string& out) {
    auto list = eval(node.list, line, frame);
    if (!list) {
      return list.error();
    }
    return nested(frame, line, [&]() -> Error {
      for (const Value& item : list->get().Items()) {
        // A turn is a step of its own, so a huge list with an empty body still hits the limit. Ten
        // items and two plain text nodes cost 1 + 10 + 20 = 31 steps, the first for the loop node.
        if (Error err = step(frame, line)) {
          return err;
        }
        frame.locals->emplace_back(node.variable, &item);
        Error err = renderNodes(node.body, frame, out);
        // Popped before the error check, so that locals is balanced on both ways out.
        frame.locals->pop_back();
        if (err) {
          return err;
        }
      }
      return {};
    });
  }

  Error render(const BlockNode& node, int line, const Frame& frame, std::string& out) {
    // The first definition from the leaf upwards wins: if page extends section and section extends
    // base, section's version is used when page has none. The leaf stays for blocks inside the
    // body, but the owner changes, so macros and error messages are those of the file that wrote
    // the body.
    for (const Unit* unit = frame.leaf; unit != nullptr;
         unit = unit->parent != nullptr ? &unit->parent->unit() : nullptr) {
      const auto found = unit->blocks.find(node.name);
      if (found != unit->blocks.end()) {
        Frame inner = frame;
        inner.owner = unit;
        return nested(frame, line, [&] { return renderNodes(found->second, inner, out); });
      }
    }
    return {};
  }

  Error render(const IncludeNode& node, int line, const Frame& frame, std::string& out) {
    return nested(frame, line, [&] {
      return RenderUnit(node.target->unit(), *frame.context, *frame.locals, out);
    });
  }

  const Value* lookup(std::string_view name, const Frame& frame) const {
    // Searched backwards so that an inner loop variable hides an outer one of the same name; both
    // hide a context variable.
    for (auto local = frame.locals->rbegin(); local != frame.locals->rend(); ++local) {
      if (local->first == name) {
        return local->second;
      }
    }
    const auto found = frame.context->find(name);
    return found == frame.context->end() ? nullptr : &found->second;
  }

  ErrorOr<Evaluated> eval(const Expr& expr, int line, const Frame& frame) {
    return std::visit([&](const auto& form) { return evalForm(form, line, frame); }, expr.form);
  }

  ErrorOr<Evaluated> evalForm(const Lookup& lookupExpr, int, const Frame& frame) {
    const Value* value = lookup(lookupExpr.path.front(), frame);
    // Stops at the first missing step: in a.b.c without b, c is never asked for and the result is
    // an empty value, not an error.
    for (std::size_t i = 1; i < lookupExpr.path.size() && value != nullptr; ++i) {
      value = value->Field(lookupExpr.path[i]);
    }
    if (value == nullptr) {
      return Evaluated();
    }
    return Evaluated(value);
  }

  ErrorOr<Evaluated> evalForm(const Literal& literal, int, const Frame&) {
    return Evaluated(&literal.value);
  }

  // Renders the macro's body with only its arguments as variables; the
  // result is HTML already.
  ErrorOr<Evaluated> evalForm(const MacroCall& call, int line, const Frame& frame) {
    if (Error err = step(frame, line)) {
      return err;
    }
    const auto found = frame.owner->macros.find(call.name);
    if (found == frame.owner->macros.end()) {
      return at(frame, line, "\"" + call.name + "\" is not a macro");
    }
    const Macro& macro = *found->second;
    Context args;
    for (std::size_t i = 0; i < macro.params.size(); ++i) {
      // Indexing creates the entry, so a parameter without an argument is an empty value: m(a, b)
      // called as m("x") gets a = "x" and an empty b. Arguments are evaluated in the caller's
      // frame, then copied.
      Value& arg = args[macro.params[i]];
      if (i < call.args.size()) {
        auto value = eval(call.args[i], line, frame);
        if (!value) {
          return value.error();
        }
        arg = value->get();
      }
    }
    // Fresh locals keep the caller's loop variables out of the body.
    Locals locals;
    const Frame inner{macro.owner, macro.owner, &args, &locals};
    std::string html;
    if (Error err = nested(frame, line, [&] { return renderNodes(macro.body, inner, html); })) {
      return err;
    }
    return Evaluated(Value::Safe(std::move(html)));
  }

  ErrorOr<Evaluated> evalForm(const Filtered& filtered, int line, const Frame& frame) {
    auto input = eval(*filtered.input, line, frame);
    if (!input) {
      return input;
    }
    const std::string text = input->get().Text();
    // Checked before escaping, so that no single escape outgrows the limit.
    if (produced_ + 6 * text.size() > kMaxOutput) {
      // The test assumes six bytes out per byte in: 6 MiB of text counts as 36 MiB and is refused,
      // whatever it would really escape to.
      return tooMuchText(frame, line);
    }
    std::string escaped = EscapeJs(text);
    if (Error err = countOutput(frame, line, escaped.size())) {
      return err;
    }
    // Not made with Value::Safe, so printing still HTML-escapes it.
    return Evaluated(Value(std::move(escaped)));
  }

  ErrorOr<Evaluated> evalForm(const Comparison& comparison, int line, const Frame& frame) {
    auto left = eval(*comparison.left, line, frame);
    if (!left) {
      return left;
    }
    auto right = eval(*comparison.right, line, frame);
    if (!right) {
      return right;
    }
    const bool same = left->get().Text() == right->get().Text();
    // For != the equal flag is false, so differing texts give false == false, which is true.
    return Evaluated(Value(same == comparison.equal));
  }

  int depth_ = 0;
  std::size_t steps_ = 0;
  std::size_t produced_ = 0;
};

}  // namespace

Error Render(const Unit& unit, const Context& context, std::string& out) {
  Locals locals;
  return Renderer().RenderUnit(unit, context, locals, out);
}

}  // namespace velka::tmpl::detail
