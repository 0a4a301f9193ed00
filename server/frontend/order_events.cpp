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
  // The hook runs as soon as the batch has committed: its time is the
  // commit's, to within the hooks of the writes before it.
  tx.AfterCommit([hub = hub_, row] {
    hub->Orders(std::make_shared<const CommittedOrderEvent>(
        CommittedOrderEvent{.row = row, .committedAt = std::chrono::steady_clock::now()}));
  });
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

asio::awaitable<void> App::recordOrderPollWake(std::chrono::steady_clock::time_point committedAt) {
  orderPollWakes_.Record(std::chrono::steady_clock::now() - committedAt);
  co_return;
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
  std::optional<std::chrono::steady_clock::time_point> wokenByCommitAt;
  if (found) {
    body.Events.push_back(orderEventFromDBEvent(*found));
  } else {
    auto delivery = co_await subscription.Wait(kLongPollWait, request);
    if (!delivery) co_return longPollFailed(delivery.error());
    for (const auto& event : eventsOf(*delivery).orderEvents) {
      body.Events.push_back(orderEventFromDBEvent(event->row));
      wokenByCommitAt = event->committedAt;
    }
  }
  for (const OrderEvent& event : body.Events) {
    body.NextFrom = std::max(body.NextFrom.value_or(event.OrderEventId), event.OrderEventId);
  }
  http::Response response = crossOrigin(orders::JsonResponse(200, body));
  if (wokenByCommitAt) {
    // Timed once the answer is written: from the commit to the browser's
    // socket.
    response.afterWrite = [self = shared_from_this(), committedAt = *wokenByCommitAt] {
      return self->recordOrderPollWake(committedAt);
    };
  }
  co_return response;
}

}  // namespace velka::frontend
