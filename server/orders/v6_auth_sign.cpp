/*
 * Creates the orders of API v6.0, for auth and sign requests and for their phone form. Both
 * handlers note the arrival time, pass the request through Admit, decode and validate the body,
 * fill a row and its options, and leave the rest to createV6. That makes the tokens, looks for
 * pending orders of the same number and inserts the order in one write. When it returns no tokens,
 * the handlers answer that an order is already in progress.
 */
#include <stdexcept>

#include "platform/json/decode.hpp"
#include "server/orders/answers.hpp"
#include "server/orders/call_recording.hpp"
#include "server/orders/orders.hpp"
#include "server/orders/v6_answers.hpp"
#include "server/orders/v6_bodies.hpp"
#include "server/orders/v6_validate.hpp"
#include "server/timeline/entry.hpp"

namespace velka::orders {

namespace asio = boost::asio;

namespace {

// The texts both kinds of v6.0 order store as received.
template <typename Body>
void copyTexts(const Body& body, db::OrderEvent& row) {
  row.UserVisibleData = body.UserVisibleData;
  row.UserVisibleDataFormat = body.UserVisibleDataFormat;
  row.UserNonVisibleData = body.UserNonVisibleData;
}

// A missing requirement and a requirement without this value both count as false.
bool mrtdRequired(const std::optional<v6::RequestRequirement>& requirement) {
  return requirement && requirement->Mrtd.value_or(false);
}

// Refuses a finalization unless the order is still pending.
ErrorOr<bool> stillPending(db::Tx&, const db::OrderEvent& last) {
  // finalize settles the order before it calls the guard, so an order whose time has just run out
  // is no longer pending here.
  return last.OrderState == "pending";
}

}  // namespace

// Returns the new order's tokens, or nothing when the number already had a pending order. In that
// case the new order is not created and the pending ones are failed too, so a later request can
// find the number free.
asio::awaitable<std::optional<internal::OrderTokens>> Orders::createV6(db::OrderEvent row,
                                                                       db::OrderOption option,
                                                                       std::string note) {
  // The service's own form in v6.0.
  auto tokens = internal::NewUuidOrderTokens();
  // Without tokens there is no order; the request is abandoned.
  if (!tokens) throw std::runtime_error(tokens.error().message());
  row.OrderEventType = "order.created";
  row.OrderRef = tokens->OrderRef;
  row.AutoStartToken = tokens->AutoStartToken;
  row.QrStartToken = tokens->QrStartToken;
  row.QrStartSecret = tokens->QrStartSecret;
  row.OrderState = "pending";
  // The option row is tied to its order by this reference, so both must get the same one.
  option.OrderRef = tokens->OrderRef;

  // Carries the finding out of the write: if it is not empty afterwards, nothing was inserted.
  std::vector<std::string> inProgress;
  // The check and the insert are one write, so two orders of one number
  // cannot both pass it.
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    // An order without a number skips this check, so several such orders can be pending side by
    // side.
    if (row.PersonalNumber) {
      auto pending = tx.PendingOrderRefsByPersonalNumber(*row.PersonalNumber);
      if (!pending) return pending.error();
      inProgress = std::move(*pending);
      // This ends the write without an error, since finding a pending order is an answer and not a
      // failure.
      if (!inProgress.empty()) return Error{};
    }
    if (auto err = tx.InsertOrderEvents({row}, {note})) return err;
    if (auto err = tx.InsertOrderOptions({option})) return err;
    // The runner gets a copy, so whatever it does to it, completesAtCreation below sees the row as
    // it was inserted.
    db::OrderEvent created = row;
    return scenarios_->ScriptNewOrder(tx, created);
  });
  if (!inProgress.empty()) {
    // failIf opens a write of its own, so this waits until the one above has ended. An order that
    // finished in between is left as it is.
    for (const std::string& orderRef : inProgress) {
      co_await failIf(orderRef, "cancelled", stillPending, timeline::kByService);
    }
    co_return std::nullopt;
  }

  // Must follow the insert, because finalize looks the order up by its reference and would
  // otherwise find nothing to complete.
  if (completesAtCreation(row)) co_await SetComplete(tokens->OrderRef);
  co_return std::move(*tokens);
}

asio::awaitable<http::Response> Orders::authOrSignV6Handler(http::Request& request,
                                                            std::string flow) {
  // Taken before any work on the request, so the note made further down holds the time of arrival
  // and not the time after decoding and validation.
  const int64_t arrived = timeline::NowMillis();
  auto admission = v6::Admit(request);
  if (admission.refusal) co_return std::move(*admission.refusal);
  auto body = json::Decode<v6::AuthOrSignRequestBody>(request.body);
  if (!body) co_return v6::InvalidParameters(body.error().message());
  if (auto habit = v6::ValidateNoTopLevelPersonalNumber(request.body)) {
    co_return v6::InvalidParameters(habit.message());
  }
  if (auto invalid = v6::ValidateAuthOrSign(*body, flow)) {
    co_return v6::InvalidParameters(invalid.message());
  }

  db::OrderEvent row;
  row.ClientName = admission.clientName;
  row.OrderFlow = flow;
  // Without a requirement the number stays unset. createV6 then looks for no pending order, and
  // Bind can add the number later.
  if (body->Requirement) row.PersonalNumber = body->Requirement->PersonalNumber;
  row.EndUserIp = body->EndUserIp;
  copyTexts(*body, row);
  db::OrderOption option{.Mrtd = mrtdRequired(body->Requirement),
                         .ReturnRisk = body->ReturnRisk.value_or(false)};

  std::string note = CreatedNote(request.path, request.body, arrived);
  auto tokens = co_await createV6(std::move(row), std::move(option), std::move(note));
  if (!tokens) co_return v6::AlreadyInProgress();
  co_return JsonResponse(200, SignResponseBody{.OrderRef = tokens->OrderRef,
                                               .AutoStartToken = tokens->AutoStartToken,
                                               .QRStartToken = tokens->QrStartToken,
                                               .QRStartSecret = tokens->QrStartSecret});
}

asio::awaitable<http::Response> Orders::phoneV6Handler(http::Request& request, std::string flow) {
  const int64_t arrived = timeline::NowMillis();
  auto admission = v6::Admit(request);
  if (admission.refusal) co_return std::move(*admission.refusal);
  auto body = json::Decode<v6::PhoneRequestBody>(request.body);
  if (!body) co_return v6::InvalidParameters(body.error().message());
  if (auto invalid = v6::ValidatePhone(*body, flow)) {
    co_return v6::InvalidParameters(invalid.message());
  }

  db::OrderEvent row;
  row.ClientName = admission.clientName;
  row.OrderFlow = flow;
  // Here the number comes from the body itself, not from its requirement as in
  // authOrSignV6Handler.
  row.PersonalNumber = body->PersonalNumber;
  // The end user is on the phone: there is no address of theirs to keep.
  row.EndUserIp = "";
  copyTexts(*body, row);
  db::OrderOption option{.CallInitiator = body->CallInitiator,
                         .Mrtd = mrtdRequired(body->Requirement),
                         .ReturnRisk = body->ReturnRisk.value_or(false)};

  std::string note = CreatedNote(request.path, request.body, arrived);
  auto tokens = co_await createV6(std::move(row), std::move(option), std::move(note));
  if (!tokens) co_return v6::AlreadyInProgress();
  // createV6 makes and stores the start tokens for a phone order too, but the answer gives only
  // the reference.
  co_return JsonResponse(200, v6::PhoneResponseBody{.OrderRef = tokens->OrderRef});
}

}  // namespace velka::orders
