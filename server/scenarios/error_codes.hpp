#pragma once

#include <optional>
#include <string_view>

// The errors the order API can be made to answer, each with the status and
// the details the service gives with it.
namespace velka::scenarios {

struct ErrorCode {
  std::string_view code;
  int status;
  std::string_view details;
};

inline constexpr ErrorCode kErrorCodes[] = {
    {"invalidParameters", 400, "Invalid parameters"},
    {"alreadyInProgress", 400, "Order already in progress for pno"},
    {"unauthorized", 401, "Unauthorized"},
    {"notFound", 404, "Not found"},
    {"methodNotAllowed", 405, "Method not allowed"},
    {"requestTimeout", 408, "Request timed out"},
    {"unsupportedMediaType", 415, "Unsupported media type"},
    {"internalError", 500, "Internal error"},
    {"maintenance", 503, "Service unavailable, under maintenance"},
};

inline std::optional<ErrorCode> FindErrorCode(std::string_view code) {
  for (const ErrorCode& known : kErrorCodes) {
    if (known.code == code) return known;
  }
  return std::nullopt;
}

inline bool IsErrorCode(std::string_view code) { return FindErrorCode(code).has_value(); }

}  // namespace velka::scenarios
