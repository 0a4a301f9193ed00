#pragma once

#include <cmark-gfm.h>

// Changes to the tree cmark-gfm parsed, for the parts of the renderer's
// dialect that are easier to read off the finished tree than while parsing.
namespace velka::markdown {

// Rewrites the document under root:
//  - emphasis whose opening or closing delimiters stand inside a word, as
//    in "foo*bar*baz", goes back to the text as written. cmark itself makes
//    no emphasis of "_" there, but does of "*";
//  - a paragraph of term lines each followed by lines that start with ": "
//    becomes a definition list (<dl>, <dt>, <dd>); lists that follow each
//    other, separated by blank lines only, become one.
void RewriteTree(cmark_node* root);

}  // namespace velka::markdown
