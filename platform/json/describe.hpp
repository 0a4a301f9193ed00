#pragma once

#include <concepts>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

// How a plain record maps to a JSON object, written once and used both to
// read the record (Decode) and to write it (Encode). A record becomes JSON
// by specializing Describe next to it, at namespace scope outside the
// record's own namespace:
//
//   struct PingClient { std::string CommonName; };
//
//   template <> struct velka::json::Describe<PingClient> {
//     static constexpr auto members = std::tuple{
//         Member("commonName", &PingClient::CommonName, kOmitEmpty)};
//   };
//
// Members are written in the order listed. Member types: std::string, bool,
// integers, std::optional<X>, std::vector<X> and other described records.
namespace velka::json {

template <typename T>
struct Describe;

// Leaves a member out of the written object when it holds false, 0, an
// empty text, an empty vector or an absent optional (Go's omitempty). A
// nested record is never empty.
struct OmitEmptyTag {
  explicit OmitEmptyTag() = default;
};
inline constexpr OmitEmptyTag kOmitEmpty{};

template <typename Record, typename Field>
struct Member {
  constexpr Member(std::string_view name, Field Record::*field) : name(name), field(field) {}
  constexpr Member(std::string_view name, Field Record::*field, OmitEmptyTag)
      : name(name), field(field), omitEmpty(true) {}

  std::string_view name;
  Field Record::*field;
  bool omitEmpty = false;
};

template <typename T>
concept Described = requires {
  Describe<T>::members;
};

namespace detail {

// Type tests shared by the reader and the writer.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename Allocator>
struct IsVector<std::vector<T, Allocator>> : std::true_type {};

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

}  // namespace detail

}  // namespace velka::json
