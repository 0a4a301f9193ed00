// What Velka saw of orders, on the web port: GET /orders lists the most
// recent orders (?client=NAME&personalNumber=PN&limit=N, newest first), and
// GET /orders/{orderRef} answers one order's timeline. Both read the store,
// after the entries noted so far are in it.

#include "platform/strconv/parse_int.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/review/report.hpp"
#include "server/timeline/report.hpp"

namespace velka::frontend {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr int64_t kDefaultRecentOrders = 50;
constexpr std::string_view kOrdersPrefix = "/orders/";

db::NullString nonEmptyQuery(const http::Request& request, std::string_view name) {
  std::string value = request.Query(name);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

db::RecentOrdersFilter RecentOrdersFilterOf(const http::Request& request) {
  return {.ClientName = nonEmptyQuery(request, "client"),
          .PersonalNumber = nonEmptyQuery(request, "personalNumber")};
}

asio::awaitable<http::Response> App::ordersHandler(http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    co_return JsonMethodNotAllowed("GET");
  }
  std::string orderRef;
  if (request.path.starts_with(kOrdersPrefix)) orderRef = request.path.substr(kOrdersPrefix.size());

  int64_t limit = kDefaultRecentOrders;
  if (orderRef.empty() && request.HasQuery("limit")) {
    auto parsed = strconv::ParseInt(request.Query("limit"));
    if (!parsed || *parsed < 1) {
      co_return JsonRefusal(400, "invalidParameters", "limit: must be a whole number, 1 or more");
    }
    limit = std::min(*parsed, timeline::kMaxRecentOrders);
  }

  co_await orders_->Timeline()->Flush();
  if (!orderRef.empty()) co_await orders_->Review()->Flush();
  auto tx = dbContext_.BeginRO();
  if (orderRef.empty()) {
    const db::RecentOrdersFilter filter = RecentOrdersFilterOf(request);
    auto lines = timeline::RecentOrders(*tx, filter, limit);
    if (!lines) co_return JsonRefusal(500, "internalError", lines.error().message());
    co_return CrossOrigin(JsonAnswer(200, json::object{{"orders", std::move(*lines)}}));
  }
  auto found = timeline::OrderTimeline(*tx, orderRef);
  if (!found) co_return JsonRefusal(500, "internalError", found.error().message());
  if (!*found) co_return CrossOrigin(JsonRefusal(404, "notFound", "no order " + orderRef));
  // What the review found of the order marks its timeline.
  auto findings = review::OrderFindings(*tx, orderRef);
  if (!findings) co_return JsonRefusal(500, "internalError", findings.error().message());
  (**found)["findings"] = std::move(*findings);
  co_return CrossOrigin(JsonAnswer(200, std::move(**found)));
}

}  // namespace velka::frontend
