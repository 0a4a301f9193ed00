#pragma once

#include <map>
#include <string>

#include "platform/http/message.hpp"

namespace velka::http {

// A flat folder held in memory: file name → content.
using StaticFiles = std::map<std::string, std::string, std::less<>>;

// Serves files below the path prefix (e.g. "/dist/" serves "/dist/app.js"
// from the file "app.js"), like Go's http.StripPrefix over http.FileServer:
// - Content-Type by extension (.js, .css, .txt, .html, ...), otherwise sniffed;
// - "Accept-Ranges: bytes"; one byte range answers 206 with Content-Range,
//   several answer 206 multipart/byteranges; a range that does not overlap
//   the file answers 416 with "Content-Range: bytes */SIZE";
// - a missing file answers 404 "404 page not found";
// - the folder itself lists its files as HTML (or serves its index.html);
// - ".../index.html" is redirected to "./".
// Any method is served the same way; the server leaves out the body for HEAD.
Handler StaticFilesHandler(std::string prefix, StaticFiles files);

}  // namespace velka::http
