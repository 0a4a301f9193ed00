#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/db/types.hpp"

// The order_event table: one row for every step in the life of an order, each
// a full copy of the order at that step. The newest row is the order's state.
namespace velka::db {

struct OrderEvent {
  int64_t OrderEventId = 0;
  TimePoint OrderEventTime{};
  NullString OrderEventType;
  NullString ClientName;
  NullString PersonalNumber;
  NullString OrderRef;
  NullString OrderFlow;
  NullString OrderState;
  NullString EndUserIp;
  NullString UserVisibleData;
  NullString UserVisibleDataFormat;
  NullString UserNonVisibleData;
  NullString AutoStartToken;
  NullString QrStartToken;
  NullString QrStartSecret;
  NullString CollectStatus;
  NullString HintCode;
  NullString CompletionData;

  friend bool operator==(const OrderEvent&, const OrderEvent&) = default;
};

// What an order's timeline tells of one of its rows (a JSON object with
// the time "at" and the "kind" of event), kept on the row itself. An empty
// note takes the row's note back.
struct RowNote {
  int64_t OrderEventId = 0;
  std::string Note;
};

// Each present field adds one condition; an empty text still adds its
// condition and matches rows whose column is the empty text.
struct OrderEventFilter {
  NullString OrderRef;
  NullString ClientName;
  NullString PersonalNumber;
  NullString OrderState;
  NullString AutoStartToken;
  std::optional<int64_t> OrderEventId;
  std::optional<int64_t> OrderEventIdAfter;
  NullString QrStartToken;
};

}  // namespace velka::db
