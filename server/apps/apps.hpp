#pragma once

#include <memory>

#include "server/db/db.hpp"
#include "server/messaging/messenger.hpp"

// The simulated apps: each personal number has one app, idle or busy with an
// order. The keeper follows the order events and records each change of an
// app as a new row in the app_event table.
namespace velka::apps {

class Apps : public messaging::OrderEventHandler {
 public:
  static std::shared_ptr<Apps> NewApps();

  // Moves the app of the event's personal number to the state the event's
  // type calls for: active on "order.created" and "order.bound", idle on
  // "order.finalized". Creates the app first if the number has none. Any
  // event it cannot apply is dropped without a word; the write goes on.
  void HandleOrderEvent(db::Tx& tx, const db::OrderEvent& event) override;

 private:
  Apps() = default;
};

}  // namespace velka::apps
