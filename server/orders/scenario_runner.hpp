#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error/error.hpp"
#include "platform/http/router.hpp"
#include "server/db/db.hpp"
#include "server/scenarios/scenario.hpp"
#include "server/scenarios/script.hpp"

namespace velka {
class TimerThread;
}

namespace velka::orders {

// What scenarios do to orders: the bindings of the default, of a personal
// number and of an order; the steps a scripted order goes through and the
// lifetime after which a pending order expires, both acted on inside the
// write that reads the order and woken on time from a thread of timers;
// and the gate that injects errors and delays into calls of the order API.
class ScenarioRunner : public std::enable_shared_from_this<ScenarioRunner> {
 public:
  static std::shared_ptr<ScenarioRunner> NewScenarioRunner(db::Context& context);
  // Stops the timers' thread first.
  ~ScenarioRunner();

  // A pending order older than this fails by itself with
  // "expiredTransaction". Set during start-up only, before StartTimers.
  void SetOrderLifetime(std::optional<std::chrono::milliseconds> lifetime) { lifetime_ = lifetime; }
  // Starts the thread that ends timed steps and order lifetimes, and gives
  // it what the store says is waiting for time. A failed read is returned.
  Error StartTimers();

  // Sets the binding of a target (scenarios::DefaultTarget,
  // PersonalNumberTarget or OrderTarget); from then on every call of the
  // order API looks for bindings. An order's own steps start now, replacing
  // the ones it had; an unknown order or one that has finished gets none.
  enum class Outcome { done, unknownOrder, finished, none };
  boost::asio::awaitable<Outcome> Set(std::string target, scenarios::Binding binding);
  // Removes the target's binding (none when it had none); an order waits
  // for the tester from then on.
  boost::asio::awaitable<Outcome> Remove(std::string target);

  // The handler behind the scenarios' gate for calls of the endpoint
  // ("auth", "collect", ...): an injected error answers instead of it, and
  // a delay holds its answer back.
  http::Handler Gated(std::string endpoint, http::Handler handler);

  // Inside an order's write. Milliseconds since the epoch.
  using Millis = scenarios::Millis;
  static Millis Now();
  // Appends an "order.finalized" copy of the pending row and makes row that
  // copy. The copy keeps the timeline's note (none when empty).
  static Error FinalizeIn(db::Tx& tx, db::OrderEvent& row, const std::string& state,
                          std::optional<std::string> hintCode, std::string note = {});
  // Finalizes the pending row as the script's final step says.
  static Error FinalizeAtStep(db::Tx& tx, db::OrderEvent& row, const scenarios::Step& step);
  // The timeline's note of a finalize to the state and hint code, and by
  // whom.
  static std::string FinalizedNote(const std::string& state,
                                   const std::optional<std::string>& hintCode, std::string_view by);
  // Brings a pending order up to now: fails it when its lifetime is over
  // (lifetimeOver: the caller knows it is), ends its timed steps, and
  // finalizes it when its script reached a final step. row becomes the
  // order's newest row.
  Error Settle(db::Tx& tx, db::OrderEvent& row, Millis now, bool lifetimeOver = false);
  // What a new order of the row's personal number takes in its creating
  // write: its steps, and a lifetime.
  Error ScriptNewOrder(db::Tx& tx, db::OrderEvent& row);
  // Counts a pending collect against the order's script: the hint code of
  // the step it answers, and whether the script reached its final step.
  struct ScriptedCollect {
    std::optional<std::string> hintCode;
    std::optional<scenarios::Step> finalStep;
  };
  ErrorOr<ScriptedCollect> CountCollect(db::Tx& tx, const db::OrderEvent& row, Millis now);

 private:
  explicit ScenarioRunner(db::Context& context);

  // Says that a binding may now be in effect. Until then no call of the
  // order API reads bindings.
  void mayApply() { mayApply_.store(true); }
  boost::asio::awaitable<Outcome> setOrder(std::string orderRef, scenarios::Binding binding);
  boost::asio::awaitable<Outcome> removeOrder(std::string orderRef);

  // Appends where the order is in its steps and, when a time ends the
  // current one, wakes the order then once the write commits.
  Error storeScript(db::Tx& tx, const std::string& orderRef, std::string stepsText,
                    const std::vector<scenarios::Step>& steps, const scenarios::ScriptState& state);
  // Gives a new or re-scripted pending order its steps, starting now.
  // With store, also an empty list is stored, to replace the steps it had.
  Error startScript(db::Tx& tx, db::OrderEvent& row, const std::vector<scenarios::Step>& steps,
                    Millis now, bool store);
  // Once the write commits, the order is woken at the time.
  void wakeAfterCommit(db::Tx& tx, std::string orderRef, Millis at, bool lifetimeOver);
  void wakeAt(std::chrono::system_clock::time_point at, std::string orderRef, bool lifetimeOver);
  boost::asio::awaitable<void> wake(std::string orderRef, bool lifetimeOver);

  // What a call of the endpoint meets: an injected error, a delay.
  boost::asio::awaitable<http::Response> gate(std::string endpoint, http::Handler handler,
                                              http::Request& request);

  db::Context& dbContext_;
  std::optional<std::chrono::milliseconds> lifetime_;
  std::atomic<bool> mayApply_{false};
  std::unique_ptr<TimerThread> timers_;
};

}  // namespace velka::orders
