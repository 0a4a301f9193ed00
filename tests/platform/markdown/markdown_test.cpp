/*
 * Compares the HTML that ToHtml returns with the full expected text for a table of Markdown
 * inputs, covering what is rendered, what is dropped and what stays as plain text. Because whole
 * outputs are compared, a change in attribute order, line feeds or entity spelling fails a row
 * too. Two more tests look at behaviour that a table cannot show: long runs of repeated markers,
 * and calls from several threads at once.
 */
#include "platform/markdown/markdown.hpp"

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velka::markdown {
namespace {

using namespace std::string_view_literals;

TEST(MarkdownToHtml, RendersTheDialectAndKeepsHostileInputInert) {
  struct Case {
    // Printed when a row fails; it has no effect on the rendering.
    std::string_view name;
    // A view made from a plain literal ends at the first zero byte. The row with a NUL therefore
    // uses the sv suffix, which keeps all five bytes: a, 0xFF, z, NUL and c.
    std::string_view markdown;
    // The views in a row point into string literals, which last as long as the program, so the
    // table owns no text.
    std::string_view html;
  };
  // Several rows guard the order of steps. The id in {#a--b} keeps both hyphens although "--" in
  // text becomes a dash, while a rejected id is ordinary text and gets a curly quote. A fraction
  // is replaced only when it stands alone: 1/2 changes, but 11/2 and 1/2/2024 do not, and an x
  // written as &#120; blocks it like a plain x. In "$5 and $6" the second dollar follows a blank,
  // so it cannot close a formula. Two paragraphs that are both definition lists end up in one dl.
  const Case cases[] = {
      {"empty", "", ""},
      {"heading and paragraph", "# Title\n\nSome *text*.",
       "<h1>Title</h1>\n<p>Some <em>text</em>.</p>\n"},
      {"heading needs a space", "#Title", "<p>#Title</p>\n"},
      {"backslash hard break", "one\\\ntwo", "<p>one<br />\ntwo</p>\n"},
      {"fenced code escapes its text", "```\n<script>alert(1)</script>\n```",
       "<pre><code>&lt;script&gt;alert(1)&lt;/script&gt;\n</code></pre>\n"},

      // Raw HTML is dropped whole, blocks and inline tags alike.
      {"script block", "<script>alert(1)</script>\n\nafter", "<p>after</p>\n"},
      {"html block with markdown lines", "<div onclick=\"x()\">\n*hi*\n</div>", ""},
      {"inline img onerror", "a <img src=x onerror=alert(1)> b", "<p>a  b</p>\n"},
      {"inline tags keep their text", "<b>bold</b> and <a href=\"javascript:alert(1)\">click</a>",
       "<p>bold and click</p>\n"},
      {"html comment", "a <!-- <script> --> b", "<p>a  b</p>\n"},

      // Links outside the allow-list become their text.
      {"javascript link", "[x](javascript:alert(1))", "<p>x</p>\n"},
      {"mixed-case scheme", "[x](JaVaScRiPt:alert(1))", "<p>x</p>\n"},
      {"data link", "[x](data:text/html;base64,PHNjcmlwdD4=)", "<p>x</p>\n"},
      {"vbscript link", "[x](vbscript:msgbox(1))", "<p>x</p>\n"},
      {"entity-encoded scheme", "[x](&#106;avascript:alert(1))", "<p>x</p>\n"},
      {"leading tab entity", "[x](<&#9;javascript:alert(1)>)", "<p>x</p>\n"},
      {"leading control character", "[x](<&#1;javascript:alert(1)>)", "<p>x</p>\n"},
      {"scheme with a dash", "[x](view-source:https://a.se)", "<p>x</p>\n"},
      {"newline inside scheme", "[x](<java&#10;script:alert(1)>)", "<p>x</p>\n"},
      {"formatted link text", "[**bold** x](file:///etc/passwd)",
       "<p><strong>bold</strong> x</p>\n"},
      {"reference definition", "[x][r]\n\n[r]: javascript:alert(1)", "<p>x</p>\n"},
      {"angle autolink", "<javascript:alert(1)>", "<p>javascript:alert(1)</p>\n"},

      // Allowed links; absolute ones open a new window.
      {"relative link", "[help](/help?a=1&b=2)", "<p><a href=\"/help?a=1&amp;b=2\">help</a></p>\n"},
      {"absolute link with quotes and ampersand", "[x](<http://a.se/?q=\"b\"&c='d'>)",
       "<p><a href=\"http://a.se/?q=%22b%22&amp;c=&#x27;d&#x27;\" target=\"_blank\">x</a></p>\n"},
      {"link title", "[x](https://a.se \"say \\\"hi\\\" & <bye>\")",
       "<p><a href=\"https://a.se\" title=\"say &#34;hi&#34; &amp; &lt;bye&gt;\" "
       "target=\"_blank\">x</a></p>\n"},
      {"upper-case scheme", "[x](HTTPS://a.se)",
       "<p><a href=\"HTTPS://a.se\" target=\"_blank\">x</a></p>\n"},
      {"ftp link", "[f](ftp://a.se/f.txt)",
       "<p><a href=\"ftp://a.se/f.txt\" target=\"_blank\">f</a></p>\n"},
      {"mailto link", "[mail](mailto:a@example.com)",
       "<p><a href=\"mailto:a@example.com\" target=\"_blank\">mail</a></p>\n"},
      {"host without scheme", "[x](//example.com/p)",
       "<p><a href=\"//example.com/p\" target=\"_blank\">x</a></p>\n"},
      {"bare https address", "see https://example.com/a?b=1 now",
       "<p>see <a href=\"https://example.com/a?b=1\" "
       "target=\"_blank\">https://example.com/a?b=1</a>"
       " now</p>\n"},
      {"bare www address", "www.example.com",
       "<p><a href=\"http://www.example.com\" target=\"_blank\">www.example.com</a></p>\n"},
      {"bare mail address", "a@example.com",
       "<p><a href=\"mailto:a@example.com\" target=\"_blank\">a@example.com</a></p>\n"},

      // Images follow the same allow-list; a refused one leaves its alt text.
      {"javascript image", "![alt *text*](javascript:alert(1))", "<p>alt <em>text</em></p>\n"},
      {"web image", "![pic](https://a.se/p.png)",
       "<p><img src=\"https://a.se/p.png\" alt=\"pic\" /></p>\n"},
      {"image inside refused link", "[![pic](https://a.se/p.png)](javascript:x)",
       "<p><img src=\"https://a.se/p.png\" alt=\"pic\" /></p>\n"},
      {"absolute link inside alt text", "![see [x](https://a.se)](/p.png)",
       "<p><img src=\"/p.png\" alt=\"see x\" /></p>\n"},
      {"refused link inside alt text", "![see [x](javascript:y)](/p.png)",
       "<p><img src=\"/p.png\" alt=\"see x\" /></p>\n"},

      {"table with links in cells", "| a | b |\n|---|:-:|\n| www.a.se | [x](javascript:y) |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th align=\"center\">b</th>\n</tr>\n</thead>\n"
       "<tbody>\n<tr>\n<td><a href=\"http://www.a.se\" target=\"_blank\">www.a.se</a></td>\n"
       "<td align=\"center\">x</td>\n</tr>\n</tbody>\n</table>\n"},
      {"strikethrough needs two tildes", "~~gone~~ ~kept~", "<p><del>gone</del> ~kept~</p>\n"},
      {"smart quotes and dashes", "\"Hi\" -- it's --- done...",
       "<p>\u201CHi\u201D \u2013 it\u2019s \u2014 done\u2026</p>\n"},
      {"fractions stand alone", "1/2 cup, 3/4 done (1/4) but 11/2, 1/25, 1/2/2024, x1/2, &#120;1/2",
       "<p>\u00BD cup, \u00BE done (\u00BC) but 11/2, 1/25, 1/2/2024, x1/2, x1/2</p>\n"},
      {"no fractions in code or link text", "`1/2` [1/2](/a)",
       "<p><code>1/2</code> <a href=\"/a\">1/2</a></p>\n"},
      {"invalid utf-8 and nul", "a\xFFz\0c"sv, "<p>a\uFFFDz\uFFFDc</p>\n"},

      // A heading ends in "{#id}" to get an id; anything else stays text.
      {"heading id", "# Title {#some-id}", "<h1 id=\"some-id\">Title</h1>\n"},
      {"heading id on a setext heading with markup", "Title *here* {#a_b:c.d}\n---",
       "<h2 id=\"a_b:c.d\">Title <em>here</em></h2>\n"},
      {"heading id before closing hashes, untypeset", "### T {#a--b} ###",
       "<h3 id=\"a--b\">T</h3>\n"},
      {"heading id with unsafe characters", "# T {#a\"b&c}\n# T {#\u00E4}\n# T {#a b}",
       "<h1>T {#a\u201Db&amp;c}</h1>\n<h1>T {#\u00E4}</h1>\n<h1>T {#a b}</h1>\n"},
      {"heading id not at the end", "# {#x} Title\n# Title {#x} more",
       "<h1>{#x} Title</h1>\n<h1>Title {#x} more</h1>\n"},
      {"heading id without a blank, an id or a heading", "# Title{#x}\n# T {#}\n\nText {#x}",
       "<h1>Title{#x}</h1>\n<h1>T {#}</h1>\n<p>Text {#x}</p>\n"},

      // Math passes through for MathJax as written, escaped.
      {"inline math", "Let $a_1 * b_2 * c$ be",
       "<p>Let <span class=\"math inline\">\\(a_1 * b_2 * c\\)</span> be</p>\n"},
      {"display math", "$$x < y & z$$",
       "<p><span class=\"math display\">\\[x &lt; y &amp; z\\]</span></p>\n"},
      {"math is no markdown, html or typography", "$<b>*x*</b>$ $1/2 -- a_b_c$ $`x`$",
       "<p><span class=\"math inline\">\\(&lt;b&gt;*x*&lt;/b&gt;\\)</span> "
       "<span class=\"math inline\">\\(1/2 -- a_b_c\\)</span> "
       "<span class=\"math inline\">\\(`x`\\)</span></p>\n"},
      {"amounts stay text", "costs $5 and $6, $20,000 and $30,000",
       "<p>costs $5 and $6, $20,000 and $30,000</p>\n"},
      {"blank inside the dollars or digit after", "$ x$ and $x $ and $x$5",
       "<p>$ x$ and $x $ and $x$5</p>\n"},
      {"escaped dollar", "\\$x$ and $a\\$b$",
       "<p>$x$ and <span class=\"math inline\">\\(a\\$b\\)</span></p>\n"},
      {"math in table cells", "| $a$ |\n|---|\n| b $x_1$ |",
       "<table>\n<thead>\n<tr>\n<th><span class=\"math inline\">\\(a\\)</span></th>\n</tr>\n"
       "</thead>\n<tbody>\n<tr>\n<td>b <span class=\"math inline\">\\(x_1\\)</span></td>\n"
       "</tr>\n</tbody>\n</table>\n"},
      {"dollars in code and unclosed display math", "`$x$` $$x $y",
       "<p><code>$x$</code> $$x $y</p>\n"},

      // Definition lists: term lines, then lines that start with ": ".
      {"definition list", "Term\n: Definition",
       "<dl>\n<dt>Term</dt>\n<dd>Definition</dd>\n</dl>\n"},
      {"definition list with markup", "**Term**\n:   a *fine* [link](/x)",
       "<dl>\n<dt><strong>Term</strong></dt>\n"
       "<dd>a <em>fine</em> <a href=\"/x\">link</a></dd>\n</dl>\n"},
      {"several terms and definitions, one list", "A\nB\n: one\n: two\n\nC\n: three",
       "<dl>\n<dt>A</dt>\n<dt>B</dt>\n<dd>one</dd>\n<dd>two</dd>\n"
       "<dt>C</dt>\n<dd>three</dd>\n</dl>\n"},
      {"definition in a quote, still sanitized", "> T\n> : [x](javascript:y) <b>b</b>",
       "<blockquote>\n<dl>\n<dt>T</dt>\n<dd>x b</dd>\n</dl>\n</blockquote>\n"},
      {"no definition list", ": first\nline\n\nTerm\n:no blank\n\nTerm\n: def\nno definition",
       "<p>: first\nline</p>\n<p>Term\n:no blank</p>\n<p>Term\n: def\nno definition</p>\n"},

      // Emphasis stops at word boundaries, for "*" as for "_".
      {"no emphasis inside words", "foo*bar*baz foo_bar_baz foo**bar**baz f\u00F6r*b\u00E4ttre*",
       "<p>foo*bar*baz foo_bar_baz foo**bar**baz f\u00F6r*b\u00E4ttre*</p>\n"},
      {"delimiters half inside a word", "*foo*bar x***y* foo***bar***baz",
       "<p>*foo*bar x***y* foo***bar***baz</p>\n"},
      {"emphasis between words and punctuation", "*a* **b** *a **b** c* (*a*) --*a*--",
       "<p><em>a</em> <strong>b</strong> <em>a <strong>b</strong> c</em> (<em>a</em>) "
       "\u2013<em>a</em>\u2013</p>\n"},
      {"emphasis around a word with stars inside", "*foo**bar**baz*",
       "<p><em>foo**bar**baz</em></p>\n"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all the rows that differ.
  for (const Case& c : cases) EXPECT_EQ(ToHtml(c.markdown), c.html) << c.name;
}

// Deep nesting and piles of unclosed markers must neither overflow the
// stack nor leak (run under the sanitizers).
TEST(MarkdownToHtml, SurvivesDeepNesting) {
  // Repeating a pattern also makes new combinations where the copies meet: "$" becomes one long
  // run of dollars, "a*" gives "a*a*a*", and "a\n: " gives a first line "a" followed by lines that
  // start with ": ".
  const std::string_view patterns[] = {">",  "[", "![", "*a ", "- ",   "<",     "|",
                                       "\\", "$", "$$", "a*",  "*a*b", "a\n: ", "{#"};
  for (std::string_view pattern : patterns) {
    std::string input;
    // The input reaches 20000 copies, which is 80000 bytes for the longest pattern, "*a*b". Code
    // that recursed once per marker would need a stack frame for each copy.
    for (int i = 0; i < 20000; ++i) input += pattern;
    // Only asks for some output, since the exact HTML is not the point here; a stack overflow
    // would end the whole test program instead of failing this line.
    EXPECT_FALSE(ToHtml(input).empty()) << pattern;
  }
}

// cmark-gfm switches the characters its inline extensions react to on and
// off for the whole process around each parse; parses that overlap must not
// lose them to each other.
TEST(MarkdownToHtml, RendersAlikeFromSeveralThreads) {
  // Mixes a heading id, strikethrough and math. If a parse stopped reacting to "~", the text would
  // keep its tildes and no longer equal the expected HTML.
  const std::string_view markdown = "# T {#t}\n\nSome ~~gone~~ text with $x_1$ in it.";
  // Rendered before the other threads start, so no overlapping call from this test can disturb the
  // reference.
  const std::string expected = ToHtml(markdown);
  // Four threads may add to this at the same moment, so it has to be atomic; a plain int would be
  // a data race.
  std::atomic<int> different = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures by reference, which holds only because the threads are joined before
    // markdown, expected and different go out of scope.
    threads.emplace_back([&] {
      // Four threads with 2000 rounds each make 8000 calls, which gives the parses many chances to
      // overlap.
      for (int i = 0; i < 2000; ++i) {
        if (ToHtml(markdown) != expected) ++different;
      }
    });
  }
  // Joining comes before the check so that the count is final. It is also required by std::thread:
  // destroying one that is still joinable ends the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(different, 0);
}

}  // namespace
}  // namespace velka::markdown
