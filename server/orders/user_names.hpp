#pragma once

#include <string>
#include <string_view>

// Who a personal number stands for in completion data.
namespace velka::orders {

// The number as the completion data gives it: without the "ic" or "pc"
// that steers Velka, which is no part of a real number.
std::string CompletionPersonalNumber(std::string_view personalNumber);

struct UserNames {
  std::string givenName;
  std::string surname;
  std::string name;  // given name and surname
};

// Swedish names for the number, the same every time: a woman's given name
// when its second-to-last digit is even, a man's when it is odd, as
// Swedish numbers tell.
UserNames NamesOf(std::string_view personalNumber);

}  // namespace velka::orders
