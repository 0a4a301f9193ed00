#pragma once

#include <string>

#include "platform/error/error.hpp"
#include "platform/http/message.hpp"

namespace velka::orders {

// The common name in the subject of the one client certificate the peer
// presented over TLS; empty when the subject has none. A request without
// TLS, without a certificate or with more than one (a client that sends its
// chain) is refused with the reason.
ErrorOr<std::string> getClientName(const http::Request& request);

}  // namespace velka::orders
