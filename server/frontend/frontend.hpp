#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/http/router.hpp"
#include "server/db/db.hpp"
#include "server/messaging/messenger.hpp"
#include "server/orders/orders.hpp"

// The app web service on the plain HTTP port, where a tester plays the end
// user: bind, finalize and the status stream of an order, and the routes
// added to its router from outside (the downloads).
namespace velka::frontend {

class App : public messaging::FrontendEventHandler, public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> NewApp(db::Context& context, std::shared_ptr<orders::Orders> orders);

  // The web service's router, the same one on every call, so that routes
  // added to it are served.
  std::shared_ptr<http::Router> NewServeMux();
  // The service's long-running work; nothing needs it yet.
  void Run() {}

  void SetSelfUrl(std::string url) { selfURL_ = std::move(url); }
  std::string GetSelfUrl() const { return selfURL_; }
  void SetCustomURL(std::optional<std::string> url) { customURL_ = std::move(url); }
  std::optional<std::string> GetCustomURL() const { return customURL_; }

  void HandleOrderEvent(db::Tx&, const db::OrderEvent&) override {}
  void HandleAppEvent(db::Tx&, const db::AppEvent&) override {}

  boost::asio::awaitable<http::Response> bindHandler(http::Request& request);
  boost::asio::awaitable<http::Response> finalizeHandler(http::Request& request);
  boost::asio::awaitable<http::Response> statusHandler(http::Request& request);

 private:
  App(db::Context& context, std::shared_ptr<orders::Orders> orders)
      : dbContext_(context), orders_(std::move(orders)) {}

  db::Context& dbContext_;
  std::shared_ptr<orders::Orders> orders_;
  std::shared_ptr<http::Router> router_;
  std::string selfURL_;
  std::optional<std::string> customURL_;
};

}  // namespace velka::frontend
