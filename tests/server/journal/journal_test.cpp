/*
 * Checks how a Journal numbers, pages, evicts and trims the calls recorded in it. The tests record
 * calls built by callOf, read them back with Since and compare ids, which count up from 1 in the
 * order of recording. Each page carries a nextFrom that a reader hands to the next Since to go on
 * where it stopped. No state is shared, as each test builds its own Journal.
 */
#include "server/journal/journal.hpp"

#include <gtest/gtest.h>

namespace velka::journal {
namespace {

Call callOf(std::optional<std::string> client, std::string path = "/rp/v6.0/collect") {
  return Call{.client = std::move(client), .method = "POST", .path = std::move(path)};
}

std::vector<int64_t> ids(const Journal::Page& page) {
  std::vector<int64_t> out;
  for (const Call& call : page.calls) out.push_back(call.id);
  return out;
}

TEST(JournalTest, PagesFollowFromAndTheClient) {
  Journal journal;
  journal.Record(callOf("a"));
  journal.Record(callOf("b"));
  journal.Record(callOf(std::nullopt));  // a refused certificate
  journal.Record(callOf("a"));
  struct Case {
    const char* name;
    std::optional<int64_t> from;
    std::optional<std::string> client;
    std::vector<int64_t> ids;
    int64_t nextFrom;
  };
  // from is exclusive, and nextFrom is the newest id of the whole journal, not of the filtered
  // calls: client b after 1 gets just call 2, yet nextFrom is 4.
  const Case cases[] = {
      {"the most recent", std::nullopt, std::nullopt, {1, 2, 3, 4}, 4},
      {"after from", 2, std::nullopt, {3, 4}, 4},
      {"nothing new", 4, std::nullopt, {}, 4},
      {"one client", 0, "a", {1, 4}, 4},
      {"one client after from", 1, "a", {4}, 4},
      {"a client with no newer call", 1, "b", {2}, 4},
      {"refused callers", std::nullopt, "", {3}, 4},
      // A from handed out before a restart: everything kept is new.
      {"from beyond the newest", 90, std::nullopt, {1, 2, 3, 4}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> client;
    // A view into the case's own string, which outlives the call to Since.
    if (c.client) client = *c.client;
    const Journal::Page page = journal.Since(c.from, client);
    EXPECT_EQ(ids(page), c.ids);
    EXPECT_EQ(page.nextFrom, c.nextFrom);
  }
}

TEST(JournalTest, KeepsTheNewestCallsAndPagesThroughThem) {
  Journal journal;
  // Five more than the journal holds, so ids 1 to 5 are dropped and 6 is the oldest left.
  const int64_t recorded = Journal::kCapacity + 5;
  for (int64_t i = 0; i < recorded; ++i) journal.Record(callOf("a"));
  Journal::Page page = journal.Since(0, std::nullopt);
  ASSERT_EQ(page.calls.size(), Journal::kPageSize);
  EXPECT_EQ(page.calls.front().id, 6) << "the five oldest calls are gone";
  int64_t seen = static_cast<int64_t>(page.calls.size());
  // Ends at the first empty page, whose nextFrom must still be the newest id.
  while (!page.calls.empty()) {
    page = journal.Since(page.nextFrom, std::nullopt);
    seen += static_cast<int64_t>(page.calls.size());
  }
  EXPECT_EQ(seen, static_cast<int64_t>(Journal::kCapacity));
  EXPECT_EQ(page.nextFrom, recorded);
  // Without from, the newest page, oldest first.
  page = journal.Since(std::nullopt, std::nullopt);
  ASSERT_EQ(page.calls.size(), Journal::kPageSize);
  EXPECT_EQ(page.calls.back().id, recorded);
  EXPECT_EQ(page.calls.front().id, recorded - static_cast<int64_t>(Journal::kPageSize) + 1);
}

TEST(JournalTest, CutsALongBodyAndSaysSo) {
  Journal journal;
  Call call = callOf("a");
  // One byte over the limit is the smallest body that gets cut.
  call.body = std::string(Journal::kMaxBody + 1, 'x');
  journal.Record(call);
  journal.Record(callOf("a"));
  const Journal::Page page = journal.Since(std::nullopt, std::nullopt);
  ASSERT_EQ(page.calls.size(), 2u);
  EXPECT_EQ(page.calls[0].body.size(), Journal::kMaxBody);
  EXPECT_TRUE(page.calls[0].bodyCut);
  EXPECT_FALSE(page.calls[1].bodyCut);
}

}  // namespace
}  // namespace velka::journal
