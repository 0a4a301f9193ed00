/*
 * Checks the diff that brings a page's cards up to date, and the text in which the page names the
 * cards it holds. The table cases write both lists as short words, run DiffCards on them and turn
 * the result back into words. The second test takes held cards to text and back, then tries texts
 * that must be refused.
 */
#include "server/frontend/card_diff.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velka::frontend {
namespace {

// Cards written as "id:version" words, e.g. "1:1 2:7".
std::vector<CardVersion> cards(const std::string& text) {
  std::vector<CardVersion> parsed;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    const auto colon = word.find(':');
    parsed.push_back({std::stoull(word.substr(0, colon)), std::stoull(word.substr(colon + 1))});
  }
  return parsed;
}

// The diff in short: "~id" a card replaced, "+id<before" a new card and the
// held card it goes before ("+id<end" after all), "-id" a card gone.
std::string shortly(const CardDiff& diff, const std::vector<CardVersion>& now) {
  std::string text;
  for (const CardChange& change : diff.send) {
    const std::string id = std::to_string(now[change.index].id);
    if (change.replace) {
      text += "~" + id + " ";
    } else {
      text += "+" + id + "<" + (change.before ? std::to_string(*change.before) : "end") + " ";
    }
  }
  for (uint64_t id : diff.gone) text += "-" + std::to_string(id) + " ";
  return text;
}

TEST(CardDiff, SendsWhatChangedAndPlacesNewCardsInTheListsOrder) {
  struct Case {
    const char* name;
    std::string held, now, diff;
  };
  // With "1:1 4:1" held and "2:1 4:2" now, 2 is new and the next held card is 4, 4 has another
  // version and 1 is missing: "+2<4 ~4 -1 ".
  const Case cases[] = {
      {"nothing changed", "1:1 2:1 3:1", "1:1 2:1 3:1", ""},
      {"the page holds nothing: every card, at the end", "", "1:1 2:1", "+1<end +2<end "},
      {"a changed card is replaced", "1:1 2:1 3:1", "1:1 2:2 3:1", "~2 "},
      {"a new card goes before the next held one", "1:1 3:1", "1:1 2:1 3:1", "+2<3 "},
      {"new cards in a row go before the same one", "5:1", "1:1 2:1 5:1 6:1", "+1<5 +2<5 +6<end "},
      {"a gone card is named", "1:1 2:1 3:1", "1:1 3:1", "-2 "},
      {"one in, one out, one changed", "1:1 2:1 4:1", "1:2 3:1 4:1", "~1 +3<4 -2 "},
      {"a new card's next held card may be replaced too", "1:1 4:1", "2:1 4:2", "+2<4 ~4 -1 "},
      {"the list is empty now", "1:1 2:1", "", "-1 -2 "},
  };
  for (const Case& c : cases) {
    // Kept in a variable because change.index points into this list: shortly must read the one the
    // diff was made from.
    const auto now = cards(c.now);
    EXPECT_EQ(shortly(DiffCards(cards(c.held), now), now), c.diff) << c.name;
    EXPECT_EQ(DiffCards(cards(c.held), now).empty(), c.diff.empty()) << c.name;
  }
}

TEST(CardDiff, ReadsTheCardsThePageSendsBack) {
  // Ids and versions are written in base 36: 35 is "z", 1295 is 36*36-1 or "zz", and the long id
  // is the largest 64-bit value.
  const std::vector<CardVersion> held = {{0, 0}, {18446744073709551615u, 35}, {1295, 46655}};
  std::string text;
  for (const CardVersion& card : held) text += (text.empty() ? "" : ".") + HeldCardText(card);
  EXPECT_EQ(text, "0-0.3w5e11264sgsf-z.zz-zzz");
  EXPECT_EQ(ParseHeldCards(text), held);
  EXPECT_EQ(ParseHeldCards(""), std::vector<CardVersion>{});

  // One bad piece refuses the whole text with nullopt, which differs from the empty list that ""
  // gives. "3w5e11264sgsg" is one above the largest id.
  for (const char* garbled : {"1", "1-", "-1", "1-2.", ".1-2", "1-2..3-4", "1-2-3", "1_2", "1-+2",
                              "3w5e11264sgsg-1", "1-2 "}) {
    EXPECT_EQ(ParseHeldCards(garbled), std::nullopt) << garbled;
  }
}

}  // namespace
}  // namespace velka::frontend
