#pragma once

#include <cmark-gfm.h>

// Inline syntax the renderer reads beyond cmark-gfm's own, recognized while
// cmark parses the text of paragraphs, headings and table cells.
namespace velka::markdown {

// Attaches to parser:
//  - math for MathJax, kept as written (no Markdown inside) and HTML-escaped:
//    "$$tex$$" becomes <span class="math display">\[tex\]</span> and "$tex$"
//    <span class="math inline">\(tex\)</span>. As in pandoc, inline math
//    needs a non-blank right after the opening "$" and right before the
//    closing one, and no digit right after the closing one, so that
//    "$5 or $10" stays text. "\$" is a dollar sign outside math and part of
//    the TeX inside it;
//  - heading ids: a heading whose text ends in a blank and "{#id}" gets
//    id="id" and loses the "{#id}". An id is letters, digits and "-_:."
//    only; any other character leaves the text as written.
void AttachInlineSyntax(cmark_parser* parser);

}  // namespace velka::markdown
