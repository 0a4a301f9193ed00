// Collect in API v6.0: the shared collect's outcomes as v6.0's answers.

#include "platform/json/decode.hpp"
#include "platform/log/log.hpp"
#include "server/orders/answers.hpp"
#include "server/orders/orders.hpp"
#include "server/orders/v6_answers.hpp"
#include "server/orders/v6_bodies.hpp"
#include "server/orders/v6_completions.hpp"

namespace velka::orders {

namespace asio = boost::asio;

// Runs admission, decoding and the check for an empty reference before the shared collect, so a
// request refused by any of them never reaches the order. Each early exit returns a v6.0 error
// answer.
asio::awaitable<http::Response> Orders::collectV6Handler(http::Request& request) {
  auto admission = v6::Admit(request);
  if (admission.refusal) co_return std::move(*admission.refusal);
  auto body = json::Decode<v6::OrderRefRequestBody>(request.body);
  if (!body) co_return v6::InvalidParameters(body.error().message());
  if (body->OrderRef.empty()) co_return v6::InvalidParameters("Missing orderRef");

  const Collected collected = co_await collect(body->OrderRef, CollectView::v6_0);
  switch (collected.outcome) {
    // Both get the same answer, so a client cannot tell a cancelled order from one that never
    // existed.
    case CollectOutcome::unknown:
    case CollectOutcome::cancelled:
      co_return v6::InvalidParameters("No such order");
    case CollectOutcome::inconsistent:
      co_return v6::InternalError("Status must be failed when there is a hint code");
    case CollectOutcome::collected:
      break;
  }
  const db::OrderEvent& row = collected.row;
  // A collected outcome must come with a row whose OrderState is set, since it is dereferenced
  // here. The reference is copied, not moved, because the log line below still uses it.
  v6::CollectResponseBody answer{
      .OrderRef = body->OrderRef, .Status = *row.OrderState, .HintCode = collected.hintCode};
  if (answer.Status == "complete") {
    auto completion = co_await completions_->Of(row, collected.option);
    if (!completion) {
      log::Printf("collect of {}: {}", body->OrderRef, completion.error().message());
      // Needed only on this path, where the collect has succeeded but the client gets an error
      // instead of the completion data.
      unnoteCollect(collected);
      co_return v6::InternalError("Could not sign the completion data");
    }
    answer.CompletionData = std::move(*completion);
  }
  http::Response response = JsonResponse(200, answer);
  // Takes the finished response, so it has to come after JsonResponse and before the return.
  completeAfterAnswer(response, collected);
  co_return response;
}

}  // namespace velka::orders
