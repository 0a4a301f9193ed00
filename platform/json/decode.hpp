#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/ascii/ascii.hpp"
#include "platform/error/error.hpp"
#include "platform/json/describe.hpp"
#include "platform/json/value.hpp"

// Reads a request body into a record the way Go's json.Decoder.Decode does:
//
// - only the first JSON value of the body is read (see ParseFirstValue);
// - members the record does not describe are ignored;
// - a member name matches a described name exactly, or else without regard
//   to ASCII letter case; when a name comes twice, the last one wins;
// - null leaves text, booleans, numbers and records unchanged, makes an
//   optional absent and a vector empty; a body of null gives the empty
//   record;
// - a value of the wrong kind fails with Go's wording, e.g. "json: cannot
//   unmarshal number into field endUserIp of type string" or, for the body
//   as a whole, "json: cannot unmarshal array into value of type object".
//   Members are named by their path from the top ("client.commonName").
namespace velka::json {

namespace detail {

// One step of the path to a member, for error messages.
struct Path {
  std::string_view name;
  const Path* parent = nullptr;
};

// "json: cannot unmarshal <found> into field <path> of type <type>", or
// "... into value of type <type>" at the top.
Error typeError(std::string_view found, const Path* path, std::string_view type);

// "string", "number", "bool", "array" or "object".
std::string_view kindName(const Value& value);

// A JSON number as a whole number in the given range; no value for
// fractions, exponents and numbers out of range.
std::optional<std::int64_t> parseSigned(std::string_view text, std::int64_t min, std::int64_t max);
std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max);

template <typename T>
std::string typeName() {
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (IsOptional<T>::value) {
    return detail::typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

template <typename T>
Error decodeInto(const Value& value, T& out, const Path* path);

template <Described T>
Error decodeObject(const Value& value, T& record, const Path* path) {
  // Named references rather than a structured binding, which lambdas can
  // capture only from clang 16 on.
  for (const Value::Member& entry : value.members) {
    const std::string& name = entry.name;
    const Value& member = entry.value;
    Error err;
    // An exact match is preferred; only when there is none does the first
    // member that matches without regard to case take the value.
    const auto tryMatch = [&](auto matches) {
      return std::apply(
          [&](const auto&... described) {
            return ([&] {
              if (!matches(described.name)) {
                return false;
              }
              const Path step{described.name, path};
              err = detail::decodeInto(member, record.*described.field, &step);
              return true;
            }() || ...);
          },
          Describe<T>::members);
    };
    if (!tryMatch([&](std::string_view described) { return described == name; })) {
      tryMatch([&](std::string_view described) { return ascii::EqualFold(described, name); });
    }
    if (err) {
      return err;
    }
  }
  return Error{};
}

template <typename T>
Error decodeInto(const Value& value, T& out, const Path* path) {
  using Kind = Value::Kind;
  if (value.kind == Kind::Null) {
    if constexpr (IsOptional<T>::value) {
      out.reset();
    } else if constexpr (IsVector<T>::value) {
      out.clear();
    }
    return Error{};
  }
  if constexpr (IsOptional<T>::value) {
    if (!out) {
      out.emplace();
    }
    return detail::decodeInto(value, *out, path);
  } else {
    if constexpr (std::same_as<T, std::string>) {
      if (value.kind == Kind::String) {
        out = value.text;
        return Error{};
      }
    } else if constexpr (std::same_as<T, bool>) {
      if (value.kind == Kind::Bool) {
        out = value.boolean;
        return Error{};
      }
    } else if constexpr (Integer<T>) {
      if (value.kind == Kind::Number) {
        if constexpr (std::is_signed_v<T>) {
          if (auto n = parseSigned(value.text, std::numeric_limits<T>::min(),
                                   std::numeric_limits<T>::max())) {
            out = static_cast<T>(*n);
            return Error{};
          }
        } else {
          if (auto n = parseUnsigned(value.text, std::numeric_limits<T>::max())) {
            out = static_cast<T>(*n);
            return Error{};
          }
        }
        return typeError("number " + value.text, path, typeName<T>());
      }
    } else if constexpr (IsVector<T>::value) {
      if (value.kind == Kind::Array) {
        out.clear();
        out.reserve(value.items.size());
        for (const Value& item : value.items) {
          typename T::value_type element{};
          if (Error err = detail::decodeInto(item, element, path)) {
            return err;
          }
          out.push_back(std::move(element));
        }
        return Error{};
      }
    } else if constexpr (Described<T>) {
      if (value.kind == Kind::Object) {
        return detail::decodeObject(value, out, path);
      }
    } else {
      static_assert(Described<T>,
                    "no JSON form for this type: describe it with velka::json::Describe");
    }
    return typeError(kindName(value), path, typeName<T>());
  }
}

}  // namespace detail

// The first JSON value of body read as a T (a described record, usually),
// by the rules above. Its error text is what a 400 answer carries.
template <typename T>
ErrorOr<T> Decode(std::string_view body) {
  ErrorOr<Value> parsed = ParseFirstValue(body);
  if (!parsed.ok()) {
    return parsed.error();
  }
  T out{};
  if (Error err = detail::decodeInto(*parsed, out, nullptr)) {
    return err;
  }
  return out;
}

}  // namespace velka::json
