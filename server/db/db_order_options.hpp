#pragma once

#include <cstdint>

#include "server/db/types.hpp"

// The order_option table: what an order asked for beyond its order_event
// rows (the request values of API v6.0 that matter after creation) and
// whether its relying party cancelled it. Append-only like the event tables:
// a change appends a full copy of the newest row of the order, and the
// newest row is the current one. An order without rows asked for nothing
// more and was not cancelled.
namespace velka::db {

struct OrderOption {
  int64_t OrderOptionId = 0;
  TimePoint OrderOptionTime{};
  NullString OrderRef;
  // Phone orders only: who called whom, "user" or "RP".
  NullString CallInitiator;
  // The end user must show a machine-readable travel document.
  bool Mrtd = false;
  // The completion data carries a risk level.
  bool ReturnRisk = false;
  // The relying party cancelled the order: to API v6.0 it is gone.
  bool Cancelled = false;

  friend bool operator==(const OrderOption&, const OrderOption&) = default;
};

}  // namespace velka::db
