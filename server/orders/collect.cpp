// Collect, one operation for both API versions: in one write it reads the
// order's last row and stores its "order.collected" copy, and it tells what
// it found as an outcome that each version maps to its own answer.

#include <boost/json/serialize.hpp>

#include "platform/log/log.hpp"
#include "server/orders/orders.hpp"
#include "server/timeline/entry.hpp"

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

}  // namespace

asio::awaitable<Orders::Collected> Orders::collect(std::string orderRef, CollectView view) {
  Collected collected;
  // Reading the last row and storing its copy in one write keeps any other
  // change of the order from falling between them.
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    auto last = tx.LastOrderEventByOrderRef(orderRef);
    if (!last) return last.error();
    if (!*last) return Error{};
    collected.row = std::move(**last);
    db::OrderEvent& row = collected.row;
    if (view == CollectView::v6_0) {
      auto stored = tx.LastOrderOptionByOrderRef(orderRef);
      if (!stored) return stored.error();
      collected.option = stored->value_or(db::OrderOption{});
      // To v6.0 an order its relying party cancelled is gone.
      if (collected.option.Cancelled) {
        collected.outcome = CollectOutcome::cancelled;
        return Error{};
      }
    }
    if (!row.OrderState) log::Fatal("order has no state");
    if (row.HintCode && *row.OrderState != "failed") {
      collected.outcome = CollectOutcome::inconsistent;
      return Error{};
    }
    // Time may have ended the order's lifetime or a step of its script.
    const ScenarioRunner::Millis now = ScenarioRunner::Now();
    if (auto err = scenarios_->Settle(tx, row, now)) return err;
    const bool pending = *row.OrderState == "pending";
    ScenarioRunner::ScriptedCollect scripted;
    if (pending) {
      auto counted = scenarios_->CountCollect(tx, row, now);
      if (!counted) return counted.error();
      scripted = std::move(*counted);
      collected.scriptedHintCode = scripted.hintCode;
    }
    if (pending && view == CollectView::v6_0) {
      auto where = pendingOrder(tx, row, collected.option);
      if (!where) return where.error();
      collected.pending = *where;
    }
    collected.autoComplete = pending && completesAtPendingCollect(row);

    collected.hintCode = answeredHintCode(collected, view);
    boost::json::object answer{{"status", *row.OrderState}};
    if (collected.hintCode) answer["hintCode"] = *collected.hintCode;
    db::OrderEvent copy = row;
    copy.OrderEventType = "order.collected";
    if (auto err = tx.InsertOrderEvents({copy}, {timeline::RowNoteText("collect", answer)})) {
      return err;
    }
    collected.collectedRowId = tx.Events().back().Order->OrderEventId;
    collected.outcome = CollectOutcome::collected;
    // The step after the one answered is the script's end: the order ends
    // now, and the next collect tells.
    if (scripted.finalStep) {
      db::OrderEvent finished = row;
      return ScenarioRunner::FinalizeAtStep(tx, finished, *scripted.finalStep);
    }
    return Error{};
  });
  co_return collected;
}

std::optional<std::string> Orders::answeredHintCode(const Collected& collected, CollectView view) {
  const std::string& status = *collected.row.OrderState;
  if (collected.scriptedHintCode) return collected.scriptedHintCode;
  if (view == CollectView::v6_0 && collected.pending) {
    return std::string(v6::PendingHintCode(*collected.pending));
  }
  if (status == "failed") return collected.row.HintCode;
  return std::nullopt;
}

void Orders::unnoteCollect(const Collected& collected) {
  timeline_->NoteRow(db::RowNote{.OrderEventId = collected.collectedRowId});
}

void Orders::completeAfterAnswer(http::Response& response, const Collected& collected) {
  if (!collected.autoComplete) return;
  // An answer the relying party never got completes nothing. The next
  // request on its connection waits for this, so it sees the order complete.
  response.afterWrite = [self = shared_from_this(), orderRef = *collected.row.OrderRef] {
    return self->completeCollected(orderRef);
  };
}

asio::awaitable<void> Orders::completeCollected(std::string orderRef) {
  co_await SetComplete(std::move(orderRef));
}

}  // namespace velka::orders
