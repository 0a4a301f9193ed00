#pragma once

#include <string>

#include "platform/error/error.hpp"
#include "platform/http/message.hpp"

// How API v5.1 (and the ping) refuse a request: plain text with a status.
// This is the one place that maps the v5.1 endpoints' failures to them.
namespace velka::orders::v5 {

// 403: the client certificate chain is not accepted as one identity.
inline http::Response ClientRefused(const Error& why) {
  return http::TextError(403, why.message());
}
// 400 with the JSON reader's message: the body does not decode.
inline http::Response UnreadableBody(const Error& why) {
  return http::TextError(400, why.message());
}
// Collect of an order reference that matches no order.
inline http::Response UnknownOrder() { return http::TextError(404, "No such order"); }
// Collect of an order whose last row has a hint code but did not fail.
inline http::Response InconsistentOrder() {
  return http::TextError(500, "Status must be failed when there is a hint code");
}
// Cancel of an order reference that matches no order.
inline http::Response NoSuchOrder() { return http::TextError(400, "No such order"); }
// Cancel of an order that is no longer pending (or was cancelled before).
inline http::Response OrderAlreadyFinished() {
  return http::TextError(400, "Order already finished");
}

}  // namespace velka::orders::v5
