/*
 * Plays lists of steps against times passed in as plain numbers, so no test has to sleep.
 * ScriptState carries the position from one event to the next, while the steps stay unchanged. For
 * each event, time moves the script on first, then the current step is looked up, and a collect is
 * counted only if that step is pending.
 */
#include "server/scenarios/script.hpp"

#include <gtest/gtest.h>

namespace velka::scenarios {
namespace {

Step pending(std::string hintCode, std::optional<int64_t> collects = std::nullopt,
             std::optional<double> seconds = std::nullopt) {
  return Step{.status = "pending",
              .hintCode = std::move(hintCode),
              .collects = collects,
              .seconds = seconds};
}

// What each collect answers, in order, and where time leaves the order: a
// collect at a time, or "at" alone to let time pass.
struct Event {
  // Milliseconds on the clock on which walk starts the first step at 0.
  Millis at;
  bool collect = true;
};

std::vector<std::string> walk(const std::vector<Step>& steps, const std::vector<Event>& events) {
  ScriptState state{.stepStarted = 0};
  std::vector<std::string> seen;
  for (const Event& event : events) {
    // Must come before the step is looked up: a step whose time ends exactly now, as at 1500 for
    // 1.5 s, no longer answers.
    AdvanceByTime(steps, state, event.at);
    const Step* step = CurrentStep(steps, state);
    if (!event.collect) continue;
    if (step == nullptr) {
      // A marker of walk's own for a script that ran out of steps without a complete or failed
      // one.
      seen.push_back("tester");
    } else if (!step->IsPending()) {
      // A final step is not counted, so it gives the same answer to every later collect.
      seen.push_back(step->status + (step->hintCode.empty() ? "" : " " + step->hintCode));
    } else {
      seen.push_back(CountCollect(steps, state, event.at));
    }
  }
  return seen;
}

TEST(Script, CollectsAndTimeMoveItOn) {
  const std::vector<Step> normal = {pending("outstandingTransaction"), pending("started"),
                                    Step{.status = "complete"}};
  EXPECT_EQ(
      walk(normal, {{0}, {1}, {2}, {3}}),
      (std::vector<std::string>{"outstandingTransaction", "started", "complete", "complete"}));

  const std::vector<Step> twice = {pending("noClient", 2), pending("userSign")};
  EXPECT_EQ(walk(twice, {{0}, {1}, {2}, {3}}),
            (std::vector<std::string>{"noClient", "noClient", "userSign", "tester"}));

  // 1.5 s of "started", whatever the collects, then the failure.
  const std::vector<Step> timed = {pending("started", std::nullopt, 1.5),
                                   Step{.status = "failed", .hintCode = "userCancel"}};
  EXPECT_EQ(walk(timed, {{0}, {500}, {1499}, {1500}}),
            (std::vector<std::string>{"started", "started", "started", "failed userCancel"}));

  // Both: whichever ends first.
  const std::vector<Step> both = {pending("userMrtd", 2, 10), pending("userSign", 1, 1)};
  EXPECT_EQ(walk(both, {{0}, {1}, {2}, {5000}}),
            (std::vector<std::string>{"userMrtd", "userMrtd", "userSign", "tester"}));
  // One collect leaves userMrtd short of its two, so its 10 s end it at 10'000. The collect at
  // that moment is userSign's only one, so the script is over by 10'500, before userSign's second
  // has passed.
  EXPECT_EQ(walk(both, {{0}, {10'000}, {10'500}, {11'000}}),
            (std::vector<std::string>{"userMrtd", "userSign", "tester", "tester"}));
}

TEST(Script, TimedStepsFollowEachOtherWithoutDrift) {
  const std::vector<Step> steps = {pending("outstandingTransaction", std::nullopt, 1),
                                   pending("started", std::nullopt, 1), Step{.status = "complete"}};
  ScriptState state{.stepStarted = 1000};
  EXPECT_EQ(StepEndsAt(steps, state), 2000);
  // Woken late: both steps end at their own times, not at the late wake.
  EXPECT_TRUE(AdvanceByTime(steps, state, 2999));
  // The second step starts at 2000 and ends at 3000, so it is still current at 2999. Started at
  // the wake, it would have lasted until 3999.
  EXPECT_EQ(state, (ScriptState{.step = 1, .collects = 0, .stepStarted = 2000}));
  EXPECT_TRUE(AdvanceByTime(steps, state, 5000));
  EXPECT_EQ(state.step, 2u);
  // A complete step has no end time, so there is nothing left to wake for.
  EXPECT_EQ(StepEndsAt(steps, state), std::nullopt);
  EXPECT_FALSE(AdvanceByTime(steps, state, 9000));
}

}  // namespace
}  // namespace velka::scenarios
