/*
 * Answers a call that starts an order. It identifies the caller, decodes the body for the flow
 * that ends the path, draws the tokens and stores the order. One row gathers all of this step by
 * step, and a single write inserts it and lets the scenarios script the order. Refusals return
 * before the write, so a refused call creates no order.
 */
#include <stdexcept>
#include <string_view>

#include "platform/json/decode.hpp"
#include "server/internal/random.hpp"
#include "server/orders/answers.hpp"
#include "server/orders/bodies.hpp"
#include "server/orders/call_recording.hpp"
#include "server/orders/client_name.hpp"
#include "server/orders/orders.hpp"
#include "server/orders/v5_answers.hpp"
#include "server/timeline/entry.hpp"

namespace velka::orders {

namespace asio = boost::asio;

namespace {

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path comes back.
std::string_view lastSegment(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The request's values as the order.created row stores them: a personal
// number only when not empty, the rest exactly as received.
template <typename Body>
void copyRequest(const Body& body, db::OrderEvent& row) {
  if (body.PersonalNumber && !body.PersonalNumber->empty())
    row.PersonalNumber = body.PersonalNumber;
  row.EndUserIp = body.EndUserIp;
  row.UserVisibleData = body.UserVisibleData;
  row.UserVisibleDataFormat = body.UserVisibleDataFormat;
  row.UserNonVisibleData = body.UserNonVisibleData;
}

// A body that does not decode leaves the row as it was, since copying starts only after decoding
// succeeded.
template <typename Body>
Error readBody(const http::Request& request, db::OrderEvent& row) {
  auto body = json::Decode<Body>(request.body);
  if (!body) return body.error();
  copyRequest(*body, row);
  return Error{};
}

}  // namespace

asio::awaitable<http::Response> Orders::authOrSignHandler(http::Request& request) {
  // Read first, so that the time noted with the order does not include the work below.
  const int64_t arrived = timeline::NowMillis();
  const std::string_view flow = lastSegment(request.path);
  db::OrderEvent row;
  // The caller's identity comes before anything it sent.
  auto clientName = getClientName(request);
  if (!clientName) co_return v5::ClientRefused(clientName.error());
  row.ClientName = *clientName;

  Error bodyError;
  if (flow == "auth") {
    bodyError = readBody<AuthRequestBody>(request, row);
  } else if (flow == "sign") {
    bodyError = readBody<SignRequestBody>(request, row);
  } else {
    throw std::logic_error("invalid flow");
  }
  if (bodyError) co_return v5::UnreadableBody(bodyError);
  row.OrderEventType = "order.created";
  row.OrderFlow = std::string(flow);

  auto tokens = internal::NewOrderTokens();
  // Without tokens there is no order; the request is abandoned.
  if (!tokens) throw std::runtime_error(tokens.error().message());
  row.OrderRef = tokens->OrderRef;
  row.AutoStartToken = tokens->AutoStartToken;
  row.QrStartToken = tokens->QrStartToken;
  row.QrStartSecret = tokens->QrStartSecret;
  row.OrderState = "pending";

  const std::string note = CreatedNote(request.path, request.body, arrived);
  // The lambda refers to row and note by reference; they live in the coroutine's frame, which
  // lasts while it is suspended here.
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    if (auto err = tx.InsertOrderEvents({row}, {note})) return err;
    // The scenarios get a copy, so row stays as inserted for the check after the write.
    db::OrderEvent created = row;
    return scenarios_->ScriptNewOrder(tx, created);
  });
  // Comes after the order is written and before the answer, so the caller gets its tokens only
  // once this has ended.
  if (completesAtCreation(row)) {
    co_await SetComplete(tokens->OrderRef);
  }
  co_return JsonResponse(200, SignResponseBody{.OrderRef = tokens->OrderRef,
                                               .AutoStartToken = tokens->AutoStartToken,
                                               .QRStartToken = tokens->QrStartToken,
                                               .QRStartSecret = tokens->QrStartSecret});
}

}  // namespace velka::orders
