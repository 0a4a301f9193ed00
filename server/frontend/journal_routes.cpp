// The journal of the order API's calls on the web port: GET /requests
// answers {"nextFrom":ID,"requests":[…]}, the most recent calls oldest
// first, or those after ?from=ID (the nextFrom of the last answer), and
// with ?client=NAME only that client's.

#include "platform/strconv/parse_int.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/timeline/entry.hpp"

namespace velka::frontend {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::value nullable(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::string(*text);
}

json::object callJson(const journal::Call& call) {
  json::object object{{"id", call.id},
                      {"time", timeline::UtcMillis(call.time)},
                      {"client", nullable(call.client)},
                      {"method", call.method},
                      {"path", call.path},
                      {"status", call.status},
                      {"errorCode", nullable(call.errorCode)},
                      {"orderRef", nullable(call.orderRef)},
                      {"body", call.body},
                      {"ms", std::round(call.ms * 1000) / 1000}};
  if (call.bodyCut) object["bodyCut"] = true;
  return object;
}

}  // namespace

asio::awaitable<http::Response> App::requestsHandler(http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    co_return JsonMethodNotAllowed("GET");
  }
  std::optional<int64_t> from;
  if (request.HasQuery("from")) {
    auto parsed = strconv::ParseInt(request.Query("from"));
    if (!parsed || *parsed < 0) {
      co_return JsonRefusal(400, "invalidParameters", "from: must be a whole number, 0 or more");
    }
    from = *parsed;
  }
  std::optional<std::string> client;
  if (request.HasQuery("client")) client = request.Query("client");
  const journal::Journal::Page page = orders_->Journal()->Since(from, client);
  json::array calls;
  calls.reserve(page.calls.size());
  for (const journal::Call& call : page.calls) calls.push_back(callJson(call));
  co_return CrossOrigin(
      JsonAnswer(200, json::object{{"nextFrom", page.nextFrom}, {"requests", std::move(calls)}}));
}

}  // namespace velka::frontend
