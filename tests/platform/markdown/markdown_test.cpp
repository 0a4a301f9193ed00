#include "platform/markdown/markdown.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velka::markdown {
namespace {

using namespace std::string_view_literals;

TEST(MarkdownToHtml, RendersTheDialectAndKeepsHostileInputInert) {
  struct Case {
    std::string_view name;
    std::string_view markdown;
    std::string_view html;
  };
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
  };
  for (const Case& c : cases) EXPECT_EQ(ToHtml(c.markdown), c.html) << c.name;
}

// Deep nesting and piles of unclosed markers must neither overflow the
// stack nor leak (run under the sanitizers).
TEST(MarkdownToHtml, SurvivesDeepNesting) {
  const std::string_view patterns[] = {">", "[", "![", "*a ", "- ", "<", "|", "\\"};
  for (std::string_view pattern : patterns) {
    std::string input;
    for (int i = 0; i < 20000; ++i) input += pattern;
    EXPECT_FALSE(ToHtml(input).empty()) << pattern;
  }
}

}  // namespace
}  // namespace velka::markdown
