#include "server/orders/orders.hpp"

#include "server/orders/client_name.hpp"

template <>
struct velka::json::Describe<velka::orders::PingClient> {
  static constexpr auto members =
      std::tuple{Member("commonName", &velka::orders::PingClient::CommonName, OmitEmpty)};
};

template <>
struct velka::json::Describe<velka::orders::PingResponseBody> {
  static constexpr auto members =
      std::tuple{Member("pong", &velka::orders::PingResponseBody::Pong),
                 Member("client", &velka::orders::PingResponseBody::Client, OmitEmpty)};
};

namespace velka::orders {

std::shared_ptr<Orders> Orders::NewOrders(db::Context& context) {
  return std::shared_ptr<Orders>(new Orders(context));
}

void Orders::SetSelfUrl(std::string url) { selfURL_ = std::move(url); }
std::string Orders::GetSelfUrl() const { return selfURL_; }
void Orders::SetImmediateComplete(bool on) { immediateComplete_ = on; }
void Orders::SetAutoCompletePending(bool on) { autoCompletePending_ = on; }

std::shared_ptr<http::Router> Orders::NewServeMux() {
  auto router = std::make_shared<http::Router>();
  // The service lives as long as the process, like the router.
  auto self = shared_from_this();
  router->Handle("/_/ping", pingHandler);
  const http::Handler authOrSign = [self](http::Request& request) {
    return self->authOrSignHandler(request);
  };
  router->Handle("/rp/v5.1/auth", authOrSign);
  router->Handle("/rp/v5.1/sign", authOrSign);
  router->Handle("/rp/v5.1/collect",
                 [self](http::Request& request) { return self->collectHandler(request); });
  return router;
}

boost::asio::awaitable<http::Response> pingHandler(http::Request& request) {
  auto clientName = getClientName(request);
  if (!clientName) co_return ClientRefused(clientName.error());
  co_return JsonResponse(
      200, PingResponseBody{.Pong = true, .Client = PingClient{.CommonName = *clientName}});
}

}  // namespace velka::orders
