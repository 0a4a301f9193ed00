#include "server/review/reviewer.hpp"

#include <string>
#include <thread>
#include <vector>

#include "server/review/report.hpp"
#include "server/timeline/entry.hpp"
#include "tests/server/db/db_fixture.hpp"

namespace velka::review {
namespace {

namespace json = boost::json;

class ReviewerTest : public db::testing::DbFixture {
 protected:
  // Stores a row of the order: made (pending), or ended with the state and
  // hint code.
  void storeRow(const std::string& orderRef, const std::string& type = "order.created",
                const std::string& state = "pending", db::NullString hintCode = std::nullopt,
                const std::string& client = "shop") {
    context->MustWrite([&](db::Tx& tx) {
      return tx.InsertOrderEvents({db::OrderEvent{.OrderEventType = type,
                                                  .ClientName = client,
                                                  .OrderRef = orderRef,
                                                  .OrderFlow = "auth",
                                                  .OrderState = state,
                                                  .HintCode = hintCode}});
    });
  }

  static journal::Call call(std::string path, int64_t atMs, std::string orderRef,
                            int status = 200) {
    return journal::Call{
        .time = std::chrono::system_clock::time_point(std::chrono::milliseconds(atMs)),
        .client = "shop",
        .method = "POST",
        .path = std::move(path),
        .status = status,
        .orderRef = std::move(orderRef)};
  }

  void collectAt(Reviewer& reviewer, const std::string& orderRef, int64_t atMs) {
    reviewer.NoteCall(call("/rp/v6.0/collect", atMs, orderRef), {{"orderRef", orderRef}},
                      R"({"orderRef":")" + orderRef + R"(","status":"pending"})");
  }

  std::vector<std::string> stored() {
    return rawQuery(
        "select order_ref || ' ' || rule || ' ' || at from review_finding"
        " order by review_finding_id");
  }
};

// What the reviewer is told reaches the store as one row per order and
// rule, restated in place; a finding of an order the store does not know
// is left out.
TEST_F(ReviewerTest, FindingsAreStoredOnceAndRestatedInPlace) {
  storeRow("a");
  auto reviewer = Reviewer::NewReviewer(*context);
  // Now, so that no time-based rule falls due meanwhile.
  const int64_t now = timeline::NowMillis();
  for (const std::string orderRef : {"a", "ghost"}) {
    reviewer->NoteCall(call("/rp/v5.1/auth", now, orderRef), {}, "");
    collectAt(*reviewer, orderRef, now + 2000);
    collectAt(*reviewer, orderRef, now + 2300);
  }
  reviewer->FlushNow();
  const std::vector<std::string> want{"a collect-too-often " + std::to_string(now + 2300)};
  EXPECT_EQ(stored(), want);

  collectAt(*reviewer, "a", now + 2350);
  reviewer->FlushNow();
  EXPECT_EQ(stored(), want);
  auto tx = context->BeginRO();
  auto findings = OrderFindings(*tx, "a");
  ASSERT_TRUE(findings);
  ASSERT_EQ(findings->size(), 1u);
  const std::string message(findings->at(0).as_object().at("message").as_string());
  EXPECT_NE(message.find("50 ms apart"), std::string::npos) << message;
}

// Findings wait for others instead of riding along with the next batch of
// writes, so that a client that breaks a rule with every order costs a
// write for many of them; a reader's flush stores them at once.
TEST_F(ReviewerTest, FindingsWaitForCompanyUntilAReaderFlushes) {
  storeRow("a");
  auto reviewer = Reviewer::NewReviewer(*context, std::chrono::hours(1));
  const int64_t now = timeline::NowMillis();
  reviewer->NoteCall(call("/rp/v5.1/auth", now, "a"), {}, "");
  collectAt(*reviewer, "a", now + 100);
  collectAt(*reviewer, "a", now + 200);
  storeRow("b");  // a batch of the writer
  EXPECT_TRUE(stored().empty());
  reviewer->FlushNow();
  EXPECT_EQ(stored(), std::vector<std::string>{"a collect-too-often " + std::to_string(now + 200)});
}

// The time-based rules need no reader: once an order's time has run out,
// the idle writer judges it and checks the store. An order the client left
// pending that the tester ended meanwhile is not abandoned.
TEST_F(ReviewerTest, TheIdleWriterJudgesOrdersWhoseTimeRanOut) {
  for (const std::string orderRef : {"silent", "left", "ended"}) storeRow(orderRef);
  storeRow("ended", "order.finalized", "complete");
  auto reviewer = Reviewer::NewReviewer(*context);
  const int64_t now = timeline::NowMillis();
  for (const std::string orderRef : {"silent", "left", "ended"}) {
    reviewer->NoteCall(call("/rp/v5.1/auth", now - kNeverCollectedMs - 1000, orderRef), {}, "");
  }
  collectAt(*reviewer, "left", now - kAbandonedMs - 500);
  collectAt(*reviewer, "ended", now - kAbandonedMs - 500);
  std::vector<std::string> found;
  for (int i = 0; i < 50 && found.size() < 2; ++i) {
    std::this_thread::sleep_for(db::Context::kTailWait / 2);
    found = rawQuery("select order_ref || ' ' || rule from review_finding order by order_ref");
  }
  EXPECT_EQ(found, (std::vector<std::string>{"left abandoned", "silent never-collected"}));
}

// A finding that holds only while its order is pending is checked against
// the order's rows.
TEST_F(ReviewerTest, SuspectsHoldAsTheStoreSays) {
  storeRow("pending");
  storeRow("complete");
  storeRow("complete", "order.finalized", "complete");
  storeRow("service");
  storeRow("service", "order.finalized", "failed", "cancelled");
  storeRow("user");
  storeRow("user", "order.finalized", "failed", "userCancel");
  // early was still pending when late was made; early2 had ended.
  storeRow("early");
  storeRow("late");
  storeRow("early", "order.finalized", "complete");
  storeRow("early2");
  storeRow("early2", "order.finalized", "complete");
  storeRow("late2");

  struct Case {
    std::string orderRef;
    Check check;
    std::string newer;
    bool want;
  };
  const std::vector<Case> cases = {
      {"pending", Check::stillPending, "", true},
      {"complete", Check::stillPending, "", false},
      {"service", Check::stillPending, "", false},
      {"unknown", Check::stillPending, "", false},
      {"pending", Check::pendingOrCancelledByService, "", true},
      {"service", Check::pendingOrCancelledByService, "", true},
      {"user", Check::pendingOrCancelledByService, "", false},
      {"complete", Check::pendingOrCancelledByService, "", false},
      {"early", Check::pendingBefore, "late", true},
      {"early2", Check::pendingBefore, "late2", false},
      {"late", Check::pendingBefore, "early", false},
  };
  auto tx = context->BeginRO();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.orderRef + " before " + test.newer);
    const Suspect suspect{
        .finding = {.OrderRef = test.orderRef}, .check = test.check, .NewerOrderRef = test.newer};
    auto holds = Holds(*tx, suspect);
    ASSERT_TRUE(holds);
    EXPECT_EQ(*holds, test.want);
  }
}

// A clear removes the client's findings and counts its orders from then
// on; another client's review is untouched.
TEST_F(ReviewerTest, AClearStartsTheClientsReviewAfresh) {
  storeRow("a");
  storeRow("b", "order.created", "pending", std::nullopt, "other");
  context->MustWrite([](db::Tx& tx) {
    return tx.UpsertReviewFindings(
        {{.OrderRef = "a", .ClientName = "shop", .Rule = "abandoned", .At = 1},
         {.OrderRef = "b", .ClientName = "other", .Rule = "abandoned", .At = 2}});
  });
  auto review = [&](const std::string& client) {
    auto answer = Review(*context->BeginRO(), {.ClientName = client});
    EXPECT_TRUE(answer);
    return std::pair(answer->at("orders").as_int64(), answer->at("findings").as_array().size());
  };
  EXPECT_EQ(review("shop"), std::pair(int64_t{1}, size_t{1}));

  context->MustWrite([](db::Tx& tx) { return tx.ClearReview("shop"); });
  EXPECT_EQ(review("shop"), std::pair(int64_t{0}, size_t{0}));
  EXPECT_EQ(review("other"), std::pair(int64_t{1}, size_t{1}));
  storeRow("c");
  EXPECT_EQ(review("shop"), std::pair(int64_t{1}, size_t{0}));
}

// Beyond the limit an answer says how many more findings there are.
TEST_F(ReviewerTest, AReviewListsNewestFirstAndCountsTheRest) {
  std::vector<db::ReviewFinding> findings;
  for (int i = 0; i < 5; ++i) {
    const std::string orderRef = "o" + std::to_string(i);
    storeRow(orderRef);
    findings.push_back({.OrderRef = orderRef,
                        .ClientName = "shop",
                        .Rule = "never-collected",
                        .At = 1000 * (i + 1)});
  }
  context->MustWrite([&](db::Tx& tx) { return tx.UpsertReviewFindings(findings); });
  auto answer = Review(*context->BeginRO(), {.ClientName = "shop", .Since = 2000}, 3);
  ASSERT_TRUE(answer);
  std::vector<std::string> listed;
  for (const json::value& finding : answer->at("findings").as_array()) {
    listed.emplace_back(finding.as_object().at("orderRef").as_string());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"o4", "o3", "o2"}));
  EXPECT_EQ(answer->at("more").as_int64(), 1);  // o1; o0 is older than since
}

}  // namespace
}  // namespace velka::review
