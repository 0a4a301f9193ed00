// The admin console: one card per simulated app active in the last hour
// (the most recently active ones when there are many, and a search by
// personal number), kept current by a long poll that the hub wakes early
// when an app event the console shows is committed.

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <fmt/core.h>

#include "platform/html/escape.hpp"
#include "server/frontend/admin_navigation.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/frontend/long_poll_query.hpp"
#include "server/frontend/scenario_description.hpp"
#include "server/internal/personal_number_hash.hpp"
#include "server/scenarios/bindings.hpp"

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

// The search as typed, without the blanks around it.
std::string adminSearch(const http::Request& request) {
  std::string search = request.Query("search");
  const auto first = search.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return search.substr(first, search.find_last_not_of(" \t") - first + 1);
}

}  // namespace

ErrorOr<std::vector<App::ActiveSession>> App::adminSessionAppEvents(db::Tx& tx) const {
  auto numbers = tx.MostRecentlyActivePersonalNumbers();
  if (!numbers) return numbers.error();
  std::vector<ActiveSession> sessions;
  for (const std::string& number : *numbers) {
    auto rows = tx.LastAppEventByPersonalNumber(number);
    if (!rows) return rows.error();
    if (rows->empty()) continue;
    auto session = frontendEventFromAppEvent(tx, rows->front());
    if (!session) return session.error();
    sessions.push_back(
        {std::make_shared<const AppEvent>(std::move(*session)), rows->front().AppEventTime});
  }
  return sessions;
}

Error App::loadAdminSessions() {
  auto sessions = adminSessionAppEvents(*dbContext_.BeginRO());
  if (!sessions) return sessions.error();
  hub_->SeedSessions(*sessions);
  return {};
}

ErrorOr<std::shared_ptr<const std::string>> App::adminSessionCard(
    const SharedAppEvent& session) const {
  {
    std::lock_guard lock(cardsMutex_);
    if (auto found = cards_.find(session->AppEventId); found != cards_.end()) return found->second;
  }
  auto card = templateSet_.FromFile("adminSessionCard.html");
  if (!card) return card.error();
  AppEvent shown = *session;
  RenderUserVisibleData(shown);
  auto html = (*card)->Execute({{"appEvent", templateValue(shown)}});
  if (!html) return html.error();
  auto rendered = std::make_shared<const std::string>(std::move(*html));
  std::lock_guard lock(cardsMutex_);
  // Cards of events that are no longer anyone's newest are never asked for
  // again; letting go of all of them now and then keeps the cache small.
  if (cards_.size() >= kMaxCards) cards_.clear();
  cards_.emplace(session->AppEventId, rendered);
  return rendered;
}

namespace {

// The places in a cached card for what is read fresh for every answer.
constexpr std::string_view kOrderMark = "<!--velka:order-->";
constexpr std::string_view kScenarioMark = "<!--velka:scenario-->";
constexpr std::string_view kBoundMark = "velka:bound";

void replaceMark(std::string& card, std::string_view mark, const std::string& text) {
  const auto at = card.find(mark);
  if (at != std::string::npos) card.replace(at, mark.size(), text);
}

}  // namespace

ErrorOr<std::string> App::adminCardNow(db::Tx& tx, const AppEvent& session,
                                       const std::vector<scenarios::Listed>& bindings,
                                       std::string card) const {
  std::string order;
  if (session.AppStateString != "idle" && session.OrderRef) {
    auto last = tx.LastOrderEventByOrderRef(*session.OrderRef);
    if (!last) return last.error();
    if (*last) {
      const db::OrderEvent& row = **last;
      std::string text = fmt::format("Order {}… · {} · {}", session.OrderRef->substr(0, 8),
                                     row.OrderFlow.value_or(""), row.OrderState.value_or(""));
      if (row.HintCode && !row.HintCode->empty()) text += " · " + *row.HintCode;
      // The line leads to everything Velka saw of the order.
      order = fmt::format(R"(<a href="/admin/orders/{}" class="hover:text-cyan-300">{}</a>)",
                          html::Escape(*session.OrderRef), html::Escape(text));
    }
  }
  std::string scenario;
  std::string bound;
  const std::string target = scenarios::PersonalNumberTarget(session.PersonalNumber.value_or(""));
  for (const scenarios::Listed& binding : bindings) {
    if (binding.target != target) continue;
    scenario = "Scenario: " + DescribeScenario(binding.scenario, binding.errorsRemaining);
    bound = binding.scenario.preset.empty() ? "custom" : binding.scenario.preset;
  }
  replaceMark(card, kOrderMark, order);
  replaceMark(card, kScenarioMark, html::Escape(scenario));
  replaceMark(card, kBoundMark, html::Escape(bound));
  return card;
}

ErrorOr<tmpl::Context> App::adminSessionsContext(const SessionList::Page& page) const {
  std::vector<tmpl::Value> cards;
  cards.reserve(page.sessions.size());
  // Each card's order and scenario as they are now, in one read.
  auto tx = dbContext_.BeginRO();
  auto bindings = scenarios::List(*tx);
  if (!bindings) return bindings.error();
  // What the list shows, in short: a poll that finds the list as its page
  // already shows it has nothing to send.
  uint64_t shown = internal::PersonalNumberHash(std::to_string(page.more));
  for (const SharedAppEvent& session : page.sessions) {
    auto cached = adminSessionCard(session);
    if (!cached) return cached.error();
    auto card = adminCardNow(*tx, *session, *bindings, **cached);
    if (!card) return card.error();
    shown = shown * 31 + std::hash<std::string>{}(*card);
    cards.push_back(tmpl::Value::Safe(std::move(*card)));
  }
  return tmpl::Context{{"sessionCards", tmpl::Value::List(std::move(cards))},
                       {"moreSessions", static_cast<int64_t>(page.more)},
                       {"shown", fmt::format("{:016x}", shown)}};
}

ErrorOr<std::string> App::adminRenderSessionEvents(const tmpl::Context& context) const {
  auto list = templateSet_.FromFile("adminSessionsEvents.html");
  if (!list) return list.error();
  return (*list)->Execute(context);
}

asio::awaitable<http::Response> App::adminHandler(http::Request& request) {
  const SessionFilter filter = adminSessionAppEventsFilter(request);
  const std::string search = adminSearch(request);
  if (!request.Header("HX-Request")) {
    auto page = co_await hub_->AdminSessions(filter, search);
    auto context = adminSessionsContext(page);
    if (!context) co_return RenderFailed(context.error());
    auto bindings = scenarioBindingsValue(search);
    if (!bindings) co_return RenderFailed(bindings.error());
    context->insert({{"requestURI", request.target},
                     {"scenarioBindings", *bindings},
                     {"scenarioPresets", scenarioPresetNames()},
                     {"search", search},
                     {"hasClient", request.HasQuery("client")},
                     {"adminPage", "sessions"},
                     {"client", request.Query("client")},
                     {"requestAdminSections", templateValue(requestAdminSections())}});
    co_return renderPage("adminSessions.html", *context);
  }

  // A poll of the card list: answered with the sessions the hub hands over
  // when it commits an app event of a session the console shows, or with
  // those it holds when the wait ends.
  Subscription subscription(
      hub_, {.adminSessions = true, .adminSessionFilter = filter, .adminSearch = search},
      std::nullopt);
  auto delivery = co_await subscription.Wait(kLongPollWait, request);
  if (!delivery) co_return LongPollFailed(delivery.error());
  SessionList::Page page;
  auto* changed = *delivery ? std::get_if<AdminSessionsChanged>(&(*delivery)->item) : nullptr;
  if (changed) {
    page = std::move(changed->page);
  } else {
    page = co_await hub_->AdminSessions(filter, search);
  }
  auto context = adminSessionsContext(page);
  if (!context) co_return AdminPollRenderFailed(context.error());
  http::Response response;
  // htmx leaves the page as it is on 204.
  if (context->at("shown").Text() == request.Query("shown")) {
    response.status = 204;
    co_return CrossOrigin(std::move(response));
  }
  auto rendered = adminRenderSessionEvents(*context);
  if (!rendered) co_return AdminPollRenderFailed(rendered.error());
  response.Set("Content-Type", "text/html");
  response.body = std::move(*rendered);
  response = CrossOrigin(std::move(response));
  if (*delivery) timeWake(response, adminPollWakes_, (*delivery)->committedAt);
  co_return response;
}

}  // namespace velka::frontend
