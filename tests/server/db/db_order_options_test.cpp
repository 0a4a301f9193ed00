/*
 * Covers three lookups: an order's latest options, the pending orders of a personal number, and
 * the count of an order's events above an id. Each test stores a short history in one write and
 * then reads it in a read-only transaction. The pending lookup runs a second time after its table
 * has been dropped and rebuilt by Migrate.
 */
#include "tests/server/db/db_fixture.hpp"

namespace velka::db {
namespace {

using testing::DbFixture;
using OrderOptionStoreTest = DbFixture;

// A personalNumber of std::nullopt leaves the row without a number, as for an order not yet bound
// to one.
OrderEvent row(const std::string& orderRef, const std::string& type, const std::string& state,
               NullString personalNumber) {
  OrderEvent event;
  event.OrderEventType = type;
  event.OrderRef = orderRef;
  event.OrderState = state;
  event.PersonalNumber = std::move(personalNumber);
  return event;
}

TEST_F(OrderOptionStoreTest, TheNewestRowOfTheOrderIsItsOptions) {
  OrderOption first{.OrderRef = "a", .CallInitiator = "RP", .Mrtd = true};
  OrderOption cancelled = first;
  cancelled.Cancelled = true;
  write([&](Tx& tx) {
    // Ids follow the list: 1 for the first "a", 2 for "b", 3 for the cancelled "a".
    return tx.InsertOrderOptions(
        {first, OrderOption{.OrderRef = "b", .ReturnRisk = true}, cancelled});
  });
  // Options raise no events: nobody follows them.
  EXPECT_TRUE(events.empty());

  auto tx = context->BeginRO();
  auto a = tx->LastOrderOptionByOrderRef("a");
  auto b = tx->LastOrderOptionByOrderRef("b");
  auto none = tx->LastOrderOptionByOrderRef("c");
  tx->MustRollback();
  ASSERT_TRUE(a && *a && b && *b && none);
  // The store assigns the id and time, so they are copied over and the comparison covers the
  // remaining fields.
  cancelled.OrderOptionId = (*a)->OrderOptionId;
  cancelled.OrderOptionTime = (*a)->OrderOptionTime;
  EXPECT_EQ(**a, cancelled);
  EXPECT_EQ((*a)->OrderOptionId, 3);
  EXPECT_TRUE((*b)->ReturnRisk);
  EXPECT_FALSE((*b)->Mrtd || (*b)->Cancelled || (*b)->CallInitiator);
  // An order without options is a successful lookup with no value.
  EXPECT_FALSE(*none);
}

// Once as stored, and once as a database from before the table of pending
// orders finds them when its next start adds the table.
TEST_F(OrderOptionStoreTest, PendingOrdersOfANumberAreTheOnesWhoseNewestRowIsPending) {
  // Digits only: the column stores the number as an integer, and the lookup
  // still finds it by its text.
  const std::string number = "199001011234";
  // By their newest rows, "done" is complete and "failed" has failed. "other" belongs to another
  // number and "unbound" to none. "bound" got its number from a later row and "pending" is still
  // pending after a collect, so these two remain.
  write([&](Tx& tx) {
    return tx.InsertOrderEvents({
        row("done", "order.created", "pending", number),
        row("pending", "order.created", "pending", number),
        row("other", "order.created", "pending", "199001015678"),
        row("unbound", "order.created", "pending", std::nullopt),
        row("done", "order.finalized", "complete", number),
        row("bound", "order.created", "pending", std::nullopt),
        row("bound", "order.bound", "pending", number),
        row("pending", "order.collected", "pending", number),
        row("failed", "order.created", "pending", number),
        row("failed", "order.finalized", "failed", number),
    });
  });
  // The stored state must be checked first, since the second round drops the table.
  for (const bool migrated : {false, true}) {
    SCOPED_TRACE(migrated ? "found by the migration" : "as stored");
    if (migrated) {
      // Drop and migration share one write. The rows in order_event stay, and Migrate has to fill
      // the new table from them for the same two orders to be found.
      write([&](Tx& tx) -> Error {
        if (auto err = ExecScript(TxTestAccess::Connection(tx), "drop table pending_order;"))
          return err;
        return tx.Migrate();
      });
    }
    auto tx = context->BeginRO();
    auto pending = tx->PendingOrderRefsByPersonalNumber(number);
    auto nobody = tx->PendingOrderRefsByPersonalNumber("190001010000");
    tx->MustRollback();
    ASSERT_TRUE(pending && nobody);
    // The result is not sorted here, so its order is checked too.
    EXPECT_EQ(*pending, (std::vector<std::string>{"bound", "pending"}));
    EXPECT_TRUE(nobody->empty());
  }
}

TEST_F(OrderOptionStoreTest, CountOrderEventsAfterCountsOneTypeOfOneOrderAboveAnId) {
  write([&](Tx& tx) {
    return tx.InsertOrderEvents({
        row("a", "order.created", "pending", std::nullopt),    // 1
        row("a", "order.collected", "pending", std::nullopt),  // 2
        row("b", "order.collected", "pending", std::nullopt),  // 3
        row("a", "order.bound", "pending", "P"),               // 4
        row("a", "order.collected", "pending", "P"),           // 5
        row("a", "order.collected", "pending", "P"),           // 6
    });
  });
  auto tx = context->BeginRO();
  // Order "a" was collected in rows 2, 5 and 6. After 0 all three count; after 2 the bound is
  // exclusive, leaving 5 and 6; after 4 the same two; after 6 none. Row 3 belongs to "b" and row 4
  // has another type.
  for (auto [after, expected] : {std::pair<int64_t, int64_t>{0, 3}, {2, 2}, {4, 2}, {6, 0}}) {
    auto count = tx->CountOrderEventsAfter("a", "order.collected", after);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, expected) << "after " << after;
  }
  tx->MustRollback();
}

}  // namespace
}  // namespace velka::db
