#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/url.hpp"

// Request bodies that carry form values.
namespace velka::http {

// A Content-Type or Content-Disposition value taken apart.
struct MediaType {
  std::string type;                                // lower case, e.g. "multipart/form-data"
  Values params;                                   // names in lower case, values unquoted
  std::string Param(std::string_view name) const;  // "" when absent
};

// Parses "type/subtype; name=value; name=\"quoted value\"". None when malformed.
std::optional<MediaType> ParseMediaType(std::string_view value);

// The values of the parts of a multipart/form-data body that are not files
// (their Content-Disposition names no file), in body order. Stops at the first
// malformed part and returns what it has.
Values ParseMultipartFormValues(std::string_view body, std::string_view boundary);

}  // namespace velka::http
