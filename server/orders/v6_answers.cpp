#include "server/orders/v6_answers.hpp"

#include "platform/ascii/ascii.hpp"
#include "server/orders/client_name.hpp"
#include "server/orders/orders.hpp"
#include "server/orders/v6_bodies.hpp"
#include "server/scenarios/error_codes.hpp"

namespace velka::orders::v6 {
namespace {

http::Response refuse(int status, std::string errorCode, std::string details) {
  return JsonResponse(
      status, ErrorResponseBody{.ErrorCode = std::move(errorCode), .Details = std::move(details)});
}

// The media type of a Content-Type header, without its parameters and blanks.
std::string_view mediaType(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t'))
    contentType.remove_suffix(1);
  while (!contentType.empty() && (contentType.front() == ' ' || contentType.front() == '\t'))
    contentType.remove_prefix(1);
  return contentType;
}

}  // namespace

http::Response InvalidParameters(std::string details) {
  return refuse(400, "invalidParameters", std::move(details));
}

http::Response AlreadyInProgress() {
  return refuse(400, "alreadyInProgress", "Order already in progress for pno");
}

http::Response Unauthorized(std::string details) {
  return refuse(401, "unauthorized", std::move(details));
}

http::Response Injected(std::string_view errorCode) {
  const auto known = scenarios::FindErrorCode(errorCode);
  if (!known) return InternalError("Unknown injected error");
  return refuse(known->status, std::string(known->code), std::string(known->details));
}

http::Response NotFound() { return refuse(404, "notFound", "No such endpoint"); }

http::Response MethodNotAllowed() {
  http::Response response = refuse(405, "methodNotAllowed", "Only POST is allowed");
  response.Set("Allow", "POST");
  return response;
}

http::Response UnsupportedMediaType() {
  return refuse(415, "unsupportedMediaType", "Content-Type must be application/json");
}

http::Response InternalError(std::string details) {
  return refuse(500, "internalError", std::move(details));
}

Admission Admit(const http::Request& request) {
  auto clientName = getClientName(request);
  if (!clientName) return {.refusal = Unauthorized(clientName.error().message())};
  if (request.method != "POST") return {.refusal = MethodNotAllowed()};
  auto contentType = request.Header("Content-Type");
  if (!contentType || !ascii::EqualFold(mediaType(*contentType), "application/json")) {
    return {.refusal = UnsupportedMediaType()};
  }
  return {.clientName = std::move(*clientName)};
}

}  // namespace velka::orders::v6
