/*
 * Puts the order service together and maps the URL paths of the order API to its handlers. The
 * constructor creates the scenario runner, timeline, review and completion data on one database
 * context. NewServeMux then wraps the routes in call recording and puts the order calls behind
 * their scenario gates. Handlers hold a shared pointer to the service, so it has to be created
 * through NewOrders.
 */
#include "server/orders/orders.hpp"

#include "server/orders/answers.hpp"
#include "server/orders/call_recording.hpp"
#include "server/orders/client_name.hpp"
#include "server/orders/v5_answers.hpp"
#include "server/orders/v6_answers.hpp"
#include "server/orders/v6_completions.hpp"

template <>
struct velka::json::Describe<velka::orders::PingClient> {
  // getClientName returns "" for a subject without a common name, so this plain string can be
  // empty and carries kOmitEmpty.
  static constexpr auto members =
      std::tuple{Member("commonName", &velka::orders::PingClient::CommonName, kOmitEmpty)};
};

template <>
struct velka::json::Describe<velka::orders::PingResponseBody> {
  static constexpr auto members =
      std::tuple{Member("pong", &velka::orders::PingResponseBody::Pong),
                 Member("client", &velka::orders::PingResponseBody::Client, kOmitEmpty)};
};

namespace velka::orders {

namespace {

// An absent number matches nothing and is tested before it is read. With the suffix "ic", "1234ic"
// matches and "1234pc" does not.
bool endsWith(const db::NullString& personalNumber, std::string_view suffix) {
  return personalNumber && personalNumber->size() >= 2 && personalNumber->ends_with(suffix);
}

}  // namespace

// Uses new because std::make_shared cannot reach the private constructor. A shared owner is
// required: shared_from_this throws without one.
std::shared_ptr<Orders> Orders::NewOrders(db::Context& context) {
  return std::shared_ptr<Orders>(new Orders(context));
}

Orders::Orders(db::Context& context)
    : dbContext_(context),
      scenarios_(ScenarioRunner::NewScenarioRunner(context)),
      timeline_(timeline::Recorder::NewRecorder(context)),
      review_(review::Reviewer::NewReviewer(context)),
      completions_(std::make_shared<v6::Completions>(
          context, std::make_shared<signing::UserCertificates>(context))) {}

Orders::~Orders() = default;

// Swaps the pointer without a lock, so it must be called before requests are served.
void Orders::SetUserCertificates(std::shared_ptr<signing::UserCertificates> certificates) {
  completions_ = std::make_shared<v6::Completions>(dbContext_, std::move(certificates));
}

void Orders::SetSelfUrl(std::string url) { selfURL_ = std::move(url); }
std::string Orders::GetSelfUrl() const { return selfURL_; }

bool Orders::completesAtCreation(const db::OrderEvent& order) const {
  return endsWith(order.PersonalNumber, "ic");
}

bool Orders::completesAtPendingCollect(const db::OrderEvent& order) const {
  return endsWith(order.PersonalNumber, "pc");
}

std::shared_ptr<http::Router> Orders::NewServeMux() {
  auto router = std::make_shared<http::Router>();
  // The service lives as long as the process, like the router.
  auto self = shared_from_this();
  // Recording sits outside the gates, so an answer given by a gate is recorded like one from a
  // handler.
  router->SetAround(RecordingCalls(journal_, timeline_, review_));
  router->Handle("/_/ping", pingHandler);
  // Every call a scenario can touch passes its gate first.
  for (std::string flow : {"auth", "sign"}) {
    // The handler is given only the request, not the flow, so it has to tell auth from sign by the
    // request itself.
    router->Handle("/rp/v5.1/" + flow, scenarios_->Gated(flow, [self](http::Request& request) {
      return self->authOrSignHandler(request);
    }));
  }
  router->Handle("/rp/v5.1/collect", scenarios_->Gated("collect", [self](http::Request& request) {
    return self->collectHandler(request);
  }));
  router->Handle("/rp/v5.1/cancel", scenarios_->Gated("cancel", [self](http::Request& request) {
    return self->cancelHandler(request);
  }));

  for (std::string flow : {"auth", "sign"}) {
    // The gate gets the same name as in v5.1, "auth" or "sign", while the phone calls below have
    // names of their own, such as "phone/auth". The flow is captured by value because the loop
    // variable is gone when a call arrives.
    router->Handle("/rp/v6.0/" + flow,
                   scenarios_->Gated(flow, [self, flow](http::Request& request) {
                     return self->authOrSignV6Handler(request, flow);
                   }));
    router->Handle("/rp/v6.0/phone/" + flow,
                   scenarios_->Gated("phone/" + flow, [self, flow](http::Request& request) {
                     return self->phoneV6Handler(request, flow);
                   }));
  }
  router->Handle("/rp/v6.0/collect", scenarios_->Gated("collect", [self](http::Request& request) {
    return self->collectV6Handler(request);
  }));
  router->Handle("/rp/v6.0/cancel", scenarios_->Gated("cancel", [self](http::Request& request) {
    return self->cancelV6Handler(request);
  }));
  // Any other name under v6.0 is answered in v6.0's own JSON form.
  router->Handle("/rp/v6.0/", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return v6::NotFound();
  });
  return router;
}

// A free function, as it needs nothing from the service. It has no scenario gate, but a caller
// without a usable client certificate is still refused.
boost::asio::awaitable<http::Response> pingHandler(http::Request& request) {
  auto clientName = getClientName(request);
  if (!clientName) co_return v5::ClientRefused(clientName.error());
  co_return JsonResponse(
      200, PingResponseBody{.Pong = true, .Client = PingClient{.CommonName = *clientName}});
}

}  // namespace velka::orders
