/*
 * Follows order events from insert to lookup: which columns survive, which row a filter picks,
 * when other connections see a row, and how numbers and times read back. Most tests insert through
 * write and compare either the fixture's events or the result of lastCommitted, which reads in its
 * own transaction and so sees committed rows. The last test calls ParseTimestamp directly and
 * needs no database.
 */
#include <chrono>

#include "tests/server/db/db_fixture.hpp"

namespace velka::db {
namespace {

using testing::DbFixture;
using OrderStoreTest = DbFixture;

// An empty token leaves AutoStartToken null. A test that needs an empty but present token has to
// set the field itself.
OrderEvent order(const std::string& orderRef, const std::string& token = "") {
  OrderEvent event;
  event.OrderEventType = "order.created";
  event.OrderRef = orderRef;
  if (!token.empty()) event.AutoStartToken = token;
  return event;
}

// Gives one row or none, as a list that compares easily. A failed lookup also gives an empty list,
// but the EXPECT has then already failed the test.
std::vector<OrderEvent> lastCommitted(Context& context, const OrderEventFilter& filter) {
  auto tx = context.BeginRO();
  auto rows = tx->LastOrderEvent(filter);
  tx->MustRollback();
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows || !*rows) return {};
  return {**rows};
}

TEST_F(OrderStoreTest, AllNullRecordStoresOnlyIdAndTime) {
  write([](Tx& tx) { return tx.InsertOrderEvents({OrderEvent{}}); });
  ASSERT_EQ(events.size(), 1u);
  // Everything but the assigned id and time stays unset, so a column filled with a default would
  // break the equality.
  OrderEvent expected;
  expected.OrderEventId = events[0].Order->OrderEventId;
  expected.OrderEventTime = events[0].Order->OrderEventTime;
  EXPECT_EQ(*events[0].Order, expected);
  EXPECT_GT(expected.OrderEventId, 0);
  EXPECT_EQ(lastCommitted(*context, {}), std::vector<OrderEvent>{expected});
}

TEST_F(OrderStoreTest, EveryColumnRoundTripsAndEmptyTextStaysDistinctFromNull) {
  OrderEvent full;
  int i = 0;
  // Each field gets its own text, "value 0" to "value 15", so two swapped columns would show. The
  // word in front also keeps SQLite from turning the text into a number.
  for (auto* field : {&full.OrderEventType, &full.ClientName, &full.PersonalNumber, &full.OrderRef,
                      &full.OrderFlow, &full.OrderState, &full.EndUserIp, &full.UserVisibleData,
                      &full.UserVisibleDataFormat, &full.UserNonVisibleData, &full.AutoStartToken,
                      &full.QrStartToken, &full.QrStartSecret, &full.CollectStatus, &full.HintCode,
                      &full.CompletionData}) {
    *field = "value " + std::to_string(i++);
  }
  full.EndUserIp = "";  // valid and empty, not NULL
  write([&](Tx& tx) { return tx.InsertOrderEvents({full}); });
  auto stored = lastCommitted(*context, {});
  ASSERT_EQ(stored.size(), 1u);
  full.OrderEventId = stored[0].OrderEventId;
  full.OrderEventTime = stored[0].OrderEventTime;
  EXPECT_EQ(stored[0], full);
  // Asks SQLite itself, so the difference between null and empty text is shown in the stored
  // column and not just in the record read back.
  EXPECT_EQ(rawQuery("select end_user_ip is null, end_user_ip = '' from order_event"),
            (std::vector<std::string>{"0", "1"}));
}

TEST_F(OrderStoreTest, OneInsertOfTwoRecordsRaisesTwoEventsInOrder) {
  write([](Tx& tx) { return tx.InsertOrderEvents({order("a"), order("b")}); });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Order->OrderRef, "a");
  EXPECT_EQ(events[1].Order->OrderRef, "b");
  EXPECT_LT(events[0].Order->OrderEventId, events[1].Order->OrderEventId);
}

TEST_F(OrderStoreTest, LookupsReturnTheNewestMatchingRow) {
  // ids 1..5: a/t1, b/t2, a/t1, b/"" , c with no token
  write([](Tx& tx) {
    return tx.InsertOrderEvents(
        {order("a", "t1"), order("b", "t2"), order("a", "t1"), order("b"), order("c")});
  });
  write([](Tx& tx) {
    OrderEvent emptyToken = order("d");
    // Set by hand because order would leave it null. This is row 6.
    emptyToken.AutoStartToken = "";
    return tx.InsertOrderEvents({emptyToken});
  });

  struct Case {
    const char* name;
    OrderEventFilter filter;
    std::optional<int64_t> expectedId;
  };
  // Token "t1" is on rows 1 and 3: after 1 finds 3, and after 3 finds nothing because the bound is
  // exclusive. An empty token finds row 6 but not 4 or 5, whose tokens are null. Several fields
  // must match together, so "b" with "t2" gives row 2 although row 4 is newer for "b".
  const Case cases[] = {
      {"empty filter: newest of the table", {}, 6},
      {"order ref with several rows", {.OrderRef = "a"}, 3},
      {"unknown order ref", {.OrderRef = "zz"}, std::nullopt},
      {"token", {.AutoStartToken = "t1"}, 3},
      {"token after an id", {.AutoStartToken = "t1", .OrderEventIdAfter = 1}, 3},
      {"token after its newest id", {.AutoStartToken = "t1", .OrderEventIdAfter = 3}, std::nullopt},
      {"empty text matches only the empty text", {.AutoStartToken = ""}, 6},
      {"id", {.OrderEventId = 2}, 2},
      {"two fields", {.OrderRef = "b", .AutoStartToken = "t2"}, 2},
  };
  for (const auto& c : cases) {
    auto rows = lastCommitted(*context, c.filter);
    if (c.expectedId) {
      ASSERT_EQ(rows.size(), 1u) << c.name;
      EXPECT_EQ(rows[0].OrderEventId, *c.expectedId) << c.name;
    } else {
      EXPECT_TRUE(rows.empty()) << c.name;
    }
  }
  auto tx = context->BeginRO();
  EXPECT_EQ(tx->LastOrderEventByOrderRef("b")->value().OrderEventId, 4);
  EXPECT_EQ(tx->LastOrderEventByAutoStartToken("t2")->value().OrderEventId, 2);
  // "t2" was stored as an auto start token, and this lookup searches a different column.
  EXPECT_FALSE(tx->LastOrderEventByQrStartToken("t2")->has_value());
  tx->MustRollback();
}

TEST_F(OrderStoreTest, UncommittedRowsAreSeenOnlyInTheirOwnTransaction) {
  // Begun by hand, since write would commit before a second connection could look.
  auto tx = context->Begin();
  // The insert returns an Error, so false means it succeeded.
  ASSERT_FALSE(tx->InsertOrderEvents({order("a")}));
  EXPECT_TRUE(tx->LastOrderEventByOrderRef("a")->has_value());
  EXPECT_TRUE(lastCommitted(*context, {.OrderRef = "a"}).empty());
  tx->MustCommit();
  EXPECT_EQ(lastCommitted(*context, {.OrderRef = "a"}).size(), 1u);
}

// The text columns are declared "string", which SQLite gives numeric
// affinity: digits are stored as a number and read back in number form.
TEST_F(OrderStoreTest, AllDigitPersonalNumbersReadBackAsNumbers) {
  struct Case {
    std::string stored;
    std::string readBack;
  };
  // Leading zeros are lost, "1e3" becomes 1000, and twenty digits exceed a 64-bit integer, so they
  // turn into a floating-point value with 15 significant digits. A dash or letters keep the value
  // as text.
  const Case cases[] = {
      {"199001011234", "199001011234"},
      {"0012", "12"},
      {"19900101-1234", "19900101-1234"},
      {"1e3", "1000"},
      {"12345678901234567890", "1.23456789012346e+19"},
      {"abc", "abc"},
  };
  for (const auto& c : cases) {
    // A reference per case shows that the lookup found this row and not an earlier one.
    OrderEvent event = order("ref " + c.stored);
    event.PersonalNumber = c.stored;
    write([&](Tx& tx) { return tx.InsertOrderEvents({event}); });
    EXPECT_EQ(events.back().Order->PersonalNumber, c.readBack) << c.stored;
    // The lookup applies the same affinity to the bound value.
    auto found = lastCommitted(*context, {.PersonalNumber = c.stored});
    ASSERT_EQ(found.size(), 1u) << c.stored;
    EXPECT_EQ(found[0].OrderRef, "ref " + c.stored);
  }
}

TEST_F(OrderStoreTest, TimesReadBackAsUtc) {
  // Raw SQL fixes the time, which the insert operation would otherwise assign.
  rawQuery(
      "insert into order_event (order_event_time, order_ref) values ('2023-11-20 14:05:09', 'x')");
  auto rows = lastCommitted(*context, {.OrderRef = "x"});
  ASSERT_EQ(rows.size(), 1u);
  using namespace std::chrono;
  EXPECT_EQ(rows[0].OrderEventTime, sys_days(2023y / November / 20) + 14h + 5min + 9s);
}

TEST(TimestampTest, ParsesStoredFormsAndRejectsOthers) {
  using namespace std::chrono;
  // 2024 is a leap year, so 29 February is valid here, while the same day in 2023 is among the
  // rejected forms.
  const auto base = sys_days(2024y / February / 29) + 23h + 59min + 58s;
  EXPECT_EQ(*ParseTimestamp("2024-02-29 23:59:58"), base);
  EXPECT_EQ(*ParseTimestamp("2024-02-29T23:59:58"), base);
  EXPECT_EQ(*ParseTimestamp("2024-02-29 23:59:58.250"), base + 250ms);
  // Besides the impossible day, these are empty text, a date without a time, hour 24, a zone
  // suffix and a bare count of seconds. The error quotes the input unchanged, so empty text shows
  // as a pair of quotes.
  for (const char* bad : {"", "2023-02-29 00:00:00", "2024-02-29", "2024-02-29 24:00:00",
                          "2024-02-29 23:59:58Z", "1700000000"}) {
    auto parsed = ParseTimestamp(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), std::string("unsupported timestamp \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace velka::db
