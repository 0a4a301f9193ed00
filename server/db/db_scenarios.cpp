/*
 * Keeps scenario bindings and order scripts as rows that are only ever added here, never updated.
 * Each insert leaves the id to SQLite, so the row with the greatest id is the newest, and the
 * readers pick that one per target or per order. The readers share a column list and a scan
 * function for each table, which have to agree on column order. migrateScenarios has to run before
 * the other methods, since their statements do not compile without the tables.
 */
#include "server/db/db.hpp"

#include "server/db/rows.hpp"

namespace velka::db {
namespace {

// scanBinding reads these columns by position, 0 for scenario_binding_id up to 5 for calls, so a
// column added here needs the matching index there.
constexpr const char* kBindingColumns =
    "scenario_binding_id, scenario_binding_time, target, scenario, orders_left, calls";
// The same contract with scanScript, positions 0 to 7.
constexpr const char* kScriptColumns =
    "order_script_id, order_script_time, order_ref, steps, step, step_collects, step_started, "
    "wakes_at";

// Only the timestamp can fail to read. Scenario and OrdersLeft go through the nullable readers
// because null has a meaning of its own: plain Text would turn a removed scenario into an empty
// string, and plain Int would turn "no limit" into 0.
ErrorOr<ScenarioBinding> scanBinding(const Statement& row) {
  ScenarioBinding b;
  b.ScenarioBindingId = row.Int(0);
  auto time = row.Timestamp(1);
  if (!time) return time.error();
  b.ScenarioBindingTime = *time;
  b.Target = row.Text(2);
  b.Scenario = row.NullableText(3);
  b.OrdersLeft = row.NullableInt(4);
  b.Calls = row.Text(5);
  return b;
}

// WakesAt stays absent for a null column; read with Int it would become 0, a time in 1970.
ErrorOr<OrderScript> scanScript(const Statement& row) {
  OrderScript s;
  s.OrderScriptId = row.Int(0);
  auto time = row.Timestamp(1);
  if (!time) return time.error();
  s.OrderScriptTime = *time;
  s.OrderRef = row.Text(2);
  s.Steps = row.Text(3);
  s.Step = row.Int(4);
  s.StepCollects = row.Int(5);
  s.StepStarted = row.Int(6);
  s.WakesAt = row.NullableInt(7);
  return s;
}

}  // namespace

// Every statement says "if not exists", so running this on a database that has the tables changes
// nothing. The index on wakes_at leaves out null rows; OrderScriptsWaitingForTime can still use
// it, because its "wakes_at >= ?" is never true for null.
Error Tx::migrateScenarios() {
  return ExecScript(connection(), R"(
create table if not exists scenario_binding (
    scenario_binding_id integer not null primary key,
    scenario_binding_time timestamp not null default current_timestamp,
    target string not null,
    scenario string,
    orders_left integer,
    calls string not null default '{}'
);
create index if not exists idx_scenario_binding_target on scenario_binding (target);
create table if not exists order_script (
    order_script_id integer not null primary key,
    order_script_time timestamp not null default current_timestamp,
    order_ref string not null,
    steps string not null,
    step integer not null,
    step_collects integer not null,
    step_started integer not null,
    wakes_at integer
);
create index if not exists idx_order_script_order_ref on order_script (order_ref);
create index if not exists idx_order_script_wakes_at on order_script (wakes_at)
    where wakes_at is not null;
)");
}

// One statement serves all the bindings. The id and time in each record are ignored, as the table
// fills in both. The first failure ends the loop, and the rows inserted before it are not undone
// here.
Error Tx::InsertScenarioBindings(const std::vector<ScenarioBinding>& bindings) {
  auto statement = prepare(
      "insert into scenario_binding (target, scenario, orders_left, calls) values (?, ?, ?, ?)");
  if (!statement) return statement.error();
  for (const auto& b : bindings) {
    // SQLite refuses to bind to a statement that has been stepped and not reset. Reset keeps the
    // old values, but all four are bound again below.
    statement->Reset();
    for (auto err : {statement->Bind(1, b.Target), statement->Bind(2, b.Scenario),
                     statement->Bind(3, b.OrdersLeft), statement->Bind(4, b.Calls)}) {
      if (err) return err;
    }
    if (auto err = statement->Exec()) return err;
  }
  return {};
}

// A removed scenario is returned too, as a row whose Scenario is absent, so a caller can tell it
// from a target that never had one.
ErrorOr<std::optional<ScenarioBinding>> Tx::LastScenarioBinding(std::string_view target) {
  auto statement = prepare(std::string("select ") + kBindingColumns +
                           " from scenario_binding where target = ?"
                           " order by scenario_binding_id desc limit 1");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, target)) return err;
  return FirstRow(*statement, scanBinding);
}

// Removed scenarios are filtered out after the newest row is chosen, so an older one does not come
// back. With rows 1 (default, set), 2 (order/A, set) and 3 (default, null), only row 2 is
// returned. The recursion ends when no greater target is left and min gives null; that null
// matches no row in the join, which also makes an empty table give an empty list.
ErrorOr<std::vector<ScenarioBinding>> Tx::CurrentScenarioBindings() {
  // The targets one by one down the target index, each found by a search:
  // the older rows of a target are never read.
  auto statement = prepare(std::string("with recursive targets(name) as (") +
                           "select min(target) from scenario_binding"
                           " union all select (select min(target) from scenario_binding"
                           " where target > targets.name) from targets"
                           " where targets.name is not null)"
                           " select " +
                           kBindingColumns +
                           " from targets join scenario_binding"
                           " on scenario_binding_id = (select max(scenario_binding_id)"
                           " from scenario_binding where target = targets.name)"
                           " where scenario is not null order by scenario_binding_id");
  if (!statement) return statement.error();
  return ReadRows(*statement, scanBinding);
}

// Works like InsertScenarioBindings. A script without WakesAt is stored with null and so is not
// found by OrderScriptsWaitingForTime.
Error Tx::InsertOrderScripts(const std::vector<OrderScript>& scripts) {
  auto statement = prepare(
      "insert into order_script (order_ref, steps, step, step_collects, step_started, wakes_at)"
      " values (?, ?, ?, ?, ?, ?)");
  if (!statement) return statement.error();
  for (const auto& s : scripts) {
    statement->Reset();
    for (auto err : {statement->Bind(1, s.OrderRef), statement->Bind(2, s.Steps),
                     statement->Bind(3, s.Step), statement->Bind(4, s.StepCollects),
                     statement->Bind(5, s.StepStarted), statement->Bind(6, s.WakesAt)}) {
      if (err) return err;
    }
    if (auto err = statement->Exec()) return err;
  }
  return {};
}

ErrorOr<std::optional<OrderScript>> Tx::LastOrderScript(std::string_view orderRef) {
  auto statement = prepare(std::string("select ") + kScriptColumns +
                           " from order_script where order_ref = ?"
                           " order by order_script_id desc limit 1");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, orderRef)) return err;
  return FirstRow(*statement, scanScript);
}

// Looks only at the newest row of each order. If row 5 of an order wakes at 9000 and its later row
// 8 has null, the order is not returned, even for a since of 8000. Times before since are left
// out, and the earliest wake comes first.
ErrorOr<std::vector<OrderScript>> Tx::OrderScriptsWaitingForTime(int64_t since) {
  auto statement = prepare(std::string("select ") + kScriptColumns +
                           " from order_script s where wakes_at >= ?"
                           " and order_script_id = (select max(order_script_id)"
                           " from order_script where order_ref = s.order_ref)"
                           " order by wakes_at");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, since)) return err;
  return ReadRows(*statement, scanScript);
}

}  // namespace velka::db
