/*
 * Compiles templates by name and renders them. FromFile takes the lock and starts a compile; the
 * parser calls back into compileLocked for each template the source refers to, with one shared
 * loading list, so a chain is compiled depth first and finished templates land in compiled_.
 * Execute renders the resulting tree without that lock.
 */
#include "platform/template/template.hpp"

#include <algorithm>
#include <utility>

#include "platform/template/memory_loader.hpp"
#include "platform/template/parse.hpp"
#include "platform/template/render.hpp"
#include "platform/template/tree.hpp"

namespace velka::tmpl {
namespace {

// How long a chain of templates extending, including or importing one
// another may be.
constexpr std::size_t kMaxChain = 32;

constexpr std::string_view kStringName = "<string>";

}  // namespace

Template::Template(std::unique_ptr<const detail::Unit> unit) : unit_(std::move(unit)) {}

// Defined here, where Unit is a complete type, because unique_ptr needs one to delete it.
Template::~Template() = default;

ErrorOr<std::string> Template::Execute(const Context& context) const {
  std::string out;
  if (Error err = detail::Render(*unit_, context, out)) {
    return err;
  }
  return out;
}

TemplateSet::TemplateSet(std::shared_ptr<const Loader> loader) : loader_(std::move(loader)) {}

ErrorOr<std::shared_ptr<const Template>> TemplateSet::FromFile(std::string_view name) const {
  // The mutex is not recursive, so the parser's callback must go to compileLocked and not back
  // through FromFile.
  const std::lock_guard lock(mutex_);
  std::vector<std::string> loading;
  return compileLocked(loader_->Abs("", name), loading);
}

// loading holds the templates being compiled, outermost first: a name
// already among them refers back to itself.
ErrorOr<std::shared_ptr<const Template>> TemplateSet::compileLocked(
    const std::string& name, std::vector<std::string>& loading) const {
  if (const auto cached = compiled_.find(name); cached != compiled_.end()) {
    return cached->second;
  }
  if (std::find(loading.begin(), loading.end(), name) != loading.end()) {
    std::string cycle;
    for (const std::string& step : loading) {
      cycle += "\"" + step + "\" -> ";
    }
    return Error("templates refer to each other in a cycle: " + cycle + "\"" + name + "\"");
  }
  if (loading.size() >= kMaxChain) {
    return Error("templates refer to one another too deeply");
  }
  auto source = loader_->Get(name);
  if (!source) {
    return source.error().Wrap("cannot load \"" + name + "\"");
  }
  // Listed while its references compile: with a.html and b.html in loading, a reference from
  // b.html to a.html is reported as a.html -> b.html -> a.html.
  loading.push_back(name);
  auto unit = detail::Parse(name, *source, [&](std::string_view referenced) {
    return compileLocked(loader_->Abs(name, referenced), loading);
  });
  loading.pop_back();
  if (!unit) {
    return unit.error();
  }
  auto compiled = std::make_shared<const Template>(std::move(*unit));
  compiled_.emplace(name, compiled);
  return compiled;
}

ErrorOr<std::string> RenderString(std::string_view source, const Context& context) {
  // A new set for each call, so nothing compiled here is kept for the next one.
  const TemplateSet set(
      std::make_shared<const MemoryLoader>(std::map<std::string, std::string, std::less<>>{
          {std::string(kStringName), std::string(source)}}));
  auto compiled = set.FromFile(kStringName);
  if (!compiled) {
    return compiled.error();
  }
  return (*compiled)->Execute(context);
}

}  // namespace velka::tmpl
