/*
 * Moves orders on inside database writes: binds a personal number to an order, or ends an order as
 * complete or failed. SetComplete, failIf and FinishAsTester call finalize, and SetFailed reaches
 * it through failIf, so the test for an already finished order sits in one place. Each decision
 * rests on the order's last row, read in the same transaction that writes. The result leaves the
 * lambda through a captured local, and returning Error{} ends the write without failure even when
 * nothing was inserted.
 */
#include "server/orders/orders.hpp"
#include "server/timeline/entry.hpp"

namespace velka::orders {

namespace asio = boost::asio;

// The result tells whether this call bound the number, and which number the order has now. An
// order already bound to A and asked to take B gives {false, A}; an unknown token, or an empty
// number for an unbound order, gives {false, ""}.
asio::awaitable<std::pair<bool, std::string>> Orders::Bind(std::string autoStartToken,
                                                           std::string personalNumber) {
  std::pair<bool, std::string> result{false, ""};
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    auto last = tx.LastOrderEventByAutoStartToken(autoStartToken);
    if (!last) return last.error();
    if (!*last) return Error{};
    db::OrderEvent row = std::move(**last);
    // The first number stays. This test comes before the one for an empty argument, so a call
    // without a number can still learn the one already bound.
    if (row.PersonalNumber) {
      result.second = *row.PersonalNumber;
      return Error{};
    }
    if (personalNumber.empty()) return Error{};
    row.OrderEventType = "order.bound";
    row.PersonalNumber = personalNumber;
    std::string note = timeline::RowNoteText("bind", {{"personalNumber", personalNumber}});
    // The row is the last one with only its type and number changed, so the new row carries the
    // order's other values along.
    if (auto err = tx.InsertOrderEvents({row}, {std::move(note)})) return err;
    result = {true, personalNumber};
    return Error{};
  });
  co_return result;
}

asio::awaitable<Orders::FinalizeOutcome> Orders::finalize(const std::string& orderRef,
                                                          std::string state,
                                                          std::optional<std::string> hintCode,
                                                          FinalizeGuard guard,
                                                          std::string_view by) {
  // Stays unknown when no row has this reference; every other way out without an error sets it.
  FinalizeOutcome outcome = FinalizeOutcome::unknown;
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    auto last = tx.LastOrderEventByOrderRef(orderRef);
    if (!last) return last.error();
    if (!*last) return Error{};
    db::OrderEvent row = std::move(**last);
    // Its time may have ended it already.
    if (auto err = scenarios_->Settle(tx, row, ScenarioRunner::Now())) return err;
    // The guard runs before the test for a finished order, so a finished order that the guard
    // turns down is reported as refused, not as finished.
    if (guard) {
      auto go = guard(tx, row);
      if (!go) return go.error();
      if (!*go) {
        outcome = FinalizeOutcome::refused;
        return Error{};
      }
    }
    // A finished order stays as its relying party may already have
    // collected it.
    if (row.OrderState != "pending") {
      outcome = FinalizeOutcome::finished;
      return Error{};
    }
    // Without by, the call that caused the finalize is its entry.
    std::string note = by.empty() ? "" : ScenarioRunner::FinalizedNote(state, hintCode, by);
    if (auto err = ScenarioRunner::FinalizeIn(tx, row, state, hintCode, std::move(note))) {
      return err;
    }
    outcome = FinalizeOutcome::finalized;
    return Error{};
  });
  co_return outcome;
}

asio::awaitable<bool> Orders::SetComplete(std::string orderRef) {
  co_await finalize(orderRef, "complete", std::nullopt, nullptr, timeline::kByService);
  co_return true;
}

asio::awaitable<void> Orders::SetFailed(std::string orderRef, std::string hintCode) {
  co_await failIf(std::move(orderRef), std::move(hintCode), nullptr, timeline::kByService);
}

// True only when this very call ended the order. An order that is unknown, already finished or
// turned down by the guard gives false.
asio::awaitable<bool> Orders::failIf(std::string orderRef, std::string hintCode,
                                     FinalizeGuard guard, std::string_view by) {
  const FinalizeOutcome outcome =
      co_await finalize(orderRef, "failed", std::move(hintCode), std::move(guard), by);
  co_return outcome == FinalizeOutcome::finalized;
}

// The word chooses state and hint code: "complete" ends the order as complete without a hint,
// "cancel" as failed with userCancel. Any word outside the three returns before the database is
// touched.
asio::awaitable<Orders::TesterOutcome> Orders::FinishAsTester(std::string orderRef,
                                                              std::string final) {
  std::string state = "failed";
  std::optional<std::string> hintCode;
  if (final == "complete") {
    state = "complete";
  } else if (final == "cancel") {
    hintCode = "userCancel";
  } else if (final == "timeout") {
    hintCode = "expiredTransaction";
  } else {
    co_return TesterOutcome::unknownFinal;
  }
  const FinalizeOutcome outcome = co_await finalize(orderRef, std::move(state), std::move(hintCode),
                                                    nullptr, timeline::kByTester);
  switch (outcome) {
    case FinalizeOutcome::finalized:
      co_return TesterOutcome::finished;
    case FinalizeOutcome::finished:
      co_return TesterOutcome::alreadyFinished;
    case FinalizeOutcome::unknown:
    // No guard is passed above, so refused cannot come up here; it is listed to keep the switch
    // complete.
    case FinalizeOutcome::refused:
      break;
  }
  co_return TesterOutcome::unknownOrder;
}

// Has three results: an error, an empty optional when the query matches nothing, or a row whose
// OrderRef and OrderFlow are both set and not empty, so the caller may dereference them.
ErrorOr<std::optional<db::OrderEvent>> Orders::OrderRefBy(const OrderQuery& query) {
  auto found = query(*dbContext_.BeginRO());
  if (!found) return found.error();
  if (!*found) return std::optional<db::OrderEvent>();
  const db::OrderEvent& row = **found;
  if (!row.OrderRef) return Error("found order but is has no orderRef (null)");
  if (row.OrderRef->empty()) return Error("found order but is has no orderRef (empty)");
  if (!row.OrderFlow) return Error("found order but is has no orderFlow (null)");
  if (row.OrderFlow->empty()) return Error("found order but is has no orderFlow (empty)");
  return std::optional<db::OrderEvent>(row);
}

}  // namespace velka::orders
