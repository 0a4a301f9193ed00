#pragma once

#include <string>
#include <string_view>

// Markdown written by a relying party, shown to the end user as HTML. The
// text is untrusted, so the output is an HTML fragment that carries none of
// the input's own HTML and links only to web, mail and relative addresses.
namespace velka::markdown {

// Renders CommonMark with GitHub's tables, ~~strikethrough~~ and bare-address
// links, and smart punctuation (curly quotes, en and em dashes from "--" and
// "---", and the fractions 1/2, 1/4, 3/4). On top of that:
//  - "# Title {#id}" (any heading) gives the heading id="id", when the id is
//    letters, digits and "-_:." only;
//  - a paragraph of a term line followed by lines that start with ": " is a
//    definition list, <dl><dt>term</dt><dd>definition</dd></dl>;
//  - "$tex$" and "$$tex$$" pass through for MathJax, untouched and escaped,
//    as <span class="math inline">\(tex\)</span> and
//    <span class="math display">\[tex\]</span>; "$5 or $10" stays text;
//  - "*" inside a word is no emphasis, as "_" is not: foo*bar*baz.
// Raw HTML blocks and inline tags are dropped whole. A link or image whose
// address has a scheme other than http, https, ftp or mailto is replaced by
// its text; links to absolute addresses open in a new window
// (target="_blank"). Invalid UTF-8 comes out as U+FFFD. Safe to call from
// several threads at once.
std::string ToHtml(std::string_view markdown);

}  // namespace velka::markdown
