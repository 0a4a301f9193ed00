// The scenario runner's bindings, one call per verb for each kind of
// target, seen through what an order does afterwards: a binding set for the
// default or a number scripts the next new order without anything else
// being told, and an order's own binding starts its steps at once.

#include "server/orders/scenario_runner.hpp"

#include "server/scenarios/bindings.hpp"
#include "tests/platform/http/sync_run.hpp"
#include "tests/server/db/db_fixture.hpp"

namespace velka::orders {
namespace {

using http::SyncRun;
using Outcome = ScenarioRunner::Outcome;

class ScenarioRunnerTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    runner = ScenarioRunner::NewScenarioRunner(*context);
  }

  static scenarios::Binding twoPendingSteps() {
    auto binding = scenarios::ParseBinding(
        R"({"steps": [{"status": "pending", "hintCode": "started", "collects": 2},
                      {"status": "complete"}]})",
        false);
    EXPECT_TRUE(binding) << binding.error().message();
    return binding ? *binding : scenarios::Binding{};
  }

  db::OrderEvent pendingRow(const std::string& orderRef, const std::string& personalNumber) {
    db::OrderEvent row;
    row.OrderEventType = "order.created";
    row.OrderRef = orderRef;
    row.OrderFlow = "auth";
    row.OrderState = "pending";
    row.PersonalNumber = personalNumber;
    return row;
  }

  // Stores a new pending order in the write that gives it its script, as
  // the order API does.
  void createOrder(const std::string& orderRef, const std::string& personalNumber) {
    write([&](db::Tx& tx) -> Error {
      db::OrderEvent row = pendingRow(orderRef, personalNumber);
      if (auto err = tx.InsertOrderEvents({row})) return err;
      return runner->ScriptNewOrder(tx, row);
    });
  }

  // The steps the order keeps, as stored; none when it has no script.
  std::optional<std::string> scriptOf(const std::string& orderRef) {
    auto tx = context->BeginRO();
    auto script = tx->LastOrderScript(orderRef);
    tx->MustRollback();
    EXPECT_TRUE(script);
    if (!script || !*script) return std::nullopt;
    return (*script)->Steps;
  }

  std::shared_ptr<ScenarioRunner> runner;
};

TEST_F(ScenarioRunnerTest, ADefaultOrNumberBindingScriptsTheNextNewOrderUntilRemoved) {
  const std::string number = "199001011234";
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {{"default", scenarios::DefaultTarget()},
                        {"personal number", scenarios::PersonalNumberTarget(number)}};
  int orders = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SyncRun(runner->Set(c.target, twoPendingSteps())), Outcome::done);
    const std::string scripted = "scripted-" + std::to_string(++orders);
    createOrder(scripted, number);
    EXPECT_TRUE(scriptOf(scripted)) << "a new order takes the binding just set";

    EXPECT_EQ(SyncRun(runner->Remove(c.target)), Outcome::done);
    EXPECT_EQ(SyncRun(runner->Remove(c.target)), Outcome::none);
    const std::string plain = "plain-" + std::to_string(orders);
    createOrder(plain, number);
    EXPECT_FALSE(scriptOf(plain)) << "no binding is left to take";
  }
}

TEST_F(ScenarioRunnerTest, AnOrdersBindingStartsItsStepsWhileItIsPending) {
  createOrder("pending", "199001011234");
  createOrder("finished", "199001011234");
  write([&](db::Tx& tx) {
    db::OrderEvent row = pendingRow("finished", "199001011234");
    return ScenarioRunner::FinalizeIn(tx, row, "complete", std::nullopt);
  });

  EXPECT_EQ(SyncRun(runner->Set(scenarios::OrderTarget("unknown"), twoPendingSteps())),
            Outcome::unknownOrder);
  EXPECT_EQ(SyncRun(runner->Set(scenarios::OrderTarget("finished"), twoPendingSteps())),
            Outcome::finished);
  EXPECT_FALSE(scriptOf("finished"));

  EXPECT_EQ(SyncRun(runner->Set(scenarios::OrderTarget("pending"), twoPendingSteps())),
            Outcome::done);
  const auto steps = scriptOf("pending");
  ASSERT_TRUE(steps);
  EXPECT_NE(steps->find("started"), std::string::npos) << *steps;

  // Removed, the order keeps an empty script: it waits for the tester.
  EXPECT_EQ(SyncRun(runner->Remove(scenarios::OrderTarget("pending"))), Outcome::done);
  EXPECT_EQ(scriptOf("pending"), "[]");
  EXPECT_EQ(SyncRun(runner->Remove(scenarios::OrderTarget("pending"))), Outcome::none);
}

}  // namespace
}  // namespace velka::orders
