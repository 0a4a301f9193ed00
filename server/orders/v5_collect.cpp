// Collect in API v5.1: the shared collect's outcomes as v5.1's answers.

#include "platform/json/decode.hpp"
#include "server/orders/answers.hpp"
#include "server/orders/bodies.hpp"
#include "server/orders/orders.hpp"
#include "server/orders/user_names.hpp"
#include "server/orders/v5_answers.hpp"

namespace velka::orders {

namespace asio = boost::asio;

namespace {

// A missing personal number or address becomes an empty string here. The names come by value so
// that their strings can be moved into the answer.
CollectResponseCompletionData completionData(const db::OrderEvent& row, UserNames names) {
  const std::string personalNumber = CompletionPersonalNumber(row.PersonalNumber.value_or(""));
  return CollectResponseCompletionData{.User = {.PersonalNumber = personalNumber,
                                                .Name = std::move(names.name),
                                                .GivenName = std::move(names.givenName),
                                                .Surname = std::move(names.surname)},
                                       .Device = {.IpAddress = row.EndUserIp.value_or("")},
                                       .Cert = {.NotBefore = "NotBefore", .NotAfter = "NotAfter"},
                                       .Signature = "Signature",
                                       .OcspResponse = "OcspResponse"};
}

}  // namespace

// The ending is stripped before the lookup because names given by a tester are kept under the
// number in its stripped form.
UserNames Orders::namesFor(const db::OrderEvent& row) {
  return NamesIn(*dbContext_.BeginRO(), CompletionPersonalNumber(row.PersonalNumber.value_or("")));
}

asio::awaitable<http::Response> Orders::collectHandler(http::Request& request) {
  auto body = json::Decode<CollectRequestBody>(request.body);
  if (!body) co_return v5::UnreadableBody(body.error());
  // The switch below returns for every outcome except collected, so the row is read only when
  // there is an order to show.
  const Collected collected = co_await collect(body->OrderRef, CollectView::v5_1);
  switch (collected.outcome) {
    case CollectOutcome::unknown:
    case CollectOutcome::cancelled:  // not in v5.1, which collects it as the failed order it is
      co_return v5::UnknownOrder();
    case CollectOutcome::inconsistent:
      co_return v5::InconsistentOrder();
    case CollectOutcome::collected:
      break;
  }
  const db::OrderEvent& row = collected.row;
  // Relies on collect to give a row whose OrderState is set, as the optional is dereferenced
  // without a test.
  CollectResponseBody answer{.OrderRef = body->OrderRef, .Status = *row.OrderState};
  // Names are looked up only for a complete order; a pending or failed one costs no extra read and
  // is answered without completion data.
  if (answer.Status == "complete") answer.CompletionData = completionData(row, namesFor(row));
  // A failed order tells why; a scripted one its pending steps, as the
  // service once did.
  answer.HintCode = collected.hintCode;
  http::Response response = JsonResponse(200, answer);
  // Status and hint code were put into the answer before this call, so they show the order as
  // collect found it.
  completeAfterAnswer(response, collected);
  co_return response;
}

}  // namespace velka::orders
