// The page templates: the input split at NUL bytes into page.html and the
// files it may extend, include or import, compiled and rendered with
// variables of every kind. Besides crashes it stops when a rendering grows
// past its limit or prints a variable's text without escaping it.

#include "platform/template/template.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/template/memory_loader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using velka::fuzz::Require;
namespace tmpl = velka::tmpl;

constexpr std::size_t kMaxOutput = std::size_t{32} << 20;

// The only text with DEL bytes the templates can print comes from this
// variable, so in the output each pair of DELs encloses its escaped form
// (unless a template has a DEL of its own).
constexpr std::string_view kMarker = "\x7f<>\"'&\x7f";
constexpr std::string_view kEscapedMarkerInside = "&lt;&gt;&#34;&#39;&amp;";

const tmpl::Context& variables() {
  static const tmpl::Context context = {
      {"marker", std::string(kMarker)},
      {"name", "Åsa"},
      {"empty", ""},
      {"flag", true},
      {"n", 42},
      {"big", UINT64_MAX},
      {"half", 0.5},
      {"html", tmpl::Value::Safe("<i>ok</i>")},
      {"map", tmpl::Value::Map({{"name", std::string(kMarker)},
                                {"n", 7},
                                {"items", tmpl::Value::List({1, "two", tmpl::Value()})}})},
      {"list", tmpl::Value::List({"a", std::string(kMarker),
                                  tmpl::Value::Map({{"name", "b"}, {"state", "idle"}}),
                                  tmpl::Value::List({})})},
  };
  return context;
}

void checkOutput(const std::string& out, bool sourcesHaveDel) {
  Require(out.size() <= kMaxOutput, "a rendering stays within its output limit");
  if (sourcesHaveDel) return;
  std::size_t start = out.find('\x7f');
  while (start != std::string::npos) {
    const std::size_t end = out.find('\x7f', start + 1);
    Require(end != std::string::npos, "the variable's text is printed whole");
    Require(std::string_view(out).substr(start + 1, end - start - 1) == kEscapedMarkerInside,
            "a variable's text is printed escaped");
    start = out.find('\x7f', end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool sourcesHaveDel = input.find('\x7f') != std::string_view::npos;

  std::map<std::string, std::string, std::less<>> files;
  for (const char* name : {"page.html", "base.html", "helper.html", "item.html"}) {
    const std::size_t nul = input.find('\0');
    files.emplace(name, std::string(input.substr(0, nul)));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }

  if (auto single = tmpl::RenderString(files.at("page.html"), variables())) {
    checkOutput(*single, sourcesHaveDel);
  } else {
    Require(!single.error().message().empty(), "a failed rendering says why");
  }

  const tmpl::TemplateSet set(std::make_shared<const tmpl::MemoryLoader>(std::move(files)));
  auto page = set.FromFile("page.html");
  if (!page) {
    Require(!page.error().message().empty(), "a failed compile says why");
    return 0;
  }
  if (auto out = (*page)->Execute(variables())) {
    checkOutput(*out, sourcesHaveDel);
  } else {
    Require(!out.error().message().empty(), "a failed rendering says why");
  }
  return 0;
}
