// An order as browsers follow it by its autostart token: the browser form of
// its rows, the long poll that answers with the newest one, and the
// hand-over of committed order events to the hub.

#include "platform/log/log.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/frontend/long_poll_query.hpp"

namespace velka::frontend {

namespace asio = boost::asio;

OrderEvent orderEventFromDBEvent(const db::OrderEvent& row) {
  return OrderEvent{
      .OrderEventId = row.OrderEventId,
      .EventType = row.OrderEventType.value_or(""),
      .State = row.OrderState,
      .AutoStartToken = row.AutoStartToken,
      .PersonalNumber = row.PersonalNumber,
  };
}

void App::HandleOrderEvent(db::Tx& tx, const db::OrderEvent& row) {
  tx.AfterCommit(
      [hub = hub_, event = std::make_shared<const db::OrderEvent>(row)] { hub->Orders(event); });
}

ErrorOr<std::optional<db::OrderEvent>> App::orderFetchLast(
    const std::string& autoStartToken) const {
  auto tx = dbContext_.BeginRO();
  auto rows = tx->LastOrderEvent({.AutoStartToken = autoStartToken});
  tx->MustRollback();
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<db::OrderEvent>();
  return std::optional<db::OrderEvent>(std::move(rows->front()));
}

asio::awaitable<http::Response> App::orderEventsLongPollHandler(http::Request& request) {
  const std::string token = request.Query("autoStartToken");
  if (token.empty()) co_return http::TextError(400, "autoStartToken is required");
  const bool fetchLastOn = wantsFetchLast(request, "autoStartToken");
  auto from = parseFrom(request);
  if (!from) co_return http::TextError(400, from.error().message());

  // Registered before the last look-up, as for the app poll.
  Subscription subscription(hub_, {.orderAutoStartToken = token}, *from, false);
  std::optional<db::OrderEvent> found;
  if (*from) {
    auto tx = dbContext_.BeginRO();
    auto newer = tx->LastOrderEvent({.AutoStartToken = token, .OrderEventIdAfter = **from});
    tx->MustRollback();
    if (!newer) co_return fetchLastFailed(newer.error());
    if (!newer->empty()) found = std::move(newer->front());
  }
  if ((*from && !found) || (!*from && fetchLastOn)) {
    auto last = orderFetchLast(token);
    if (!last) co_return fetchLastFailed(last.error());
    if (*last && (!*from || (*last)->OrderEventId > **from)) found = std::move(*last);
  }

  OrderLongPollResponseBody body{.NextFrom = *from};
  if (found) {
    body.Events.push_back(orderEventFromDBEvent(*found));
  } else {
    auto delivery = co_await subscription.Wait(kLongPollWait, request);
    if (!delivery) co_return longPollFailed(delivery.error());
    for (const auto& event : eventsOf(*delivery).orderEvents) {
      body.Events.push_back(orderEventFromDBEvent(*event));
    }
  }
  for (const OrderEvent& event : body.Events) {
    body.NextFrom = std::max(body.NextFrom.value_or(event.OrderEventId), event.OrderEventId);
  }
  co_return crossOrigin(orders::JsonResponse(200, body));
}

}  // namespace velka::frontend
