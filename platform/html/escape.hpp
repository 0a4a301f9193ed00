#pragma once

#include <string>
#include <string_view>

// Escaping of text for HTML element content and quoted attribute values.
namespace velka::html {

// Appends text with & < > " ' written as &amp; &lt; &gt; &#34; &#39;.
void AppendEscaped(std::string& out, std::string_view text);

inline std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

}  // namespace velka::html
