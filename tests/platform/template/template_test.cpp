/*
 * Renders small templates held in memory and compares the text or the error message with what is
 * expected. A set gets its files from a loader, compiles a page that may extend, include or import
 * others, and hands back a compiled object whose Execute takes the variables. Faults may surface
 * while compiling or while rendering, and the table test treats both alike. The later tests cover
 * rendering a bare string, the sharing of compiled files within a set, and use of one set from
 * several threads.
 */
#include "platform/template/template.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/template/memory_loader.hpp"

namespace velka::tmpl {
namespace {

using Files = std::map<std::string, std::string, std::less<>>;

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// Macros m1..m40, each calling the one before twice: 2^40 calls in all.
std::string doublingMacros() {
  std::string source = "{% macro m0() %}x{% endmacro %}";
  for (int i = 1; i <= 40; ++i) {
    // The call is built once and written twice into each body, so m2 runs m1 twice and m0 four
    // times.
    const std::string prev = "m" + std::to_string(i - 1) + "()";
    source += "{% macro m" + std::to_string(i) + "() %}{{ " + prev + " }}{{ " + prev +
              " }}{% endmacro %}";
  }
  // The source stays short and its calls nest only about 40 deep, so it is the number of steps
  // that must stop the rendering.
  return source + "{{ m40() }}";
}

// A page extends adminBase.html, which extends base.html, so a block can be overridden two levels
// up. secondary_content sits inside secondary_wrapper: emptying the wrapper removes the inner
// block with it. helper.html exports card alone, yet card can call badge, which is defined after
// it.
const Files kBase = {
    {"base.html",
     "<title>{% block title %}Velka{% endblock %}</title>"
     "<body>{% block body %}{% endblock %}</body>"},
    {"adminBase.html",
     "{% extends \"base.html\" %}\n"
     "{% block body %}<main>{% block main_content %}{% endblock %}</main>"
     "{% block secondary_wrapper %}<aside>{% block secondary_content %}{% endblock %}</aside>"
     "{% endblock secondary_wrapper %}{% endblock body %}"},
    {"helper.html",
     "{% macro card(event) export %}<li id=\"s-{{ event.Hash }}\">{{ event.Name }}"
     "{% if event.State != \"idle\" %}{{ badge(event.Flow) }}{% endif %}</li>{% endmacro %}"
     "{% macro badge(flow) %}<b>{{ flow }}</b>{% endmacro %}"},
};

// One row of the table: a page, its variables, and either the output or part of the error.
struct Case {
  const char* name;
  std::string page;  // page.html, the template rendered
  Context context;
  std::string output;  // expected when error is empty
  // Part of the expected message, since it is searched for; empty means that rendering must
  // succeed.
  std::string error;
};

TEST(Template, RendersPagesOrNamesTheFault) {
  // Too large for a signed 64-bit integer and not exact as a double, so printing all 20 digits
  // shows that the value stays unsigned throughout.
  const std::uint64_t bigHash = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      // Inheritance and blocks.
      {"three levels, defaults kept",
       "{% extends \"adminBase.html\" %}{% block main_content %}Sessioner{% endblock %}",
       {},
       "<title>Velka</title><body><main>Sessioner</main><aside></aside></body>"},
      {"outer block emptied, inner vanishes",
       "\n {% extends \"adminBase.html\" %}{% block secondary_wrapper %}{% endblock %}"
       "{% block secondary_content %}gone{% endblock %}{% block title %}T{% endblock title %}",
       {},
       "<title>T</title><body><main></main></body>"},
      {"inner block only",
       "{% extends \"adminBase.html\" %}{% block secondary_content %}<p>{{ x }}</p>{% endblock %}"
       "text outside blocks is not rendered",
       {{"x", "a&b"}},
       "<title>Velka</title><body><main></main><aside><p>a&amp;b</p></aside></body>"},
      {"block inside a loop sees the loop variable",
       "{% for x in xs %}{% block item %}[{{ x }}]{% endblock %}{% endfor %}",
       {{"xs", Value::List({"a", "b"})}},
       "[a][b]"},

      // Printing.
      {"escapes each special character once",
       "{{ x }}|{{ \"<\\\"&\\\\>\" }}|{{ safe }}",
       {{"x", "&<>\"'&amp;"}, {"safe", Value::Safe("<b>&amp;</b>")}},
       "&amp;&lt;&gt;&#34;&#39;&amp;amp;|&lt;&#34;&amp;\\&gt;|<b>&amp;</b>"},
      {"numbers and booleans",
       "{{ big }} {{ min }} {{ n }} {{ yes }} {{ no }} {{ half }} {{ million }} {{ tiny }}",
       {{"big", bigHash},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"n", 42},
        {"yes", true},
        {"no", false},
        {"half", 1.5},
        {"million", 1e6},
        {"tiny", 0.0001}},
       "18446744073709551615 -9223372036854775808 42 True False 1.5 1e+06 0.0001"},
      {"absent values and paths through them print nothing",
       "[{{ missing }}][{{ missing.a.b }}][{{ rec.none }}][{{ rec.name.deeper }}][{{ opt }}]"
       "[{{ rec.inner.name }}][{{ some }}]",
       {{"rec", Value::Map({{"name", "n"}, {"inner", Value::Map({{"name", "deep"}})}})},
        {"opt", std::optional<std::string>()},
        {"some", std::optional<std::string>("s")}},
       "[][][][][][deep][s]"},

      // escapejs: the text goes through the filter, then through escaping.
      {"escapejs passes letters, space and slash", "{{ x|escapejs }}", {{"x", "aZ /"}}, "aZ /"},
      {"escapejs escapes digits and punctuation",
       "{{ x|escapejs }}",
       {{"x", "09'\"<&-"}},
       "\\u0030\\u0039\\u0027\\u0022\\u003C\\u0026\\u002D"},
      {"escapejs reads written \\n and \\r, keeps a lone backslash",
       "{{ x|escapejs }}",
       {{"x", "a\\nb\\rc\\d\n\\"}},
       "a\\u000Ab\\u000Dc\\u005Cd\\u000A\\u005C"},
      {"escapejs non-ASCII",
       "{{ x|escapejs }}",
       {{"x", "å😀\U00100000"}},
       "\\u00E5\\u1F600\\u100000"},
      {"escapejs drops invalid UTF-8 and U+FFFD",
       "{{ x|escapejs }}",
       {{"x", "a\xFF\xC3z\xEF\xBF\xBD\xED\xA0\x80"}},
       "az"},
      {"escapejs of a number", "{{ n|escapejs }}", {{"n", 12}}, "\\u0031\\u0032"},

      // Conditions and loops.
      {"if and else with == and != on text",
       "{% for s in states %}{% if s != \"idle\" %}busy{% else %}idle{% endif %}"
       "{% if \"auth\" == s %}!{% endif %},{% endfor %}",
       {{"states", Value::List({"idle", "auth", "sign", Value()})}},
       "idle,busy!,busy,busy,"},
      {"truthiness",
       "{% for v in values %}{% if v %}T{% else %}F{% endif %}{% endfor %}",
       {{"values", Value::List({Value(), false, 0, 0u, 0.0, "", Value::List({}), Value::Map({}),
                                true, -1, 1u, 0.5, "x", Value::List({Value()}),
                                Value::Map({{"a", Value()}}), Value::Safe("s")})}},
       "FFFFFFFFTTTTTTTT"},
      {"for over a list, a nested list and an absent value",
       "{% for row in rows %}({% for x in row.items %}{{ x }}{% endfor %}){% endfor %}"
       "{% for x in missing %}never{% endfor %}{% for c in text %}never{% endfor %}",
       {{"rows", Value::List({Value::Map({{"items", Value::List({1, 2})}}), Value::Map({})})},
        {"text", "abc"}},
       "(12)()"},

      // Include, macros and import.
      {"include renders with the current variables",
       "{% for x in xs %}{% include \"item.html\" %}{% endfor %}",
       {{"xs", Value::List({"a", "<"})}, {"title", "t"}},
       "<a t><&lt; t>"},
      {"imported macro called with a record, escaped exactly once",
       "{% import \"helper.html\" card %}<ul>{% for e in events %}{{ card(e) }}{% endfor %}</ul>",
       {{"events",
         Value::List({Value::Map({{"Name", "<Å&>"}, {"Hash", bigHash}, {"State", "idle"}}),
                      Value::Map({{"Name", "b"}, {"State", "sign"}, {"Flow", "s&"}})})}},
       "<ul><li id=\"s-18446744073709551615\">&lt;Å&amp;&gt;</li>"
       "<li id=\"s-\">b<b>s&amp;</b></li></ul>"},
      {"macro sees only its parameters and may be called before its definition",
       "{{ m(\"a\") }}{% macro m(p, q) %}[{{ p }}{{ q }}{{ x }}]{% endmacro %}{{ m(x, x) }}",
       {{"x", "X"}},
       "[a][XX]"},
      {"macro output through escapejs",
       "{% macro m() %}<1>{% endmacro %}{{ m()|escapejs }}",
       {},
       "\\u003C\\u0031\\u003E"},

      // Comments.
      {"comments are not rendered, their tags not run",
       "a{# {{ x }} {% if %} #}b{% comment %}{% include \"gone.html\" %}{{ {%\n"
       "{% endcomment %}c{%comment%}{% endcomment  x %}{%  endcomment\n%}d",
       {{"x", "X"}},
       "abcd"},

      // Errors.
      {"unknown tag",
       "a\n{% fo x %}",
       {},
       "",
       "template \"page.html\", line 2: unknown tag \"fo\""},
      {"unclosed if",
       "\n{% if x %}\nabc",
       {},
       "",
       "template \"page.html\", line 2: unclosed \"if\": no \"endif\" follows"},
      {"unclosed else", "{% if x %}{% else %}", {}, "", "line 1: unclosed \"if\": no \"endif\""},
      {"unclosed block", "{% block b %}", {}, "", "line 1: unclosed \"block\""},
      {"unclosed for", "{% for x in y %}", {}, "", "line 1: unclosed \"for\""},
      {"unclosed macro", "{% macro m() %}", {}, "", "line 1: unclosed \"macro\""},
      {"unclosed comment", "{% comment %}{% endcomment", {}, "", "line 1: unclosed \"comment\""},
      {"unclosed tag", "{{ x", {}, "", "line 1: tag is not closed by \"}}\""},
      {"one-line comment spanning lines", "{# a\n #}", {}, "", "line 1: \"{#\" comment"},
      {"endblock names another block",
       "{% block a %}\n{% endblock b %}",
       {},
       "",
       "template \"page.html\", line 2: \"endblock b\" closes block \"a\""},
      {"block defined twice",
       "{% block a %}{% block a %}{% endblock %}{% endblock %}",
       {},
       "",
       "block \"a\" is defined twice"},
      {"extends after text",
       "x{% extends \"base.html\" %}",
       {},
       "",
       "line 1: \"extends\" must be the first tag"},
      {"extends after a tag",
       "{% if x %}{% endif %}{% extends \"base.html\" %}",
       {},
       "",
       "\"extends\" must be the first tag"},
      {"unknown filter", "\n\n{{ x|upper }}", {}, "", "line 3: unknown filter \"upper\""},
      {"call of something that is not a macro", "{{ x(y) }}", {}, "", "\"x\" is not a macro"},
      {"call of a field", "{{ a.b() }}", {}, "", "\"a.b\" is not a macro"},
      {"macro called with too many arguments",
       "{% macro m(a) %}{% endmacro %}{{ m(x, y) }}",
       {},
       "",
       "macro \"m\" takes 1 arguments, called with 2"},
      {"import of a macro that is not exported",
       "{% import \"helper.html\" badge %}",
       {},
       "",
       "\"helper.html\" exports no macro \"badge\""},
      {"block inside a macro",
       "{% macro m() %}{% block b %}{% endblock %}{% endmacro %}",
       {},
       "",
       "\"block\" inside a macro"},
      {"bad expression: dangling dot",
       "{{ a. }}",
       {},
       "",
       "line 1: bad expression: expected a field name, found the end of the tag"},
      {"bad expression: two values", "{{ a b }}", {}, "", "bad expression: unexpected \"b\""},
      {"bad expression: empty", "{{ }}", {}, "", "bad expression: expected a value"},
      {"bad expression: number",
       "{% if x == 1 %}{% endif %}",
       {},
       "",
       "unexpected character \"1\""},
      {"stray end tag", "{% endif %}", {}, "", "unexpected \"endif\""},
      {"missing template",
       "\n{% include \"gone.html\" %}",
       {},
       "",
       "template \"page.html\", line 2: cannot load \"gone.html\": no such template"},
      {"error inside an included template",
       "{% include \"broken.html\" %}",
       {},
       "",
       "template \"page.html\", line 1: template \"broken.html\", line 1: unknown tag \"fo\""},
      {"include cycle",
       "{% include \"page.html\" %}",
       {},
       "",
       "template \"page.html\", line 1: templates refer to each other in a cycle: "
       "\"page.html\" -> \"page.html\""},
      {"extends cycle through another file",
       "{% extends \"loop.html\" %}",
       {},
       "",
       "cycle: \"page.html\" -> \"loop.html\" -> \"page.html\""},
      {"tags nested too deeply",
       repeat("{% if x %}", 100) + repeat("{% endif %}", 100),
       {},
       "",
       "tags nested too deeply"},
      {"expressions nested too deeply",
       "{% macro m(a) %}{% endmacro %}{{ " + repeat("m(", 100) + repeat(")", 100) + " }}",
       {},
       "",
       "expression nested too deeply"},
      {"filters chained too deeply",
       "{{ x" + repeat("|escapejs", 100) + " }}",
       {},
       "",
       "expression nested too deeply"},
      {"macro recursion",
       "{% macro m() %}{{ m() }}{% endmacro %}\n{{ m() }}",
       {},
       "",
       "template \"page.html\", line 1: rendering nested too deeply"},
      {"exponential macro calls", doublingMacros(), {}, "", "rendering takes too many steps"},
      {"text growing through escapejs",
       "{% macro m(b) %}{{ m(b|escapejs) }}{% endmacro %}{{ m(\"1\") }}",
       {},
       "",
       "rendering produces too much text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh copy, so its page.html does not leak into the next.
    Files files = kBase;
    files["page.html"] = c.page;
    files["item.html"] = "<{{ x }} {{ title }}>";
    files["broken.html"] = "{% fo %}";
    // Extends the page under test, which closes a cycle only when that page extends it in turn.
    files["loop.html"] = "{% extends \"page.html\" %}";
    // A new set per row keeps templates compiled for one row from being reused in another, where
    // page.html has different text.
    const TemplateSet set(std::make_shared<MemoryLoader>(files));
    auto compiled = set.FromFile("page.html");
    // A compile error takes the place of the render result, so the checks below need not care at
    // which stage the fault appeared.
    auto rendered = compiled ? (*compiled)->Execute(c.context) : compiled.error();
    if (c.error.empty()) {
      // ASSERT leaves the whole test at once, so the rows after a failing one are not run; going
      // on would read a value that is not there.
      ASSERT_TRUE(rendered.ok()) << rendered.error().message();
      EXPECT_EQ(*rendered, c.output);
    } else {
      ASSERT_FALSE(rendered.ok()) << *rendered;
      // A substring search lets a row leave out the template name and line number when the
      // position is not its point.
      EXPECT_NE(rendered.error().message().find(c.error), std::string::npos)
          << rendered.error().message();
    }
  }
}

TEST(Template, RenderStringNamesItsTemplate) {
  auto rendered = RenderString("{{ a }}-{{ b }}", {{"a", 1}, {"b", "<"}});
  ASSERT_TRUE(rendered.ok()) << rendered.error().message();
  EXPECT_EQ(*rendered, "1-&lt;");
  // An include of "<string>" refers back to the text being rendered, so it is reported as a cycle
  // and not as a file that cannot be loaded.
  EXPECT_EQ(RenderString("{% include \"<string>\" %}", {}).error().message(),
            "template \"<string>\", line 1: templates refer to each other in a cycle: "
            "\"<string>\" -> \"<string>\"");
}

// Counts how often each file is read, and keeps files under "templates/".
class CountingLoader : public Loader {
 public:
  // Keys in files must already carry the "templates/" prefix, because Get looks up the name as it
  // receives it.
  explicit CountingLoader(Files files) : files_(std::move(files)) {}
  // Ignores its first argument and prefixes every name, even one that has the prefix already.
  std::string Abs(std::string_view, std::string_view name) const override {
    return "templates/" + std::string(name);
  }
  // Counts before the lookup, so a request for a file that does not exist is counted too. The map
  // has no lock, which limits this loader to compiling on one thread.
  ErrorOr<std::string> Get(std::string_view name) const override {
    ++reads[std::string(name)];
    return files_.Get(name);
  }
  // Mutable because Get is const; public so that the test can compare the whole map.
  mutable std::map<std::string, int> reads;

 private:
  MemoryLoader files_;
};

TEST(TemplateSet, CompilesEachFileOnceAndSharesIt) {
  // Kept as its own pointer beside the set's, so that the counts can still be read after
  // compiling.
  auto loader = std::make_shared<CountingLoader>(Files{
      {"templates/base.html", "[{% block b %}{% endblock %}]"},
      {"templates/a.html", "{% extends \"base.html\" %}{% block b %}a{% endblock %}"},
      {"templates/b.html", "{% extends \"base.html\" %}{% block b %}b{{ x }}{% endblock %}"},
  });
  const TemplateSet set(loader);
  auto a = set.FromFile("a.html");
  auto b = set.FromFile("b.html");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  // Each page fills block b of the shared base, and neither changes what the other renders.
  EXPECT_EQ(*(*a)->Execute({}), "[a]");
  EXPECT_EQ(*(*b)->Execute({{"x", 1}}), "[b1]");
  // Comparing addresses shows that a second request returns the same compiled object, not an equal
  // one.
  EXPECT_EQ(set.FromFile("a.html")->get(), a->get());
  EXPECT_EQ(loader->reads, (std::map<std::string, int>{
                               {"templates/a.html", 1},
                               {"templates/b.html", 1},
                               {"templates/base.html", 1},
                           }));
  // Comes after the counts are compared, since this request would add templates/c.html to them.
  EXPECT_EQ(set.FromFile("c.html").error().message(),
            "cannot load \"templates/c.html\": no such template");
}

// Meant for a ThreadSanitizer build: compiling and rendering from several
// threads at once.
TEST(TemplateSet, ServesSeveralThreads) {
  Files files = kBase;
  files["page.html"] =
      "{% extends \"adminBase.html\" %}{% import \"helper.html\" card %}"
      "{% block main_content %}{% for e in events %}{{ card(e) }}{% endfor %}{% endblock %}";
  const TemplateSet set(std::make_shared<MemoryLoader>(files));
  // State and Flow are absent here: an absent State is not "idle", so card calls badge, which
  // prints an empty b element.
  const Context context{{"events", Value::List({Value::Map({{"Name", "n"}, {"Hash", 7}})})}};
  // Runs on every thread against the same set and the same context; both are const and outlive the
  // threads, which are joined below.
  auto render = [&] {
    auto page = set.FromFile("page.html");
    return page ? (*page)->Execute(context) : page.error();
  };
  // Sized before the threads start, so no string moves while a thread holds a reference to it.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::string& result : results) {
    // Capturing the loop reference by reference reaches the string in results itself, so it stays
    // valid after this pass of the loop. Each thread writes only its own.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto rendered = render();
        // An error's text is stored like a page, so the comparison at the end shows it.
        result = rendered ? *rendered : rendered.error().message();
      }
    });
  }
  // A std::thread must be joined before it is destroyed, and the results may be read only once
  // their writers are done.
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const std::string& result : results) {
    EXPECT_EQ(result,
              "<title>Velka</title><body><main><li id=\"s-7\">n<b></b></li></main>"
              "<aside></aside></body>");
  }
}

}  // namespace
}  // namespace velka::tmpl
