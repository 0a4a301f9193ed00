// What a scenario does to a call of the order API before and after the
// call itself: an injected error answers instead of the result, and a
// delay holds the answer back, on a timer, without holding the thread.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "platform/log/log.hpp"
#include "server/orders/scenario_runner.hpp"
#include "server/orders/v6_answers.hpp"
#include "server/scenarios/bindings.hpp"

namespace velka::orders {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::optional<std::string> stringMember(const json::object& object, std::string_view name) {
  const json::value* member = object.if_contains(name);
  if (member == nullptr || !member->is_string() || member->get_string().empty())
    return std::nullopt;
  return std::string(member->get_string());
}

// The personal number a request names: v6.0 puts it in its requirement,
// v5.1 and the phone calls at the top. A body that does not read names
// none, and the call then meets the default.
std::optional<std::string> personalNumberOf(const json::object& body) {
  if (const json::value* requirement = body.if_contains("requirement");
      requirement != nullptr && requirement->is_object()) {
    if (auto number = stringMember(requirement->get_object(), "personalNumber")) return number;
  }
  return stringMember(body, "personalNumber");
}

// The bindings that may decide the call, first one first: for collect and
// cancel the order's own, its personal number's and the default; for the
// calls that create an order, the number's and the default.
ErrorOr<std::vector<std::string>> callTargets(db::Tx& tx, std::string_view endpoint,
                                              std::string_view body) {
  std::vector<std::string> targets;
  boost::system::error_code ec;
  const json::value value = json::parse(body, ec);
  const json::object empty;
  const json::object& fields = !ec && value.is_object() ? value.get_object() : empty;
  if (endpoint == "collect" || endpoint == "cancel") {
    if (auto orderRef = stringMember(fields, "orderRef")) {
      targets.push_back(scenarios::OrderTarget(*orderRef));
      auto order = tx.LastOrderEventByOrderRef(*orderRef);
      if (!order) return order.error();
      if (*order && (*order)->PersonalNumber) {
        targets.push_back(scenarios::PersonalNumberTarget(*(*order)->PersonalNumber));
      }
    }
  } else if (auto number = personalNumberOf(fields)) {
    targets.push_back(scenarios::PersonalNumberTarget(*number));
  }
  targets.push_back(scenarios::DefaultTarget());
  return targets;
}

}  // namespace

http::Handler ScenarioRunner::Gated(std::string endpoint, http::Handler handler) {
  return [self = shared_from_this(), endpoint = std::move(endpoint), handler = std::move(handler)](
             http::Request& request) { return self->gate(endpoint, handler, request); };
}

asio::awaitable<http::Response> ScenarioRunner::gate(std::string endpoint, http::Handler handler,
                                                     http::Request& request) {
  scenarios::CallOutcome call;
  if (mayApply_.load()) {
    // A read tells whether a write must count the call; most calls only
    // meet a delay or nothing.
    std::vector<std::string> targets;
    Error failed;
    {
      auto tx = dbContext_.BeginRO();
      auto found = callTargets(*tx, endpoint, request.body);
      if (found) {
        targets = std::move(*found);
        auto binding = scenarios::FirstInEffect(*tx, targets);
        if (!binding)
          failed = binding.error();
        else if (*binding)
          call = scenarios::Judge(**binding, endpoint);
      } else {
        failed = found.error();
      }
    }
    if (call.counts) {
      co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
        auto counted = scenarios::CountCall(tx, targets, endpoint);
        if (!counted) return counted.error();
        call = *counted;
        return {};
      });
    }
    // The call goes on as if no scenario were set.
    if (failed) log::Printf("scenario of a {} call not read: {}", endpoint, failed.message());
  }

  http::Response response;
  if (call.errorCode) {
    response = v6::Injected(*call.errorCode);
  } else {
    response = co_await handler(request);
  }
  if (call.delayMillis > 0) {
    asio::steady_timer delay(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(call.delayMillis));
    co_await delay.async_wait(asio::use_awaitable);
  }
  co_return response;
}

}  // namespace velka::orders
