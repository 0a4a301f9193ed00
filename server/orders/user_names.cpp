/*
 * Finds the name that goes with a personal number. NamesOf derives it from a hash of the number
 * and fixed lists, so nothing has to be stored; NamesIn prefers a stored name and uses NamesOf
 * otherwise.
 */
#include "server/orders/user_names.hpp"

#include <array>

#include "server/internal/personal_number_hash.hpp"

namespace velka::orders {

namespace {

// Order and length of these lists are part of the result: adding, removing or moving an entry
// gives existing numbers other names.
constexpr std::array<std::string_view, 14> kWomen = {
    "Anna", "Eva",   "Maria", "Karin",  "Kristina", "Lena", "Sara",
    "Åsa",  "Märta", "Elin",  "Ingrid", "Linnéa",   "Maja", "Signe"};
constexpr std::array<std::string_view, 14> kMen = {"Erik", "Lars", "Karl",  "Anders", "Johan",
                                                   "Per",  "Nils", "Björn", "Göran",  "Jörgen",
                                                   "Åke",  "Olof", "Mats",  "Måns"};
constexpr std::array<std::string_view, 18> kSurnames = {
    "Andersson", "Johansson", "Karlsson",  "Nilsson",    "Eriksson", "Larsson",
    "Olsson",    "Persson",   "Svensson",  "Gustafsson", "Åberg",    "Ström",
    "Sjöberg",   "Löfgren",   "Bäckström", "Håkansson",  "Öberg",    "Lindqvist"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string CompletionPersonalNumber(std::string_view personalNumber) {
  // A bare "ic" or "pc" is returned unchanged, and only one ending is taken off.
  if (personalNumber.size() > 2 &&
      (personalNumber.ends_with("ic") || personalNumber.ends_with("pc"))) {
    personalNumber.remove_suffix(2);
  }
  return std::string(personalNumber);
}

UserNames NamesOf(std::string_view personalNumber) {
  const std::string number = CompletionPersonalNumber(personalNumber);
  const uint64_t hash = internal::PersonalNumberHash(number);
  bool woman = hash % 2 == 0;
  // 198503151238 has 3 in this place, which is odd, so it gets a man's name. Without a digit here
  // the hash's lowest bit decides.
  if (number.size() >= 2 && isDigit(number[number.size() - 2])) {
    woman = (number[number.size() - 2] - '0') % 2 == 0;
  }
  const auto& given = woman ? kWomen : kMen;
  // The shifts start each choice at a different bit of the hash, so given name and surname do not
  // move in step.
  UserNames names{.givenName = std::string(given[(hash >> 8) % given.size()]),
                  .surname = std::string(kSurnames[(hash >> 24) % kSurnames.size()])};
  names.name = names.givenName + " " + names.surname;
  return names;
}

UserNames NamesIn(db::Tx& tx, std::string_view personalNumber) {
  auto given = tx.LastUserName(personalNumber);
  // A row with only one of the two names is passed over, not mixed with a derived half.
  if (given && *given && (*given)->GivenName && (*given)->Surname) {
    UserNames names{.givenName = *(*given)->GivenName, .surname = *(*given)->Surname};
    names.name = names.givenName + " " + names.surname;
    return names;
  }
  return NamesOf(personalNumber);
}

}  // namespace velka::orders
