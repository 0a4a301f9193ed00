#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "platform/json/describe.hpp"

namespace velka::orders {

// A status message on an order's status queue. The server fills only
// OrderRef and Type; Message stays empty but is always written.
struct Event {
  std::string OrderFlow;
  std::string OrderRef;
  std::string Type;
  std::string Message;
  std::optional<std::string> PersonalNumber;
  std::optional<std::string> UserVisibleData;
  std::optional<std::string> UserVisibleDataFormat;
};

}  // namespace velka::orders

template <>
struct velka::json::Describe<velka::orders::Event> {
  using R = velka::orders::Event;
  static constexpr auto members =
      std::tuple{Member("orderFlow", &R::OrderFlow, kOmitEmpty),
                 Member("orderRef", &R::OrderRef),
                 Member("type", &R::Type),
                 Member("message", &R::Message),
                 Member("personalNumber", &R::PersonalNumber, kOmitEmpty),
                 Member("userVisibleData", &R::UserVisibleData, kOmitEmpty),
                 Member("userVisibleDataFormat", &R::UserVisibleDataFormat, kOmitEmpty)};
};
