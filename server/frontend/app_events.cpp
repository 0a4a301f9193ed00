// The simulated app of a personal number as browsers follow it: the browser
// form of its rows, the long poll that answers with them, and the hand-over
// of committed app events to the hub.

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "platform/base64/base64.hpp"
#include "platform/log/log.hpp"
#include "platform/markdown/markdown.hpp"
#include "platform/strconv/parse_int.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/frontend/long_poll_query.hpp"

namespace velka::frontend {

namespace asio = boost::asio;

AppEvent App::frontendEventFromAppEvent(const db::AppEvent& row) const {
  AppEvent event;
  event.AppEventId = row.AppEventId;
  event.EventType = row.AppEventType.value_or("");
  event.PersonalNumber = row.PersonalNumber.value_or("");
  event.PersonalNumberHash = row.Synthetic.PersonalNumberHash;
  event.AppState = row.AppState.value_or("");
  event.AppStateString = *event.AppState;
  event.LastClientName = row.LastClientName;
  if (row.OrderEventId) {
    auto tx = dbContext_.BeginRO();
    auto orders = tx->LastOrderEvent({.OrderEventId = *row.OrderEventId});
    tx->MustRollback();
    if (!orders) {
      log::Fatalf("could not fetch order event belonging to app event: {}",
                  orders.error().message());
    }
    // A row and the order it names are written together, so the order is
    // there; should it not be, the event shows no order.
    if (!orders->empty()) {
      const db::OrderEvent& order = orders->front();
      if (order.OrderFlow) {
        event.OrderFlow = order.OrderFlow;
        event.OrderFlowString = *order.OrderFlow;
      }
      event.OrderRef = order.OrderRef;
      if (order.UserVisibleData) {
        event.UserVisibleDataDecoded =
            base64::Decode(*order.UserVisibleData).value_or("INVALID BASE64 DATA");
      }
      event.UserVisibleDataFormat = order.UserVisibleDataFormat;
    }
  }
  if (event.UserVisibleDataDecoded && event.UserVisibleDataFormat == "simpleMarkdownV1") {
    event.UserVisibleDataHTML = markdown::ToHtml(*event.UserVisibleDataDecoded);
  }
  return event;
}

void App::HandleAppEvent(db::Tx& tx, const db::AppEvent& row) {
  auto event = std::make_shared<const AppEvent>(frontendEventFromAppEvent(row));
  tx.AfterCommit([hub = hub_, event] { hub->AppSessions(event); });
  // Building the list reads every recent session; with no admin console
  // waiting, nobody would receive it. A console that starts waiting after
  // this check sees the new session when its wait ends.
  if (!hub_->HasAdminClients()) return;
  auto sessions = adminSessionAppEvents(tx);
  if (!sessions) {
    log::Printf("could not get admin session app events: {}", sessions.error().message());
    return;
  }
  auto list = std::make_shared<const std::vector<AppEvent>>(std::move(*sessions));
  tx.AfterCommit([hub = hub_, list] { hub->AdminSessions(list); });
}

asio::awaitable<ErrorOr<App::fetched>> App::fetchLast(std::string personalNumber, bool create) {
  fetched found;
  if (create) {
    auto write = [&](db::Tx& tx) -> Error {
      auto made = tx.LastAppEventByPersonalNumberOrCreate(personalNumber);
      if (!made) return made.error();
      found.event = std::move(made->event);
      found.created = made->created;
      return Error{};
    };
    Error failed = co_await dbContext_.Write(write, asio::use_awaitable);
    if (failed) co_return failed;
    co_return found;
  }
  auto tx = dbContext_.BeginRO();
  auto rows = tx->LastAppEventByPersonalNumber(personalNumber);
  tx->MustRollback();
  if (!rows) co_return rows.error();
  if (!rows->empty()) found.event = std::move(rows->front());
  co_return found;
}

asio::awaitable<http::Response> App::appEventsLongPollHandler(http::Request& request) {
  const std::string personalNumber = request.Query("personalNumber");
  if (personalNumber.empty()) co_return http::TextError(400, "personalNumber is required");
  const bool createApp = request.HasQuery("createApp");
  const bool fetchLastOn = wantsFetchLast(request, "personalNumber");
  auto from = parseFrom(request);
  if (!from) co_return http::TextError(400, from.error().message());

  // Registered before the last look-up: an event committed after it is
  // then seen by the look-up or delivered by the hub.
  Subscription subscription(hub_, {.appForPersonalNumber = personalNumber}, *from, false);
  std::vector<db::AppEvent> rows;
  if (*from) {
    auto tx = dbContext_.BeginRO();
    auto newer = tx->LastAppEventByPersonalNumber(personalNumber, *from);
    tx->MustRollback();
    if (!newer) co_return fetchLastFailed(newer.error());
    rows = std::move(*newer);
  }
  if ((*from && rows.empty()) || (!*from && fetchLastOn)) {
    auto last = co_await fetchLast(personalNumber, createApp);
    if (!last) co_return fetchLastFailed(last.error());
    if (last->event && (!*from || last->event->AppEventId > **from)) {
      rows.push_back(std::move(*last->event));
    }
  }
  // Oldest first, so that a browser applying them in order ends on the
  // newest state.
  std::reverse(rows.begin(), rows.end());

  LongPollResponseBody body{.NextFrom = *from};
  for (const db::AppEvent& row : rows) body.Events.push_back(frontendEventFromAppEvent(row));
  if (body.Events.empty()) {
    auto delivery = co_await subscription.Wait(kLongPollWait, request);
    if (!delivery) co_return longPollFailed(delivery.error());
    for (const auto& event : eventsOf(*delivery).appEvents) body.Events.push_back(*event);
  }
  for (const AppEvent& event : body.Events) {
    body.NextFrom = std::max(body.NextFrom.value_or(event.AppEventId), event.AppEventId);
  }
  co_return crossOrigin(orders::JsonResponse(200, body));
}

}  // namespace velka::frontend
