/*
 * Assembles the web service and connects its paths to the handlers. NewApp checks the browser
 * files and builds the object, NewServeMux hands out a router whose routes share ownership of it,
 * and Run loads the admin sessions before starting the hub. Handlers use renderPage for HTML, and
 * polls woken by a commit use timeWake to have their delay recorded after the answer is written.
 */
#include "server/frontend/frontend.hpp"

#include <stdexcept>

#include "platform/log/log.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/embed_loader.hpp"
#include "server/frontend/embedded.hpp"

namespace velka::frontend {

namespace {

// The service is held so that the histogram outlives the record.
boost::asio::awaitable<void> recordWake(std::shared_ptr<const App> service,
                                        metrics::LatencyHistogram* wakes,
                                        std::chrono::steady_clock::time_point committedAt) {
  (void)service;
  // An asio awaitable does not start until it is awaited, so the clock is read then and not when
  // recordWake is called. The steady clock matches the one that stamped the commit and is not
  // moved by changes of the system time.
  wakes->Record(std::chrono::steady_clock::now() - committedAt);
  co_return;
}

}  // namespace

// The template loader keeps a reference to the embedded file map, so that map must outlive the
// service, whereas the handler for /dist/ gets its own copies. The salt mixes in the start-up
// time, which is what makes it differ between processes.
App::App(db::Context& context, std::shared_ptr<orders::Orders> orders)
    : dbContext_(context),
      orders_(std::move(orders)),
      templateSet_(std::make_shared<EmbedLoader>(EmbeddedFiles())),
      distHandler_(http::StaticFilesHandler("/dist/", DistFiles(EmbeddedFiles()))),
      hub_(Hub::newHub()),
      cardSalt_(
          0xcbf29ce484222325 ^
          static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}

std::shared_ptr<App> App::NewApp(db::Context& context, std::shared_ptr<orders::Orders> orders) {
  if (Error err = CheckDist(EmbeddedFiles())) log::Fatal(err.message());
  // The constructor is private, which rules out std::make_shared here. The object must be owned by
  // a shared_ptr before NewServeMux or timeWake runs, since both call shared_from_this.
  return std::shared_ptr<App>(new App(context, std::move(orders)));
}

std::shared_ptr<http::Router> App::NewServeMux() {
  auto router = std::make_shared<http::Router>();
  // The service lives as long as the process, like the router.
  auto self = shared_from_this();
  using Member = boost::asio::awaitable<http::Response> (App::*)(http::Request&);
  const std::pair<const char*, Member> routes[] = {
      {"/", &App::launchHandler},
      {"/status", &App::statusHandler},
      {"/bind", &App::bindHandler},
      {"/finalize", &App::finalizeHandler},
      {"/app", &App::appHandler},
      {"/admin", &App::adminHandler},
      {"/order-events-poll", &App::orderEventsLongPollHandler},
      {"/app-events-poll", &App::appEventsLongPollHandler},
      {"/privacy", &App::privacyHandler},
      {"/favicon.ico", &App::faviconHandler},
      {"/scenarios", &App::scenariosHandler},
      {"/scenarios/", &App::scenariosHandler},
      {"/users/", &App::userNamesHandler},
      {"/requests", &App::requestsHandler},
      {"/orders", &App::ordersHandler},
      {"/orders/", &App::ordersHandler},
      {"/admin/scenarios", &App::adminScenarioHandler},
      {"/admin/orders", &App::adminOrdersHandler},
      {"/admin/orders/", &App::adminOrdersHandler},
      {"/admin/requests", &App::adminRequestsHandler},
      {"/review", &App::reviewHandler},
      {"/admin/review", &App::adminReviewHandler},
      {"/admin/scenarios/remove", &App::adminScenarioRemoveHandler},
  };
  // Captured by copy: clang 14 (the fuzz build) cannot capture a binding.
  for (auto [pattern, handler] : routes) {
    // Each route holds self, so the service cannot be destroyed while the router still has its
    // routes.
    router->Handle(pattern, [self, handler = handler](http::Request& request) {
      // The handler is a coroutine that keeps the request by reference, so the request must stay
      // alive until the returned awaitable has finished.
      return ((*self).*handler)(request);
    });
  }
  router->Handle("/dist/", distHandler_);
  return router;
}

Error App::Run() {
  if (Error err = loadAdminSessions()) return err.Wrap("could not load the admin sessions");
  hub_->Start();
  return {};
}

http::Response App::renderPage(std::string_view name, const tmpl::Context& context) const {
  auto page = templateSet_.FromFile(name);
  if (!page) throw std::runtime_error(page.error().message());
  auto html = (*page)->Execute(context);
  if (!html) return RenderFailed(html.error());
  http::Response response;
  response.Set("Content-Type", "text/html; charset=utf-8");
  response.body = std::move(*html);
  return response;
}

boost::asio::awaitable<http::Response> App::appHandler(http::Request&) {
  co_return renderPage("app.html", {});
}

boost::asio::awaitable<http::Response> App::privacyHandler(http::Request&) {
  co_return renderPage("privacy.html", {});
}

void App::timeWake(http::Response& response, metrics::LatencyHistogram& wakes,
                   std::chrono::steady_clock::time_point committedAt) {
  // Timed once the answer is written: from the commit to the browser's
  // socket.
  response.afterWrite = [self = shared_from_this(), wakes = &wakes, committedAt] {
    // self is passed on by value into the coroutine's own frame, so the histogram that wakes
    // points into stays alive even if this callback is destroyed before the record is made.
    return recordWake(self, wakes, committedAt);
  };
}

}  // namespace velka::frontend
