#include "server/apps/apps.hpp"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/server/db/db_fixture.hpp"

namespace velka::apps {
namespace {

class AppsTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    apps = Apps::NewApps();
  }

  // An app of the number in the given state, busy with an older order and
  // with every robot field set, as the newest row of the number.
  db::AppEvent seed(const std::string& personalNumber, db::NullString state) {
    db::AppEvent app;
    app.AppEventType = "app.update";
    app.LastClientName = "old client";
    app.PersonalNumber = personalNumber;
    app.AppState = state;
    app.OrderRef = "old-ref";
    app.OrderEventId = 7;
    app.RobotCompleteImmediate = "true";
    app.RobotCompleteAfterCollect = "false";
    app.RobotCompleteWithState = "failed";
    write([&](db::Tx& tx) {
      auto inserted = tx.InsertAppEvents({app});
      if (inserted) app = inserted->front();
      return inserted.error();
    });
    return app;
  }

  // Hands the event to the keeper inside a write, as the messenger does, and
  // returns the messages it logged, one a line, without their time.
  std::string handle(const db::OrderEvent& event) {
    ::testing::internal::CaptureStderr();
    auto err = context
                   ->WriteWithResult([&](db::Tx& tx) {
                     apps->HandleOrderEvent(tx, event);
                     return Error{};
                   })
                   .Wait();
    std::istringstream entries(::testing::internal::GetCapturedStderr());
    EXPECT_FALSE(err) << err.message();
    std::string messages;
    for (std::string entry; std::getline(entries, entry);) {
      // Each entry starts with "YYYY/MM/DD HH:MM:SS ".
      messages += entry.substr(std::min<size_t>(entry.size(), 20)) + "\n";
    }
    return messages;
  }

  // The committed rows of the number newer than the id, oldest first.
  std::vector<db::AppEvent> rowsAfter(const std::string& personalNumber, int64_t id) {
    auto tx = context->BeginRO();
    auto rows = tx->LastAppEventByPersonalNumber(personalNumber, id);
    tx->MustRollback();
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return {};
    std::reverse(rows->begin(), rows->end());
    return *rows;
  }

  std::shared_ptr<Apps> apps;
};

db::OrderEvent orderEvent(const std::string& personalNumber, db::NullString type) {
  db::OrderEvent event;
  event.OrderEventId = 42;
  event.OrderEventType = type;
  event.ClientName = "new client";
  event.PersonalNumber = personalNumber;
  event.OrderRef = "new-ref";
  return event;
}

// What the update row holds besides the fields it copies from the seed.
struct Update {
  std::string state;
  db::NullString lastClientName;
  db::NullString orderRef;
  std::optional<int64_t> orderEventId;
};

db::AppEvent updated(const db::AppEvent& seeded, const Update& update) {
  db::AppEvent expected = seeded;
  expected.AppEventType = "app.update";
  expected.AppState = update.state;
  expected.LastClientName = update.lastClientName;
  expected.OrderRef = update.orderRef;
  expected.OrderEventId = update.orderEventId;
  return expected;
}

// Checks that exactly the expected update, if any, followed the seeded row.
void expectUpdate(const std::vector<db::AppEvent>& rows, const db::AppEvent& seeded,
                  const std::optional<Update>& update) {
  if (!update) {
    EXPECT_TRUE(rows.empty());
    return;
  }
  ASSERT_EQ(rows.size(), 1u);
  db::AppEvent expected = updated(seeded, *update);
  expected.AppEventId = rows[0].AppEventId;
  expected.AppEventTime = rows[0].AppEventTime;
  EXPECT_EQ(rows[0], expected);
}

const Update toActive{"active", "new client", "new-ref", 42};
const Update toIdle{"idle", "old client", std::nullopt, std::nullopt};

TEST_F(AppsTest, TransitionsFollowTheNewestStateAndTheEventType) {
  struct Case {
    db::NullString state;
    db::NullString type;
    std::optional<Update> update;
    std::string logged;
  };
  const Case cases[] = {
      {"idle", "order.created", toActive, ""},
      {"idle", "order.bound", toActive, ""},
      {"idle", "order.finalized", toIdle, "strange app transition from idle to idle\n"},
      {"idle", "order.collected", std::nullopt, ""},
      {"idle", std::nullopt, std::nullopt, ""},
      {"active", "order.created", toActive, "strange app transition from active to active\n"},
      {"active", "order.bound", toActive, "strange app transition from active to active\n"},
      {"active", "order.finalized", toIdle, ""},
      {"active", "order.collected", std::nullopt, ""},
      {std::nullopt, "order.created", std::nullopt, ""},
      {"pending", "order.created", std::nullopt, ""},
      {"pending", "order.finalized", std::nullopt, ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.value_or("NULL") + " on " + c.type.value_or("NULL"));
    const std::string personalNumber = "19900101000" + std::to_string(number++);
    const db::AppEvent seeded = seed(personalNumber, c.state);
    EXPECT_EQ(handle(orderEvent(personalNumber, c.type)), c.logged);
    expectUpdate(rowsAfter(personalNumber, seeded.AppEventId), seeded, c.update);
  }
}

TEST_F(AppsTest, EventWithoutPersonalNumberChangesNothing) {
  db::OrderEvent event = orderEvent("", "order.created");
  event.PersonalNumber = std::nullopt;
  EXPECT_EQ(handle(event), "");
  EXPECT_EQ(rawQuery("select count(*) from app_event"), std::vector<std::string>{"0"});
}

TEST_F(AppsTest, FirstEventOfAnUnknownNumberCreatesTheAppFirst) {
  struct Case {
    std::string type;
    std::vector<std::string> rows;  // type and state of each row, oldest first
  };
  const Case cases[] = {
      {"order.collected", {"app.created idle"}},
      {"order.created", {"app.created idle", "app.update active"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string personalNumber = "19900101000" + std::to_string(number++);
    EXPECT_EQ(handle(orderEvent(personalNumber, c.type)), "");
    std::vector<std::string> rows;
    for (const auto& row : rowsAfter(personalNumber, 0)) {
      rows.push_back(row.AppEventType.value_or("NULL") + " " + row.AppState.value_or("NULL"));
    }
    EXPECT_EQ(rows, c.rows);
  }
}

// The strange line belongs to the transition and comes before the check of
// the order reference, so an active app still logs it.
TEST_F(AppsTest, ActivationNeedsAnOrderRefButNotAClientName) {
  struct Case {
    std::string name;
    std::string state;
    db::NullString orderRef;
    db::NullString clientName;
    std::optional<Update> update;
    std::string logged;
  };
  const Case cases[] = {
      {"idle without order ref", "idle", std::nullopt, "new client", std::nullopt, ""},
      {"active without order ref", "active", std::nullopt, "new client", std::nullopt,
       "strange app transition from active to active\n"},
      {"idle without client name", "idle", "new-ref", std::nullopt,
       Update{"active", std::nullopt, "new-ref", 42}, ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string personalNumber = "19900101000" + std::to_string(number++);
    const db::AppEvent seeded = seed(personalNumber, c.state);
    db::OrderEvent event = orderEvent(personalNumber, "order.created");
    event.OrderRef = c.orderRef;
    event.ClientName = c.clientName;
    EXPECT_EQ(handle(event), c.logged);
    expectUpdate(rowsAfter(personalNumber, seeded.AppEventId), seeded, c.update);
  }
}

}  // namespace
}  // namespace velka::apps
