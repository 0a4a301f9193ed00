#pragma once

#include "platform/http/message.hpp"

// The answers the web service's handlers share.
namespace velka::frontend {

// Bind, finalize, the long polls and the admin poll are called from other
// origins' test pages; their answers allow that and are never cached.
inline http::Response crossOrigin(http::Response response) {
  response.Set("Access-Control-Allow-Origin", "*");
  response.Set("Access-Control-Allow-Headers", "*");
  response.Set("Cache-Control", "no-cache");
  return response;
}

}  // namespace velka::frontend
