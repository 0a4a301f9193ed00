#include "server/orders/user_names.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace velka::orders {
namespace {

TEST(CompletionPersonalNumber, DropsOnlyVelkasOwnSuffix) {
  const std::pair<std::string, std::string> cases[] = {
      {"199001011234ic", "199001011234"}, {"199001011234pc", "199001011234"},
      {"199001011234", "199001011234"},   {"ic", "ic"},
      {"19900101123c", "19900101123c"},   {"", ""},
  };
  for (const auto& [number, expected] : cases) {
    EXPECT_EQ(CompletionPersonalNumber(number), expected) << number;
  }
}

TEST(NamesOf, StableSwedishNamesThatFollowTheNumber) {
  // The suffix steers Velka: the person is the same.
  const UserNames plain = NamesOf("199001011234");
  const UserNames steered = NamesOf("199001011234pc");
  EXPECT_EQ(plain.name, steered.name);
  EXPECT_EQ(plain.name, plain.givenName + " " + plain.surname);

  // An even second-to-last digit is a woman's number, an odd one a man's.
  const std::set<std::string> women = {"Anna",   "Eva",    "Maria", "Karin", "Kristina",
                                       "Lena",   "Sara",   "Åsa",   "Märta", "Elin",
                                       "Ingrid", "Linnéa", "Maja",  "Signe"};
  std::set<std::string> seen;
  for (int serial = 0; serial < 400; ++serial) {
    const std::string number = "19800101" + std::to_string(1000 + serial);
    const UserNames names = NamesOf(number);
    const bool woman = (number[number.size() - 2] - '0') % 2 == 0;
    EXPECT_EQ(women.contains(names.givenName), woman) << number << " " << names.name;
    seen.insert(names.name);
  }
  // Many people, some of them with å, ä or ö.
  EXPECT_GT(seen.size(), 100u);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& name) {
    return name.find("Å") != std::string::npos || name.find("ä") != std::string::npos ||
           name.find("ö") != std::string::npos;
  }));
}

}  // namespace
}  // namespace velka::orders
