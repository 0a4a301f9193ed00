#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/template/value.hpp"

// Django-style page templates, in the subset Velka's pages use:
//
//   {% extends "base.html" %}           first tag only; the parent renders,
//   {% block name %}…{% endblock %}     with the child's blocks in place of its own;
//                                       "endblock name" may repeat the name
//   {{ a.b.c }}  {{ "text" }}           printed HTML-escaped, absent prints ""
//   {{ x|escapejs }}                    the one filter
//   {% if x %}…{% else %}…{% endif %}   also x == "text", x != "text"
//   {% for item in list %}…{% endfor %}
//   {% include "file.html" %}           renders with the current variables
//   {% macro name(a, b) export %}…{% endmacro %}
//   {% import "file.html" name, other %}
//   {{ name(x, y) }}                    a macro call; its output is not escaped again
//   {% comment %}…{% endcomment %}  {# one line #}
//
// A call names a macro defined or imported in the file that holds the call,
// wherever in that file; inside a macro only its parameters are variables.
// Comparisons compare printed text. A list or a map prints as empty text.
//
// Errors name the template and line: `template "page.html", line 12:
// unknown tag "fo"`. Hostile input fails with an error rather than crashing
// or running away: tags and expressions nest at most 64 deep, templates
// refer to one another at most 32 deep and never in a cycle (a.html
// including a.html), and a rendering nests at most 200 deep, renders at
// most a million nodes and produces at most 32 MiB.
namespace velka::tmpl {

namespace detail {
struct Unit;
}

// Where templates come from.
class Loader {
 public:
  virtual ~Loader() = default;
  // The name under which Get finds name when the template base refers to
  // it (base is empty for a template asked for directly).
  virtual std::string Abs(std::string_view base, std::string_view name) const = 0;
  virtual ErrorOr<std::string> Get(std::string_view name) const = 0;
};

// A compiled template. It never changes, so several threads may render it
// at once.
class Template {
 public:
  explicit Template(std::unique_ptr<const detail::Unit> unit);
  ~Template();

  ErrorOr<std::string> Execute(const Context& context) const;

  // The compiled form, for the renderer.
  const detail::Unit& unit() const { return *unit_; }

 private:
  std::unique_ptr<const detail::Unit> unit_;
};

// Compiles templates from one loader, each with everything it extends,
// includes or imports. The loader's files are taken never to change, so
// each name is compiled once and kept; a failed compile is not kept. Safe to
// use from several threads.
class TemplateSet {
 public:
  explicit TemplateSet(std::shared_ptr<const Loader> loader);

  ErrorOr<std::shared_ptr<const Template>> FromFile(std::string_view name) const;

 private:
  ErrorOr<std::shared_ptr<const Template>> compileLocked(const std::string& name,
                                                         std::vector<std::string>& loading) const;

  std::shared_ptr<const Loader> loader_;
  mutable std::mutex mutex_;  // guards compiled_; held through a whole compile
  mutable std::unordered_map<std::string, std::shared_ptr<const Template>> compiled_;
};

// Compiles source as a template named "<string>" that can refer to no other
// file, and renders it.
ErrorOr<std::string> RenderString(std::string_view source, const Context& context);

}  // namespace velka::tmpl
