// The console's pages of what Velka saw: the recent orders (/admin/orders),
// one order's timeline (/admin/orders/{orderRef}) and the journal of the
// order API's calls (/admin/requests). Each page polls itself once a second
// for the part that changes; a poll (HX-Request) is answered with that part
// alone.

#include <algorithm>

#include <boost/json/serialize.hpp>
#include <fmt/core.h>

#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/review/report.hpp"
#include "server/timeline/entry.hpp"
#include "server/timeline/report.hpp"

namespace velka::frontend {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The closing slash keeps "/admin/orders" itself from matching, which leaves its order reference
// empty.
constexpr std::string_view kAdminOrdersPrefix = "/admin/orders/";
// The most calls the requests page shows, newest first.
constexpr size_t kShownCalls = 200;

// A JSON member as a person reads it: text as it is, null as nothing.
std::string readable(const json::value& value) {
  // Without this case a null would be serialized as the word "null".
  if (value.is_null()) return "";
  if (value.is_string()) return std::string(value.get_string());
  // Numbers, booleans, arrays and objects are shown as JSON text. Strings are taken above because
  // serializing would put quotes around them.
  return json::serialize(value);
}

// An absent member and a null one both give "", so callers can name members that a record may
// lack.
std::string member(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value ? readable(*value) : "";
}

// "2026-12-17T10:04:05.123Z" as "10:04:05.123".
std::string clockOf(std::string_view utc) {
  // Skips the 11 characters of "2026-12-17T" and takes the next 12, hence the least length of 23.
  // Shorter text, such as the "" of a missing time, is returned whole.
  return utc.size() >= 23 ? std::string(utc.substr(11, 12)) : std::string(utc);
}

// For display only; links need the full reference. A reference shorter than 8 characters, even an
// empty one, comes back whole.
std::string shortRef(std::string_view orderRef) { return std::string(orderRef.substr(0, 8)); }

// Joins the members into one line in the object's own order, so an event may gain new members
// without a change here. A status "pending" and a null hintCode read "status: pending · hintCode:
// ".
tmpl::Value eventValue(const json::object& event) {
  std::string told;
  for (const auto& [name, value] : event) {
    // These two have entries of their own in the map below and would otherwise be shown twice.
    if (name == "time" || name == "kind") continue;
    if (!told.empty()) told += " · ";
    told += fmt::format("{}: {}", std::string_view(name), readable(value));
  }
  const std::string kind = member(event, "kind");
  return tmpl::Value::Map({{"time", member(event, "time")},
                           {"clock", clockOf(member(event, "time"))},
                           {"kind", kind},
                           {"told", told},
                           {"refused", kind == "refused"}});
}

tmpl::Value orderLineValue(const json::object& line) {
  const std::string orderRef = member(line, "orderRef");
  return tmpl::Value::Map({{"orderRef", orderRef},
                           {"short", shortRef(orderRef)},
                           {"client", member(line, "client")},
                           {"version", member(line, "version")},
                           {"flow", member(line, "flow")},
                           {"personalNumber", member(line, "personalNumber")},
                           {"status", member(line, "status")},
                           {"hintCode", member(line, "hintCode")},
                           {"created", member(line, "created")},
                           {"lastChange", member(line, "lastChange")}});
}

// Absent optionals become empty text, and the duration is rounded to one decimal. The refused flag
// covers client and server errors alike: 399 is not refused, 400 and 500 are.
tmpl::Value callValue(const journal::Call& call) {
  const std::string orderRef = call.orderRef.value_or("");
  return tmpl::Value::Map({{"clock", clockOf(timeline::UtcMillis(call.time))},
                           {"client", call.client.value_or("")},
                           {"method", call.method},
                           {"path", call.path},
                           {"status", static_cast<int64_t>(call.status)},
                           {"errorCode", call.errorCode.value_or("")},
                           {"orderRef", orderRef},
                           {"short", shortRef(orderRef)},
                           {"ms", fmt::format("{:.1f}", call.ms)},
                           {"body", call.body},
                           {"refused", call.status >= 400}});
}

}  // namespace

// Serves both the list and a single order, chosen by whether the path names a reference. For each,
// a poll gets the same data as the full page and differs only in the template.
asio::awaitable<http::Response> App::adminOrdersHandler(http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") co_return MethodNotAllowed("GET");
  const bool poll = request.Header("HX-Request").has_value();
  std::string orderRef;
  if (request.path.starts_with(kAdminOrdersPrefix)) {
    // "/admin/orders/abc" gives "abc"; "/admin/orders/" gives an empty reference and so the list.
    orderRef = request.path.substr(kAdminOrdersPrefix.size());
  }
  // Both flushes are awaited before the read transaction begins, so that it reads what they wrote.
  // The review is flushed only for a single order, since the list shows no findings.
  co_await orders_->Timeline()->Flush();
  if (!orderRef.empty()) co_await orders_->Review()->Flush();
  auto tx = dbContext_.BeginRO();

  if (orderRef.empty()) {
    const db::RecentOrdersFilter filter = RecentOrdersFilterOf(request);
    auto lines = timeline::RecentOrders(*tx, filter, timeline::kMaxRecentOrders);
    // Ends the transaction before the rendering, on the error path too. The lines are used
    // afterwards, so they must not point into it.
    tx.reset();
    if (!lines) co_return RenderFailed(lines.error());
    std::vector<tmpl::Value> orders;
    orders.reserve(lines->size());
    for (const json::value& line : *lines) orders.push_back(orderLineValue(line.as_object()));
    const tmpl::Context context{{"orders", tmpl::Value::List(std::move(orders))},
                                {"requestURI", request.target},
                                {"client", request.Query("client")},
                                {"personalNumber", request.Query("personalNumber")},
                                {"adminPage", "orders"}};
    co_return renderPage(poll ? "adminOrdersList.html" : "adminOrders.html", context);
  }

  auto found = timeline::OrderTimeline(*tx, orderRef);
  // Read in the same transaction as the timeline, so the findings and the events come from one
  // view of the store.
  auto reviewed = review::OrderFindings(*tx, orderRef);
  tx.reset();
  if (!found) co_return RenderFailed(found.error());
  if (!reviewed) co_return RenderFailed(reviewed.error());
  // Three cases are told apart: a failed read was answered above, an empty result means no such
  // order, and past this line the order can be dereferenced.
  if (!*found) co_return http::TextError(404, "no order " + orderRef);
  std::vector<tmpl::Value> findings;
  for (const json::value& finding : *reviewed) {
    const json::object& told = finding.as_object();
    findings.push_back(tmpl::Value::Map({{"clock", clockOf(member(told, "time"))},
                                         {"rule", member(told, "rule")},
                                         {"message", member(told, "message")}}));
  }
  const json::object& order = **found;
  std::vector<tmpl::Value> events;
  // Boost.JSON's at and as_array throw when the member is missing or not an array, unlike member,
  // which gives "". The timeline must therefore hold an events array, though it may be empty.
  for (const json::value& event : order.at("events").as_array()) {
    events.push_back(eventValue(event.as_object()));
  }
  const tmpl::Context context{
      {"orderRef", orderRef},
      {"order", tmpl::Value::Map({{"client", member(order, "client")},
                                  {"version", member(order, "version")},
                                  {"flow", member(order, "flow")},
                                  {"personalNumber", member(order, "personalNumber")},
                                  {"status", member(order, "status")},
                                  {"hintCode", member(order, "hintCode")}})},
      {"events", tmpl::Value::List(std::move(events))},
      {"findings", tmpl::Value::List(std::move(findings))},
      {"adminPage", "orders"}};
  co_return renderPage(poll ? "adminOrderEvents.html" : "adminOrder.html", context);
}

asio::awaitable<http::Response> App::adminRequestsHandler(http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") co_return MethodNotAllowed("GET");
  const bool poll = request.Header("HX-Request").has_value();
  std::optional<std::string> client;
  // An empty client parameter counts as none and shows the calls of all clients, whereas on the
  // sessions page an empty one still filters.
  if (!request.Query("client").empty()) client = request.Query("client");
  const journal::Journal::Page page = orders_->Journal()->Since(std::nullopt, client);
  std::vector<tmpl::Value> calls;
  // Bounds the iterator arithmetic below: with 250 calls the loop takes 200, with none it does not
  // run.
  const size_t shown = std::min(page.calls.size(), kShownCalls);
  calls.reserve(shown);
  // Walks from the back because the newest calls stand last in the journal's page; the limit thus
  // drops the oldest.
  for (auto call = page.calls.rbegin(); call != page.calls.rbegin() + shown; ++call) {
    calls.push_back(callValue(*call));
  }
  const tmpl::Context context{{"calls", tmpl::Value::List(std::move(calls))},
                              {"requestURI", request.target},
                              {"client", request.Query("client")},
                              {"adminPage", "requests"}};
  co_return renderPage(poll ? "adminRequestsList.html" : "adminRequests.html", context);
}

}  // namespace velka::frontend
