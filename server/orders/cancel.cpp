/*
 * Cancels a pending order on behalf of its relying party, for both API versions. Each handler
 * checks the caller, decodes the order reference and awaits the shared cancel, then maps the
 * outcome to its own version's answer. The decision is taken in a guard that runs inside the
 * finalizing write, so the check, the cancelled mark and the failure belong together.
 */
#include "platform/json/decode.hpp"
#include "server/orders/answers.hpp"
#include "server/orders/client_name.hpp"
#include "server/orders/orders.hpp"
#include "server/orders/v5_answers.hpp"
#include "server/orders/v6_answers.hpp"
#include "server/orders/v6_bodies.hpp"

namespace velka::orders {

namespace asio = boost::asio;

asio::awaitable<Orders::CancelOutcome> Orders::cancel(std::string orderRef) {
  // Only the guard changes this, so if the guard is never called the handlers see unknown.
  CancelOutcome outcome = CancelOutcome::unknown;
  // The order fails the way a tester's cancel fails it (the app goes idle,
  // its status stream ends with "failed"); the mark that its relying party
  // cancelled it is stored in the same write.
  FinalizeGuard markCancelled = [&](db::Tx& tx, const db::OrderEvent& last) -> ErrorOr<bool> {
    auto stored = tx.LastOrderOptionByOrderRef(orderRef);
    if (!stored) return stored.error();
    db::OrderOption option = stored->value_or(db::OrderOption{.OrderRef = orderRef});
    // Tested before the state, because a cancelled order is no longer pending either. In the other
    // order a second cancel would count as finished, and v6.0 would answer "Order already
    // finished" instead of "No such order".
    if (option.Cancelled) {
      outcome = CancelOutcome::alreadyCancelled;
      return false;
    }
    if (last.OrderState != "pending") {
      outcome = CancelOutcome::finished;
      return false;
    }
    option.Cancelled = true;
    if (auto err = tx.InsertOrderOptions({option})) return err;
    outcome = CancelOutcome::cancelled;
    return true;
  };
  // Awaited before returning because the guard holds outcome and orderRef by reference.
  co_await failIf(orderRef, "userCancel", std::move(markCancelled));
  co_return outcome;
}

asio::awaitable<http::Response> Orders::cancelHandler(http::Request& request) {
  auto clientName = getClientName(request);
  if (!clientName) co_return v5::ClientRefused(clientName.error());
  auto body = json::Decode<CollectRequestBody>(request.body);
  if (!body) co_return v5::UnreadableBody(body.error());
  const CancelOutcome outcome = co_await cancel(body->OrderRef);
  switch (outcome) {
    case CancelOutcome::cancelled:
      co_return JsonResponse(200, v6::CancelResponseBody{});
    case CancelOutcome::unknown:
      co_return v5::NoSuchOrder();
    case CancelOutcome::alreadyCancelled:
    case CancelOutcome::finished:
      break;
  }
  // To v5.1 a cancelled order is a failed one, which collect still reports.
  co_return v5::OrderAlreadyFinished();
}

asio::awaitable<http::Response> Orders::cancelV6Handler(http::Request& request) {
  auto admission = v6::Admit(request);
  if (admission.refusal) co_return std::move(*admission.refusal);
  auto body = json::Decode<v6::OrderRefRequestBody>(request.body);
  if (!body) co_return v6::InvalidParameters(body.error().message());
  if (body->OrderRef.empty()) co_return v6::InvalidParameters("Missing orderRef");
  const CancelOutcome outcome = co_await cancel(body->OrderRef);
  switch (outcome) {
    case CancelOutcome::cancelled:
      co_return JsonResponse(200, v6::CancelResponseBody{});
    // Both get the answer for an unknown order, in line with collect, where a v6.0 caller no
    // longer sees a cancelled order.
    case CancelOutcome::unknown:
    case CancelOutcome::alreadyCancelled:
      break;
    case CancelOutcome::finished:
      co_return v6::InvalidParameters("Order already finished");
  }
  co_return v6::InvalidParameters("No such order");
}

}  // namespace velka::orders
