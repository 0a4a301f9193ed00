// Orders that move by themselves: the steps a scenario gives them, and the
// lifetime after which a pending order expires. Both act inside the write
// that reads the order, and a time that ends a step or a lifetime wakes the
// order from the timers' thread through a write of its own, so that every
// change reaches the waiting browsers the way a tester's finalize does.

#include "server/orders/scenario_runner.hpp"

#include <boost/asio/co_spawn.hpp>

#include "platform/async/timer_thread.hpp"
#include "platform/log/log.hpp"
#include "server/scenarios/bindings.hpp"
#include "server/timeline/entry.hpp"

namespace velka::orders {

namespace asio = boost::asio;
using scenarios::Millis;

namespace {

// Orders created this long before their lifetime's end get a timer at
// start; older ones still pending expire at their next collect.
constexpr std::chrono::minutes kRestartWindow{10};

// Reads back what scriptRow stored: the step index and the collects and start time of that step.
// The wake time is left out, as storeScript works it out again from the steps.
scenarios::ScriptState stateOf(const db::OrderScript& script) {
  return {.step = static_cast<size_t>(script.Step),
          .collects = script.StepCollects,
          .stepStarted = script.StepStarted};
}

// A row with no wakesAt belongs to a step that no time ends. StartTimers dereferences WakesAt of
// the waiting rows without a check, so a row that waits for time must carry it.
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
  // Kept beside the decoded steps so that a move to another step stores the same text again,
  // without encoding it anew.
  std::string stepsText;
  std::vector<scenarios::Step> steps;
  scenarios::ScriptState state;
};

// Tells three cases apart: an error when the read or the decoding fails, an empty optional when
// the order has no script, and the script otherwise. The text is moved out only after DecodeSteps
// has read it.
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

// The cast cuts off what is below a millisecond, so a time of 1999.6 ms counts as 1999.
Millis millisOf(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

// The constructor is private, which rules out make_shared. The runner must live in a shared_ptr,
// because its timers use weak_from_this and its coroutine and gate use shared_from_this.
std::shared_ptr<ScenarioRunner> ScenarioRunner::NewScenarioRunner(db::Context& context) {
  return std::shared_ptr<ScenarioRunner>(new ScenarioRunner(context));
}

ScenarioRunner::ScenarioRunner(db::Context& context) : dbContext_(context) {}

// Defined here, where TimerThread is a complete type; the header only declares it, and unique_ptr
// needs the whole type to destroy it. timers_ is the last member, so it goes before the fields its
// callbacks use.
ScenarioRunner::~ScenarioRunner() = default;

Millis ScenarioRunner::Now() { return millisOf(std::chrono::system_clock::now()); }

// Doesn't check that the row is pending; callers do that first. The row is changed before the
// insert, so after an error it no longer shows what the store holds.
Error ScenarioRunner::FinalizeIn(db::Tx& tx, db::OrderEvent& row, const std::string& state,
                                 std::optional<std::string> hintCode, std::string note) {
  row.OrderEventType = "order.finalized";
  row.OrderState = state;
  row.HintCode = std::move(hintCode);
  return tx.InsertOrderEvents({row}, {std::move(note)});
}

// An empty hint code in the step becomes an absent one in the row. The note is built first,
// because the hint code is moved away in the call after it.
Error ScenarioRunner::FinalizeAtStep(db::Tx& tx, db::OrderEvent& row, const scenarios::Step& step) {
  std::optional<std::string> hintCode;
  if (!step.hintCode.empty()) hintCode = step.hintCode;
  std::string note = FinalizedNote(step.status, hintCode, timeline::kByScenario);
  return FinalizeIn(tx, row, step.status, std::move(hintCode), std::move(note));
}

// The hintCode key is left out when there is no code, so a final state without one yields just
// "final" and "by".
std::string ScenarioRunner::FinalizedNote(const std::string& state,
                                          const std::optional<std::string>& hintCode,
                                          std::string_view by) {
  boost::json::object detail{{"final", state}, {"by", by}};
  if (hintCode) detail["hintCode"] = *hintCode;
  return timeline::RowNoteText("finalize", detail);
}

// stepsText must be the encoded form of steps: the text is what gets stored, while the wake time
// is computed from the list. Timers of earlier rows are not cancelled; when one fires, Settle
// judges the newest row and finds nothing due if the order has moved on.
Error ScenarioRunner::storeScript(db::Tx& tx, const std::string& orderRef, std::string stepsText,
                                  const std::vector<scenarios::Step>& steps,
                                  const scenarios::ScriptState& state) {
  const auto wakesAt = scenarios::StepEndsAt(steps, state);
  if (auto err = tx.InsertOrderScripts({scriptRow(orderRef, std::move(stepsText), state, wakesAt)}))
    return err;
  if (wakesAt) wakeAfterCommit(tx, orderRef, *wakesAt, false);
  return {};
}

// The lifetime is judged before the script, so an order that is past both its lifetime and its
// last timed step ends as expired. A row that isn't pending is left alone, which lets callers and
// late timers call this again without a second finalize.
Error ScenarioRunner::Settle(db::Tx& tx, db::OrderEvent& row, Millis now, bool lifetimeOver) {
  if (row.OrderState != "pending" || !row.OrderRef) return {};
  const std::string orderRef = *row.OrderRef;
  // With a stored creation time of 10,000 ms and a lifetime of 30,000 ms, the order is over from
  // 41,000 on and not yet at 40,999. An order with no stored creation time doesn't expire here.
  if (lifetime_ && !lifetimeOver) {
    auto created = tx.OrderCreatedAt(orderRef);
    if (!created) return created.error();
    // The stored time is cut to the second: a second more never ends a
    // lifetime early.
    lifetimeOver = *created && millisOf(**created) + 1000 + lifetime_->count() <= now;
  }
  // The caller's lifetimeOver counts only while a lifetime is set.
  if (lifetime_ && lifetimeOver) {
    return FinalizeIn(tx, row, "failed", "expiredTransaction",
                      timeline::RowNoteText("expired", {{"hintCode", "expiredTransaction"}}));
  }

  auto script = loadScript(tx, orderRef);
  if (!script) return script.error();
  if (!*script) return {};
  LoadedScript& loaded = **script;
  // Moves loaded.state forward in place. A new script row is appended only when it moved, so
  // settling an order with nothing due writes no script row.
  const bool advanced = scenarios::AdvanceByTime(loaded.steps, loaded.state, now);
  if (advanced) {
    if (auto err = storeScript(tx, orderRef, loaded.stepsText, loaded.steps, loaded.state))
      return err;
  }
  const scenarios::Step* step = scenarios::CurrentStep(loaded.steps, loaded.state);
  // The note counts steps from one: index 1 is noted as step 2. No note is written when the script
  // has run past its last step.
  if (advanced && step != nullptr) {
    boost::json::object detail{{"step", loaded.state.step + 1}, {"status", step->status}};
    if (!step->hintCode.empty()) detail["hintCode"] = step->hintCode;
    if (auto err = timeline::NoteIn(tx, orderRef, "step", detail)) return err;
  }
  // This is checked even when no time moved the script, so a script whose very first step is final
  // ends the order at once. With no current step the order stays pending.
  if (step == nullptr || step->IsPending()) return {};
  return FinalizeAtStep(tx, row, *step);
}

// row.OrderRef must be set. Settle runs in the same write, so a first step that is final finalizes
// the order before anyone can read it as pending.
Error ScenarioRunner::startScript(db::Tx& tx, db::OrderEvent& row,
                                  const std::vector<scenarios::Step>& steps, Millis now,
                                  bool store) {
  if (steps.empty() && !store) return {};
  const scenarios::ScriptState state{.stepStarted = now};
  if (auto err = storeScript(tx, *row.OrderRef, scenarios::EncodeSteps(steps), steps, state))
    return err;
  return Settle(tx, row, now);
}

// The lifetime's timer is set before scenarios are looked at, so orders expire without any binding
// too. It passes true because Settle's own sum runs later: created at 5,400 ms with a lifetime of
// 30,000, the order wakes at 35,400, but the stored 5,000 would give 36,000.
Error ScenarioRunner::ScriptNewOrder(db::Tx& tx, db::OrderEvent& row) {
  const Millis now = Now();
  if (lifetime_) wakeAfterCommit(tx, *row.OrderRef, now + lifetime_->count(), true);
  if (!mayApply_.load()) return {};
  auto steps = scenarios::TakeStepsForNewOrder(tx, row.PersonalNumber);
  if (!steps) return steps.error();
  return startScript(tx, row, *steps, now, false);
}

// Leaves the finalize to the caller: finalStep is filled when this collect brought the script to a
// final step, and row isn't changed. An order without a script gets an empty result and no new
// row.
ErrorOr<ScenarioRunner::ScriptedCollect> ScenarioRunner::CountCollect(db::Tx& tx,
                                                                      const db::OrderEvent& row,
                                                                      Millis now) {
  ScriptedCollect counted;
  auto script = loadScript(tx, *row.OrderRef);
  if (!script) return script.error();
  if (!*script) return counted;
  LoadedScript& loaded = **script;
  const scenarios::Step* step = scenarios::CurrentStep(loaded.steps, loaded.state);
  // Past its pending steps the order waits for the tester, as without one.
  if (step == nullptr || !step->IsPending()) return counted;
  // CountCollect may move loaded.state to the next step, so the current step has to be looked up
  // again afterwards.
  counted.hintCode = scenarios::CountCollect(loaded.steps, loaded.state, now);
  if (auto err = storeScript(tx, *row.OrderRef, loaded.stepsText, loaded.steps, loaded.state))
    return err;
  const scenarios::Step* next = scenarios::CurrentStep(loaded.steps, loaded.state);
  // Copied, not pointed to, because the steps belong to the local script and go when the method
  // returns.
  if (next != nullptr && !next->IsPending()) counted.finalStep = *next;
  return counted;
}

// Waiting for the commit keeps a write that is undone from leaving a timer behind. The weak
// pointer keeps a waiting callback from holding the runner alive.
void ScenarioRunner::wakeAfterCommit(db::Tx& tx, std::string orderRef, Millis at,
                                     bool lifetimeOver) {
  // Before StartTimers there is no thread to wake anyone; the time stays in the stored row and
  // counts at the next Settle.
  if (!timers_) return;
  tx.AfterCommit([weak = weak_from_this(), orderRef = std::move(orderRef), at, lifetimeOver] {
    auto self = weak.lock();
    if (!self) return;
    self->wakeAt(timeOf(at), std::move(orderRef), lifetimeOver);
  });
}

// Needs timers_ to exist. The timer's callback only starts the wake coroutine; a failure in it
// ends in the log, and the order keeps its stored state for a later Settle.
void ScenarioRunner::wakeAt(std::chrono::system_clock::time_point at, std::string orderRef,
                            bool lifetimeOver) {
  timers_->At(at, [weak = weak_from_this(), orderRef = std::move(orderRef), lifetimeOver] {
    auto self = weak.lock();
    if (!self) return;
    asio::co_spawn(self->timers_->executor(), self->wake(orderRef, lifetimeOver),
                   [](std::exception_ptr failure) {
                     if (failure) log::Print("an order's timer failed");
                   });
  });
}

// self keeps the runner alive while the coroutine is suspended in its write.
asio::awaitable<void> ScenarioRunner::wake(std::string orderRef, bool lifetimeOver) {
  auto self = shared_from_this();
  // Most orders end before their time: a read spares them a write.
  bool pending = false;
  {
    // The read ends with this block, before the write is awaited. A failed read counts as not
    // pending, so the wake then does nothing.
    auto tx = dbContext_.BeginRO();
    auto still = tx->LastOrderEventByOrderRef(orderRef);
    pending = still && *still && (*still)->OrderState == "pending";
  }
  if (!pending) co_return;
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    // Read again inside the write, since the order may have ended between the two transactions.
    auto last = tx.LastOrderEventByOrderRef(orderRef);
    if (!last) return last.error();
    if (!*last) return {};
    return Settle(tx, **last, Now(), lifetimeOver);
  });
}

// Call after SetOrderLifetime, as the lifetime decides which orders are read. All reads come
// before the first wakeAt, so a failed one returns with no timer set.
Error ScenarioRunner::StartTimers() {
  timers_ = std::make_unique<TimerThread>();
  auto tx = dbContext_.BeginRO();
  auto bindings = tx->CurrentScenarioBindings();
  if (!bindings) return bindings.error();
  // Bindings kept in the store from an earlier run must switch the lookups on again, or calls
  // would pass them by.
  if (!bindings->empty()) mayApply();
  // A step lasts at most a day: one that ended before that has been
  // settled by a collect, or is the next collect's to settle.
  auto waiting = tx->OrderScriptsWaitingForTime(
      Now() - static_cast<Millis>(scenarios::kMaxStepSeconds * 1000));
  if (!waiting) return waiting.error();
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> expiring;
  if (lifetime_) {
    // With a lifetime of 30 minutes, a start at 12:00 reads orders created since 11:20. Those
    // created before 11:30 are handed to the timer with a time at or near the past.
    auto created =
        tx->OrdersCreatedSince(std::chrono::system_clock::now() - *lifetime_ - kRestartWindow);
    if (!created) return created.error();
    for (auto& [orderRef, at] : *created)
      expiring.emplace_back(orderRef, at + *lifetime_ + std::chrono::seconds(1));
  }

  for (const db::OrderScript& script : *waiting) {
    wakeAt(timeOf(*script.WakesAt), script.OrderRef, false);
  }
  // False lets Settle check the lifetime itself; the second added above is the same one it adds,
  // so the order is due when its timer fires.
  for (auto& [orderRef, at] : expiring) wakeAt(at, std::move(orderRef), false);
  return {};
}

asio::awaitable<ScenarioRunner::Outcome> ScenarioRunner::Set(std::string target,
                                                             scenarios::Binding binding) {
  // Raised before the write, so no call misses a binding that has just been committed. It isn't
  // lowered again; the cost is one lookup for each call.
  mayApply();
  // The order target of an empty reference serves as the prefix that marks order targets; what
  // follows it is the order's reference. Other targets only store a binding and touch no existing
  // order.
  const std::string order = scenarios::OrderTarget("");
  if (target.starts_with(order)) co_return co_await setOrder(target.substr(order.size()), binding);
  co_await dbContext_.MustWriteAsync(
      [&](db::Tx& tx) { return scenarios::Set(tx, target, binding); });
  co_return Outcome::done;
}

asio::awaitable<ScenarioRunner::Outcome> ScenarioRunner::Remove(std::string target) {
  const std::string order = scenarios::OrderTarget("");
  if (target.starts_with(order)) co_return co_await removeOrder(target.substr(order.size()));
  // Stays none unless the write removed a binding.
  Outcome outcome = Outcome::none;
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    auto removed = scenarios::Remove(tx, target);
    if (!removed) return removed.error();
    if (*removed) outcome = Outcome::done;
    return {};
  });
  co_return outcome;
}

// The outcome starts as unknownOrder and is changed inside the write. Capturing locals by
// reference works because the coroutine waits for the write to end.
asio::awaitable<ScenarioRunner::Outcome> ScenarioRunner::setOrder(std::string orderRef,
                                                                  scenarios::Binding binding) {
  Outcome outcome = Outcome::unknownOrder;
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    auto last = tx.LastOrderEventByOrderRef(orderRef);
    if (!last) return last.error();
    if (!*last) return {};
    db::OrderEvent row = std::move(**last);
    const Millis now = Now();
    // The order may have reached its end on time already.
    if (auto err = Settle(tx, row, now)) return err;
    // Returning no error here keeps the finalize that Settle has just written.
    if (row.OrderState != "pending") {
      outcome = Outcome::finished;
      return {};
    }
    if (auto err = scenarios::Set(tx, scenarios::OrderTarget(orderRef), binding)) return err;
    outcome = Outcome::done;
    // With store set, a binding without steps still replaces the steps the order had.
    return startScript(tx, row, binding.scenario.steps, now, true);
  });
  co_return outcome;
}

// A finished order can lose its binding too, and the outcome is then done; only a pending one gets
// a new script row.
asio::awaitable<ScenarioRunner::Outcome> ScenarioRunner::removeOrder(std::string orderRef) {
  Outcome outcome = Outcome::none;
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
    auto removed = scenarios::Remove(tx, scenarios::OrderTarget(orderRef));
    if (!removed) return removed.error();
    if (!*removed) return {};
    outcome = Outcome::done;
    auto last = tx.LastOrderEventByOrderRef(orderRef);
    if (!last) return last.error();
    if (!*last || (*last)->OrderState != "pending") return {};
    // The empty list has to be stored: loadScript takes the newest row, so without it the old
    // steps would go on.
    return startScript(tx, **last, {}, Now(), true);
  });
  co_return outcome;
}

}  // namespace velka::orders
