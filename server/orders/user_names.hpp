#pragma once

#include <string>
#include <string_view>

#include "server/db/db.hpp"

// Who a personal number stands for in completion data.
namespace velka::orders {

// The number as the completion data gives it: without the "ic" or "pc"
// that steers Velka, which is no part of a real number.
std::string CompletionPersonalNumber(std::string_view personalNumber);

// Whom a v6.0 order completed without any personal number stands for: a
// made-up number with a valid check digit, with names and a certificate of
// its own like any other.
inline constexpr std::string_view kDefaultTestUser = "198503151238";

struct UserNames {
  std::string givenName;
  std::string surname;
  std::string name;  // given name and surname
};

// Swedish names for the number, the same every time: a woman's given name
// when its second-to-last digit is even, a man's when it is odd, as
// Swedish numbers tell.
UserNames NamesOf(std::string_view personalNumber);

// The names a tester gave the number (as CompletionPersonalNumber gives
// it), else NamesOf's. A failed read falls back to NamesOf's as well: the
// names are never worth failing an answer for.
UserNames NamesIn(db::Tx& tx, std::string_view personalNumber);

}  // namespace velka::orders
