#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/db/types.hpp"

// The scenario tables, append-only like the rest of the store: a change
// appends a full copy of the newest row, and the newest row is the current
// one.
namespace velka::db {

// scenario_binding: a scenario set for a target ("default",
// "personal-number/PN" or "order/REF").
struct ScenarioBinding {
  int64_t ScenarioBindingId = 0;
  TimePoint ScenarioBindingTime{};
  std::string Target;
  // The scenario in its stored JSON form; none once it was removed.
  NullString Scenario;
  // For a personal number: how many more orders it applies to; none when
  // it applies to all.
  std::optional<int64_t> OrdersLeft;
  // The calls counted against its injected errors, a JSON object by
  // endpoint.
  std::string Calls = "{}";

  friend bool operator==(const ScenarioBinding&, const ScenarioBinding&) = default;
};

// order_script: the steps an order walks through and where it is in them.
struct OrderScript {
  int64_t OrderScriptId = 0;
  TimePoint OrderScriptTime{};
  std::string OrderRef;
  std::string Steps = "[]";  // JSON array
  int64_t Step = 0;
  int64_t StepCollects = 0;
  int64_t StepStarted = 0;  // milliseconds since the epoch
  // When the current step's time is up, in milliseconds since the epoch;
  // none when no time ends it.
  std::optional<int64_t> WakesAt;

  friend bool operator==(const OrderScript&, const OrderScript&) = default;
};

}  // namespace velka::db
