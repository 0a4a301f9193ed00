#pragma once

#include <string_view>

namespace velka::http {

// The content type of data judged from its first 512 bytes the way Go's
// http.DetectContentType does for the common cases: HTML, XML, PDF, text with
// a byte-order mark, the usual image and archive formats, other text
// ("text/plain; charset=utf-8") and anything else
// ("application/octet-stream").
std::string_view DetectContentType(std::string_view data);

}  // namespace velka::http
