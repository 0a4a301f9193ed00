// The admin console: one card per simulated app active in the last hour
// (the most recently active ones when there are many, and a search by
// personal number), kept current by a long poll that the hub wakes early
// when an app event the console shows is committed. A poll that sends back
// the cards its page holds is answered only the cards that changed since.

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

#include "platform/html/escape.hpp"
#include "server/frontend/admin_navigation.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/card_diff.hpp"
#include "server/frontend/frontend.hpp"
#include "server/frontend/long_poll_query.hpp"
#include "server/frontend/scenario_description.hpp"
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
// last client has that name; otherwise none, which lets all through.
SessionFilter adminSessionAppEventsFilter(const http::Request& request) {
  if (!request.HasQuery("client")) return nullptr;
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

ErrorOr<std::vector<StoredSession>> App::adminSessionAppEvents(db::Tx& tx) const {
  auto numbers = tx.MostRecentlyActivePersonalNumbers();
  if (!numbers) return numbers.error();
  std::vector<StoredSession> sessions;
  for (const std::string& number : *numbers) {
    auto rows = tx.LastAppEventByPersonalNumber(number);
    if (!rows) return rows.error();
    if (rows->empty()) continue;
    auto session = frontendEventFromAppEvent(tx, rows->front());
    if (!session) return session.error();
    SharedOrderEvent order;
    if (session->OrderRef) {
      auto last = tx.LastOrderEventByOrderRef(*session->OrderRef);
      if (!last) return last.error();
      if (*last) order = std::make_shared<const db::OrderEvent>(std::move(**last));
    }
    sessions.push_back({std::make_shared<const AppEvent>(std::move(*session)),
                        rows->front().AppEventTime, std::move(order)});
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
constexpr std::string_view kVersionMark = "velka:version";

void replaceMark(std::string& card, std::string_view mark, std::string_view text) {
  const auto at = card.find(mark);
  if (at != std::string::npos) card.replace(at, mark.size(), text);
}

// The order line: the order's reference, flow, state and hint code, which
// leads to everything Velka saw of the order.
std::string orderLine(const AppEvent& session, const db::OrderEvent& row) {
  std::string text = fmt::format("Order {}… · {} · {}", session.OrderRef->substr(0, 8),
                                 row.OrderFlow.value_or(""), row.OrderState.value_or(""));
  if (row.HintCode && !row.HintCode->empty()) text += " · " + *row.HintCode;
  return fmt::format(R"(<a href="/admin/orders/{}" class="hover:text-cyan-300">{}</a>)",
                     html::Escape(*session.OrderRef), html::Escape(text));
}

// 64-bit FNV-1a, continued from `hash` over the bytes of the text.
uint64_t mix(uint64_t hash, std::string_view text) {
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3;
  return hash;
}

}  // namespace

ErrorOr<std::vector<App::AdminCard>> App::adminCardsNow(const SessionList::Page& page) const {
  std::vector<AdminCard> cards;
  cards.reserve(page.sessions.size());
  auto tx = dbContext_.BeginRO();
  auto bindings = scenarios::List(*tx);
  if (!bindings) return bindings.error();
  std::unordered_map<std::string, const scenarios::Listed*> bindingOf;
  for (const scenarios::Listed& binding : *bindings) bindingOf[binding.target] = &binding;
  for (const SessionList::Session& session : page.sessions) {
    const AppEvent& event = *session.event;
    AdminCard card{.event = session.event};
    if (event.AppStateString != "idle" && event.OrderRef) {
      SharedOrderEvent row = session.order;
      // The hub knows the order's rows from the writes it saw; a session
      // whose order it has not seen is read from the store.
      if (!row) {
        auto last = tx->LastOrderEventByOrderRef(*event.OrderRef);
        if (!last) return last.error();
        if (*last) row = std::make_shared<const db::OrderEvent>(std::move(**last));
      }
      if (row) card.order = orderLine(event, *row);
    }
    auto binding =
        bindingOf.find(scenarios::PersonalNumberTarget(event.PersonalNumber.value_or("")));
    if (binding != bindingOf.end()) {
      const scenarios::Listed& listed = *binding->second;
      card.scenario = "Scenario: " + DescribeScenario(listed.scenario, listed.errorsRemaining);
      card.bound = listed.scenario.preset.empty() ? "custom" : listed.scenario.preset;
    }
    // Everything the card shows: its app event (which renders the same for
    // a given id) and the three parts filled in for the answer. The salt
    // makes a page that outlived the process take every card anew.
    uint64_t version = mix(cardSalt_, std::to_string(event.AppEventId));
    for (const std::string* part : {&card.order, &card.scenario, &card.bound}) {
      version = mix(version, "\x1f");
      version = mix(version, *part);
    }
    card.version = {.id = event.PersonalNumberHash.value_or(0), .version = version >> 16};
    cards.push_back(std::move(card));
  }
  return cards;
}

ErrorOr<std::string> App::adminCardHtml(const AdminCard& card, bool outOfBand) const {
  auto cached = adminSessionCard(card.event);
  if (!cached) return cached.error();
  std::string html = **cached;
  std::string version = HeldCardText(card.version);
  // A changed card replaces the page's element of the same id.
  if (outOfBand) version += R"(" hx-swap-oob="true)";
  replaceMark(html, kVersionMark, version);
  replaceMark(html, kOrderMark, card.order);
  replaceMark(html, kScenarioMark, html::Escape(card.scenario));
  replaceMark(html, kBoundMark, html::Escape(card.bound));
  return html;
}

ErrorOr<std::string> App::adminRenderSessionEvents(const std::vector<AdminCard>& cards,
                                                   std::size_t more) const {
  std::vector<tmpl::Value> rendered;
  rendered.reserve(cards.size());
  for (const AdminCard& card : cards) {
    auto html = adminCardHtml(card, false);
    if (!html) return html.error();
    rendered.push_back(tmpl::Value::Safe(std::move(*html)));
  }
  auto list = templateSet_.FromFile("adminSessionsEvents.html");
  if (!list) return list.error();
  return (*list)->Execute({{"sessionCards", tmpl::Value::List(std::move(rendered))},
                           {"moreSessions", static_cast<int64_t>(more)}});
}

ErrorOr<std::string> App::adminRenderSessionChanges(const std::vector<AdminCard>& cards,
                                                    const CardDiff& diff, std::size_t more) const {
  // A replaced card stands alone; new cards that go before the same card
  // (those of numbers next to each other) share one placement.
  std::vector<tmpl::Value> changes;
  std::vector<tmpl::Value> placed;
  std::string before;
  auto place = [&] {
    if (placed.empty()) return;
    changes.push_back(tmpl::Value::Map(
        {{"before", before}, {"cards", tmpl::Value::List(std::exchange(placed, {}))}}));
  };
  for (const CardChange& change : diff.send) {
    auto html = adminCardHtml(cards[change.index], change.replace);
    if (!html) return html.error();
    if (change.replace) {
      place();
      changes.push_back(tmpl::Value::Map({{"card", tmpl::Value::Safe(std::move(*html))}}));
      continue;
    }
    const std::string anchor = change.before ? fmt::format("admin-session-{}", *change.before)
                                             : std::string("admin-more-sessions");
    if (anchor != before) place();
    before = anchor;
    placed.push_back(tmpl::Value::Safe(std::move(*html)));
  }
  place();
  // The gone cards, removed by one selector of all their ids.
  std::string gone;
  for (uint64_t id : diff.gone) {
    gone += fmt::format("{}#admin-session-{}", gone.empty() ? "" : ",", id);
  }
  auto list = templateSet_.FromFile("adminSessionsChanges.html");
  if (!list) return list.error();
  return (*list)->Execute({{"changes", tmpl::Value::List(std::move(changes))},
                           {"gone", gone},
                           {"moreSessions", static_cast<int64_t>(more)},
                           {"outOfBand", true}});
}

asio::awaitable<http::Response> App::adminHandler(http::Request& request) {
  const SessionFilter filter = adminSessionAppEventsFilter(request);
  const std::string search = adminSearch(request);
  if (!request.Header("HX-Request")) {
    auto page = co_await hub_->AdminSessions(filter, search);
    auto cards = adminCardsNow(page);
    if (!cards) co_return RenderFailed(cards.error());
    auto list = adminRenderSessionEvents(*cards, page.more);
    if (!list) co_return RenderFailed(list.error());
    auto bindings = scenarioBindingsValue(search);
    if (!bindings) co_return RenderFailed(bindings.error());
    co_return renderPage("adminSessions.html",
                         {{"sessionList", tmpl::Value::Safe(std::move(*list))},
                          {"requestURI", request.target},
                          {"scenarioBindings", *bindings},
                          {"scenarioPresets", scenarioPresetNames()},
                          {"search", search},
                          {"hasClient", request.HasQuery("client")},
                          {"adminPage", "sessions"},
                          {"client", request.Query("client")},
                          {"requestAdminSections", templateValue(requestAdminSections())}});
  }

  // A poll of the card list: answered with the sessions the hub hands over
  // when it commits an app event of a session the console shows, or with
  // those it holds when the wait ends. A page that says which cards it
  // holds ("held", and the count of numbers not shown in "more") is sent
  // what changed since; without, or with a list that cannot be read, the
  // whole list.
  std::optional<std::vector<CardVersion>> held;
  if (request.HasQuery("held")) held = ParseHeldCards(request.Query("held"));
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
  auto cards = adminCardsNow(page);
  if (!cards) co_return AdminPollRenderFailed(cards.error());
  http::Response response;
  ErrorOr<std::string> body = std::string();
  if (held) {
    std::vector<CardVersion> now;
    now.reserve(cards->size());
    for (const AdminCard& card : *cards) now.push_back(card.version);
    const CardDiff diff = DiffCards(*held, now);
    // htmx leaves the page as it is on 204.
    if (diff.empty() && request.Query("more") == std::to_string(page.more)) {
      response.status = 204;
      co_return CrossOrigin(std::move(response));
    }
    body = adminRenderSessionChanges(*cards, diff, page.more);
    // The list stays; only the answer's out-of-band parts are placed.
    response.Set("HX-Reswap", "none");
  } else {
    body = adminRenderSessionEvents(*cards, page.more);
  }
  if (!body) co_return AdminPollRenderFailed(body.error());
  response.Set("Content-Type", "text/html");
  response.body = std::move(*body);
  response = CrossOrigin(std::move(response));
  if (*delivery) timeWake(response, adminPollWakes_, (*delivery)->committedAt);
  co_return response;
}

}  // namespace velka::frontend
