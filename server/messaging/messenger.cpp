#include "server/messaging/messenger.hpp"

#include "platform/log/log.hpp"

namespace velka::messaging {

std::shared_ptr<Messenger> Messenger::NewMessenger() {
  return std::shared_ptr<Messenger>(new Messenger());
}

db::EventListener Messenger::AttachDatabase(db::Context&) {
  std::lock_guard lock(mu_);
  if (databaseAttached_) log::Fatal("database context already attached to messenger");
  databaseAttached_ = true;
  return [self = shared_from_this()](db::Tx& tx) { return self->handleWrite(tx); };
}

void Messenger::AttachApps(std::shared_ptr<OrderEventHandler> apps) {
  std::lock_guard lock(mu_);
  if (apps_) log::Fatal("apps already attached to messenger");
  apps_ = std::move(apps);
}

void Messenger::AttachFrontendApp(std::shared_ptr<FrontendEventHandler> app) {
  std::lock_guard lock(mu_);
  if (frontendApp_) log::Fatal("app already attached to messenger");
  frontendApp_ = std::move(app);
}

Error Messenger::handleWrite(db::Tx& tx) {
  if (apps_) {
    // Only the write's own order events move apps; the keeper's rows join
    // the list as it goes, which is why the list is indexed and the row
    // copied rather than held by reference.
    const size_t written = tx.Events().size();
    for (size_t i = 0; i < written; ++i) {
      if (!tx.Events()[i].Order) continue;
      const db::OrderEvent order = *tx.Events()[i].Order;
      apps_->HandleOrderEvent(tx, order);
    }
  }
  // Then every row of the write, the keeper's included, in the order stored.
  if (frontendApp_) return frontendApp_->HandleEvents(tx, tx.Events());
  return {};
}

}  // namespace velka::messaging
