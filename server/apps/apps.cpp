#include "server/apps/apps.hpp"

#include <optional>
#include <string>

#include "platform/log/log.hpp"

namespace velka::apps {
namespace {

constexpr const char* kIdle = "idle";
constexpr const char* kActive = "active";

// The state an order event of this type puts the app in; none for the types
// that leave the app alone.
std::optional<std::string> nextState(const std::string& orderEventType) {
  if (orderEventType == "order.created" || orderEventType == "order.bound") return kActive;
  if (orderEventType == "order.finalized") return kIdle;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Apps> Apps::NewApps() { return std::shared_ptr<Apps>(new Apps()); }

void Apps::HandleOrderEvent(db::Tx& tx, const db::OrderEvent& event) {
  if (!event.PersonalNumber) return;
  auto newest = tx.LastAppEventByPersonalNumberOrCreate(*event.PersonalNumber);
  if (!newest) return;
  const db::AppEvent& app = newest->event;
  if (!app.AppState || !event.OrderEventType) return;
  auto next = nextState(*event.OrderEventType);
  if (!next) return;

  const std::string& current = *app.AppState;
  if (current != kIdle && current != kActive) return;
  // Idle to idle or active to active is unexpected but let through: the app
  // follows the newest order event.
  if (current == *next) log::Printf("strange app transition from {} to {}", current, *next);

  db::AppEvent update = app;
  update.AppEventType = "app.update";
  update.AppState = *next;
  if (*next == kIdle) {
    update.OrderRef = std::nullopt;
    update.OrderEventId = std::nullopt;
  } else {
    if (!event.OrderRef) return;
    update.LastClientName = event.ClientName;
    update.OrderRef = event.OrderRef;
    update.OrderEventId = event.OrderEventId;
  }
  // Nobody to tell: the order event's write commits either way.
  (void)tx.InsertAppEvents({update});
}

}  // namespace velka::apps
