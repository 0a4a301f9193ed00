// The simulated app of a personal number as browsers follow it: the browser
// form of its rows, the long poll that answers with them, and the hand-over
// of each committed write to the hub.

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "platform/base64/base64.hpp"
#include "platform/markdown/markdown.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/frontend/long_poll_query.hpp"

namespace velka::frontend {

namespace asio = boost::asio;

ErrorOr<AppEvent> App::frontendEventFromAppEvent(db::Tx& tx, const db::AppEvent& row) const {
  AppEvent event;
  event.AppEventId = row.AppEventId;
  event.EventType = row.AppEventType.value_or("");
  event.PersonalNumber = row.PersonalNumber.value_or("");
  event.PersonalNumberHash = row.Synthetic.PersonalNumberHash;
  event.AppState = row.AppState.value_or("");
  event.AppStateString = *event.AppState;
  event.LastClientName = row.LastClientName;
  if (row.OrderEventId) {
    auto order = tx.LastOrderEvent({.OrderEventId = *row.OrderEventId});
    if (!order) return order.error().Wrap("could not fetch order event belonging to app event");
    // A row and the order it names are written together, so the order is
    // there; should it not be, the event shows no order.
    if (*order) {
      if ((*order)->OrderFlow) {
        event.OrderFlow = (*order)->OrderFlow;
        event.OrderFlowString = *(*order)->OrderFlow;
      }
      event.OrderRef = (*order)->OrderRef;
      event.UserVisibleData = (*order)->UserVisibleData;
      event.UserVisibleDataFormat = (*order)->UserVisibleDataFormat;
    }
  }
  return event;
}

void RenderUserVisibleData(AppEvent& event) {
  if (!event.UserVisibleData || event.UserVisibleDataDecoded) return;
  event.UserVisibleDataDecoded =
      base64::Decode(*event.UserVisibleData).value_or("INVALID BASE64 DATA");
  if (event.UserVisibleDataFormat == "simpleMarkdownV1") {
    event.UserVisibleDataHTML = markdown::ToHtml(*event.UserVisibleDataDecoded);
  }
}

ErrorOr<std::vector<AppEvent>> App::frontendEvents(const std::vector<db::AppEvent>& rows) const {
  std::vector<AppEvent> events;
  if (rows.empty()) return events;
  auto tx = dbContext_.BeginRO();
  for (const db::AppEvent& row : rows) {
    auto event = frontendEventFromAppEvent(*tx, row);
    if (!event) return event.error();
    events.push_back(std::move(*event));
  }
  return events;
}

Error App::HandleEvents(db::Tx& tx, const std::vector<db::Event>& events) {
  auto change = std::make_shared<CommittedChange>();
  for (const db::Event& event : events) {
    if (event.Order) change->orders.push_back(std::make_shared<const db::OrderEvent>(*event.Order));
    if (event.App) {
      // Read through the committing transaction: the order a new app row
      // names may be part of this very write.
      auto app = frontendEventFromAppEvent(tx, *event.App);
      if (!app) return app.error();
      change->apps.push_back(std::make_shared<const AppEvent>(std::move(*app)));
    }
  }
  if (change->orders.empty() && change->apps.empty()) return {};
  // The hook runs as soon as the batch has committed: its time is the
  // commit's, to within the hooks of the writes before it.
  tx.AfterCommit([hub = hub_, change] {
    change->committedAt = std::chrono::steady_clock::now();
    hub->Deliver(change);
  });
  return {};
}

asio::awaitable<ErrorOr<App::Fetched>> App::fetchLast(std::string personalNumber, bool create) {
  Fetched found;
  {
    auto rows = dbContext_.BeginRO()->LastAppEventByPersonalNumber(personalNumber);
    if (!rows) co_return rows.error();
    if (!rows->empty()) found.event = std::move(rows->front());
  }
  // Only a number without an app goes through the writer; the write reads
  // again, so two first polls of one number make one app.
  if (found.event || !create) co_return found;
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

asio::awaitable<http::Response> App::appEventsLongPollHandler(http::Request& request) {
  const std::string personalNumber = request.Query("personalNumber");
  if (personalNumber.empty()) co_return BadRequest("personalNumber is required");
  const bool createApp = request.HasQuery("createApp");
  const bool fetchLastOn = WantsFetchLast(request, "personalNumber");
  auto from = ParseFrom(request);
  if (!from) co_return BadRequest(from.error().message());

  // Registered before the last look-up: a change committed after it is
  // then seen by the look-up or delivered by the hub.
  Subscription subscription(hub_, {.appForPersonalNumber = personalNumber}, *from);
  std::vector<db::AppEvent> rows;
  if (*from) {
    auto newer = dbContext_.BeginRO()->LastAppEventByPersonalNumber(personalNumber, *from);
    if (!newer) co_return FetchLastFailed(newer.error());
    rows = std::move(*newer);
  }
  if ((*from && rows.empty()) || (!*from && fetchLastOn)) {
    auto last = co_await fetchLast(personalNumber, createApp);
    if (!last) co_return FetchLastFailed(last.error());
    if (last->event && (!*from || last->event->AppEventId > **from)) {
      rows.push_back(std::move(*last->event));
    }
  }
  // Oldest first, so that a browser applying them in order ends on the
  // newest state.
  std::reverse(rows.begin(), rows.end());

  LongPollResponseBody body{.NextFrom = *from};
  auto events = frontendEvents(rows);
  if (!events) co_return FetchLastFailed(events.error());
  body.Events = std::move(*events);
  std::optional<std::chrono::steady_clock::time_point> wokenByCommitAt;
  if (body.Events.empty()) {
    auto delivery = co_await subscription.Wait(kLongPollWait, request);
    if (!delivery) co_return LongPollFailed(delivery.error());
    if (*delivery) {
      if (auto event = (*delivery)->AsAppEvent()) {
        body.Events.push_back(*event);
        wokenByCommitAt = (*delivery)->committedAt;
      }
    }
  }
  for (AppEvent& event : body.Events) {
    RenderUserVisibleData(event);
    body.NextFrom = std::max(body.NextFrom.value_or(event.AppEventId), event.AppEventId);
  }
  http::Response response = CrossOrigin(JsonAnswer(200, body));
  if (wokenByCommitAt) timeWake(response, appPollWakes_, *wokenByCommitAt);
  co_return response;
}

}  // namespace velka::frontend
