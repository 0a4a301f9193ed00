#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What an admin console's poll answers when its page says which cards it
// holds: the cards that are new or changed since, where each new one goes,
// and the held ones that the list no longer shows. The page keeps the rest
// as they are, so a wake costs what changed, not the whole list. Pure logic:
// the caller renders the cards.
namespace velka::frontend {

// A card as the page holds it or as the list shows it now: its id (the hash
// of its personal number, as in its element's id) and a version that
// changes whenever anything the card shows changes.
struct CardVersion {
  uint64_t id = 0;
  uint64_t version = 0;

  friend bool operator==(const CardVersion&, const CardVersion&) = default;
};

// The page's cards as its poll sends them: each card's "ID-VERSION", both
// in base 36, joined by "."; the empty text for none. Anything else is
// none (the page is then answered the whole list).
std::optional<std::vector<CardVersion>> ParseHeldCards(std::string_view text);
// One card's part of that text, which the card carries in its markup.
std::string HeldCardText(CardVersion card);

// A card of the list now that the page lacks or holds in another version.
struct CardChange {
  std::size_t index = 0;  // in the list now
  // The page holds the card: its element is replaced where it stands.
  bool replace = false;
  // A new card goes before this held card, which the list shows after it;
  // none: after every card.
  std::optional<uint64_t> before;

  friend bool operator==(const CardChange&, const CardChange&) = default;
};

struct CardDiff {
  std::vector<CardChange> send;  // in the list's order
  std::vector<uint64_t> gone;    // held cards the list no longer shows, in the page's order

  bool empty() const { return send.empty() && gone.empty(); }
};

// From the cards the page holds to the list now (in the order it shows
// them). A new card is placed before the next card of the list that the
// page holds, so that applying the changes in order keeps the page in the
// list's order.
CardDiff DiffCards(const std::vector<CardVersion>& held, const std::vector<CardVersion>& now);

}  // namespace velka::frontend
