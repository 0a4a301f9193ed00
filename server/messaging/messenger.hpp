#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "server/db/db.hpp"

// Routes each committing write to the parts of the server that react to it:
// its order events to the simulated app keeper, which may add app rows to
// the same write, and then every row of the write, the keeper's included,
// to the web service, which wakes the browsers waiting for them.
namespace velka::messaging {

// What the simulated app keeper does with an order event. It runs inside the
// committing transaction, before the SQL commit, and may write to it.
class OrderEventHandler {
 public:
  virtual ~OrderEventHandler() = default;
  virtual void HandleOrderEvent(db::Tx& tx, const db::OrderEvent& event) = 0;
};

// What the web service does with a committing write: it reads what it needs
// through the transaction and registers an after-commit hook that hands the
// rows on. An error undoes the write.
class FrontendEventHandler {
 public:
  virtual ~FrontendEventHandler() = default;
  virtual Error HandleEvents(db::Tx& tx, const std::vector<db::Event>& events) = 0;
};

class Messenger : public std::enable_shared_from_this<Messenger> {
 public:
  static std::shared_ptr<Messenger> NewMessenger();

  // The database context's listener factory: gives back the listener. A
  // second context ends the process.
  db::EventListener AttachDatabase(db::Context& context);
  // A second attachment of the same kind ends the process.
  void AttachApps(std::shared_ptr<OrderEventHandler> apps);
  void AttachFrontendApp(std::shared_ptr<FrontendEventHandler> app);

 private:
  Messenger() = default;
  // Runs on the database writer only, after every attachment was made at
  // start-up, so it reads the receivers without the lock.
  Error handleWrite(db::Tx& tx);

  bool databaseAttached_ = false;
  std::shared_ptr<FrontendEventHandler> frontendApp_;
  std::shared_ptr<OrderEventHandler> apps_;
  std::mutex mu_;  // held by the attach operations
};

}  // namespace velka::messaging
