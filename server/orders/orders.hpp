#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/router.hpp"
#include "server/db/db.hpp"

// The relying party's side of the server: the order API on the TLS port.
namespace velka::orders {

struct PingClient {
  std::string CommonName;
};

struct PingResponseBody {
  bool Pong = false;
  std::optional<PingClient> Client;
};

class Orders : public std::enable_shared_from_this<Orders> {
 public:
  static std::shared_ptr<Orders> NewOrders(db::Context& context);

  void SetSelfUrl(std::string url);
  std::string GetSelfUrl() const;
  void SetImmediateComplete(bool on);
  void SetAutoCompletePending(bool on);

  // The order API's routes; every method is served the same way.
  std::shared_ptr<http::Router> NewServeMux();

 private:
  explicit Orders(db::Context& context) : dbContext_(context) {}

  // Set during start-up only, before the listeners serve.
  bool immediateComplete_ = false;
  bool autoCompletePending_ = false;
  db::Context& dbContext_;
  std::string selfURL_;
};

// Answers {"pong":true,"client":{"commonName":NAME}} and a line feed, the
// name taken from the caller's client certificate.
boost::asio::awaitable<http::Response> pingHandler(http::Request& request);

}  // namespace velka::orders
