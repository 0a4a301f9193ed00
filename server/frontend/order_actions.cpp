/*
 * Answers the requests that act on an order, binding it by autostart token or finishing it by
 * hand, and streams an order's status as server-sent events. The two actions share a shape: answer
 * OPTIONS, decode the JSON body, await the orders object and turn its result into a response. The
 * stream registers with the hub before it reads the database, answers at once for an order that
 * has ended, and otherwise leaves a coroutine in the response that forwards queued events until
 * the order ends or the client leaves.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "platform/log/log.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"

namespace velka::frontend {

// Serves as request and as answer: bindHandler sends one back with only PersonalNumber set.
struct BindRequestBody {
  std::string AutoStartToken;
  std::string PersonalNumber;
};

struct FinalizeRequestBody {
  std::string OrderRef;
  std::string Final;
};

}  // namespace velka::frontend

// A specialization must be declared in a namespace that encloses its template and before its first
// use, so velka::frontend is closed here and reopened below.
template <>
struct velka::json::Describe<velka::frontend::BindRequestBody> {
  using R = velka::frontend::BindRequestBody;
  static constexpr auto members = std::tuple{Member("autoStartToken", &R::AutoStartToken),
                                             Member("personalNumber", &R::PersonalNumber)};
};

template <>
struct velka::json::Describe<velka::frontend::FinalizeRequestBody> {
  using R = velka::frontend::FinalizeRequestBody;
  static constexpr auto members =
      std::tuple{Member("orderRef", &R::OrderRef), Member("final", &R::Final)};
};

namespace velka::frontend {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<http::Response> App::bindHandler(http::Request& request) {
  // A browser's CORS preflight carries no JSON body, so it has to be answered before the decoding.
  if (request.method == "OPTIONS") co_return CrossOrigin(http::Response{});
  auto body = json::Decode<BindRequestBody>(request.body);
  if (!body) co_return CrossOrigin(BadRequest(body.error().message()));
  std::pair<bool, std::string> bound{false, ""};
  if (request.method == "POST") {
    bound =
        co_await orders_->Bind(std::move(body->AutoStartToken), std::move(body->PersonalNumber));
  }
  // The second half of the pair goes out as personalNumber whether or not the binding succeeded.
  co_return CrossOrigin(JsonAnswer(bound.first ? 200 : 409,
                                   BindRequestBody{.PersonalNumber = std::move(bound.second)}));
}

asio::awaitable<http::Response> App::finalizeHandler(http::Request& request) {
  if (request.method == "OPTIONS") co_return CrossOrigin(http::Response{});
  auto body = json::Decode<FinalizeRequestBody>(request.body);
  if (!body) co_return CrossOrigin(BadRequest(body.error().message()));
  // Any other method with a decodable body touches no order and gets an empty JSON object.
  if (request.method != "POST") {
    http::Response response;
    response.Set("Content-Type", "application/json");
    response.body = "{}\n";
    co_return CrossOrigin(std::move(response));
  }
  using Outcome = orders::Orders::TesterOutcome;
  const Outcome outcome =
      co_await orders_->FinishAsTester(std::move(body->OrderRef), std::move(body->Final));
  // Only finished leaves the switch, for the empty answer below it; the other outcomes answer from
  // their case.
  switch (outcome) {
    case Outcome::finished:
      break;
    case Outcome::unknownFinal:
      co_return CrossOrigin(BadRequest("final must be complete, cancel or timeout"));
    case Outcome::unknownOrder:
      co_return CrossOrigin(UnknownOrder("no such order"));
    case Outcome::alreadyFinished:
      co_return CrossOrigin(OrderFinished());
  }
  co_return CrossOrigin(http::Response{});
}

namespace {

// A status stream's one message in its wire form.
std::string statusMessage(const orders::Event& event) {
  // A server-sent event ends at a blank line: with a single newline the browser would go on
  // waiting for more of the same event.
  std::string message = "data: ";
  json::AppendEncoded(message, event);
  message += "\n\n";
  return message;
}

// The stream's hold on its queue in the hub, let go however the stream ends.
struct StatusWatch {
  // Members are initialized in the order of their declaration, and queue is made from the other
  // two, so it must stay last.
  std::shared_ptr<Hub> hub;
  std::string orderRef;
  std::shared_ptr<StatusQueue> queue;

  StatusWatch(std::shared_ptr<Hub> h, std::string ref)
      : hub(std::move(h)), orderRef(std::move(ref)), queue(hub->WatchStatus(orderRef)) {}
  ~StatusWatch() { hub->UnwatchStatus(orderRef, queue); }
  // A copy would unwatch the same queue a second time when it is destroyed.
  StatusWatch(const StatusWatch&) = delete;
  StatusWatch& operator=(const StatusWatch&) = delete;
};

}  // namespace

asio::awaitable<http::Response> App::statusHandler(http::Request& request) {
  const std::string orderRef = request.Query("orderRef");
  if (orderRef.empty()) co_return BadRequest("missing orderRef");
  // Watched before the order is read: whatever commits after the read
  // reaches the queue.
  auto watch = std::make_shared<StatusWatch>(hub_, orderRef);
  std::optional<db::OrderEvent> last;
  {
    auto found = dbContext_.BeginRO()->LastOrderEventByOrderRef(orderRef);
    if (!found) co_return FetchLastFailed(found.error());
    last = std::move(*found);
  }
  // Returning here, or on the failed read above, drops the last reference to the watch and so ends
  // the registration.
  if (!last) co_return UnknownOrder("orderRef events not found");

  http::Response response;
  response.Set("Content-Type", "text/event-stream");
  response.Set("Cache-Control", "no-cache");
  response.Set("Connection", "keep-alive");
  response.Set("Access-Control-Allow-Origin", "*");
  // An event without a state counts as pending and keeps the stream open.
  const std::string state = last->OrderState.value_or("pending");
  if (state != "pending") {
    // A finished order's stream says how it ended and ends.
    orders::Event final{.OrderRef = orderRef, .Type = state == "complete" ? "completed" : "failed"};
    response.body = statusMessage(final);
    co_return response;
  }
  // Every later collect and the order's end reach the queue; the stream ends
  // with the order, or at once when the client goes away.
  response.stream = [watch](http::StreamWriter& writer) -> asio::awaitable<void> {
    // The coroutine reaches watch through the lambda object and holds no copy of its own, so
    // response.stream must outlive the running coroutine.
    for (;;) {
      // The operator || completes with whichever side is first and cancels the other: index 0 is a
      // receive from the queue, index 1 the client's departure.
      auto next = co_await (watch->queue->AsyncReceive(asio::use_awaitable) || writer.ClientGone());
      if (next.index() == 1) co_return;
      const auto& event = std::get<0>(next);
      if (!event) co_return;
      const Error failed = co_await writer.Write(statusMessage(*event));
      if (failed) co_return;
    }
  };
  co_return response;
}

}  // namespace velka::frontend
