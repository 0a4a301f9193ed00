#pragma once

#include "platform/http/message.hpp"
#include "platform/json/encode.hpp"

namespace velka::orders {

// An answer of the order API: Content-Type "application/json", the record
// and a line feed. Each version's refusals (v5_answers.hpp, v6_answers.hpp)
// and its results are made with it.
template <typename T>
http::Response JsonResponse(int status, const T& body) {
  http::Response response;
  response.status = status;
  response.Set("Content-Type", "application/json");
  response.body = json::Encode(body);
  response.body += '\n';
  return response;
}

}  // namespace velka::orders
