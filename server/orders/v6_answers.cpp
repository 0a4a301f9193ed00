/*
 * Builds the JSON refusals of API v6.0 and makes the checks that precede reading a body. The
 * refusals all end in refuse, which takes the status from the error code table, so a status is
 * changed there and not here. Admit stops at the first failed check, and its refusal is a complete
 * response that a handler can return as it is.
 */
#include "server/orders/v6_answers.hpp"

#include "platform/ascii/ascii.hpp"
#include "server/orders/answers.hpp"
#include "server/orders/client_name.hpp"
#include "server/orders/v6_bodies.hpp"
#include "server/scenarios/error_codes.hpp"

namespace velka::orders::v6 {
namespace {

// The refusal with the code's status from the table of the order API's
// errors, and the details given or else the table's.
http::Response refuse(std::string_view errorCode, std::optional<std::string> details = {}) {
  // A code that the table lacks is answered with status 500, and with empty details unless the
  // caller gave some.
  const auto known = scenarios::FindErrorCode(errorCode);
  const int status = known ? known->status : 500;
  if (!details) details = known ? std::string(known->details) : std::string();
  return JsonResponse(status, ErrorResponseBody{.ErrorCode = std::string(errorCode),
                                                .Details = std::move(*details)});
}

// The media type of a Content-Type header, without its parameters and blanks.
std::string_view mediaType(std::string_view contentType) {
  // Without a semicolon, find gives npos and substr keeps the whole text. " application/json ;
  // charset=utf-8" ends up as "application/json". The result is a view into the argument and must
  // not outlive it.
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t'))
    contentType.remove_suffix(1);
  while (!contentType.empty() && (contentType.front() == ' ' || contentType.front() == '\t'))
    contentType.remove_prefix(1);
  return contentType;
}

}  // namespace

http::Response InvalidParameters(std::string details) {
  return refuse("invalidParameters", std::move(details));
}

http::Response AlreadyInProgress() { return refuse("alreadyInProgress"); }

http::Response Unauthorized(std::string details) {
  return refuse("unauthorized", std::move(details));
}

http::Response Injected(std::string_view errorCode) {
  // Tested first because refuse would send an unknown code on to the client under its own name.
  if (!scenarios::IsErrorCode(errorCode)) return InternalError("Unknown injected error");
  return refuse(errorCode);
}

http::Response NotFound() { return refuse("notFound", "No such endpoint"); }

http::Response MethodNotAllowed() {
  http::Response response = refuse("methodNotAllowed", "Only POST is allowed");
  // HTTP requires a 405 answer to name the allowed methods in this header.
  response.Set("Allow", "POST");
  return response;
}

http::Response UnsupportedMediaType() {
  return refuse("unsupportedMediaType", "Content-Type must be application/json");
}

http::Response InternalError(std::string details) {
  return refuse("internalError", std::move(details));
}

// Callers must test refusal before they use clientName, which stays empty on every refusal.
Admission Admit(const http::Request& request) {
  auto clientName = getClientName(request);
  if (!clientName) return {.refusal = Unauthorized(clientName.error().message())};
  if (request.method != "POST") return {.refusal = MethodNotAllowed()};
  auto contentType = request.Header("Content-Type");
  // A missing header is refused like a wrong one. The comparison ignores case, as media types are
  // case-insensitive.
  if (!contentType || !ascii::EqualFold(mediaType(*contentType), "application/json")) {
    return {.refusal = UnsupportedMediaType()};
  }
  return {.clientName = std::move(*clientName)};
}

}  // namespace velka::orders::v6
