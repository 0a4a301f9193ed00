#pragma once

#include <string>
#include <string_view>

// The filter a template applies to values that go into a script; printed
// values are HTML-escaped with html::AppendEscaped.
namespace velka::tmpl {

// The escapejs filter: text made fit to stand inside a quoted JavaScript
// string. ASCII letters, space and "/" pass; every other character becomes
// \u and at least four upper-case hex digits of its code point. Bytes that
// are not valid UTF-8 are dropped, and so is U+FFFD, which is what a Go
// decoder makes of them. A backslash followed by the letter n or r is taken
// as a written line feed or carriage return and becomes \u000A or \u000D.
// The result is at most six times as long as text.
std::string EscapeJs(std::string_view text);

}  // namespace velka::tmpl
