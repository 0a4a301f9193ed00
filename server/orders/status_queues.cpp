/*
 * Keeps one bounded queue of status messages per order reference, in a map that orderEventsMutex_
 * guards. Queues are handed out as shared pointers, so a sender or reader that already holds one
 * can go on using it after closeDeleteEvents has closed it and dropped it from the map.
 */
#include <boost/asio/use_awaitable.hpp>

#include "server/orders/orders.hpp"

namespace velka::orders {

void Orders::createOrderEventChannel(const std::string& orderRef) {
  auto queue = StatusQueue::New(statusQueueCapacity);
  std::lock_guard lock(orderEventsMutex_);
  OrderEvents[orderRef] = std::move(queue);
}

boost::asio::awaitable<void> Orders::sendEvent(Event event) {
  std::shared_ptr<StatusQueue> queue;
  {
    std::lock_guard lock(orderEventsMutex_);
    auto found = OrderEvents.find(event.OrderRef);
    if (found == OrderEvents.end()) co_return;
    queue = found->second;
    // The event is passed without a move, since the waiting send below still needs it when this
    // one finds no room.
    if (queue->TrySend(event)) co_return;
  }
  // Full (no reader keeps up): wait for room without holding the map.
  co_await queue->AsyncSend(std::move(event), boost::asio::use_awaitable);
}

void Orders::closeDeleteEvents(const std::string& orderRef) {
  std::lock_guard lock(orderEventsMutex_);
  auto found = OrderEvents.find(orderRef);
  if (found == OrderEvents.end()) return;
  found->second->Close();
  OrderEvents.erase(found);
}

std::shared_ptr<StatusQueue> Orders::LookupOrderEvents(const std::string& orderRef) {
  std::lock_guard lock(orderEventsMutex_);
  auto found = OrderEvents.find(orderRef);
  return found == OrderEvents.end() ? nullptr : found->second;
}

}  // namespace velka::orders
