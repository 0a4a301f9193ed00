#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/describe.hpp"
#include "server/db/db_app.hpp"
#include "server/db/db_orders.hpp"

// The browser forms of the stored rows: what the long polls answer and what
// the admin console renders. Built once per committed row and shared,
// unchanged, by everyone who receives them.
namespace velka::frontend {

struct AppEvent {
  int64_t AppEventId = 0;
  std::string EventType;
  std::optional<std::string> PersonalNumber;  // always present, "" for NULL
  std::optional<uint64_t> PersonalNumberHash;
  std::optional<std::string> AppState;  // always present, "" for NULL
  std::string AppStateString;
  std::optional<std::string> OrderFlow;
  std::string OrderFlowString;
  std::optional<std::string> OrderRef;
  // The order's user-visible data as stored (Base64), which browsers are
  // not sent; RenderUserVisibleData fills in the three members after it.
  std::optional<std::string> UserVisibleData;
  std::optional<std::string> UserVisibleDataDecoded;
  std::optional<std::string> UserVisibleDataFormat;
  std::optional<std::string> UserVisibleDataHTML;
  std::optional<std::string> LastClientName;
};

struct OrderEvent {
  int64_t OrderEventId = 0;
  std::string EventType;
  std::optional<std::string> State;
  std::optional<std::string> AutoStartToken;
  std::optional<std::string> PersonalNumber;
};

// The answers of /app-events-poll and /order-events-poll.
struct LongPollResponseBody {
  std::optional<int64_t> NextFrom;
  std::vector<AppEvent> Events;
};
struct OrderLongPollResponseBody {
  std::optional<int64_t> NextFrom;
  std::vector<OrderEvent> Events;
};

OrderEvent orderEventFromDBEvent(const db::OrderEvent& event);

// What the event shows of its order's user-visible data: the text decoded
// from Base64 and, for "simpleMarkdownV1", rendered as HTML. Done on the way
// to a browser, by whoever sends the event there, so that the database
// writer, which builds the events of its commits, never renders.
void RenderUserVisibleData(AppEvent& event);

}  // namespace velka::frontend

template <>
struct velka::json::Describe<velka::frontend::AppEvent> {
  using R = velka::frontend::AppEvent;
  static constexpr auto members = std::tuple{
      Member("appEventId", &R::AppEventId),
      Member("eventType", &R::EventType),
      Member("personalNumber", &R::PersonalNumber, kOmitEmpty),
      Member("personalNumberHash", &R::PersonalNumberHash, kOmitEmpty),
      Member("appState", &R::AppState, kOmitEmpty),
      Member("AppStateString", &R::AppStateString),
      Member("orderFlow", &R::OrderFlow, kOmitEmpty),
      Member("OrderFlowString", &R::OrderFlowString),
      Member("orderRef", &R::OrderRef, kOmitEmpty),
      Member("userVisibleDataDecoded", &R::UserVisibleDataDecoded, kOmitEmpty),
      Member("userVisibleDataFormat", &R::UserVisibleDataFormat, kOmitEmpty),
      Member("userVisibleDataHTML", &R::UserVisibleDataHTML, kOmitEmpty),
      Member("lastClientName", &R::LastClientName, kOmitEmpty),
  };
};

template <>
struct velka::json::Describe<velka::frontend::OrderEvent> {
  using R = velka::frontend::OrderEvent;
  static constexpr auto members = std::tuple{
      Member("orderEventId", &R::OrderEventId),
      Member("eventType", &R::EventType),
      Member("state", &R::State, kOmitEmpty),
      Member("autoStartToken", &R::AutoStartToken, kOmitEmpty),
      Member("personalNumber", &R::PersonalNumber, kOmitEmpty),
  };
};

template <>
struct velka::json::Describe<velka::frontend::LongPollResponseBody> {
  using R = velka::frontend::LongPollResponseBody;
  static constexpr auto members =
      std::tuple{Member("nextFrom", &R::NextFrom), Member("events", &R::Events)};
};

template <>
struct velka::json::Describe<velka::frontend::OrderLongPollResponseBody> {
  using R = velka::frontend::OrderLongPollResponseBody;
  static constexpr auto members =
      std::tuple{Member("nextFrom", &R::NextFrom), Member("events", &R::Events)};
};
