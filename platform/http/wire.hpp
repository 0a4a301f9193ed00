#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/message.hpp"

// The HTTP/1.1 wire format's small pure pieces: request targets, header
// tokens, the answer head and the date. No sockets here, so each is tested
// on its own.
namespace velka::http {

// Fills path (percent-decoded) and rawQuery from a request target in origin
// form ("/a?b"), absolute form ("http://host/a?b") or "*". False for
// anything else, or for a path that does not decode.
bool SplitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// Whether a comma-separated header value ("keep-alive, Upgrade") holds the
// token, compared without regard to case.
bool HasToken(std::string_view value, std::string_view token);

// Whether the server can read the body of a request with these
// Transfer-Encoding fields (their values as the parser gives them, without
// surrounding spaces): there are none, or one that says "chunked" alone. The
// server answers any other coding 501, as Go does: where the body ends could
// not be told.
bool KnownTransferEncoding(std::span<const std::string_view> fields);

// Whether an answer with this status may carry a body.
constexpr bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Appends the number in the given base (10 or 16).
void AppendNumber(std::string& out, uint64_t number, int base = 10);

// Appends the status line and the headers of the answer ("\r\n" after each),
// with a Date unless the answer has one. Content-Length and
// Transfer-Encoding are left out: they are the server's to set.
void AppendHead(std::string& out, const Response& response);

// The date as HTTP writes it: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::time_t time);
// FormatHttpDate of now, made at most once a second per thread.
const std::string& HttpDateNow();

// The answer the server itself gives to a request it cannot serve, e.g.
// "400 Bad Request"; it closes the connection.
Response PlainAnswer(int status);

}  // namespace velka::http
