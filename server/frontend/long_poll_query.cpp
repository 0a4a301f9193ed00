/*
 * Reads the two query parameters the long polls share: a cursor, for which absent and malformed
 * are different results, and a repeatable flag matched against the caller's own key name.
 */
#include "server/frontend/long_poll_query.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/strconv/parse_int.hpp"

namespace velka::frontend {

ErrorOr<std::optional<int64_t>> ParseFrom(const http::Request& request) {
  const std::string text = request.Query("from");
  // Nothing to parse is a success holding no number, so a caller tests the error first and the
  // optional second.
  if (text.empty()) return std::optional<int64_t>();
  auto parsed = strconv::ParseInt(text);
  if (!parsed) return Error(fmt::format("could not convert from: {}", parsed.error().message()));
  return std::optional<int64_t>(*parsed);
}

bool WantsFetchLast(const http::Request& request, std::string_view keyName) {
  const std::vector<std::string> values = request.QueryAll("fetchLast");
  return std::find(values.begin(), values.end(), keyName) != values.end();
}

}  // namespace velka::frontend
