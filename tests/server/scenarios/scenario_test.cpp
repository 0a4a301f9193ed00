/*
 * Checks how scenario JSON becomes a Binding and how its Scenario is stored and read back. Text
 * goes through ParseBinding, which either names the field at fault or fills in the parts; the
 * scenario then goes through Encode and Decode and must come back equal. Presets take the same
 * round trip but are stored by name. Nothing here touches a database, and the tests share no
 * state.
 */
#include "server/scenarios/scenario.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace velka::scenarios {
namespace {

// Every refusal names the field at fault; the text after it says why.
TEST(ParseBinding, RefusesWhatItCannotRunNamingTheField) {
  struct Case {
    const char* json;
    const char* error;  // the message's start
  };
  // Paths count array items from 0. Which fields and hint codes are known depends on the rest: a
  // preset leaves no room for steps, and userCancel suits a failed step but not a pending one.
  // When a complete step is followed by another, the fault is put on the complete one, steps[0],
  // not on the step after it.
  const Case cases[] = {
      {"{", "invalid JSON"},
      {"[]", "scenario: must be an object"},
      {R"({"step": []})", "step: unknown field"},
      {R"({"preset": "nope"})", "preset: unknown preset \"nope\""},
      {R"({"preset": "normal", "steps": []})", "steps: unknown field"},
      {R"({"steps": {}})", "steps: must be an array"},
      {R"({"steps": [{"hintCode": "started"}]})", "steps[0].status: missing"},
      {R"({"steps": [{"status": "done"}]})", "steps[0].status: unknown status \"done\""},
      {R"({"steps": [{"status": "pending"}]})", "steps[0].hintCode: missing"},
      {R"({"steps": [{"status": "pending", "hintCode": "userCancel"}]})",
       "steps[0].hintCode: unknown hint code \"userCancel\" for a pending step"},
      {R"({"steps": [{"status": "failed", "hintCode": "started"}]})",
       "steps[0].hintCode: unknown hint code \"started\" for a failed step"},
      {R"({"steps": [{"status": "complete", "hintCode": "started"}]})",
       "steps[0].hintCode: a complete step has no hint code"},
      {R"({"steps": [{"status": "complete"}, {"status": "pending", "hintCode": "started"}]})",
       "steps[0].status: only the last step may be complete or failed"},
      {R"({"steps": [{"status": "complete", "collects": 1}]})",
       "steps[0].collects: only a pending step lasts"},
      {R"({"steps": [{"status": "pending", "hintCode": "started", "collects": -1}]})",
       "steps[0].collects: must be at least 1"},
      {R"({"steps": [{"status": "pending", "hintCode": "started", "collects": 1.5}]})",
       "steps[0].collects: must be a whole number"},
      {R"({"steps": [{"status": "pending", "hintCode": "started", "seconds": 0}]})",
       "steps[0].seconds: must be more than 0"},
      {R"({"steps": [{"status": "pending", "hintCode": "started", "seconds": "1"}]})",
       "steps[0].seconds: must be a number"},
      {R"({"steps": [{"status": "pending", "hintCode": "started", "wait": 1}]})",
       "steps[0].wait: unknown field"},
      {R"({"errors": [{"endpoint": "collect"}]})", "errors[0].errorCode: missing"},
      {R"({"errors": [{"endpoint": "poll", "errorCode": "maintenance"}]})",
       "errors[0].endpoint: unknown endpoint \"poll\""},
      {R"({"errors": [{"endpoint": "auth", "errorCode": "teapot"}]})",
       "errors[0].errorCode: unknown error code \"teapot\""},
      {R"({"errors": [{"endpoint": "auth", "errorCode": "maintenance", "times": -2}]})",
       "errors[0].times: must not be negative"},
      {R"({"errors": [{"endpoint": "auth", "errorCode": "maintenance", "skip": "1"}]})",
       "errors[0].skip: must be a whole number"},
      {R"({"delays": {"collect": 60001}})", "delays.collect: more than 60000 milliseconds"},
      {R"({"delays": {"poll": 1}})", "delays.poll: unknown endpoint \"poll\""},
      {R"({"delays": {"auth": -1}})", "delays.auth: must not be negative"},
      {R"({"orders": 2})", "orders: unknown field"},  // only for a personal number
  };
  for (const Case& c : cases) {
    // With false, "orders" is refused like a field that does not exist, which the last case relies
    // on.
    auto parsed = ParseBinding(c.json, false);
    ASSERT_FALSE(parsed) << c.json;
    // Only the start is compared, so detail after it, as may follow "invalid JSON", is free to
    // change.
    EXPECT_TRUE(parsed.error().message().starts_with(c.error))
        << c.json << " gave: " << parsed.error().message();
  }
}

TEST(ParseBinding, TakesAHundredStepsButNoMore) {
  std::string steps = R"({"status": "pending", "hintCode": "started"})";
  std::string hundred = steps;
  // Starts at 1 because the string already holds one step: 1 + 99 = 100. Joining this way also
  // leaves no trailing comma, which JSON does not allow.
  for (int i = 1; i < 100; ++i) hundred += "," + steps;
  EXPECT_TRUE(ParseBinding(R"({"steps": [)" + hundred + "]}", false));
  // One step more, 101 in all, each of them valid, so that only the count can be at fault.
  auto tooMany = ParseBinding(R"({"steps": [)" + hundred + "," + steps + "]}", false);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "steps: more than 100 steps");
}

TEST(ParseBinding, ReadsEveryPartWithItsDefaults) {
  auto parsed = ParseBinding(R"({"orders": 2,
      "steps": [{"status": "pending", "hintCode": "outstandingTransaction", "collects": 2},
                {"status": "pending", "hintCode": "started", "seconds": 1.5},
                {"status": "failed", "hintCode": "userCancel"}],
      "errors": [{"endpoint": "phone/sign", "errorCode": "requestTimeout"}],
      "delays": {"collect": 300}})",
                             true);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->orders, 2);
  const Scenario& scenario = parsed->scenario;
  ASSERT_EQ(scenario.steps.size(), 3u);
  EXPECT_EQ(scenario.steps[0].CollectLimit(), 2);
  EXPECT_EQ(scenario.steps[1].CollectLimit(), std::nullopt);  // only its time ends it
  EXPECT_EQ(scenario.steps[1].seconds, 1.5);
  EXPECT_EQ(scenario.steps[2].hintCode, "userCancel");
  // The JSON gives neither skip nor times, so this also checks that the parser leaves them at
  // InjectedError's own defaults.
  EXPECT_EQ(
      scenario.errors,
      (std::vector<InjectedError>{{.endpoint = "phone/sign", .errorCode = "requestTimeout"}}));
  EXPECT_EQ(scenario.delays.at("collect"), 300);

  // Stored and read back unchanged; a pending step without an end lasts a collect.
  EXPECT_EQ(*Decode(Encode(scenario)), scenario);
  // This step has neither collects nor seconds. With seconds alone, as in steps[1] above, there is
  // no collect limit instead, so a default of 1 must not be applied to timed steps.
  EXPECT_EQ(Step{.status = "pending"}.CollectLimit(), 1);
}

// The stored form must read back the same; the JSON library reads back
// whole milliseconds exactly, but not every double it writes.
TEST(ParseBinding, KeepsSecondsToWholeMilliseconds) {
  struct Case {
    // Kept as text and pasted into the JSON, so that the parser meets exactly these digits rather
    // than a double already rounded by the compiler.
    const char* seconds;
    double kept;
  };
  // Seconds round to the nearest millisecond: 1.0004 is 1000.4 ms and becomes 1000, 1.0006 is
  // 1000.6 ms and becomes 1001. A positive time too short to round up, such as 0.0001 or the tiny
  // number with the exponent, becomes 1 ms and not 0, since a step's seconds must be more than 0.
  for (const Case& c : {Case{"1.5", 1.5}, Case{"1.0004", 1.0}, Case{"1.0006", 1.001},
                        Case{"0.0001", 0.001}, Case{"92233720368547758085e-320", 0.001},
                        Case{"1234.56789123456789", 1234.568}, Case{"86400", 86400}}) {
    auto parsed = ParseBinding(fmt::format(R"({{"steps": [{{"status": "pending",
                                   "hintCode": "started", "seconds": {}}}]}})",
                                           c.seconds),
                               false);
    ASSERT_TRUE(parsed) << c.seconds << ": " << parsed.error().message();
    // Compared exactly, with no tolerance: a value off by the last bit might not survive being
    // written and read.
    EXPECT_EQ(parsed->scenario.steps[0].seconds, c.kept) << c.seconds;
    auto stored = Decode(Encode(parsed->scenario));
    ASSERT_TRUE(stored) << c.seconds;
    EXPECT_EQ(*stored, parsed->scenario) << c.seconds;
  }
}

TEST(Presets, AreStoredByNameAndReadBackWhole) {
  for (const Scenario& preset : Presets()) {
    // Only the name is stored, so the steps that Decode returns come from the preset's present
    // definition. Changing a preset therefore also changes what scenarios already stored under its
    // name do.
    EXPECT_EQ(Encode(preset), "{\"preset\":\"" + preset.preset + "\"}");
    EXPECT_EQ(*Decode(Encode(preset)), preset) << preset.preset;
  }
  const Scenario* userCancel = FindPreset("userCancel");
  ASSERT_NE(userCancel, nullptr);
  // The size is asserted first, because indexing past the end of a vector is undefined. The order
  // test for bindings also relies on this preset having two steps.
  ASSERT_EQ(userCancel->steps.size(), 2u);
  EXPECT_EQ(userCancel->steps[0].hintCode, "outstandingTransaction");
  EXPECT_EQ(userCancel->steps[1].status, "failed");
  EXPECT_EQ(userCancel->steps[1].hintCode, "userCancel");
  // Each hint code of a failed step doubles as a preset name, so a code added to the list needs a
  // preset too.
  for (std::string_view name : kFailedHintCodes) EXPECT_NE(FindPreset(name), nullptr) << name;
  ASSERT_NE(FindPreset("maintenance"), nullptr);
  // A preset need not have steps.
  EXPECT_TRUE(FindPreset("maintenance")->steps.empty());
}

}  // namespace
}  // namespace velka::scenarios
