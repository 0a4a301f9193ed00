// Every statement the store runs, as SQLite plans it: none may read a whole
// table or a whole index, since the store only grows and a scan that is
// quick on a new database takes seconds on a database months old.

#include <set>

#include "tests/server/db/db_fixture.hpp"

namespace velka::db {
namespace {

using testing::DbFixture;
using QueryPlanTest = DbFixture;

// Runs every operation of the store once inside a write; the connection
// then holds each statement it prepared.
std::vector<std::string> everyStatement(Tx& tx) {
  OrderEvent order{.OrderEventType = "order.created",
                   .PersonalNumber = "199001011234",
                   .OrderRef = "r1",
                   .OrderFlow = "auth",
                   .OrderState = "pending",
                   .AutoStartToken = "a1",
                   .QrStartToken = "q1"};
  EXPECT_FALSE(tx.InsertOrderEvents({order}));
  OrderEvent finished = order;
  finished.OrderState = "complete";
  EXPECT_FALSE(tx.InsertOrderEvents({order, finished}));
  EXPECT_TRUE(tx.LastOrderEventByOrderRef("r1"));
  EXPECT_TRUE(tx.LastOrderEventByAutoStartToken("a1"));
  EXPECT_TRUE(tx.LastOrderEventByQrStartToken("q1"));
  EXPECT_TRUE(tx.LastOrderEvent({.OrderEventId = 1}));
  EXPECT_TRUE(tx.LastOrderEvent({.AutoStartToken = "a1", .OrderEventIdAfter = 0}));
  EXPECT_TRUE(tx.PendingOrderRefsByPersonalNumber("199001011234"));
  EXPECT_TRUE(tx.CountOrderEventsAfter("r1", "order.collected", 0));
  EXPECT_TRUE(tx.OrderCreatedAt("r1"));
  EXPECT_TRUE(tx.OrdersCreatedSince(std::chrono::system_clock::now()));
  EXPECT_TRUE(tx.FirstOrderEventByOrderRef("r1"));
  EXPECT_FALSE(
      tx.SetRowNotes({RowNote{.OrderEventId = 1, .Note = "{}"}, RowNote{.OrderEventId = 2}}));
  EXPECT_TRUE(tx.RowNotes("r1"));
  EXPECT_TRUE(tx.FirstRowNote("r1"));
  for (const RecentOrdersFilter& filter :
       {RecentOrdersFilter{}, RecentOrdersFilter{.ClientName = "default"},
        RecentOrdersFilter{.PersonalNumber = "199001011234"},
        RecentOrdersFilter{.ClientName = "default", .PersonalNumber = "199001011234"}}) {
    EXPECT_TRUE(tx.RecentOrders(filter, 10));
  }

  EXPECT_FALSE(
      tx.InsertTimelineEntries({TimelineEntry{.OrderRef = "r1", .At = 1, .Kind = "created"}}));
  EXPECT_TRUE(tx.TimelineOfOrder("r1"));
  EXPECT_TRUE(tx.LastTimelineAt("r1"));

  EXPECT_FALSE(tx.UpsertReviewFindings(
      {ReviewFinding{.OrderRef = "r1", .ClientName = "default", .Rule = "abandoned"}}));
  for (const ReviewFilter& filter :
       {ReviewFilter{}, ReviewFilter{.ClientName = "default", .Since = 1000}}) {
    EXPECT_TRUE(tx.ReviewFindings(filter, 10));
    EXPECT_TRUE(tx.CountReviewFindings(filter));
  }
  EXPECT_TRUE(tx.CountReviewedOrders("default", 1000));
  EXPECT_TRUE(tx.ReviewFindingsOfOrder("r1"));
  EXPECT_TRUE(tx.OrderStateBefore("r1", "r2"));
  EXPECT_FALSE(tx.ClearReview("default"));

  EXPECT_FALSE(tx.InsertOrderOptions({OrderOption{.OrderRef = "r1"}}));
  EXPECT_TRUE(tx.LastOrderOptionByOrderRef("r1"));

  EXPECT_TRUE(tx.InsertAppEvents({AppEvent{.PersonalNumber = "199001011234"}}));
  EXPECT_TRUE(tx.LastAppEventByPersonalNumber("199001011234"));
  EXPECT_TRUE(tx.LastAppEventByPersonalNumber("199001011234", 0));
  EXPECT_TRUE(tx.LastAppEventByPersonalNumberOrCreate("199001015678"));
  EXPECT_TRUE(tx.MostRecentlyActivePersonalNumbers());

  EXPECT_TRUE(tx.SelectCerts({.Name = "default", .Client = true}));
  EXPECT_TRUE(tx.SelectCert({.Name = "ca", .CA = true}));

  EXPECT_FALSE(tx.InsertScenarioBindings({ScenarioBinding{.Target = "default"}}));
  EXPECT_TRUE(tx.LastScenarioBinding("default"));
  EXPECT_TRUE(tx.CurrentScenarioBindings());
  EXPECT_FALSE(tx.InsertOrderScripts({OrderScript{.OrderRef = "r1"}}));
  EXPECT_TRUE(tx.LastOrderScript("r1"));
  EXPECT_TRUE(tx.OrderScriptsWaitingForTime(0));

  EXPECT_FALSE(tx.InsertUserNames({UserName{.PersonalNumber = "199001011234"}}));
  EXPECT_TRUE(tx.LastUserName("199001011234"));

  auto userCert = tx.InsertUserCert(UserCert{.PersonalNumber = "199001011234"});
  EXPECT_TRUE(userCert);
  EXPECT_TRUE(tx.LastUserCert("199001011234"));
  EXPECT_FALSE(tx.InsertOrderUserCert("r1", userCert ? *userCert : 1));
  EXPECT_TRUE(tx.OrderUserCert("r1"));

  std::vector<std::string> statements;
  sqlite3* connection = TxTestAccess::Connection(tx);
  for (sqlite3_stmt* statement = sqlite3_next_stmt(connection, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(connection, statement)) {
    statements.emplace_back(sqlite3_sql(statement));
  }
  return statements;
}

TEST_F(QueryPlanTest, NoStatementReadsAWholeTableOrIndex) {
  std::vector<std::string> statements;
  write([&](Tx& tx) {
    statements = everyStatement(tx);
    return Error{};
  });
  ASSERT_GT(statements.size(), 20u);

  // A scan of a common table expression reads only the rows the query
  // itself made.
  const std::set<std::string> ownRows = {"targets"};
  // The recent orders of every client: the newest rows read back until the
  // limit holds as many created rows as it lists, a few rows an order.
  const std::string boundedScan = "SCAN order_event";
  for (const std::string& sql : statements) {
    // Columns id, parent, notused, detail: every fourth value is a step.
    const auto plan = rawQuery("explain query plan " + sql);
    for (size_t i = 3; i < plan.size(); i += 4) {
      const std::string& step = plan[i];
      if (!step.starts_with("SCAN ")) continue;
      if (step == boundedScan && sql.ends_with("order by order_event_id desc limit ?")) continue;
      const std::string what = step.substr(5, step.find(' ', 5) - 5);
      if (what == "CONSTANT" || ownRows.contains(what)) continue;
      ADD_FAILURE() << step << "\n  in: " << sql;
    }
  }
}

}  // namespace
}  // namespace velka::db
