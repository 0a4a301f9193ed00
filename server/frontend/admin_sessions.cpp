// The admin console: one card per simulated app active in the last hour,
// kept current by a long poll that the hub wakes early when an app event
// the console shows is committed.

#include <algorithm>
#include <stdexcept>

#include "server/frontend/admin_navigation.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/frontend/long_poll_query.hpp"

namespace velka::frontend {
namespace {

namespace asio = boost::asio;

// Templates read records by their field names.
tmpl::Value templateValue(const AppEvent& event) {
  return tmpl::Value::Map({
      {"AppEventId", event.AppEventId},
      {"EventType", event.EventType},
      {"PersonalNumber", event.PersonalNumber},
      {"PersonalNumberHash", event.PersonalNumberHash},
      {"AppState", event.AppState},
      {"AppStateString", event.AppStateString},
      {"OrderFlow", event.OrderFlow},
      {"OrderFlowString", event.OrderFlowString},
      {"OrderRef", event.OrderRef},
      {"UserVisibleDataDecoded", event.UserVisibleDataDecoded},
      {"UserVisibleDataFormat", event.UserVisibleDataFormat},
      {"UserVisibleDataHTML", event.UserVisibleDataHTML},
      {"LastClientName", event.LastClientName},
  });
}

tmpl::Value templateValue(const std::vector<AppEvent>& events) {
  std::vector<tmpl::Value> items;
  items.reserve(events.size());
  for (const AppEvent& event : events) items.push_back(templateValue(event));
  return tmpl::Value::List(std::move(items));
}

tmpl::Value templateValue(const std::vector<RequestAdminSection>& sections) {
  std::vector<tmpl::Value> items;
  for (const RequestAdminSection& entry : sections) {
    const AdminSection& section = entry.Section;
    items.push_back(tmpl::Value::Map({
        {"Section", tmpl::Value::Map({{"Id", section.Id},
                                      {"Title", section.Title},
                                      {"HeroIcon", section.HeroIcon},
                                      {"SVGPathData", section.SVGPathData}})},
        {"Active", entry.Active},
    }));
  }
  return tmpl::Value::List(std::move(items));
}

using SessionFilter = std::function<bool(const AppEvent&)>;

// With a "client" parameter (even an empty one), only the sessions whose
// last client has that name; otherwise all.
SessionFilter adminSessionAppEventsFilter(const http::Request& request) {
  if (!request.HasQuery("client")) return [](const AppEvent&) { return true; };
  return [client = request.Query("client")](const AppEvent& event) {
    return event.LastClientName && *event.LastClientName == client;
  };
}

}  // namespace

ErrorOr<std::vector<AppEvent>> App::adminSessionAppEvents(db::Tx& tx) const {
  auto numbers = tx.MostRecentlyActivePersonalNumbers();
  if (!numbers) return numbers.error();
  std::vector<AppEvent> sessions;
  for (const std::string& number : *numbers) {
    auto rows = tx.LastAppEventByPersonalNumber(number);
    if (!rows) return rows.error();
    if (rows->empty()) continue;
    auto session = frontendEventFromAppEvent(tx, rows->front());
    if (!session) return session.error();
    sessions.push_back(std::move(*session));
  }
  std::stable_sort(sessions.begin(), sessions.end(), [](const AppEvent& a, const AppEvent& b) {
    return a.PersonalNumber.value_or("") < b.PersonalNumber.value_or("");
  });
  return sessions;
}

ErrorOr<std::vector<AppEvent>> App::filteredAdminSessionAppEvents(
    const http::Request& request) const {
  auto tx = dbContext_.BeginRO();
  auto sessions = adminSessionAppEvents(*tx);
  tx->MustRollback();
  if (!sessions) return sessions.error();
  const SessionFilter wanted = adminSessionAppEventsFilter(request);
  std::vector<AppEvent> filtered;
  std::copy_if(sessions->begin(), sessions->end(), std::back_inserter(filtered), wanted);
  return filtered;
}

ErrorOr<std::string> App::adminRenderSessionEvents(const std::vector<AppEvent>& sessions) const {
  auto cards = templateSet_.FromFile("adminSessionsEvents.html");
  if (!cards) return cards.error();
  return (*cards)->Execute({{"sessionEvents", templateValue(sessions)}});
}

asio::awaitable<http::Response> App::adminHandler(http::Request& request) {
  if (!request.Header("HX-Request")) {
    auto sessions = filteredAdminSessionAppEvents(request);
    if (!sessions) co_return adminListFailed(sessions.error());
    co_return renderPage("adminSessions.html",
                         {{"requestURI", request.target},
                          {"sessionEvents", templateValue(*sessions)},
                          {"requestAdminSections", templateValue(requestAdminSections())}});
  }

  // A poll of the card list: answered when the hub reports a committed app
  // event that the console shows, or when the wait ends; either way with
  // the list as it is then.
  Subscription subscription(
      hub_, {.adminSessions = true, .adminSessionFilter = adminSessionAppEventsFilter(request)},
      std::nullopt);
  auto delivery = co_await subscription.Wait(kLongPollWait, request);
  if (!delivery) co_return longPollFailed(delivery.error());
  auto sessions = filteredAdminSessionAppEvents(request);
  if (!sessions) co_return adminPollReadFailed(sessions.error());
  auto rendered = adminRenderSessionEvents(*sessions);
  if (!rendered) co_return adminPollRenderFailed(rendered.error());
  http::Response response;
  response.Set("Content-Type", "text/html");
  response.body = std::move(*rendered);
  response = crossOrigin(std::move(response));
  if (*delivery) timeWake(response, adminPollWakes_, (*delivery)->committedAt);
  co_return response;
}

}  // namespace velka::frontend
