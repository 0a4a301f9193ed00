#include "server/frontend/session_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velka::frontend {
namespace {

using Clock = SessionList::Clock;
using std::chrono::minutes;

SessionList::Event event(int64_t id, std::string number, std::string client = "rp") {
  return std::make_shared<const AppEvent>(
      AppEvent{.AppEventId = id, .PersonalNumber = std::move(number), .LastClientName = client});
}

// "number:id" of each session shown, and the count not shown.
std::string shown(const SessionList::Page& page) {
  std::string text;
  for (const auto& session : page.sessions) {
    text += *session.event->PersonalNumber + ":" + std::to_string(session.event->AppEventId) + " ";
  }
  return text + "+" + std::to_string(page.more);
}

TEST(SessionList, ShowsTheNewestEventOfEachActiveNumberSortedByNumber) {
  const auto now = Clock::now();
  SessionList list;
  list.Update(event(1, "3"), now - minutes(5));
  list.Update(event(2, "1"), now - minutes(61));  // no longer active
  list.Update(event(3, "2"), now - minutes(59));
  list.Update(event(4, "3"), now - minutes(1));
  list.Update(event(1, "2"), now);  // older than what the list holds: ignored
  list.Update(event(5, ""), now);   // no one's session
  EXPECT_EQ(shown(list.Recent(now, nullptr, "")), "2:3 3:4 +0");
  list.Prune(now);
  EXPECT_EQ(list.size(), 2u);
}

TEST(SessionList, FiltersSearchesAndShowsTheMostRecentlyActive) {
  const auto now = Clock::now();
  SessionList list;
  // Numbers 1000.. active a second apart, the highest the most recent; every
  // third one of client "other".
  const int count = static_cast<int>(SessionList::kShown) + 50;
  for (int i = 0; i < count; ++i) {
    list.Update(event(i + 1, std::to_string(1000 + i), i % 3 == 0 ? "other" : "rp"),
                now - std::chrono::seconds(count - i));
  }
  auto ofClient = [](std::string client) {
    return [client](const AppEvent& e) { return e.LastClientName == client; };
  };
  struct Case {
    const char* name;
    SessionList::Filter filter;
    std::string search;
    std::string first, last;  // of the sessions shown
    size_t shown, more;
  };
  const Case cases[] = {
      {"all: the 200 most recent", nullptr, "", "1050", "1249", 200, 50},
      {"one client", ofClient("other"), "", "1000", "1249", 84, 0},
      {"prefix", nullptr, "112", "1120", "1129", 10, 0},
      {"exact number", nullptr, "1007", "1007", "1007", 1, 0},
      {"prefix and client", ofClient("other"), "112", "1120", "1129", 4, 0},
      {"no match", nullptr, "9", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto page = list.Recent(now, c.filter, c.search);
    EXPECT_EQ(page.sessions.size(), c.shown) << c.name;
    EXPECT_EQ(page.more, c.more) << c.name;
    if (page.sessions.empty()) continue;
    EXPECT_EQ(*page.sessions.front().event->PersonalNumber, c.first) << c.name;
    EXPECT_EQ(*page.sessions.back().event->PersonalNumber, c.last) << c.name;
  }
}

// A page is the front of the list by recency: a number active again moves
// to it, and numbers that went quiet are neither shown nor counted, pruned
// or not.
TEST(SessionList, APageFollowsTheNumbersLastActivity) {
  const auto now = Clock::now();
  SessionList list;
  const int count = static_cast<int>(SessionList::kShown) + 10;
  for (int i = 0; i < count; ++i) {
    list.Update(event(i + 1, std::to_string(1000 + i)),
                now - minutes(30) + std::chrono::seconds(i));
  }
  list.Update(event(count + 1, "900"), now - SessionList::kActiveFor - minutes(1));
  list.Update(event(count + 2, "901"), now - SessionList::kActiveFor - minutes(2));
  auto page = list.Recent(now, nullptr, "");
  EXPECT_EQ(*page.sessions.front().event->PersonalNumber, "1010");
  EXPECT_EQ(page.more, 10u);
  // The least recent number is active again: it is shown, and the one
  // before the page's old end drops out.
  list.Update(event(count + 3, "1000"), now);
  page = list.Recent(now, nullptr, "");
  EXPECT_EQ(page.sessions.size(), SessionList::kShown);
  EXPECT_EQ(*page.sessions.front().event->PersonalNumber, "1000");
  EXPECT_EQ(page.sessions.front().event->AppEventId, count + 3);
  EXPECT_EQ(*page.sessions[1].event->PersonalNumber, "1011");
  EXPECT_EQ(page.more, 10u);
  list.Prune(now);
  EXPECT_EQ(list.size(), static_cast<size_t>(count));
  EXPECT_EQ(list.Recent(now, nullptr, "").more, 10u);
  // Everything goes quiet at once.
  list.Prune(now + SessionList::kActiveFor + minutes(1));
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(shown(list.Recent(now, nullptr, "")), "+0");
}

// An app event of number "1" naming the order (none: idle).
SessionList::Event appOf(int64_t id, std::optional<std::string> orderRef) {
  return std::make_shared<const AppEvent>(
      AppEvent{.AppEventId = id, .PersonalNumber = "1", .OrderRef = std::move(orderRef)});
}

SessionList::Order row(int64_t id, std::string orderRef) {
  return std::make_shared<const db::OrderEvent>(
      db::OrderEvent{.OrderEventId = id, .OrderRef = std::move(orderRef)});
}

// The id of the order row that number "1"'s session shows; 0 for none.
int64_t shownRow(const SessionList& list, Clock::time_point now) {
  const auto page = list.Recent(now, nullptr, "");
  return page.sessions.empty() || !page.sessions[0].order ? 0
                                                          : page.sessions[0].order->OrderEventId;
}

// A session shows the newest row of the order its newest event names, as
// the hub hands them over: a write's app rows first, then its order rows.
TEST(SessionList, ShowsTheNewestRowOfItsEventsOrder) {
  const auto now = Clock::now();
  SessionList list;
  list.Update(appOf(1, "a"), now, row(10, "a"));  // seeded with its row
  EXPECT_EQ(shownRow(list, now), 10);
  list.UpdateOrder(row(11, "a"));
  list.UpdateOrder(row(9, "a"));   // older than the one shown
  list.UpdateOrder(row(12, "b"));  // no session names it
  EXPECT_EQ(shownRow(list, now), 11);
  // The order ends: the app turns idle and shows no order, and the order's
  // rows no longer reach it.
  list.Update(appOf(2, std::nullopt), now);
  list.UpdateOrder(row(13, "a"));
  EXPECT_EQ(shownRow(list, now), 0);
  // A new order of the number: its first row comes with the app row.
  list.Update(appOf(3, "b"), now);
  list.UpdateOrder(row(14, "b"));
  EXPECT_EQ(shownRow(list, now), 14);
  // A seeded row of another order than the event's is not taken.
  SessionList seeded;
  seeded.Update(appOf(1, "a"), now, row(10, "b"));
  EXPECT_EQ(shownRow(seeded, now), 0);
  // A session that went quiet is forgotten with its order.
  list.Prune(now + SessionList::kActiveFor + minutes(1));
  list.UpdateOrder(row(15, "b"));
  EXPECT_EQ(list.size(), 0u);
}

}  // namespace
}  // namespace velka::frontend
