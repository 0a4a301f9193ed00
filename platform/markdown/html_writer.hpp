#pragma once

#include <string_view>

#include <cmark-gfm.h>
#include <cmark-gfm/render.h>

// Output helpers for the render functions of the renderer's own cmark
// extensions, which write their tags straight into cmark's HTML buffer.
namespace velka::markdown {

inline void Write(cmark_html_renderer* renderer, std::string_view text) {
  cmark_strbuf_put(renderer->html, reinterpret_cast<const unsigned char*>(text.data()),
                   static_cast<bufsize_t>(text.size()));
}

// Starts a new line unless the output is empty or already at the start of
// one: what cmark does before the tag of a block of its own.
inline void StartLine(cmark_html_renderer* renderer) {
  const cmark_strbuf* html = renderer->html;
  if (html->size > 0 && html->ptr[html->size - 1] != '\n') {
    cmark_strbuf_putc(renderer->html, '\n');
  }
}

}  // namespace velka::markdown
