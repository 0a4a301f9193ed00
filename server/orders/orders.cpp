#include "server/orders/orders.hpp"

#include "platform/json/encode.hpp"
#include "server/orders/client_name.hpp"

template <>
struct velka::json::Describe<velka::orders::PingClient> {
  static constexpr auto members = std::tuple{
      Member("commonName", &velka::orders::PingClient::CommonName, OmitEmpty)};
};

template <>
struct velka::json::Describe<velka::orders::PingResponseBody> {
  static constexpr auto members =
      std::tuple{Member("pong", &velka::orders::PingResponseBody::Pong),
                 Member("client", &velka::orders::PingResponseBody::Client, OmitEmpty)};
};

namespace velka::orders {

// A refused client certificate chain: the caller is known to TLS but what it
// presented is not accepted as one client identity.
constexpr int clientRefusedStatus = 403;

std::shared_ptr<Orders> Orders::NewOrders(db::Context& context) {
  return std::shared_ptr<Orders>(new Orders(context));
}

void Orders::SetSelfUrl(std::string url) { selfURL_ = std::move(url); }
std::string Orders::GetSelfUrl() const { return selfURL_; }
void Orders::SetImmediateComplete(bool on) { immediateComplete_ = on; }
void Orders::SetAutoCompletePending(bool on) { autoCompletePending_ = on; }

std::shared_ptr<http::Router> Orders::NewServeMux() {
  auto router = std::make_shared<http::Router>();
  router->Handle("/_/ping", pingHandler);
  return router;
}

boost::asio::awaitable<http::Response> pingHandler(http::Request& request) {
  auto clientName = getClientName(request);
  if (!clientName) co_return http::TextError(clientRefusedStatus, clientName.error().message());
  PingResponseBody body{.Pong = true, .Client = PingClient{.CommonName = *clientName}};
  http::Response response;
  response.Set("Content-Type", "application/json");
  response.body = json::Encode(body) + "\n";
  co_return response;
}

}  // namespace velka::orders
