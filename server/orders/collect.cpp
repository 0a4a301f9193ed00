#include <string_view>

#include "platform/json/decode.hpp"
#include "platform/log/log.hpp"
#include "server/orders/orders.hpp"

namespace velka::orders {

namespace asio = boost::asio;

namespace {

CollectResponseCompletionData completionData(const db::OrderEvent& row) {
  return CollectResponseCompletionData{.User = {.PersonalNumber = row.PersonalNumber.value_or(""),
                                                .Name = "Name",
                                                .GivenName = "GivenName",
                                                .Surname = "Surname"},
                                       .Device = {.IpAddress = row.EndUserIp.value_or("")},
                                       .Cert = {.NotBefore = "NotBefore", .NotAfter = "NotAfter"},
                                       .Signature = "Signature",
                                       .OcspResponse = "OcspResponse"};
}

// What the collect's write found.
enum class Found { nothing, inconsistent, order };

}  // namespace

asio::awaitable<http::Response> Orders::collectHandler(http::Request& request) {
  auto body = json::Decode<CollectRequestBody>(request.body);
  if (!body) co_return UnreadableBody(body.error());
  const std::string& orderRef = body->OrderRef;

  Found found = Found::nothing;
  CollectResponseBody answer{.OrderRef = orderRef};
  bool autoComplete = false;
  // Reading the last row and storing its copy in one write keeps any other
  // change of the order from falling between them.
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    auto rows = tx.LastOrderEventByOrderRef(orderRef);
    if (!rows) return rows.error();
    if (rows->empty()) return Error{};
    if (rows->size() > 1) log::Fatalf("got more than one last event, got {}", rows->size());
    db::OrderEvent row = std::move(rows->front());
    if (!row.OrderState) log::Fatal("order has no state");

    answer.Status = *row.OrderState;
    if (answer.Status == "complete") answer.CompletionData = completionData(row);
    if (row.HintCode) {
      if (answer.Status != "failed") {
        found = Found::inconsistent;
        return Error{};
      }
      answer.HintCode = row.HintCode;
    }
    autoComplete = answer.Status == "pending" && completesAtPendingCollect(row);

    row.OrderEventType = "order.collected";
    if (auto err = tx.InsertOrderEvents({row})) return err;
    found = Found::order;
    return Error{};
  });

  if (found == Found::nothing) co_return http::TextError(404, "TODO");
  if (found == Found::inconsistent) {
    co_return http::TextError(500, "Status must be failed when there is a hint code");
  }
  http::Response response = JsonResponse(200, answer);
  // An answer the relying party never got renews nothing. The next request
  // on its connection waits for this, so it sees a "pc" order complete.
  response.afterWrite = [self = shared_from_this(), orderRef, autoComplete] {
    return self->afterCollect(orderRef, autoComplete);
  };
  co_return response;
}

asio::awaitable<void> Orders::afterCollect(std::string orderRef, bool autoComplete) {
  createOrderEventChannel(orderRef);
  Event collected{.OrderRef = orderRef, .Type = "collected"};
  co_await sendEvent(std::move(collected));
  if (autoComplete) co_await SetComplete(orderRef);
}

}  // namespace velka::orders
