#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/db.hpp"
#include "server/scenarios/scenario.hpp"

// Where scenarios apply: a default, one per personal number and one per
// order, each stored as a scenario_binding row. Every function works inside
// the caller's transaction; those that append rows need a write.
namespace velka::scenarios {

std::string DefaultTarget();
std::string PersonalNumberTarget(std::string_view personalNumber);
std::string OrderTarget(std::string_view orderRef);

// A binding that applies: its newest row and its scenario.
struct InEffect {
  db::ScenarioBinding row;
  Scenario scenario;
};

// The first of the targets whose binding is set; a personal number's binding
// that has used up its orders no longer applies.
ErrorOr<std::optional<InEffect>> FirstInEffect(db::Tx& tx, const std::vector<std::string>& targets);

// What one call of an endpoint meets.
struct CallOutcome {
  // The error it answers instead of its result.
  std::optional<std::string> errorCode;
  int64_t delayMillis = 0;
  // The binding's errors still count calls of the endpoint: the call must
  // be counted in a write.
  bool counts = false;
};

// Judges a call from a binding without changing anything.
CallOutcome Judge(const InEffect& binding, std::string_view endpoint);

// Inside a write: judges the call against the first binding in effect and,
// when it counts, appends that binding with the call counted.
ErrorOr<CallOutcome> CountCall(db::Tx& tx, const std::vector<std::string>& targets,
                               std::string_view endpoint);

// Inside the write that creates an order: the steps it takes from its
// personal number's binding (using up one of its orders) or the default.
ErrorOr<std::vector<Step>> TakeStepsForNewOrder(db::Tx& tx,
                                                const std::optional<std::string>& personalNumber);

// Sets the target's binding, with fresh call counts.
Error Set(db::Tx& tx, const std::string& target, const Binding& binding);
// Removes the target's binding; false when it had none in effect.
ErrorOr<bool> Remove(db::Tx& tx, const std::string& target);

// A binding as listed for people and test suites.
struct Listed {
  std::string target;
  Scenario scenario;
  std::optional<int64_t> remaining;  // orders left, for a count
  // How many more calls each of the scenario's injected errors answers, in
  // the order of its errors.
  std::vector<int64_t> errorsRemaining;
};
// A binding just set: every error still answers all its times.
Listed ListedAsSet(std::string target, const Binding& binding);
ErrorOr<std::vector<Listed>> List(db::Tx& tx);

// The bindings a file gives at start: they replace the default and every
// personal number's binding; orders keep theirs.
struct FileBindings {
  std::optional<Binding> defaultBinding;
  std::map<std::string, Binding> personalNumbers;
};
ErrorOr<FileBindings> ParseFile(std::string_view json);
Error ReplaceFromFile(db::Tx& tx, const FileBindings& file);

}  // namespace velka::scenarios
