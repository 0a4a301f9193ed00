// Orders that move by themselves: the steps a scenario gives them, and the
// lifetime after which a pending order expires. Both act inside the write
// that reads the order, and a time that ends a step or a lifetime wakes the
// order from the timers' thread through a write of its own, so that every
// change reaches the waiting browsers the way a tester's finalize does.

#include <boost/asio/co_spawn.hpp>

#include "platform/async/timer_thread.hpp"
#include "platform/log/log.hpp"
#include "server/orders/orders.hpp"
#include "server/scenarios/bindings.hpp"

namespace velka::orders {

namespace asio = boost::asio;
using scenarios::Millis;

namespace {

// Orders created this long before their lifetime's end get a timer at
// start; older ones still pending expire at their next collect.
constexpr std::chrono::minutes kRestartWindow{10};

// The inverse of scriptRow for the part that changes as the order moves: which step, how many
// collects it has had and when it began.
scenarios::ScriptState stateOf(const db::OrderScript& script) {
  return {.step = static_cast<size_t>(script.Step),
          .collects = script.StepCollects,
          .stepStarted = script.StepStarted};
}

// Each stored row is a full copy of the script, with its steps and position, so the newest row
// alone is enough to continue. wakesAt is empty when no time ends the step.
db::OrderScript scriptRow(const std::string& orderRef, std::string steps,
                          const scenarios::ScriptState& state, std::optional<Millis> wakesAt) {
  return db::OrderScript{.OrderRef = orderRef,
                         .Steps = std::move(steps),
                         .Step = static_cast<int64_t>(state.step),
                         .StepCollects = state.collects,
                         .StepStarted = state.stepStarted,
                         .WakesAt = wakesAt};
}

// An order's script as stored: its steps as written and as read, and where
// the order is in them.
struct LoadedScript {
  // The text as it was read, handed back to storeScript whenever the position changes, so the
  // steps needn't be encoded again.
  std::string stepsText;
  std::vector<scenarios::Step> steps;
  scenarios::ScriptState state;
};

// No script is not an error: it gives an empty optional, and settle then leaves the order pending.
// Steps that can't be decoded are an error, and it reaches the caller's write.
ErrorOr<std::optional<LoadedScript>> loadScript(db::Tx& tx, const std::string& orderRef) {
  auto script = tx.LastOrderScript(orderRef);
  if (!script) return script.error();
  if (!*script) return std::optional<LoadedScript>();
  auto steps = scenarios::DecodeSteps((*script)->Steps);
  if (!steps) return steps.error();
  return std::optional<LoadedScript>(LoadedScript{.stepsText = std::move((*script)->Steps),
                                                  .steps = std::move(*steps),
                                                  .state = stateOf(**script)});
}

std::chrono::system_clock::time_point timeOf(Millis millis) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

// Cuts to whole milliseconds, the unit in which step starts, wake times and lifetimes are
// compared.
Millis millisOf(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

// completions_ is filled from the start, with certificates over the same context, so it is set
// even when SetUserCertificates is never called.
Orders::Orders(db::Context& context)
    : dbContext_(context),
      completions_(std::make_shared<v6::Completions>(
          context, std::make_shared<signing::UserCertificates>(context))) {}

// Builds a new Completions instead of changing the present one; a holder of the old shared_ptr
// goes on with the old certificates.
void Orders::SetUserCertificates(std::shared_ptr<signing::UserCertificates> certificates) {
  completions_ = std::make_shared<v6::Completions>(dbContext_, std::move(certificates));
}

Orders::~Orders() = default;

Millis Orders::nowMillis() { return millisOf(std::chrono::system_clock::now()); }

// Callers must have seen that the row is pending. It becomes the finalized row in place, which is
// how setting a scenario learns after settle that the order has ended.
Error Orders::finalizeIn(db::Tx& tx, db::OrderEvent& row, const std::string& state,
                         std::optional<std::string> hintCode) {
  row.OrderEventType = "order.finalized";
  row.OrderState = state;
  row.HintCode = std::move(hintCode);
  return tx.InsertOrderEvents({row});
}

// A step without a hint code gives a row without one, not a row with an empty string.
Error Orders::finalizeAtStep(db::Tx& tx, db::OrderEvent& row, const scenarios::Step& step) {
  std::optional<std::string> hintCode;
  if (!step.hintCode.empty()) hintCode = step.hintCode;
  return finalizeIn(tx, row, step.status, std::move(hintCode));
}

// Stores the position first and asks for a wake only if the current step ends by time. A timer
// left from an earlier step isn't withdrawn; it finds the newer row and changes nothing that isn't
// due.
Error Orders::storeScript(db::Tx& tx, const std::string& orderRef, std::string stepsText,
                          const std::vector<scenarios::Step>& steps,
                          const scenarios::ScriptState& state) {
  const auto wakesAt = scenarios::StepEndsAt(steps, state);
  if (auto err = tx.InsertOrderScripts({scriptRow(orderRef, std::move(stepsText), state, wakesAt)}))
    return err;
  if (wakesAt) wakeAfterCommit(tx, orderRef, *wakesAt, false);
  return {};
}

// Works in a fixed order: lifetime, timed steps, final step. Expiry returns before the script is
// read, so an expired order's script stays where it was.
Error Orders::settle(db::Tx& tx, db::OrderEvent& row, Millis now, bool lifetimeOver) {
  if (row.OrderState != "pending" || !row.OrderRef) return {};
  const std::string orderRef = *row.OrderRef;
  // The sum is skipped when the caller already knows that the lifetime is over, which also spares
  // the read of the creation time.
  if (lifetime_ && !lifetimeOver) {
    auto created = tx.OrderCreatedAt(orderRef);
    // Created at 10:00:00.700 and stored as 10:00:00, an order with a lifetime of 30 seconds
    // really ends at 10:00:30.700; the sum gives 10:00:31, late by less than a second but not
    // early.
    if (!created) return created.error();
    // The stored time is cut to the second: a second more never ends a
    // lifetime early.
    lifetimeOver = *created && millisOf(**created) + 1000 + lifetime_->count() <= now;
  }
  if (lifetime_ && lifetimeOver) return finalizeIn(tx, row, "failed", "expiredTransaction");

  auto script = loadScript(tx, orderRef);
  if (!script) return script.error();
  if (!*script) return {};
  LoadedScript& loaded = **script;
  // AdvanceByTime changes loaded.state itself, so the row stored next and the step looked up below
  // both show the new position.
  if (scenarios::AdvanceByTime(loaded.steps, loaded.state, now)) {
    if (auto err = storeScript(tx, orderRef, loaded.stepsText, loaded.steps, loaded.state))
      return err;
  }
  const scenarios::Step* step = scenarios::CurrentStep(loaded.steps, loaded.state);
  // No current step means that the script has nothing more to say, and the order waits for someone
  // to finalize it. A final step falls through, whether time or an earlier collect led to it.
  if (step == nullptr || step->pending()) return {};
  return finalizeAtStep(tx, row, *step);
}

// The order must have its reference. An empty list is skipped for a new order, which has no steps
// to replace, and stored for one that is given a new script.
Error Orders::startScript(db::Tx& tx, db::OrderEvent& row,
                          const std::vector<scenarios::Step>& steps, Millis now, bool store) {
  if (steps.empty() && !store) return {};
  const scenarios::ScriptState state{.stepStarted = now};
  if (auto err = storeScript(tx, *row.OrderRef, scenarios::EncodeSteps(steps), steps, state))
    return err;
  return settle(tx, row, now);
}

// Runs inside the write that creates the order, so the steps are taken and stored together with
// it. The expiry timer doesn't depend on scenarios and is therefore set before the early return.
Error Orders::scriptNewOrder(db::Tx& tx, db::OrderEvent& row) {
  const Millis now = nowMillis();
  // True tells settle to trust this exact time. Its own sum starts from a time cut to the second
  // and adds one, so it could still find the order alive when this timer fires.
  if (lifetime_) wakeAfterCommit(tx, *row.OrderRef, now + lifetime_->count(), true);
  if (!scenariosMayApply_.load()) return {};
  auto steps = scenarios::TakeStepsForNewOrder(tx, row.PersonalNumber);
  if (!steps) return steps.error();
  return startScript(tx, row, *steps, now, false);
}

// Counts only while the current step is pending; otherwise the result is empty and nothing is
// stored. Reaching a final step is reported in finalStep, and the caller has to finalize the
// order.
ErrorOr<Orders::ScriptedCollect> Orders::countScriptedCollect(db::Tx& tx, const db::OrderEvent& row,
                                                              Millis now) {
  ScriptedCollect counted;
  auto script = loadScript(tx, *row.OrderRef);
  if (!script) return script.error();
  if (!*script) return counted;
  LoadedScript& loaded = **script;
  const scenarios::Step* step = scenarios::CurrentStep(loaded.steps, loaded.state);
  // Past its pending steps the order waits for the tester, as without one.
  if (step == nullptr || !step->pending()) return counted;
  // The hint code is taken from this call, before the lookup below, since counting may already
  // have moved the order to its next step.
  counted.hintCode = scenarios::CountCollect(loaded.steps, loaded.state, now);
  if (auto err = storeScript(tx, *row.OrderRef, loaded.stepsText, loaded.steps, loaded.state))
    return err;
  const scenarios::Step* next = scenarios::CurrentStep(loaded.steps, loaded.state);
  if (next != nullptr && !next->pending()) counted.finalStep = *next;
  return counted;
}

// The timer is set only once the new position is stored, so the wake can't read the order before
// the change it was set for.
void Orders::wakeAfterCommit(db::Tx& tx, std::string orderRef, Millis at, bool lifetimeOver) {
  if (!timers_) return;
  tx.AfterCommit([weak = weak_from_this(), orderRef = std::move(orderRef), at, lifetimeOver] {
    auto self = weak.lock();
    if (!self) return;
    self->wakeAt(timeOf(at), std::move(orderRef), lifetimeOver);
  });
}

void Orders::wakeAt(std::chrono::system_clock::time_point at, std::string orderRef,
                    bool lifetimeOver) {
  // Holds no shared pointer while it waits: when the orders object is gone, the callback returns
  // without doing anything.
  timers_->At(at, [weak = weak_from_this(), orderRef = std::move(orderRef), lifetimeOver] {
    auto self = weak.lock();
    if (!self) return;
    // The coroutine runs on the timers' own executor. The completion handler takes its exception,
    // so one order's failure is logged and doesn't end the others' timers.
    asio::co_spawn(self->timers_->executor(), self->wake(orderRef, lifetimeOver),
                   [](std::exception_ptr failure) {
                     if (failure) log::Print("an order's timer failed");
                   });
  });
}

asio::awaitable<void> Orders::wake(std::string orderRef, bool lifetimeOver) {
  // Holds the object through the awaited write, as the lambda there uses its members.
  auto self = shared_from_this();
  // Most orders end before their time: a read spares them a write.
  auto still = OrderRefBy([&](db::Tx& tx) { return tx.LastOrderEventByOrderRef(orderRef); });
  if (!still || !*still || (*still)->OrderState != "pending") co_return;
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    // The first read may be out of date by now, so the order is read anew and settle checks once
    // more that it is pending.
    auto last = tx.LastOrderEventByOrderRef(orderRef);
    if (!last) return last.error();
    if (!*last) return {};
    return settle(tx, **last, nowMillis(), lifetimeOver);
  });
}

// The timer thread must exist before wakeAt is called. The lifetime has to be known by then as
// well, or no order is read for expiry.
Error Orders::StartTimers() {
  timers_ = std::make_unique<TimerThread>();
  auto tx = dbContext_.BeginRO();
  auto bindings = tx->CurrentScenarioBindings();
  if (!bindings) return bindings.error();
  // Without this, bindings stored before a restart would not reach new orders until the next one
  // is set.
  if (!bindings->empty()) ScenariosMayApply();
  // A step lasts at most a day: one that ended before that has been
  // settled by a collect, or is the next collect's to settle.
  auto waiting = tx->OrderScriptsWaitingForTime(
      nowMillis() - static_cast<Millis>(scenarios::kMaxStepSeconds * 1000));
  if (!waiting) return waiting.error();
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> expiring;
  if (lifetime_) {
    // At 9:00 with a lifetime of 5 minutes, this reads orders created since 8:45, so an order
    // whose lifetime ended up to 10 minutes ago still gets a timer.
    auto created =
        tx->OrdersCreatedSince(std::chrono::system_clock::now() - *lifetime_ - kRestartWindow);
    if (!created) return created.error();
    for (auto& [orderRef, at] : *created)
      expiring.emplace_back(orderRef, at + *lifetime_ + std::chrono::seconds(1));
  }
  // The read is closed before the first timer is set, as a timer that is already due may start a
  // write.
  tx->MustRollback();

  for (const db::OrderScript& script : *waiting) {
    wakeAt(timeOf(*script.WakesAt), script.OrderRef, false);
  }
  // False, because the time already holds the extra second that settle adds, so its own check
  // agrees when the timer fires.
  for (auto& [orderRef, at] : expiring) wakeAt(at, std::move(orderRef), false);
  return {};
}

asio::awaitable<Orders::ScenarioOutcome> Orders::SetOrderScenario(std::string orderRef,
                                                                  scenarios::Binding binding) {
  ScenarioOutcome outcome = ScenarioOutcome::unknownOrder;
  // Set ahead of the write so that no order created after the commit skips the lookup. It stays
  // set even if the order turns out to be unknown.
  ScenariosMayApply();
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    auto last = tx.LastOrderEventByOrderRef(orderRef);
    if (!last) return last.error();
    if (!*last) return {};
    db::OrderEvent row = std::move(**last);
    const Millis now = nowMillis();
    // The order may have reached its end on time already.
    if (auto err = settle(tx, row, now)) return err;
    // settle may just have ended the order. The return without an error keeps that change, and no
    // binding is stored for a finished order.
    if (row.OrderState != "pending") {
      outcome = ScenarioOutcome::finished;
      return {};
    }
    if (auto err = scenarios::Set(tx, scenarios::OrderTarget(orderRef), binding)) return err;
    outcome = ScenarioOutcome::done;
    // Uses the same now as settle did, so the new first step starts at the moment at which the old
    // ones were judged.
    return startScript(tx, row, binding.scenario.steps, now, true);
  });
  co_return outcome;
}

// The outcome is done as soon as a binding was removed, even if the order is finished or not
// found.
asio::awaitable<Orders::ScenarioOutcome> Orders::RemoveOrderScenario(std::string orderRef) {
  ScenarioOutcome outcome = ScenarioOutcome::none;
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    auto removed = scenarios::Remove(tx, scenarios::OrderTarget(orderRef));
    if (!removed) return removed.error();
    if (!*removed) return {};
    outcome = ScenarioOutcome::done;
    auto last = tx.LastOrderEventByOrderRef(orderRef);
    if (!last) return last.error();
    if (!*last || (*last)->OrderState != "pending") return {};
    // An empty script becomes the newest row and hides the old steps; a timer still waiting for
    // one of them then finds no step to end.
    return startScript(tx, **last, {}, nowMillis(), true);
  });
  co_return outcome;
}

}  // namespace velka::orders
