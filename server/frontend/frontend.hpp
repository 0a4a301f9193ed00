#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/router.hpp"
#include "platform/metrics/latency_histogram.hpp"
#include "platform/template/template.hpp"
#include "server/db/db.hpp"
#include "server/frontend/card_diff.hpp"
#include "server/frontend/events.hpp"
#include "server/frontend/hub.hpp"
#include "server/messaging/messenger.hpp"
#include "server/orders/orders.hpp"
#include "server/scenarios/bindings.hpp"

// The app web service on the plain HTTP port, where a tester plays the end
// user: the order page reached by an autostart link or a QR payload, the app
// and privacy pages, the browser files under /dist/, bind, finalize and the
// status stream of an order, the long polls that follow a simulated app or
// an order, the admin console, and the routes added to its router from
// outside (the downloads).
namespace velka::frontend {

// How long waiting polls that a commit woke took from the commit to their
// answer written, by kind of poll.
struct PollWakes {
  metrics::LatencyHistogram::Summary orderPolls;
  metrics::LatencyHistogram::Summary appPolls;
  metrics::LatencyHistogram::Summary adminPolls;
};

class App : public messaging::FrontendEventHandler, public std::enable_shared_from_this<App> {
 public:
  // Ends the process when the embedded browser files are not in place.
  static std::shared_ptr<App> NewApp(db::Context& context, std::shared_ptr<orders::Orders> orders);

  // A new router with the web service's routes; the session adds the
  // downloads to it before it serves.
  std::shared_ptr<http::Router> NewServeMux();
  // Gives the hub the admin console's sessions from the store, then starts
  // its thread, which wakes waiting requests for as long as the service
  // lives. A failed read of the store is returned; the hub then does not run.
  Error Run();

  // Set during start-up only, before the listeners serve.
  void SetSelfUrl(std::string url) { selfURL_ = std::move(url); }
  std::string GetSelfUrl() const { return selfURL_; }
  void SetCustomURL(std::optional<std::string> url) { customURL_ = std::move(url); }
  std::optional<std::string> GetCustomURL() const { return customURL_; }

  // Called inside a committing write: builds the browser forms of its rows
  // through the transaction and registers an after-commit hook that hands
  // them to the hub. A failed read is the write's error.
  Error HandleEvents(db::Tx& tx, const std::vector<db::Event>& events) override;

  // The browser form of an app row, with what it shows of its order: flow,
  // reference and the user-visible data as stored, which
  // RenderUserVisibleData decodes and renders on the way to a browser. The
  // order is read through tx.
  ErrorOr<AppEvent> frontendEventFromAppEvent(db::Tx& tx, const db::AppEvent& row) const;
  // The newest app event of every personal number active in the last hour,
  // with the time it was stored and its order's newest row.
  ErrorOr<std::vector<StoredSession>> adminSessionAppEvents(db::Tx& tx) const;
  // A card of the admin console as it is now: what it shows besides its app
  // event, and its version, which changes with any of it.
  struct AdminCard {
    SharedAppEvent event;
    std::string order;     // the order line, HTML
    std::string scenario;  // the scenario line, text
    std::string bound;     // the picker's value
    CardVersion version;
  };
  // The cards of the sessions, with their orders and scenarios as they are
  // now, read in one read-only transaction.
  ErrorOr<std::vector<AdminCard>> adminCardsNow(const SessionList::Page& page) const;
  // The card of one session, rendered once per app event.
  ErrorOr<std::shared_ptr<const std::string>> adminSessionCard(const SharedAppEvent& session) const;
  // The card with its order, scenario and version filled in; out of band,
  // it replaces the page's card of the same id.
  ErrorOr<std::string> adminCardHtml(const AdminCard& card, bool outOfBand) const;
  // The whole card list of the admin console, and the line of the `more`
  // sessions not shown.
  ErrorOr<std::string> adminRenderSessionEvents(const std::vector<AdminCard>& cards,
                                                std::size_t more) const;
  // What a page that holds some of the cards applies: the diff's cards, the
  // gone ones to remove, and the line of those not shown.
  ErrorOr<std::string> adminRenderSessionChanges(const std::vector<AdminCard>& cards,
                                                 const CardDiff& diff, std::size_t more) const;

  const std::shared_ptr<Hub>& hub() const { return hub_; }

  PollWakes Wakes() const {
    return {orderPollWakes_.Summarize(), appPollWakes_.Summarize(), adminPollWakes_.Summarize()};
  }

  // The order page by QR payload path or autostart link; every path that no
  // other route takes comes here.
  boost::asio::awaitable<http::Response> launchHandler(http::Request& request);
  boost::asio::awaitable<http::Response> appHandler(http::Request& request);
  boost::asio::awaitable<http::Response> privacyHandler(http::Request& request);
  // A small icon, so that browsers asking for one are not refused.
  boost::asio::awaitable<http::Response> faviconHandler(http::Request& request);
  boost::asio::awaitable<http::Response> bindHandler(http::Request& request);
  boost::asio::awaitable<http::Response> finalizeHandler(http::Request& request);
  boost::asio::awaitable<http::Response> statusHandler(http::Request& request);
  boost::asio::awaitable<http::Response> appEventsLongPollHandler(http::Request& request);
  boost::asio::awaitable<http::Response> orderEventsLongPollHandler(http::Request& request);
  boost::asio::awaitable<http::Response> adminHandler(http::Request& request);
  boost::asio::awaitable<http::Response> scenariosHandler(http::Request& request);
  boost::asio::awaitable<http::Response> userNamesHandler(http::Request& request);
  boost::asio::awaitable<http::Response> requestsHandler(http::Request& request);
  // GET /orders: the most recent orders; GET /orders/{orderRef}: one
  // order's timeline.
  boost::asio::awaitable<http::Response> ordersHandler(http::Request& request);
  // The console's pages of the same: recent orders and one order's
  // timeline, and the journal of calls.
  boost::asio::awaitable<http::Response> adminOrdersHandler(http::Request& request);
  boost::asio::awaitable<http::Response> adminRequestsHandler(http::Request& request);
  // GET /review?client=NAME&since=TIME: the client's review as JSON;
  // DELETE /review?client=NAME clears it. /admin/review: the console's
  // page of every client's findings.
  boost::asio::awaitable<http::Response> reviewHandler(http::Request& request);
  boost::asio::awaitable<http::Response> adminReviewHandler(http::Request& request);
  boost::asio::awaitable<http::Response> adminScenarioHandler(http::Request& request);
  boost::asio::awaitable<http::Response> adminScenarioRemoveHandler(http::Request& request);

 private:
  App(db::Context& context, std::shared_ptr<orders::Orders> orders);

  // The order page of the order: a POST takes its final value and sends
  // the browser on, anything else renders the page.
  boost::asio::awaitable<http::Response> authOrSignHandler(const std::string& orderRef,
                                                           const std::string& flow,
                                                           http::Request& request);
  // The rendered page, or 500 with the renderer's message. A template that
  // cannot be loaded is a fault of the program: it throws, which abandons
  // the request.
  http::Response renderPage(std::string_view name, const tmpl::Context& context) const;
  // What Velka is and how to reach it, for a person who opens the app URL.
  http::Response startPage() const;

  struct Fetched {
    std::optional<db::AppEvent> event;
    bool created = false;
  };
  // The newest app event of the number; with create, when the number has
  // none, through a write that makes the app.
  boost::asio::awaitable<ErrorOr<Fetched>> fetchLast(std::string personalNumber, bool create);
  // The newest order event of the autostart token.
  ErrorOr<std::optional<db::OrderEvent>> orderFetchLast(const std::string& autoStartToken) const;
  Error loadAdminSessions();
  // Every scenario binding in effect, read in a read-only transaction.
  ErrorOr<std::vector<scenarios::Listed>> scenarioBindings() const;
  // The same, and the preset names, for the admin console's templates.
  // With a search, the default's and those of the numbers it finds.
  ErrorOr<tmpl::Value> scenarioBindingsValue(const std::string& search) const;
  static tmpl::Value scenarioPresetNames();
  // The console's list of bindings, with a message when a form failed.
  http::Response renderScenarioBindings(std::string error, const std::string& search) const;
  // The browser forms of the rows, read in one read-only transaction.
  ErrorOr<std::vector<AppEvent>> frontendEvents(const std::vector<db::AppEvent>& rows) const;
  // Once the answer of a poll that a commit woke is written, its time from
  // the commit goes into the histogram.
  void timeWake(http::Response& response, metrics::LatencyHistogram& wakes,
                std::chrono::steady_clock::time_point committedAt);

  db::Context& dbContext_;
  std::shared_ptr<orders::Orders> orders_;
  std::string selfURL_;
  std::optional<std::string> customURL_;
  tmpl::TemplateSet templateSet_;
  http::Handler distHandler_;
  std::shared_ptr<Hub> hub_;
  static constexpr std::size_t kMaxCards = 20000;
  mutable std::mutex cardsMutex_;  // guards cards_, which the I/O threads share
  mutable std::unordered_map<int64_t, std::shared_ptr<const std::string>> cards_;
  // Starts every card's version: a new process gives every card a new one.
  const uint64_t cardSalt_;
  metrics::LatencyHistogram orderPollWakes_;
  metrics::LatencyHistogram appPollWakes_;
  metrics::LatencyHistogram adminPollWakes_;
};

// The filters of a list of recent orders, from ?client= and
// ?personalNumber= (an empty one filters nothing); the JSON route and the
// console's page read them alike.
db::RecentOrdersFilter RecentOrdersFilterOf(const http::Request& request);

}  // namespace velka::frontend
