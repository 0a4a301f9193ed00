/*
 * Exercises app event rows against a real SQLite database: creating a number's first row on
 * demand, finding its newest rows, the hash derived from the number, and the list of recently
 * active numbers. Tests store rows through write, which fails the test on an error, then read them
 * in a read-only transaction or from events, which the fixture's listener fills. The database is
 * new for each test, so the expected ids count up from 1 in insertion order.
 */
#include "server/internal/personal_number_hash.hpp"
#include "tests/server/db/db_fixture.hpp"

namespace velka::db {
namespace {

using testing::DbFixture;
using AppStoreTest = DbFixture;

AppEvent update(const std::string& personalNumber, const std::string& state) {
  AppEvent event;
  event.AppEventType = "app.update";
  event.PersonalNumber = personalNumber;
  event.AppState = state;
  return event;
}

TEST_F(AppStoreTest, OrCreateCreatesOnceThenReturnsTheNewestRow) {
  AppEventOrCreated first, second;
  write([&](Tx& tx) {
    auto got = tx.LastAppEventByPersonalNumberOrCreate("199001011234");
    if (got) first = *got;
    // On success this is an empty Error, which lets the write commit.
    return got.error();
  });
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.event.AppEventType, "app.created");
  EXPECT_EQ(first.event.AppState, "idle");
  EXPECT_EQ(first.event.PersonalNumber, "199001011234");
  EXPECT_EQ(first.event.Synthetic.PersonalNumberHash, internal::PersonalNumberHash("199001011234"));
  for (const auto* empty :
       {&first.event.LastClientName, &first.event.OrderRef, &first.event.RobotCompleteImmediate,
        &first.event.RobotCompleteAfterCollect, &first.event.RobotCompleteWithState}) {
    EXPECT_FALSE(*empty);
  }
  EXPECT_FALSE(first.event.OrderEventId);
  // The created row is an event like any other insert.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].App, first.event);

  // The number now has a row, so the same call must hand that row back and leave the table at one
  // row.
  write([&](Tx& tx) {
    auto got = tx.LastAppEventByPersonalNumberOrCreate("199001011234");
    if (got) second = *got;
    return got.error();
  });
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.event, first.event);
  EXPECT_EQ(rawQuery("select count(*) from app_event"), std::vector<std::string>{"1"});
}

TEST_F(AppStoreTest, LookupByNumberWithAndWithoutAnId) {
  write([](Tx& tx) {
    // The rows get ids 1 to 4, with 2 belonging to "q".
    return tx
        .InsertAppEvents(
            {update("p", "idle"), update("q", "idle"), update("p", "active"), update("p", "idle")})
        .error();
  });
  auto tx = context->BeginRO();
  auto newest = tx->LastAppEventByPersonalNumber("p");
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->at(0).AppEventId, 4);

  // Without an id just the newest row comes back. With one, the number's rows above it do, newest
  // first: after 1 that is 4 and 3, while 2 is left out as another number's.
  auto afterFirst = tx->LastAppEventByPersonalNumber("p", 1);
  ASSERT_EQ(afterFirst->size(), 2u);
  EXPECT_EQ(afterFirst->at(0).AppEventId, 4);
  EXPECT_EQ(afterFirst->at(1).AppEventId, 3);

  // The bound is exclusive: 4 is the newest row of "p", so nothing lies above it.
  EXPECT_TRUE(tx->LastAppEventByPersonalNumber("p", 4)->empty());
  EXPECT_TRUE(tx->LastAppEventByPersonalNumber("nobody")->empty());
  tx->MustRollback();
}

TEST_F(AppStoreTest, HashIsPresentExactlyWhenThereIsANumber) {
  AppEvent noNumber;
  noNumber.AppEventType = "app.update";
  write([&](Tx& tx) {
    return tx.InsertAppEvents({noNumber, update("p", "idle"), update("p", "active")}).error();
  });
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(events[0].App->Synthetic.PersonalNumberHash);
  EXPECT_EQ(events[1].App->Synthetic.PersonalNumberHash, internal::PersonalNumberHash("p"));
  EXPECT_EQ(events[2].App->Synthetic.PersonalNumberHash, internal::PersonalNumberHash("p"));
}

TEST_F(AppStoreTest, RecentlyActiveNumbersAreThoseWithARowInTheLastHour) {
  // Raw SQL sets the row times, which places rows in the past. "recent" has two rows in the hour
  // but is listed once, the null number is left out, and "both" counts through its newer row
  // despite the older one.
  rawQuery(
      "insert into app_event (app_event_time, personal_number) values "
      "(datetime('now', '-2 hours'), 'old'),"
      "(datetime('now', '-59 minutes'), 'recent'),"
      "(datetime('now'), 'recent'),"
      "(datetime('now'), null),"
      "(datetime('now', '-3 hours'), 'both'),"
      "(datetime('now'), 'both')");
  auto tx = context->BeginRO();
  auto numbers = tx->MostRecentlyActivePersonalNumbers();
  tx->MustRollback();
  ASSERT_TRUE(numbers);
  // Sorted first, so the test doesn't depend on the order of the result.
  std::sort(numbers->begin(), numbers->end());
  EXPECT_EQ(*numbers, (std::vector<std::string>{"both", "recent"}));
}

}  // namespace
}  // namespace velka::db
