#include "platform/json/decode.hpp"
#include "platform/log/log.hpp"
#include "server/orders/orders.hpp"
#include "server/orders/v6_answers.hpp"
#include "server/orders/v6_completion.hpp"
#include "server/orders/v6_hint_code.hpp"

namespace velka::orders {

namespace asio = boost::asio;

namespace {

// Where the simulated app of the order's personal number is with the order.
ErrorOr<v6::PendingOrder> pendingOrder(db::Tx& tx, const db::OrderEvent& row,
                                       const db::OrderOption& option) {
  v6::PendingOrder order{.phone = option.CallInitiator.has_value(), .mrtd = option.Mrtd};
  if (!row.PersonalNumber || !row.OrderRef) return order;
  auto apps = tx.LastAppEventByPersonalNumber(*row.PersonalNumber);
  if (!apps) return apps.error();
  if (apps->empty()) return order;
  const db::AppEvent& app = apps->front();
  order.shown = app.AppState == "active" && app.OrderRef == row.OrderRef;
  if (!order.shown) return order;
  // The app took the order with the row it names; the collects since then
  // are the steps the tester has seen.
  auto collects =
      tx.CountOrderEventsAfter(*row.OrderRef, "order.collected", app.OrderEventId.value_or(0));
  if (!collects) return collects.error();
  order.collectsWhileShown = *collects;
  return order;
}

// What the collect's write found.
enum class Found { nothing, inconsistent, order };

}  // namespace

asio::awaitable<http::Response> Orders::collectV6Handler(http::Request& request) {
  auto admission = v6::Admit(request);
  if (admission.refusal) co_return std::move(*admission.refusal);
  auto body = json::Decode<v6::OrderRefRequestBody>(request.body);
  if (!body) co_return v6::InvalidParameters(body.error().message());
  const std::string& orderRef = body->OrderRef;
  if (orderRef.empty()) co_return v6::InvalidParameters("Missing orderRef");

  Found found = Found::nothing;
  v6::CollectResponseBody answer{.OrderRef = orderRef};
  bool autoComplete = false;
  // As in v5.1: the last row and its "order.collected" copy in one write.
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    auto rows = tx.LastOrderEventByOrderRef(orderRef);
    if (!rows) return rows.error();
    if (rows->empty()) return Error{};
    if (rows->size() > 1) log::Fatalf("got more than one last event, got {}", rows->size());
    db::OrderEvent row = std::move(rows->front());
    auto stored = tx.LastOrderOptionByOrderRef(orderRef);
    if (!stored) return stored.error();
    const db::OrderOption option = stored->value_or(db::OrderOption{});
    // An order its relying party cancelled is gone.
    if (option.Cancelled) return Error{};
    if (!row.OrderState) log::Fatal("order has no state");

    answer.Status = *row.OrderState;
    if (row.HintCode && answer.Status != "failed") {
      found = Found::inconsistent;
      return Error{};
    }
    if (answer.Status == "pending") {
      auto pending = pendingOrder(tx, row, option);
      if (!pending) return pending.error();
      answer.HintCode = v6::PendingHintCode(*pending);
    } else if (answer.Status == "failed") {
      answer.HintCode = row.HintCode;
    } else if (answer.Status == "complete") {
      answer.CompletionData = v6::NewCompletionData(row, option);
    }
    autoComplete = answer.Status == "pending" && completesAtPendingCollect(row);

    row.OrderEventType = "order.collected";
    if (auto err = tx.InsertOrderEvents({row})) return err;
    found = Found::order;
    return Error{};
  });

  if (found == Found::nothing) co_return v6::InvalidParameters("No such order");
  if (found == Found::inconsistent) {
    co_return v6::InternalError("Status must be failed when there is a hint code");
  }
  http::Response response = JsonResponse(200, answer);
  response.afterWrite = [self = shared_from_this(), orderRef, autoComplete] {
    return self->afterCollect(orderRef, autoComplete);
  };
  co_return response;
}

}  // namespace velka::orders
