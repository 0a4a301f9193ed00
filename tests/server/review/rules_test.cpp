/*
 * Plays scripted sequences of client actions at made-up millisecond times against Rules and
 * compares the suspects it returns with the expected ones. run turns each Step into the matching
 * Rules call and gathers what comes back, and summary cuts the suspects down to Found triples that
 * a table can list. Tests that care about times, clients or messages read the suspects directly. A
 * suspect's check is compared by name only, since no store is consulted here. QR openings are
 * judged apart from this, by a function that gets all it needs in one QrOpening.
 */
#include "server/review/rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/frontend/qr_code.hpp"

namespace velka::review {
namespace {

// One observation, at a made-up time in milliseconds: a client makes an
// order, collects it (and what it answered), cancels it, is refused with
// alreadyInProgress, or time passes and what is due is asked for.
struct Step {
  enum Kind { create, collect, cancel, refuse, due } kind;
  int64_t at;
  std::string orderRef;
  std::string detail;  // status of a collect; personal number of a create or refusal
  // Passed on for create and refuse only; collect and cancel identify the order by its reference
  // alone.
  std::string client = "shop";
};

// What was found, in the order found: rule, order, and the check the store
// must make ("" for none).
struct Found {
  std::string rule;
  std::string orderRef;
  std::string check;
  // Lets EXPECT_EQ compare whole vectors, so a missing, repeated or reordered finding fails a
  // case.
  friend bool operator==(const Found&, const Found&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Found;
// without it a failed comparison would not print readable fields.
void PrintTo(const Found& found, std::ostream* out) {
  *out << found.rule << " " << found.orderRef << " " << found.check;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when Check gains one.
std::string checkName(Check check) {
  switch (check) {
    case Check::none:
      return "";
    case Check::stillPending:
      return "stillPending";
    case Check::pendingBefore:
      return "pendingBefore";
    case Check::pendingOrCancelledByService:
      return "pendingOrCancelledByService";
  }
  // Reached only by a value without a case above; no expectation uses "?", so such a check fails
  // the comparison instead of passing as none.
  return "?";
}

// Takes the rules by reference so that a test can call it several times and continue with the same
// orders.
std::vector<Suspect> run(Rules& rules, const std::vector<Step>& steps) {
  std::vector<Suspect> all;
  for (const Step& step : steps) {
    std::vector<Suspect> found;
    switch (step.kind) {
      case Step::create:
        found = rules.Created(step.client, step.orderRef, step.detail, step.at);
        break;
      case Step::collect:
        found = rules.Collected(step.orderRef, step.at, step.detail);
        break;
      case Step::cancel:
        // A cancel reports nothing itself; its effect shows only in what later steps find, or no
        // longer find.
        rules.Cancelled(step.orderRef);
        break;
      case Step::refuse:
        found = rules.RefusedInProgress(step.client, step.detail, step.at);
        break;
      case Step::due:
        found = rules.Due(step.at);
        break;
    }
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

// Drops the time, client and message of a finding, so tests of those must look at the suspects
// themselves.
std::vector<Found> summary(const std::vector<Suspect>& suspects) {
  std::vector<Found> found;
  for (const Suspect& suspect : suspects) {
    found.push_back({suspect.finding.Rule, suspect.finding.OrderRef, checkName(suspect.check)});
  }
  return found;
}

Step create(int64_t at, std::string ref, std::string number = "", std::string client = "shop") {
  return {Step::create, at, std::move(ref), std::move(number), std::move(client)};
}
// An empty status stands for a collect that was refused and so told no order status.
Step collect(int64_t at, std::string ref, std::string status = "pending") {
  return {Step::collect, at, std::move(ref), std::move(status)};
}
Step cancel(int64_t at, std::string ref) { return {Step::cancel, at, std::move(ref), ""}; }
// A refusal carries no order reference: the rules have to find the order in progress from the
// client and the personal number.
Step refuse(int64_t at, std::string number, std::string client = "shop") {
  return {Step::refuse, at, "", std::move(number), std::move(client)};
}
Step due(int64_t at) { return {Step::due, at, "", ""}; }

// Each rule broken by one relying party and kept by another, which gets no
// finding; the time-based rules are asked for just before and at their
// thresholds.
TEST(RulesTest, EachRuleIsFoundWhenBrokenAndOnlyThen) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<Found> want;
  };
  // The times sit on the edges of the limits. A gap of exactly 1000 ms between collects is
  // allowed. The minute for never-collected runs from the creation: nothing at 59'999, a finding
  // at 60'000. The 30 s for abandoned run from the latest collect: one at 2000 falls due at
  // 32'000, but another at 20'000 moves that to 50'000. A second due step after a finding, as at
  // 120'000, shows that it is not reported again.
  const std::vector<Case> cases = {
      {"collects 300 ms apart",
       {create(0, "a"), collect(100, "a"), collect(400, "a")},
       {{"collect-too-often", "a", ""}}},
      {"collects every 2 s, and one exactly 1 s after",
       {create(0, "a"), collect(2000, "a"), collect(4000, "a"), collect(5000, "a", "complete")},
       {}},
      {"collects after complete",
       {create(0, "a"), collect(2000, "a", "complete"), collect(4000, "a", "complete"),
        collect(6000, "a", "complete")},
       {{"collect-after-end", "a", ""}, {"collect-after-end", "a", ""}}},
      {"a refused collect after failed counts",
       {create(0, "a"), collect(2000, "a", "failed"), collect(4000, "a", "")},
       {{"collect-after-end", "a", ""}}},
      {"stops at failed", {create(0, "a"), collect(2000, "a", "failed"), due(200'000)}, {}},
      {"not collected for 59.999 s", {create(0, "a"), due(59'999)}, {}},
      {"never collected",
       {create(0, "a"), due(60'000), due(120'000)},
       {{"never-collected", "a", ""}}},
      {"collected within the minute", {create(0, "a"), collect(59'000, "a"), due(60'000)}, {}},
      {"cancelled without a collect", {create(0, "a"), cancel(3000, "a"), due(60'000)}, {}},
      {"not collected for 29.999 s", {create(0, "a"), collect(2000, "a"), due(31'999)}, {}},
      {"left pending after a collect",
       {create(0, "a"), collect(2000, "a"), due(32'000), due(90'000)},
       {{"abandoned", "a", "stillPending"}}},
      {"collected again within 30 s",
       {create(0, "a"), collect(2000, "a"), collect(20'000, "a"), due(32'000), due(49'999)},
       {}},
      {"collected again, then left",
       {create(0, "a"), collect(2000, "a"), collect(20'000, "a"), due(32'000), due(50'000)},
       {{"abandoned", "a", "stillPending"}}},
      {"cancelled after a collect",
       {create(0, "a"), collect(2000, "a"), cancel(4000, "a"), due(100'000)},
       {}},
      {"second v5.1 order while the first is pending",
       {create(0, "a", "199001011234"), create(1000, "b", "199001011234")},
       {{"second-order", "a", "pendingBefore"}}},
      {"second order once the first was seen to end",
       {create(0, "a", "199001011234"), collect(2000, "a", "complete"),
        create(4000, "b", "199001011234"), collect(6000, "b", "complete")},
       {}},
      {"second order after a cancel",
       {create(0, "a", "199001011234"), cancel(1000, "a"), create(2000, "b", "199001011234"),
        cancel(3000, "b")},
       {}},
      {"an order of another client or number",
       {create(0, "a", "199001011234"), create(1000, "b", "199001011234", "other"),
        create(1000, "c", "199001015678"), cancel(2000, "a"), cancel(2000, "b"), cancel(2000, "c")},
       {}},
      {"v6.0 refusal while the first is pending",
       {create(0, "a", "199001011234"), refuse(1000, "199001011234")},
       {{"second-order", "a", "pendingOrCancelledByService"}}},
      {"v6.0 refusal for another client's order",
       {create(0, "a", "199001011234", "other"), refuse(1000, "199001011234"), cancel(2000, "a")},
       {}},
      {"collects of an order made before the start", {collect(0, "x"), collect(10, "x")}, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Fresh for each case, because the cases reuse the same references and start again at time 0.
    Rules rules;
    EXPECT_EQ(summary(run(rules, test.steps)), test.want);
  }
}

// A collect-too-often finding is one per order: later collects restate it
// when they come closer, keeping when it was first found; the message
// names the shortest gap.
TEST(RulesTest, TooOftenIsRestatedWithTheShortestGap) {
  Rules rules;
  // The gaps are 500, 700, 100 and 50 ms. Only a gap shorter than the shortest so far gives a new
  // suspect, hence three for four gaps.
  const auto found = run(rules, {create(0, "a"), collect(1000, "a"), collect(1500, "a"),
                                 collect(2200, "a"), collect(2300, "a"), collect(2350, "a")});
  ASSERT_EQ(found.size(), 3u);  // 500 ms, then 100 ms, then 50 ms; 700 ms is no news
  for (const Suspect& suspect : found) EXPECT_EQ(suspect.finding.At, 1500);
  EXPECT_NE(Describe(found.back().finding).find("50 ms apart"), std::string::npos)
      << Describe(found.back().finding);
  // The collects name no client, so this one was remembered from the order's creation.
  EXPECT_EQ(found.back().finding.Client, "shop");

  // Continues with the same order. The collect at 3000 is the first to answer complete and is
  // still legitimate; those at 3100 and 3200 are the two that the message counts.
  const auto after = run(rules, {collect(3000, "a", "complete"), collect(3100, "a", "complete"),
                                 collect(3200, "a", "complete")});
  // Must stop the test here, as back() on an empty vector is undefined.
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().finding.Rule, "collect-after-end");
  EXPECT_NE(Describe(after.back().finding).find("2 times after a collect had answered complete"),
            std::string::npos)
      << Describe(after.back().finding);
}

TEST(RulesTest, NextDueTellsWhenTheTimeBasedRulesAreAsked) {
  Rules rules;
  EXPECT_EQ(rules.NextDue(), std::nullopt);
  // Order a is due at 1000 + 60'000 = 61'000. Order b has two times: 62'000 from its creation and
  // 33'000 from its collect at 3000.
  run(rules, {create(1000, "a"), create(2000, "b"), collect(3000, "b")});
  EXPECT_EQ(rules.NextDue(), 33'000);  // b's abandonment comes before a's minute
  run(rules, {cancel(4000, "b"), due(33'000)});
  EXPECT_EQ(rules.NextDue(), 61'000);
  run(rules, {due(61'000)});
  // Neither the collect nor the cancel withdrew b's time, so a caller that waits for NextDue can
  // wake up and find nothing to report.
  EXPECT_EQ(rules.NextDue(), 62'000);  // b's minute, though it was collected
  run(rules, {due(62'000)});
  EXPECT_EQ(rules.NextDue(), std::nullopt);
}

// The oldest orders are let go beyond the bound, and a cleared client's
// orders at once; what is let go is no longer judged.
TEST(RulesTest, OrdersAreLetGoBeyondTheBoundAndWhenForgotten) {
  Rules rules;
  // Runs one past the bound, so adding the last order pushes out exactly the oldest, order0. Each
  // order's creation time equals its index, which is why order1 answers 1 below.
  for (size_t i = 0; i <= kMaxFollowedOrders; ++i) {
    rules.Created("shop", "order" + std::to_string(i), "", static_cast<int64_t>(i));
  }
  EXPECT_EQ(rules.Followed(), kMaxFollowedOrders);
  EXPECT_EQ(rules.CreatedAt("order0"), std::nullopt);
  EXPECT_EQ(rules.CreatedAt("order1"), 1);
  // An order that was let go is treated like an unknown one: its collect is accepted without a
  // finding.
  EXPECT_TRUE(rules.Collected("order0", 10, "pending").empty());

  run(rules, {create(100, "mine", "199001011234", "other")});
  // Removes the orders of this client only; "mine" belongs to another and must survive until the
  // end of the test.
  rules.Forget("shop");
  // A new order for a person is compared with the client's newest few
  // orders for the person, not with every one it left open.
  for (size_t i = 0; i < kMaxOpenPerPerson + 2; ++i) {
    // All are made at the same time, 200, so which ones are newest follows from the order of the
    // calls.
    rules.Created("many", "open" + std::to_string(i), "199001015555", 200);
  }
  std::vector<Found> newest;
  // Starts at 2 because two more orders than the limit were opened, so open0 and open1 are no
  // longer compared. The findings are expected from the oldest kept to the newest.
  for (size_t i = 2; i < kMaxOpenPerPerson + 2; ++i) {
    newest.push_back({"second-order", "open" + std::to_string(i), "pendingBefore"});
  }
  EXPECT_EQ(summary(rules.Created("many", "last", "199001015555", 300)), newest);
  rules.Forget("many");
  EXPECT_EQ(rules.Followed(), 1u);
  // The time lies far beyond every limit, so a forgotten order that was still followed would show
  // up here beside "mine".
  EXPECT_EQ(summary(rules.Due(1'000'000)), (std::vector<Found>{{"never-collected", "mine", ""}}));
}

TEST(RulesTest, QrOpeningsAreJudgedByTheOrdersAge) {
  const frontend::QrCode code{.QrStartToken = "token", .QrStartSecret = "secret"};
  struct Case {
    int64_t ageMs;
    int64_t qrTime;
    bool valid;
    std::string want;
  };
  // The time in the code is compared with the order's age in seconds and may differ by up to 5
  // either way: at 10'000 ms, 5 and 15 pass while 4 and 16 are stale. A code that is not valid is
  // reported as such even when its time matches the age, as in the last case.
  const std::vector<Case> cases = {
      {0, 0, true, ""},
      {10'400, 10, true, ""},
      {10'000, 5, true, ""},
      {10'000, 15, true, ""},
      {10'000, 4, true, "stale-qr"},
      {10'000, 16, true, "stale-qr"},
      {90'000, 0, true, "stale-qr"},
      {3'000, 3, false, "invalid-qr"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.ageMs << " ms old, time " << test.qrTime);
    // The creation time is not zero, so the result depends on At minus CreatedAt and not on At
    // alone.
    const QrOpening opening{.OrderRef = "a",
                            .Client = "shop",
                            .CreatedAt = 1'000'000,
                            .At = 1'000'000 + test.ageMs,
                            .QrTime = test.qrTime,
                            .Valid = test.valid,
                            .ExpectedCode = test.valid ? "" : code.AuthCode(test.qrTime)};
    const auto finding = JudgeQrOpening(opening);
    // No finding is read as an empty rule, which is how the table writes an opening that is in
    // order.
    EXPECT_EQ(finding ? finding->Rule : "", test.want);
    if (finding && !test.valid) {
      // The message must quote the code that was expected, so that a reader can compare it with
      // the one received.
      EXPECT_NE(Describe(*finding).find(code.AuthCode(test.qrTime)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velka::review
