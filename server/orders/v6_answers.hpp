#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/message.hpp"

// How API v6.0 refuses a request: every refusal is a JSON answer
// {"errorCode":…,"details":…} and a line feed, with one status per code.
// This is the one place that maps the order API's failures to them.
namespace velka::orders::v6 {

// 400: a missing or bad value, an unknown, cancelled or finished order.
http::Response InvalidParameters(std::string details);
// 400: the personal number already has a pending order.
http::Response AlreadyInProgress();
// 401: the client certificate chain is not one identity.
http::Response Unauthorized(std::string details);
// 404: no endpoint of that name under /rp/v6.0/.
http::Response NotFound();
// 405: any method but POST.
http::Response MethodNotAllowed();
// 415: a body not declared as application/json.
http::Response UnsupportedMediaType();
// 500: the order's rows contradict each other.
http::Response InternalError(std::string details);
// The error a scenario makes a call answer, in this JSON form for both
// API versions, with the service's status and details for the code.
http::Response Injected(std::string_view errorCode);

// What every endpoint checks before it reads the body, in this order: the
// caller's certificate, the method, the media type. The caller's client name,
// or the refusal.
struct Admission {
  std::string clientName;
  std::optional<http::Response> refusal;
};
Admission Admit(const http::Request& request);

}  // namespace velka::orders::v6
