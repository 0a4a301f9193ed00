#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// ASCII case folding for protocol words (header names, JSON member names,
// file extensions): no locale is consulted, and bytes outside A-Z stay as
// they are.
namespace velka::ascii {

constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ToLower(c);
  return lower;
}

// Equal without regard to the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ToLower(x) == ToLower(y);
         });
}

}  // namespace velka::ascii
