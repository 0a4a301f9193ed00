#include "server/messaging/messenger.hpp"

#include "platform/log/log.hpp"

namespace velka::messaging {

std::shared_ptr<Messenger> Messenger::NewMessenger() {
  return std::shared_ptr<Messenger>(new Messenger());
}

db::EventListener Messenger::AttachDatabase(db::Context& context) {
  std::lock_guard lock(mu_);
  if (dbContext_ != nullptr) log::Fatal("database context already attached to messenger");
  dbContext_ = &context;
  return [self = shared_from_this()](const db::Event& event) { self->handleEvent(event); };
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

void Messenger::handleEvent(const db::Event& event) {
  if (event.Order) {
    // The app keeper first: what it inserts belongs to the same transaction.
    if (apps_) apps_->HandleOrderEvent(*event.Tx, *event.Order);
    if (frontendApp_) frontendApp_->HandleOrderEvent(*event.Tx, *event.Order);
  }
  if (event.App && frontendApp_) frontendApp_->HandleAppEvent(*event.Tx, *event.App);
}

}  // namespace velka::messaging
