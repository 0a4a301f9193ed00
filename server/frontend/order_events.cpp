// An order as browsers follow it by its autostart token: the browser form of
// its rows and the long poll that answers with the newest one.

#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/frontend/long_poll_query.hpp"

namespace velka::frontend {

namespace asio = boost::asio;

// A missing event type becomes an empty string; the other fields are passed on as the row has
// them.
OrderEvent orderEventFromDBEvent(const db::OrderEvent& row) {
  return OrderEvent{
      .OrderEventId = row.OrderEventId,
      .EventType = row.OrderEventType.value_or(""),
      .State = row.OrderState,
      .AutoStartToken = row.AutoStartToken,
      .PersonalNumber = row.PersonalNumber,
  };
}

ErrorOr<std::optional<db::OrderEvent>> App::orderFetchLast(
    const std::string& autoStartToken) const {
  return dbContext_.BeginRO()->LastOrderEvent({.AutoStartToken = autoStartToken});
}

// Tries up to three sources in turn: the newest row after from, the newest row of the token, and a
// wait for the next commit.
asio::awaitable<http::Response> App::orderEventsLongPollHandler(http::Request& request) {
  const std::string token = request.Query("autoStartToken");
  if (token.empty()) co_return BadRequest("autoStartToken is required");
  const bool fetchLastOn = WantsFetchLast(request, "autoStartToken");
  auto from = ParseFrom(request);
  if (!from) co_return BadRequest(from.error().message());

  // Registered before the last look-up, as for the app poll.
  Subscription subscription(hub_, {.orderAutoStartToken = token}, *from);
  std::optional<db::OrderEvent> found;
  if (*from) {
    auto newer = dbContext_.BeginRO()->LastOrderEvent(
        {.AutoStartToken = token, .OrderEventIdAfter = **from});
    if (!newer) co_return FetchLastFailed(newer.error());
    found = std::move(*newer);
  }
  // With a from this is a second look, without one it happens only on request. A row counts only
  // if it is newer than from: for from=7, a last row 7 leaves found empty and leads to the wait,
  // while a row 9 is answered at once.
  if ((*from && !found) || (!*from && fetchLastOn)) {
    auto last = orderFetchLast(token);
    if (!last) co_return FetchLastFailed(last.error());
    if (*last && (!*from || (*last)->OrderEventId > **from)) found = std::move(*last);
  }

  // Starting from the client's own value means that a wait without an event hands back the same
  // cursor.
  OrderLongPollResponseBody body{.NextFrom = *from};
  // Set only when a commit ended the wait; a row found by look-up has no wake to time.
  std::optional<std::chrono::steady_clock::time_point> wokenByCommitAt;
  if (found) {
    body.Events.push_back(orderEventFromDBEvent(*found));
  } else {
    auto delivery = co_await subscription.Wait(kLongPollWait, request);
    if (!delivery) co_return LongPollFailed(delivery.error());
    if (*delivery) {
      if (auto event = (*delivery)->AsOrderEvent()) {
        body.Events.push_back(orderEventFromDBEvent(*event));
        wokenByCommitAt = (*delivery)->committedAt;
      }
    }
  }
  for (const OrderEvent& event : body.Events) {
    // The cursor never moves back: from=7 with event 9 gives 9, and without a from the event's own
    // id is taken.
    body.NextFrom = std::max(body.NextFrom.value_or(event.OrderEventId), event.OrderEventId);
  }
  http::Response response = CrossOrigin(JsonAnswer(200, body));
  if (wokenByCommitAt) timeWake(response, orderPollWakes_, *wokenByCommitAt);
  co_return response;
}

}  // namespace velka::frontend
