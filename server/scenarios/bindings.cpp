/*
 * Decides which scenario a call or a new order meets, and keeps that in rows that are appended and
 * never changed in place. Setting or removing a binding, counting a call and using up an order
 * each insert a new row, and the newest row of a target is the one that holds. Lookups go through
 * FirstInEffect, which takes the caller's targets in order of preference and decodes the stored
 * scenario. Judge works on what it found without the database, and CountCall adds the write. A
 * bindings file is checked whole by ParseFile before ReplaceFromFile touches a row.
 */
#include "server/scenarios/bindings.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/core.h>

#include "server/orders/v6_validate.hpp"

namespace velka::scenarios {

namespace json = boost::json;

namespace {

// Used both to build targets and to recognise them in stored rows, so changing it would leave rows
// already stored unrecognised.
constexpr std::string_view kPersonalNumberPrefix = "personal-number/";

bool isPersonalNumber(const std::string& target) {
  return target.starts_with(kPersonalNumberPrefix);
}

// A row without a scenario marks a removed binding. An empty OrdersLeft means no limit, while 0
// means the orders are used up.
bool applies(const db::ScenarioBinding& row) {
  return row.Scenario && !(row.OrdersLeft && *row.OrdersLeft <= 0);
}

// Calls counted so far for the endpoint.
int64_t callsOf(const db::ScenarioBinding& row, std::string_view endpoint) {
  boost::system::error_code ec;
  json::value calls = json::parse(row.Calls, ec);
  // Text that does not parse, a missing endpoint and a value that is not an integer each read as
  // no calls yet, not as an error.
  if (ec || !calls.is_object()) return 0;
  const json::value* count = calls.get_object().if_contains(endpoint);
  return count != nullptr && count->is_int64() ? count->get_int64() : 0;
}

// Keeps the other endpoints' counts: {"auth":2,"sign":1} with a call of auth becomes
// {"auth":3,"sign":1}. Text that is not an object is started afresh.
std::string withCall(const db::ScenarioBinding& row, std::string_view endpoint) {
  boost::system::error_code ec;
  json::value calls = json::parse(row.Calls, ec);
  if (ec || !calls.is_object()) calls = json::object{};
  calls.get_object()[endpoint] = callsOf(row, endpoint) + 1;
  return json::serialize(calls);
}

// How many more calls the error answers, once the endpoint saw calls.
int64_t firesLeft(const InjectedError& rule, int64_t calls) {
  // With skip 2 and times 3, 1 call gives -1, clamped to 0 fired and 3 left; 4 calls give 2 fired
  // and 1 left; 9 calls give 3 fired and none left. The clamp needs times to be at least 0, which
  // the scenario reader ensures.
  const int64_t fired = std::clamp<int64_t>(calls - rule.skip, 0, rule.times);
  return rule.times - fired;
}

}  // namespace

std::string DefaultTarget() { return "default"; }
std::string PersonalNumberTarget(std::string_view personalNumber) {
  return std::string(kPersonalNumberPrefix) + std::string(personalNumber);
}
std::string OrderTarget(std::string_view orderRef) { return "order/" + std::string(orderRef); }

ErrorOr<std::optional<InEffect>> FirstInEffect(db::Tx& tx,
                                               const std::vector<std::string>& targets) {
  for (const std::string& target : targets) {
    auto row = tx.LastScenarioBinding(target);
    if (!row) return row.error();
    if (!*row || !applies(**row)) continue;
    auto scenario = Decode(*(*row)->Scenario);
    // A stored scenario that cannot be read ends the search with an error; falling through to the
    // next target would hide it.
    if (!scenario) return scenario.error();
    return std::optional<InEffect>(InEffect{std::move(**row), std::move(*scenario)});
  }
  return std::optional<InEffect>();
}

CallOutcome Judge(const InEffect& binding, std::string_view endpoint) {
  CallOutcome outcome;
  if (auto delay = binding.scenario.delays.find(std::string(endpoint));
      delay != binding.scenario.delays.end()) {
    outcome.delayMillis = delay->second;
  }
  // The count is of the calls before this one, so the first call is judged with 0.
  const int64_t calls = callsOf(binding.row, endpoint);
  for (const InjectedError& rule : binding.scenario.errors) {
    if (rule.endpoint != endpoint) continue;
    // The rule answers calls skip to skip + times - 1, told apart without
    // that sum, which may pass the largest count.
    const bool before = calls < rule.skip;
    // With skip 2 and times 3, counts 0 and 1 come before, 2 to 4 are within and from 5 on the
    // rule is spent. The subtraction runs only when calls has reached skip, so it never goes below
    // 0.
    const bool within = !before && calls - rule.skip < rule.times;
    if (before || within) outcome.counts = true;
    // The earliest rule within its range gives the code. Rules for one endpoint share one count,
    // so with times 2 and times 3, both without skip, the first answers two calls and the second
    // only the third.
    if (!outcome.errorCode && within) outcome.errorCode = rule.errorCode;
  }
  return outcome;
}

ErrorOr<CallOutcome> CountCall(db::Tx& tx, const std::vector<std::string>& targets,
                               std::string_view endpoint) {
  auto binding = FirstInEffect(tx, targets);
  if (!binding) return binding.error();
  if (!*binding) return CallOutcome{};
  CallOutcome outcome = Judge(**binding, endpoint);
  // Once every rule for the endpoint is spent, or if it has none, no row is written and the stored
  // count stands still.
  if (!outcome.counts) return outcome;
  // Copied whole so that the new row keeps the scenario and the orders left; only the counts
  // differ.
  db::ScenarioBinding row = (*binding)->row;
  row.Calls = withCall(row, endpoint);
  if (auto err = tx.InsertScenarioBindings({row})) return err;
  return outcome;
}

ErrorOr<std::vector<Step>> TakeStepsForNewOrder(db::Tx& tx,
                                                const std::optional<std::string>& personalNumber) {
  std::vector<std::string> targets;
  if (personalNumber) targets.push_back(PersonalNumberTarget(*personalNumber));
  // Last, so the default serves only when the personal number has no binding in effect.
  targets.push_back(DefaultTarget());
  auto binding = FirstInEffect(tx, targets);
  if (!binding) return binding.error();
  if (!*binding) return std::vector<Step>{};
  db::ScenarioBinding& row = (*binding)->row;
  if (row.OrdersLeft) {
    // The row applied, so the count was at least 1 and cannot drop below 0. Going from 1 to 0
    // still gives this order its steps; the next one falls through to the default.
    --*row.OrdersLeft;
    if (auto err = tx.InsertScenarioBindings({row})) return err;
  }
  // May be empty: a binding with only errors or delays still takes the order, and the default's
  // steps are not used instead.
  return std::move((*binding)->scenario.steps);
}

Error Set(db::Tx& tx, const std::string& target, const Binding& binding) {
  // Inserted without looking at the target's earlier row, so neither its counts nor its remaining
  // orders carry over.
  return tx.InsertScenarioBindings({db::ScenarioBinding{
      .Target = target, .Scenario = Encode(binding.scenario), .OrdersLeft = binding.orders}});
}

ErrorOr<bool> Remove(db::Tx& tx, const std::string& target) {
  auto row = tx.LastScenarioBinding(target);
  if (!row) return row.error();
  if (!*row || !applies(**row)) return false;
  // A row with a target and no scenario, which applies() turns down. It hides the older rows,
  // which stay stored.
  if (auto err = tx.InsertScenarioBindings({db::ScenarioBinding{.Target = target}})) return err;
  return true;
}

ErrorOr<std::vector<Listed>> List(db::Tx& tx) {
  auto rows = tx.CurrentScenarioBindings();
  if (!rows) return rows.error();
  std::vector<Listed> listed;
  for (db::ScenarioBinding& row : *rows) {
    if (!applies(row)) continue;
    auto scenario = Decode(*row.Scenario);
    if (!scenario) return scenario.error();
    std::vector<int64_t> errorsRemaining;
    for (const InjectedError& rule : scenario->errors) {
      // Worked out before the scenario is moved into the result below, since rule refers into it.
      errorsRemaining.push_back(firesLeft(rule, callsOf(row, rule.endpoint)));
    }
    listed.push_back(Listed{.target = row.Target,
                            .scenario = std::move(*scenario),
                            .remaining = row.OrdersLeft,
                            .errorsRemaining = std::move(errorsRemaining)});
  }
  return listed;
}

Listed ListedAsSet(std::string target, const Binding& binding) {
  Listed listed{
      .target = std::move(target), .scenario = binding.scenario, .remaining = binding.orders};
  for (const InjectedError& rule : binding.scenario.errors) {
    // No calls yet, so this comes to the rule's times whatever its skip.
    listed.errorsRemaining.push_back(firesLeft(rule, 0));
  }
  return listed;
}

ErrorOr<FileBindings> ParseFile(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return Error(fmt::format("invalid JSON: {}", ec.message()));
  if (!value.is_object()) return Error("must be an object");
  FileBindings file;
  for (const auto& member : value.get_object()) {
    if (member.key() == "default") {
      // Orders are not allowed here, so an "orders" member in the default is refused as an unknown
      // field.
      auto binding = ParseBinding(member.value(), false, "default");
      if (!binding) return binding.error();
      file.defaultBinding = std::move(*binding);
    } else if (member.key() == "personalNumbers") {
      if (!member.value().is_object()) return Error("personalNumbers: must be an object");
      for (const auto& number : member.value().get_object()) {
        const std::string where = fmt::format("personalNumbers.{}", std::string(number.key()));
        if (number.key().empty()) return Error("personalNumbers: empty personal number");
        // The numbers the scenario API takes: a binding to anything else
        // would be stored and never apply.
        if (!orders::v6::IsPersonalNumber(number.key())) {
          return Error(
              fmt::format("{}: must be 12 digits, optionally followed by ic or pc", where));
        }
        auto binding = ParseBinding(number.value(), true, where);
        if (!binding) return binding.error();
        file.personalNumbers[std::string(number.key())] = std::move(*binding);
      }
    } else {
      return Error(fmt::format("{}: unknown field", std::string(member.key())));
    }
  }
  return file;
}

Error ReplaceFromFile(db::Tx& tx, const FileBindings& file) {
  auto current = tx.CurrentScenarioBindings();
  if (!current) return current.error();
  // Removal has to come before setting: Remove acts on a target's newest row, so run afterwards it
  // would undo what the file had just set. A file with neither member clears the default and all
  // personal numbers.
  for (const db::ScenarioBinding& row : *current) {
    if (row.Target != DefaultTarget() && !isPersonalNumber(row.Target)) continue;
    auto removed = Remove(tx, row.Target);
    if (!removed) return removed.error();
  }
  if (file.defaultBinding) {
    if (auto err = Set(tx, DefaultTarget(), *file.defaultBinding)) return err;
  }
  for (const auto& [number, binding] : file.personalNumbers) {
    if (auto err = Set(tx, PersonalNumberTarget(number), binding)) return err;
  }
  return {};
}

}  // namespace velka::scenarios
