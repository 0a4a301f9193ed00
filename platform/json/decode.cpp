/*
 * Holds the parts of the JSON reader that do not depend on the record's type: the wording of type
 * errors and the strict conversion of number text to integers. The templates in the header call
 * these and turn an absent number into a typeError.
 */
#include "platform/json/decode.hpp"

#include <charconv>
#include <vector>

namespace velka::json::detail {

Error typeError(std::string_view found, const Path* path, std::string_view type) {
  if (path == nullptr) {
    return Error("json: cannot unmarshal " + std::string(found) + " into value of type " +
                 std::string(type));
  }
  std::vector<std::string_view> steps;
  // The path is linked from the innermost member outwards, so the names are collected first and
  // then joined in reverse: commonName, then client, gives "client.commonName".
  for (const Path* step = path; step != nullptr; step = step->parent) {
    steps.push_back(step->name);
  }
  std::string field;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (!field.empty()) {
      field += '.';
    }
    field += *step;
  }
  return Error("json: cannot unmarshal " + std::string(found) + " into field " + field +
               " of type " + std::string(type));
}

std::string_view kindName(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "value";
}

std::optional<std::int64_t> parseSigned(std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use and still reports success, so "1.5" and
  // "1e3" are caught only by the check on end. The range check then narrows the type: 300 is
  // refused when max is 127.
  if (ec != std::errc{} || end != text.data() + text.size() || n < min || n > max) {
    return std::nullopt;
  }
  return n;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max) {
  // from_chars would take "-0"; Go's ParseUint takes no sign.
  if (text.empty() || text.front() == '-') {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n > max) {
    return std::nullopt;
  }
  return n;
}

}  // namespace velka::json::detail
