#pragma once

#include <memory>
#include <mutex>

#include "server/db/db.hpp"

// Routes the events of each committing transaction to the parts of the
// server that react to them: order events to the simulated app keeper, and
// both kinds to the web service, which wakes the browsers waiting for them.
namespace velka::messaging {

// What the simulated app keeper does with an order event. It runs inside the
// committing transaction, before the SQL commit, and may write to it.
class OrderEventHandler {
 public:
  virtual ~OrderEventHandler() = default;
  virtual void HandleOrderEvent(db::Tx& tx, const db::OrderEvent& event) = 0;
};

// What the web service does with both kinds of events; it registers
// after-commit hooks on the transaction.
class FrontendEventHandler : public OrderEventHandler {
 public:
  virtual void HandleAppEvent(db::Tx& tx, const db::AppEvent& event) = 0;
};

class Messenger : public std::enable_shared_from_this<Messenger> {
 public:
  static std::shared_ptr<Messenger> NewMessenger();

  // The database context's listener factory: records the context and gives
  // back the listener. A second context ends the process.
  db::EventListener AttachDatabase(db::Context& context);
  // A second attachment of the same kind ends the process.
  void AttachApps(std::shared_ptr<OrderEventHandler> apps);
  void AttachFrontendApp(std::shared_ptr<FrontendEventHandler> app);

 private:
  Messenger() = default;
  // Runs on the database writer only, after every attachment was made at
  // start-up, so it reads the receivers without the lock.
  void handleEvent(const db::Event& event);

  db::Context* dbContext_ = nullptr;
  std::shared_ptr<FrontendEventHandler> frontendApp_;
  std::shared_ptr<OrderEventHandler> apps_;
  std::mutex mu_;  // held by the attach operations
};

}  // namespace velka::messaging
