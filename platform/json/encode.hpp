#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/describe.hpp"

// Writes values as JSON the way Go's json.Marshal does: compact, members in
// the order of the record's description, and strings escaped so that the
// text is safe to embed in HTML (<, > and & become \u003c, \u003e, \u0026).
// No line feed is added; an answer of the order API adds its own.
namespace velka::json {

// Appends text as a JSON string literal: " and \ escaped, \n \r \t as
// such, other control characters as \u00XX, <, > and & as \u003c, \u003e
// and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every byte that
// is not valid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view text);

// text as a JSON string literal, for objects put together by hand.
std::string Quote(std::string_view text);

namespace detail {

template <typename T>
bool isEmpty(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return !value;
  } else if constexpr (Integer<T>) {
    return value == 0;
  } else if constexpr (std::same_as<T, std::string> || IsVector<T>::value) {
    return value.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else {
    return false;
  }
}

template <typename T>
void append(std::string& out, const T& value);

template <Described T>
void appendObject(std::string& out, const T& record) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... member) {
        (
            [&] {
              const auto& field = record.*member.field;
              if (member.omitEmpty && detail::isEmpty(field)) {
                return;
              }
              if (!first) {
                out += ',';
              }
              first = false;
              AppendQuoted(out, member.name);
              out += ':';
              detail::append(out, field);
            }(),
            ...);
      },
      Describe<T>::members);
  out += '}';
}

template <typename T>
void append(std::string& out, const T& value) {
  if constexpr (std::same_as<T, std::string>) {
    AppendQuoted(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (Integer<T>) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      detail::append(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    // An empty vector is written as null, as Go writes a nil slice.
    if (value.empty()) {
      out += "null";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      detail::append(out, value[i]);
    }
    out += ']';
  } else if constexpr (Described<T>) {
    detail::appendObject(out, value);
  } else {
    static_assert(Described<T>,
                  "no JSON form for this type: describe it with velka::json::Describe");
  }
}

}  // namespace detail

// value as JSON: a described record, text, a boolean, an integer, or an
// optional or vector of these. Absent optionals and empty vectors are
// written as null unless their member is marked kOmitEmpty.
template <typename T>
void AppendEncoded(std::string& out, const T& value) {
  detail::append(out, value);
}

template <typename T>
std::string Encode(const T& value) {
  std::string out;
  detail::append(out, value);
  return out;
}

}  // namespace velka::json
