#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648, "+" and "/", padded with "=").
namespace velka::base64 {

// The decoded bytes, or none for text that is not padded standard Base64.
// Characters in ignored may stand anywhere and are skipped (Go's decoder
// skips line breaks, PEM also blanks and tabs); unused low bits of the last
// character are ignored.
std::optional<std::string> Decode(std::string_view text, std::string_view ignored = "\r\n");

}  // namespace velka::base64
