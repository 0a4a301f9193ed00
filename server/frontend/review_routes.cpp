// The review of relying parties on the web port: GET /review answers a
// client's findings as JSON (?client=NAME&since=TIME), DELETE
// /review?client=NAME clears them, and /admin/review is the console's page
// of them, which polls itself once a second.

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/review/report.hpp"
#include "server/timeline/entry.hpp"

namespace velka::frontend {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The most findings the console's page shows, newest first.
constexpr int64_t kShownFindings = 200;

// "2026-12-17T10:04:05Z" or "2026-12-17T10:04:05.123Z" as milliseconds
// since the epoch.
std::optional<int64_t> parseUtc(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, read = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  // The %n stores how many characters were read and is not counted in the result. Asking for 19 as
  // well as for six fields refuses short forms: "2026-1-7T10:04:05" fills all six but ends at 17.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &read) != 6 ||
      read != 19) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {
    // A fraction has exactly three digits: ".123Z" gives 123 and leaves "Z", while ".5Z" is too
    // short and ".1234Z" has no Z at index 4.
    if (rest.size() < 5 || rest[4] != 'Z') return std::nullopt;
    for (char digit : rest.substr(1, 3)) {
      if (digit < '0' || digit > '9') return std::nullopt;
      millis = millis * 10 + (digit - '0');
    }
    rest.remove_prefix(4);
  }
  // Comparing all that is left with "Z" refuses both a missing zone and trailing text.
  if (rest != "Z" || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The calendar check knows the length of each month and leap years, so 2026-02-29 is refused
  // here.
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch();
  // The time of day is added to midnight's milliseconds: 10:04:05 is (10 * 60 + 4) * 60 + 5 =
  // 36245 seconds, hence 36245000.
  return std::chrono::duration_cast<std::chrono::milliseconds>(days).count() +
         ((hour * 60 + minute) * 60 + second) * int64_t{1000} + millis;
}

// Percent-encoded for a query value.
std::string queryEscape(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values other
  // than EOF, and so that each prints as two digits: "a b" becomes "a%20b".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string member(const json::object& object, std::string_view name) {
  // A missing member and one that is not a string both come out as an empty string, so the page
  // shows a blank instead of failing.
  const json::value* value = object.if_contains(name);
  return value && value->is_string() ? std::string(value->get_string()) : "";
}

}  // namespace

asio::awaitable<http::Response> App::reviewHandler(http::Request& request) {
  const std::string client = request.Query("client");
  if (request.method == "DELETE") {
    // Clearing must name its client, whereas a GET without one simply leaves the filter's name
    // unset.
    if (client.empty()) co_return JsonRefusal(400, "invalidParameters", "client: required");
    if (Error err = co_await orders_->Review()->Clear(client)) {
      co_return JsonRefusal(500, "internalError", err.message());
    }
    co_return CrossOrigin(JsonAnswer(200, json::object{{"client", client}, {"cleared", true}}));
  }
  if (request.method != "GET" && request.method != "HEAD") {
    co_return JsonMethodNotAllowed("GET, DELETE");
  }
  db::ReviewFilter filter;
  if (!client.empty()) filter.ClientName = client;
  // Presence is tested, not content, so an empty "since=" is refused as malformed instead of being
  // ignored.
  if (request.HasQuery("since")) {
    const auto since = parseUtc(request.Query("since"));
    if (!since) {
      co_return JsonRefusal(400, "invalidParameters",
                            "since: must be a UTC time such as 2026-12-17T10:04:05Z");
    }
    filter.Since = *since;
  }
  // The flush is awaited before the read-only transaction begins, so that the report can include
  // what it writes.
  co_await orders_->Review()->Flush();
  auto review = review::Review(*dbContext_.BeginRO(), filter);
  if (!review) co_return JsonRefusal(500, "internalError", review.error().message());
  co_return CrossOrigin(JsonAnswer(200, std::move(*review)));
}

asio::awaitable<http::Response> App::adminReviewHandler(http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") co_return MethodNotAllowed("GET");
  // htmx sends this header with its requests; it selects the template at the end, the list alone
  // for a poll and the whole page otherwise.
  const bool poll = request.Header("HX-Request").has_value();
  db::ReviewFilter filter;
  if (!request.Query("client").empty()) filter.ClientName = request.Query("client");
  co_await orders_->Review()->Flush();
  auto review = review::Review(*dbContext_.BeginRO(), filter, kShownFindings);
  if (!review) co_return RenderFailed(review.error());

  // The findings by client, the client of the newest finding first.
  std::vector<std::string> clients;
  // The map sorts by name, so the order of first appearance has to be kept apart, in clients.
  std::map<std::string, std::vector<tmpl::Value>> byClient;
  for (const json::value& listed : review->at("findings").as_array()) {
    const json::object& finding = listed.as_object();
    const std::string name = member(finding, "client");
    // This test must precede byClient[name] below, which creates the entry: after it the name
    // would already be there and clients would stay empty.
    if (!byClient.contains(name)) clients.push_back(name);
    const std::string orderRef = member(finding, "orderRef");
    // The clock is cut from the full form: "2026-12-17T10:04:05.123Z" gives "10:04:05.123", 12
    // characters from index 11. A time shorter than 23 characters is shown whole.
    const std::string time = member(finding, "time");
    byClient[name].push_back(
        tmpl::Value::Map({{"time", time},
                          {"clock", time.size() >= 23 ? time.substr(11, 12) : time},
                          {"rule", member(finding, "rule")},
                          {"orderRef", orderRef},
                          {"short", orderRef.substr(0, 8)},
                          {"message", member(finding, "message")}}));
  }
  std::vector<tmpl::Value> groups;
  for (const std::string& name : clients) {
    // Each name stands once in clients, so its findings can be moved out of the map.
    groups.push_back(
        tmpl::Value::Map({{"client", name},
                          {"clientQuery", queryEscape(name)},
                          {"findings", tmpl::Value::List(std::move(byClient[name]))}}));
  }
  // A count of orders that is not an integer reaches the template as an empty string.
  const tmpl::Context context{
      {"groups", tmpl::Value::List(std::move(groups))},
      {"orders", review->at("orders").is_int64() ? tmpl::Value(review->at("orders").as_int64())
                                                 : tmpl::Value(std::string())},
      {"more", review->at("more").as_int64()},
      {"requestURI", request.target},
      {"client", request.Query("client")},
      {"adminPage", "review"}};
  co_return renderPage(poll ? "adminReviewList.html" : "adminReview.html", context);
}

}  // namespace velka::frontend
