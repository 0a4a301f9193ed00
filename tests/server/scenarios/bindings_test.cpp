/*
 * Parses bindings from JSON, sets them for targets in the test database, and uses them up through
 * calls and new orders. Each use is a write transaction of its own, so the counts have to survive
 * in the store; what is left is read back through List or a row count. Judge alone is checked
 * without the store, on a row built by hand.
 */
#include "server/scenarios/bindings.hpp"

#include <cstdint>
#include <limits>

#include <fmt/core.h>

#include "tests/server/db/db_fixture.hpp"

namespace velka::scenarios {
namespace {

using BindingsTest = db::testing::DbFixture;

// A refused text fails the test but lets it go on with an empty Binding, since gtest's ASSERT
// macros cannot be used in a function that returns a value.
Binding parsed(std::string_view json, bool allowOrders = false) {
  auto binding = ParseBinding(json, allowOrders);
  EXPECT_TRUE(binding) << binding.error().message();
  return binding ? *binding : Binding{};
}

TEST_F(BindingsTest, ErrorsCountTheirEndpointsCallsUntilUsedUp) {
  write([](db::Tx& tx) {
    // Calls are numbered from 0, and both skips count from the endpoint's first call, not from the
    // end of the error before. The first error, with no times, takes call 1 alone; the second
    // takes calls 2 and 3.
    return Set(tx, DefaultTarget(), parsed(R"({"errors": [
                   {"endpoint": "collect", "errorCode": "maintenance", "skip": 1},
                   {"endpoint": "collect", "errorCode": "internalError", "skip": 2, "times": 2}],
                 "delays": {"collect": 5}})"));
  });
  std::vector<std::string> answers;
  for (int call = 0; call < 6; ++call) {
    write([&](db::Tx& tx) -> Error {
      auto outcome = CountCall(tx, {OrderTarget("r"), DefaultTarget()}, "collect");
      if (!outcome) return outcome.error();
      EXPECT_EQ(outcome->delayMillis, 5);
      answers.push_back(outcome->errorCode.value_or("-"));
      return {};
    });
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"-", "maintenance", "internalError", "internalError",
                                               "-", "-"}));
  // Once every error is used up, a call writes nothing more; other
  // endpoints never did.
  auto rows = [&] { return rawQuery("select count(*) from scenario_binding")[0]; };
  const std::string settled = rows();
  write([](db::Tx& tx) { return CountCall(tx, {DefaultTarget()}, "collect").error(); });
  write([](db::Tx& tx) { return CountCall(tx, {DefaultTarget()}, "auth").error(); });
  EXPECT_EQ(rows(), settled);
  // Each change adds a row instead of updating one. The last error ends at 2 + 2 = 4, so calls 0
  // to 3 are counted and calls 4 and 5 are not: 1 + 4 = 5 rows.
  EXPECT_EQ(settled, "5");  // set, then the four calls that could still meet an error
}

// Counts up to the largest a scenario takes: the end of an error's calls,
// skip + times, was once computed and overflowed.
TEST(Judge, AnErrorsCallsMayReachTheLargestCount) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  // For auth, skip + times is 1 + (2^63 - 1), one more than int64_t can hold.
  const Binding binding = parsed(R"({"errors": [
      {"endpoint": "auth", "errorCode": "maintenance", "skip": 1, "times": 9223372036854775807},
      {"endpoint": "sign", "errorCode": "maintenance", "skip": 9223372036854775807}]})");
  struct Case {
    std::string endpoint;
    // Calls of this endpoint counted before the one being judged.
    int64_t calls;
    bool fails;
    // Whether the call must be recorded: so it is while an error is in effect or still ahead.
    bool counts;
  };
  // For auth, call kLargest is only kLargest - 1 calls past the skip, still below times. For sign,
  // call kLargest - 1 is the last one skipped, so it succeeds yet counts, and the next one fails.
  for (const Case& c :
       {Case{"auth", 0, false, true}, Case{"auth", 1, true, true},
        Case{"auth", kLargest - 1, true, true}, Case{"auth", kLargest, true, true},
        Case{"sign", kLargest - 1, false, true}, Case{"sign", kLargest, true, true}}) {
    // Calls is JSON text such as {"auth": 1}; doubled braces are fmt's escape for single ones.
    const InEffect inEffect{.row = {.Calls = fmt::format(R"({{"{}": {}}})", c.endpoint, c.calls)},
                            .scenario = binding.scenario};
    const CallOutcome outcome = Judge(inEffect, c.endpoint);
    EXPECT_EQ(outcome.errorCode.has_value(), c.fails) << c.endpoint << " " << c.calls;
    EXPECT_EQ(outcome.counts, c.counts) << c.endpoint << " " << c.calls;
  }
}

TEST_F(BindingsTest, ANumbersBindingComesFirstForItsOrdersOnly) {
  write([](db::Tx& tx) -> Error {
    if (auto err = Set(tx, DefaultTarget(), parsed(R"({"preset": "complete"})"))) return err;
    return Set(tx, PersonalNumberTarget("1990"),
               parsed(R"({"preset": "userCancel", "orders": 2})", true));
  });
  std::vector<size_t> stepCounts;
  for (int order = 0; order < 3; ++order) {
    write([&](db::Tx& tx) -> Error {
      auto steps = TakeStepsForNewOrder(tx, std::string("1990"));
      if (!steps) return steps.error();
      // The number of steps tells which binding answered: userCancel has two, complete has one.
      stepCounts.push_back(steps->size());
      return {};
    });
  }
  // userCancel twice, then the default.
  EXPECT_EQ(stepCounts, (std::vector<size_t>{2, 2, 1}));

  auto listed = [&] {
    auto tx = context->BeginRO();
    auto list = List(*tx);
    // The list is read after the rollback, so what List returns must not depend on the open
    // transaction.
    tx->MustRollback();
    EXPECT_TRUE(list);
    std::vector<std::string> targets;
    for (const Listed& binding : *list) targets.push_back(binding.target);
    return targets;
  };
  // A binding that used up its orders is gone: nothing to list or remove.
  EXPECT_EQ(listed(), (std::vector<std::string>{"default"}));
  write([](db::Tx& tx) -> Error {
    auto removed = Remove(tx, PersonalNumberTarget("1990"));
    // Finding nothing to remove is a false result, not an error.
    EXPECT_TRUE(removed && !*removed);
    return removed.error();
  });
}

TEST_F(BindingsTest, AFileReplacesTheDefaultAndEveryNumberButNoOrder) {
  write([](db::Tx& tx) -> Error {
    for (const std::string& target :
         {DefaultTarget(), PersonalNumberTarget("199001011234"), OrderTarget("r")}) {
      if (auto err = Set(tx, target, parsed(R"({"preset": "normal"})"))) return err;
    }
    return {};
  });
  // The file names neither the default nor the number set above, so both must go, while the
  // order's binding stays.
  auto file =
      ParseFile(R"({"personalNumbers": {"199002021234": {"preset": "complete", "orders": 1}}})");
  ASSERT_TRUE(file) << file.error().message();
  write([&](db::Tx& tx) { return ReplaceFromFile(tx, *file); });
  auto tx = context->BeginRO();
  auto list = List(*tx);
  tx->MustRollback();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].target, OrderTarget("r"));
  EXPECT_EQ((*list)[1].target, PersonalNumberTarget("199002021234"));
  EXPECT_EQ((*list)[1].remaining, 1);

  // A fault inside a number's binding is reported with the path to it in front, so "preset: ..."
  // becomes "personalNumbers.199003031234.preset: ...".
  for (auto [text, error] : {std::pair{"[]", "must be an object"},
                             std::pair{R"({"defaults": {}})", "defaults: unknown field"},
                             std::pair{R"({"personalNumbers": {"199003031234": {"preset": "x"}}})",
                                       "personalNumbers.199003031234.preset: unknown preset \"x\""},
                             // Numbers the scenario API refuses would never apply.
                             std::pair{R"({"personalNumbers": {"19900101-1234": {}}})",
                                       "personalNumbers.19900101-1234: must be 12 digits, "
                                       "optionally followed by ic or pc"},
                             std::pair{R"({"personalNumbers": {"199001011&234": {}}})",
                                       "personalNumbers.199001011&234: must be 12 digits, "
                                       "optionally followed by ic or pc"}}) {
    auto bad = ParseFile(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message(), error);
  }
}

}  // namespace
}  // namespace velka::scenarios
