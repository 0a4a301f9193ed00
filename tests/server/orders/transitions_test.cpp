/*
 * Checks how the order service takes a stored order from pending to finished: binding a personal
 * number, finishing it by SetComplete or as a tester, and answering collect. Changes are appended
 * to order_event as new rows, so most checks compare the list of rows rather than one current
 * state. SyncRun drives the service's coroutines to their result. The tests that store an order
 * use the one from createOrder, and loops over cases clear the table before each round.
 */
#include <algorithm>
#include <map>

#include <boost/asio/use_awaitable.hpp>

#include "server/orders/orders.hpp"
#include "tests/platform/http/sync_run.hpp"
#include "tests/server/db/db_fixture.hpp"

namespace velka::orders {
namespace {

namespace asio = boost::asio;
using http::SyncRun;

// A pending auth order "ref-1" with autostart token "token-1", and the order
// service on the fixture's database.
class OrdersTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    orders = Orders::NewOrders(*context);
  }

  // Inserts the row directly instead of going through the service, so a test chooses the personal
  // number; nullopt leaves the order open for Bind.
  void createOrder(const db::NullString& personalNumber = std::nullopt) {
    db::OrderEvent row;
    row.OrderEventType = "order.created";
    row.OrderRef = "ref-1";
    row.OrderFlow = "auth";
    row.OrderState = "pending";
    row.AutoStartToken = "token-1";
    row.PersonalNumber = personalNumber;
    write([&](db::Tx& tx) { return tx.InsertOrderEvents({row}); });
  }

  // One string per row, oldest first, such as "order.bound pending P1 -". The ifnull calls are
  // needed because joining a NULL with || makes the whole string NULL.
  std::vector<std::string> rows() {
    return rawQuery(
        "select order_event_type || ' ' || order_state || ' ' || ifnull(personal_number, '-')"
        " || ' ' || ifnull(hint_code, '-') from order_event order by order_event_id");
  }

  // Runs the handler and then the work it left for after the answer, so that work is done before
  // the test reads rows or collects again.
  http::Response collect() {
    http::Request request;
    request.method = "POST";
    request.body = R"({"orderRef":"ref-1"})";
    http::Response response = SyncRun(orders->collectHandler(request));
    // What the server does once the answer is out.
    if (response.afterWrite) {
      // The captures live in the temporary lambda, which lasts until the end of this statement, so
      // the coroutine has to finish inside SyncRun.
      SyncRun([&]() -> asio::awaitable<bool> {
        co_await response.afterWrite();
        co_return true;
      }());
    }
    return response;
  }

  std::shared_ptr<Orders> orders;
};

TEST_F(OrdersTest, Bind) {
  struct Case {
    const char* name;
    bool order;                         // the order exists
    db::NullString createdWith;         // personal number given at creation
    std::vector<std::string> numbers;   // bound one after another
    std::pair<bool, std::string> last;  // what the last Bind returns
    std::vector<std::string> rows;
  };
  // Bind returns whether it stored the number, along with the number the order then has: P1
  // followed by P2 gives {false, "P1"} and a single order.bound row.
  const Case cases[] = {
      {"unknown token", false, std::nullopt, {"P1"}, {false, ""}, {}},
      {"number given at creation",
       true,
       "190001010101",
       {"P1"},
       {false, "190001010101"},
       {"order.created pending 190001010101 -"}},
      {"first bind",
       true,
       std::nullopt,
       {"P1"},
       {true, "P1"},
       {"order.created pending - -", "order.bound pending P1 -"}},
      {"second bind keeps the first number",
       true,
       std::nullopt,
       {"P1", "P2"},
       {false, "P1"},
       {"order.created pending - -", "order.bound pending P1 -"}},
      {"empty number", true, std::nullopt, {""}, {false, ""}, {"order.created pending - -"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the token "token-1", so an order left by the previous case would be found
    // again, even where none should exist.
    rawQuery("delete from order_event");
    if (c.order) createOrder(c.createdWith);
    std::pair<bool, std::string> result;
    // Keeps just the last result; the comparison of rows covers the binds before it.
    for (const auto& number : c.numbers) result = SyncRun(orders->Bind("token-1", number));
    EXPECT_EQ(result, c.last);
    EXPECT_EQ(rows(), c.rows);
  }
}

// The table is empty here. SetFailed is judged by the rows alone, as its call gives the test
// nothing to compare.
TEST_F(OrdersTest, FinalizingAnUnknownOrderStoresNothing) {
  EXPECT_TRUE(SyncRun(orders->SetComplete("ref-1")));
  SyncRun([&]() -> asio::awaitable<bool> {
    co_await orders->SetFailed("ref-1", "userCancel");
    co_return true;
  }());
  EXPECT_EQ(rows(), std::vector<std::string>{});
}

// The tester's final values on a pending order, and on an order that one of
// them already finished: a finished order stores nothing more, and its
// collect answers as before.
TEST_F(OrdersTest, ATesterFinishesAPendingOrderOnceAndNeverTurnsIt) {
  using Outcome = Orders::TesterOutcome;
  // The final row each tester value must leave behind; P1 is carried over from the created row.
  const std::map<std::string, std::string> stored = {
      {"complete", "order.finalized complete P1 -"},
      {"cancel", "order.finalized failed P1 userCancel"},
      {"timeout", "order.finalized failed P1 expiredTransaction"},
  };
  for (const auto& [first, row] : stored) {
    SCOPED_TRACE(first);
    rawQuery("delete from order_event");
    // Asked before createOrder, while the table is still empty.
    EXPECT_EQ(SyncRun(orders->FinishAsTester("ref-1", first)), Outcome::unknownOrder);
    createOrder("P1");
    // An unknown value must leave the order pending, or the next call would get alreadyFinished.
    EXPECT_EQ(SyncRun(orders->FinishAsTester("ref-1", "dance")), Outcome::unknownFinal);
    EXPECT_EQ(SyncRun(orders->FinishAsTester("ref-1", first)), Outcome::finished);
    // Taken once after the first finish and held against each later collect, whichever value was
    // tried in between.
    const std::string answer = collect().body;
    for (const std::string then : {"complete", "cancel", "timeout"}) {
      EXPECT_EQ(SyncRun(orders->FinishAsTester("ref-1", then)), Outcome::alreadyFinished);
      // The regular completion must not turn the order either: after "cancel" the answer has to
      // stay the failed one.
      SyncRun(orders->SetComplete("ref-1"));
      auto again = collect();
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(again.body, answer);
    }
    auto all = rows();
    // Drops the order.collected rows, so that just the created row and one final row are left to
    // compare; remove_if keeps their order.
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const std::string& r) { return r.starts_with("order.collected"); }),
              all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"order.created pending P1 -", row}));
  }
}

TEST_F(OrdersTest, CollectAnswers) {
  // The completion data below gives this number without its "pc" ending, as 19000101-0.
  createOrder("19000101-0pc");
  auto pending = collect();
  EXPECT_EQ(pending.body, "{\"orderRef\":\"ref-1\",\"status\":\"pending\"}\n");
  EXPECT_EQ(pending.Get("Content-Type"), "application/json");
  // A "pc" number completes after its first pending collect.
  EXPECT_EQ(collect().body,
            "{\"orderRef\":\"ref-1\",\"status\":\"complete\",\"completionData\":{\"user\":{"
            "\"personalNumber\":\"19000101-0\",\"name\":\"Maja Persson\",\"givenName\":\"Maja\","
            "\"surname\":\"Persson\"},\"device\":{\"ipAddress\":\"\"},\"cert\":{\"notBefore\":"
            "\"NotBefore\",\"notAfter\":\"NotAfter\"},\"signature\":\"Signature\","
            "\"ocspResponse\":\"OcspResponse\"}}\n");

  http::Request unknown;
  unknown.body = R"({"orderRef":"nope"})";
  auto notFound = SyncRun(orders->collectHandler(unknown));
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "No such order\n");
  // A request without a body is answered with 400, while a readable one naming a missing order
  // gets 404.
  http::Request empty;
  auto eof = SyncRun(orders->collectHandler(empty));
  EXPECT_EQ(eof.status, 400);
  EXPECT_EQ(eof.body, "EOF\n");
}

TEST_F(OrdersTest, OrderRefByRefusesARowThatIsNotAUsableOrder) {
  // Builds the row in memory; it reaches OrderRefBy through the lookup function and is never
  // stored.
  auto row = [](db::NullString ref, db::NullString flow) {
    db::OrderEvent event;
    event.OrderRef = std::move(ref);
    event.OrderFlow = std::move(flow);
    return event;
  };
  using Found = std::optional<db::OrderEvent>;
  struct Case {
    // Two layers: the outer one tells whether the lookup failed, the inner one whether it found a
    // row. Found() is thus a lookup that worked and found nothing.
    ErrorOr<Found> row;
    std::string error;  // "" for none
    bool found;
  };
  const Case cases[] = {
      {Found(), "", false},
      {Found(row("r", "auth")), "", true},
      {Found(row(std::nullopt, "auth")), "found order but is has no orderRef (null)", false},
      {Found(row("", "auth")), "found order but is has no orderRef (empty)", false},
      {Found(row("r", std::nullopt)), "found order but is has no orderFlow (null)", false},
      {Found(row("r", "")), "found order but is has no orderFlow (empty)", false},
      {Error("disk on fire"), "disk on fire", false},
  };
  for (const auto& c : cases) {
    // The lookup ignores its transaction and returns a copy of the case's row, so the outcome
    // depends on the checks in OrderRefBy.
    auto found = orders->OrderRefBy([&](db::Tx&) { return c.row; });
    SCOPED_TRACE(c.error);
    // A missing row is an empty result, not an error; a row without a usable reference or flow is
    // an error.
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(found->has_value(), c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace velka::orders
