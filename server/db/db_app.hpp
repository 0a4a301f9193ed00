#pragma once

#include <cstdint>
#include <optional>

#include "server/db/db_orders.hpp"

// The app_event table: the life of the simulated app of each personal number,
// one full copy of the app's state per change. The newest row is the state.
namespace velka::db {

// Computed when a row is read, never stored.
struct AppEventSynthetic {
  // internal::PersonalNumberHash of the personal number as read; present
  // exactly when the number is not NULL. Browsers and the admin console use
  // it as the app's id.
  std::optional<uint64_t> PersonalNumberHash;

  friend bool operator==(const AppEventSynthetic&, const AppEventSynthetic&) = default;
};

struct AppEvent {
  int64_t AppEventId = 0;
  TimePoint AppEventTime{};
  NullString AppEventType;
  NullString LastClientName;
  NullString PersonalNumber;
  NullString AppState;
  NullString OrderRef;
  std::optional<int64_t> OrderEventId;
  NullString RobotCompleteImmediate;
  NullString RobotCompleteAfterCollect;
  NullString RobotCompleteWithState;
  AppEventSynthetic Synthetic;

  friend bool operator==(const AppEvent&, const AppEvent&) = default;
};

}  // namespace velka::db
