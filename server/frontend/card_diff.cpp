/*
 * Works out which cards a page must add, replace or drop. HeldCardText writes a card's id and
 * version as text, ParseHeldCards turns a joined list of such texts back into versions, and
 * DiffCards compares those with the current list. The functions share no state.
 */
#include "server/frontend/card_diff.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

namespace velka::frontend {
namespace {

constexpr int kBase = 36;

bool parseNumber(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value, kBase);
  // Both tests are needed: from_chars reports overflow as an error, but stops without one at the
  // first character that is no digit, so "1a!" is refused only because at falls short of end.
  return error == std::errc() && at == end;
}

void appendNumber(std::string& text, uint64_t value) {
  // The largest 64-bit value takes 13 digits in base 36, so 16 always suffice and the error can be
  // ignored.
  char digits[16];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, kBase);
  text.append(digits, end);
}

}  // namespace

std::optional<std::vector<CardVersion>> ParseHeldCards(std::string_view text) {
  std::vector<CardVersion> cards;
  while (!text.empty()) {
    const auto dot = text.find('.');
    const std::string_view card = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    const auto dash = card.find('-');
    CardVersion parsed;
    if (dash == std::string_view::npos || !parseNumber(card.substr(0, dash), parsed.id) ||
        !parseNumber(card.substr(dash + 1), parsed.version)) {
      return std::nullopt;
    }
    cards.push_back(parsed);
    // "a.b." ends with an empty card, which is not one.
    if (dot != std::string_view::npos && text.empty()) return std::nullopt;
  }
  return cards;
}

std::string HeldCardText(CardVersion card) {
  std::string text;
  appendNumber(text, card.id);
  text += '-';
  appendNumber(text, card.version);
  return text;
}

CardDiff DiffCards(const std::vector<CardVersion>& held, const std::vector<CardVersion>& now) {
  std::unordered_map<uint64_t, uint64_t> versions;
  versions.reserve(held.size());
  for (const CardVersion& card : held) versions.emplace(card.id, card.version);

  CardDiff diff;
  // From the end, so that each new card knows the next held card after it.
  std::optional<uint64_t> nextHeld;
  std::unordered_set<uint64_t> shown;
  shown.reserve(now.size());
  // With A held and X, Y, A in the list, the walk meets A first, then gives Y and X both "before
  // A". Reversed, X is inserted before Y, which leaves X, Y, A. The condition tests i before
  // lowering it, so an empty list never wraps the unsigned index.
  for (std::size_t i = now.size(); i-- > 0;) {
    const CardVersion& card = now[i];
    shown.insert(card.id);
    auto found = versions.find(card.id);
    if (found == versions.end()) {
      diff.send.push_back({.index = i, .before = nextHeld});
      continue;
    }
    if (found->second != card.version) diff.send.push_back({.index = i, .replace = true});
    nextHeld = card.id;
  }
  std::reverse(diff.send.begin(), diff.send.end());
  for (const CardVersion& card : held) {
    if (!shown.contains(card.id)) diff.gone.push_back(card.id);
  }
  return diff;
}

}  // namespace velka::frontend
