#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The URL text rules of the HTTP layer, kept to the behaviour browsers and Go
// clients expect from a Go server: which bytes a path escapes, how a query is
// split, how a path is cleaned.
namespace velka::http {

// Name/value pairs in the order they were given; a name may repeat.
using Values = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes of a request path ('+' stays '+'). None for a malformed escape.
std::optional<std::string> UnescapePath(std::string_view text);

// Decodes a query name or value: %XX escapes and '+' as a blank. None for a malformed escape.
std::optional<std::string> UnescapeQuery(std::string_view text);

// Escapes a path for use in a URL: every byte but letters, digits, "-_.~" and
// "$&+,/:;=@" becomes %XX.
std::string EscapePath(std::string_view path);

// Splits "a=1&b=&c" into pairs; pairs that hold a ';' or a malformed escape are
// skipped, like Go's url.ParseQuery does with its errors.
Values ParseQuery(std::string_view rawQuery);

// Go's path.Clean: one slash between segments, no "." segments, ".." resolved,
// no trailing slash (except for the root); "" becomes ".".
std::string CleanPath(std::string_view path);

// Writes bytes of 0x80 and above as %XX, as Go does for a Location header.
std::string HexEscapeNonAscii(std::string_view text);

}  // namespace velka::http
