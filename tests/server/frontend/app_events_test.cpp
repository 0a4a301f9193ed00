// The web service's side of a committed write, against a real event store
// with the simulated apps and the hub wired as in the server: what a write
// hands to waiting polls, read through the write's own transaction, and the
// app poll's look-ups.

#include <gtest/gtest.h>

#include "server/apps/apps.hpp"
#include "server/frontend/frontend.hpp"
#include "server/messaging/messenger.hpp"
#include "tests/platform/http/sync_run.hpp"
#include "tests/server/db/db_fixture.hpp"

namespace velka::frontend {
namespace {

using http::SyncRun;

class AppEventsTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    orders = orders::Orders::NewOrders(*context);
    web = App::NewApp(*context, orders);
    messenger->AttachApps(apps::Apps::NewApps());
    messenger->AttachFrontendApp(web);
    onWrite = messenger->AttachDatabase(*context);
    ASSERT_FALSE(web->Run());
  }

  http::Response appPoll(const std::string& query) {
    http::Request request;
    request.target = "/app-events-poll?" + query;
    request.path = "/app-events-poll";
    request.rawQuery = query;
    return SyncRun(web->appEventsLongPollHandler(request));
  }

  // Stores a pending sign order of the number with Markdown to show.
  void createOrder(const std::string& personalNumber) {
    db::OrderEvent row;
    row.OrderEventType = "order.created";
    row.OrderRef = "ref-1";
    row.OrderFlow = "sign";
    row.OrderState = "pending";
    row.AutoStartToken = "token-1";
    row.PersonalNumber = personalNumber;
    row.UserVisibleData = "IyBTaWdu";  // "# Sign"
    row.UserVisibleDataFormat = "simpleMarkdownV1";
    write([&](db::Tx& tx) { return tx.InsertOrderEvents({row}); });
  }

  std::shared_ptr<messaging::Messenger> messenger = messaging::Messenger::NewMessenger();
  std::shared_ptr<orders::Orders> orders;
  std::shared_ptr<App> web;
};

// A waiter of the number gets the app row that the simulated app adds to
// the order's write, and the row shows the order, which is in the write
// itself only until it commits. The writer builds the row without decoding
// or rendering its user-visible data: that happens on the way out, in the
// poll's answer.
TEST_F(AppEventsTest, TheAppRowsOfAnOrdersWriteReachTheWaitersOfItsNumber) {
  appPoll("personalNumber=P1&fetchLast=personalNumber&createApp=");
  // Registered before the write: the hub takes it before the write's change.
  Subscription waiter(web->hub(), {.appForPersonalNumber = "P1"}, std::nullopt);
  createOrder("P1");
  // The hub may hand the waiter the idle app of the first poll too, when it
  // takes that commit after the waiter: the order's row follows it.
  auto wait = [&]() -> boost::asio::awaitable<SharedAppEvent> {
    http::Request noClient;
    for (;;) {
      auto delivery = co_await waiter.Wait(std::chrono::seconds(10), noClient);
      SharedAppEvent event = delivery && *delivery ? (*delivery)->AsAppEvent() : nullptr;
      if (!event || event->AppState != "idle") co_return event;
    }
  };
  auto event = SyncRun(wait());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->AppState, "active");
  EXPECT_EQ(event->OrderRef, "ref-1");
  EXPECT_EQ(event->OrderFlowString, "sign");
  EXPECT_EQ(event->UserVisibleData, "IyBTaWdu");
  EXPECT_EQ(event->UserVisibleDataDecoded, std::nullopt);
  EXPECT_EQ(event->UserVisibleDataHTML, std::nullopt);

  const std::string answer = appPoll("personalNumber=P1&fetchLast=personalNumber&from=" +
                                     std::to_string(event->AppEventId - 1))
                                 .body;
  EXPECT_NE(answer.find(R"("userVisibleDataDecoded":"# Sign")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("userVisibleDataHTML":"\u003ch1\u003eSign\u003c/h1\u003e\n")"),
            std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("IyBTaWdu"), std::string::npos) << "the stored form stays on the server";
}

TEST(RenderUserVisibleDataTest, DecodesAndRendersMarkdownOnly) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> format;
    std::optional<std::string> decoded;
    std::optional<std::string> html;
  };
  const Case cases[] = {
      {"IyBTaWdu", "simpleMarkdownV1", "# Sign", "<h1>Sign</h1>\n"},
      {"IyBTaWdu", "plaintext", "# Sign", std::nullopt},
      {"IyBTaWdu", std::nullopt, "# Sign", std::nullopt},
      {"not base64!", "simpleMarkdownV1", "INVALID BASE64 DATA", "<p>INVALID BASE64 DATA</p>\n"},
      {std::nullopt, "simpleMarkdownV1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    AppEvent event{.UserVisibleData = c.stored, .UserVisibleDataFormat = c.format};
    RenderUserVisibleData(event);
    EXPECT_EQ(event.UserVisibleDataDecoded, c.decoded) << c.stored.value_or("-");
    EXPECT_EQ(event.UserVisibleDataHTML, c.html) << c.stored.value_or("-");
  }
}

TEST_F(AppEventsTest, ARepollOfAnExistingAppQueuesNoWrite) {
  appPoll("personalNumber=P1&fetchLast=personalNumber&createApp=");
  const auto before = context->Stats().writes;
  auto again = appPoll("personalNumber=P1&fetchLast=personalNumber&createApp=");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(context->Stats().writes, before);
  EXPECT_EQ(rawQuery("select count(*) from app_event"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace velka::frontend
