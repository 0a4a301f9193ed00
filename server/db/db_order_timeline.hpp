#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/db/types.hpp"

// The order_timeline table: what happened to an order that its order_event
// rows do not tell, or not to the millisecond: the calls of its relying
// party with their answers, the tester opening it, a binding, a finalize and
// by whom, a timed step, its expiry. Append-only; an order's entries in the
// order of their times are its timeline.
namespace velka::db {

struct TimelineEntry {
  int64_t TimelineEntryId = 0;
  std::string OrderRef;
  int64_t At = 0;  // milliseconds since the epoch
  std::string Kind;
  std::string Detail;  // a JSON object of what the kind tells, "{}" when nothing

  friend bool operator==(const TimelineEntry&, const TimelineEntry&) = default;
};

// Which orders a list of recent orders holds; an absent filter holds all.
struct RecentOrdersFilter {
  NullString ClientName;
  NullString PersonalNumber;
};

}  // namespace velka::db
