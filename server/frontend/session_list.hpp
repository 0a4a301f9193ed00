#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/db/db_orders.hpp"
#include "server/frontend/events.hpp"

// The admin console's sessions: the newest app event of every personal
// number, when the number was last active, and the newest row of the order
// its event names, kept current from the committed changes, so that a
// console is answered without reading the store. Used by one thread (the
// hub's) only.
namespace velka::frontend {

class SessionList {
 public:
  using Clock = std::chrono::system_clock;
  using Event = std::shared_ptr<const AppEvent>;
  using Order = std::shared_ptr<const db::OrderEvent>;
  using Filter = std::function<bool(const AppEvent&)>;
  // A number is a session of the console for this long after its last event.
  static constexpr std::chrono::hours kActiveFor{1};
  // A console shows at most this many sessions.
  static constexpr std::size_t kShown = 200;

  struct Session {
    Event event;
    // The newest row of the order that the event names, when the list has
    // seen one (none for an idle app).
    Order order;
  };
  struct Page {
    std::vector<Session> sessions;  // sorted by personal number
    std::size_t more = 0;           // sessions that match but are not shown
  };

  // Whether a console with the filter (none: all) and the search shows the
  // session of the event: its number starts with the search, and the filter
  // lets it through.
  static bool Shows(const AppEvent& event, const Filter& filter, std::string_view search);

  // The event becomes its number's newest, active at `at`, unless the list
  // already holds a newer one; order is the newest row of the order it
  // names, when the caller knows it.
  void Update(Event event, Clock::time_point at, Order order = nullptr);
  // A committed row of an order: it becomes what the session whose newest
  // event names the order shows of it. Rows of other orders cost a look-up.
  void UpdateOrder(Order row);
  // The sessions active at `now` that pass the filter (none: all) and whose
  // personal number starts with `search`: the kShown most recently active,
  // sorted by personal number, and how many more there are.
  Page Recent(Clock::time_point now, const Filter& filter, std::string_view search) const;
  // Forgets the numbers that are no longer active.
  void Prune(Clock::time_point now);
  std::size_t size() const { return byNumber_.size(); }

 private:
  static bool shows(std::string_view personalNumber, const AppEvent& event, const Filter& filter,
                    std::string_view search);
  struct Entry {
    Event event;
    Clock::time_point at;
    Order order;
  };
  using Item = std::pair<const std::string, Entry>;
  // When a number was last active, and its newest event's id for a tie.
  struct Recency {
    Clock::time_point at;
    int64_t appEventId = 0;
    friend auto operator<=>(const Recency&, const Recency&) = default;
  };
  static Recency recencyOf(const Entry& entry) { return {entry.at, entry.event->AppEventId}; }
  void forgetOrder(const std::string& personalNumber, const Entry& entry);
  // The numbers that went quiet before `oldest` and are not yet pruned.
  std::size_t inactive(Clock::time_point oldest) const;
  std::unordered_map<std::string, Entry> byNumber_;
  // Every item of byNumber_, most recently active first: a console's page
  // is the front of it, so a wake reads a few hundred sessions, not all.
  // Items of an unordered_map stay where they are until erased.
  std::map<Recency, const Item*, std::greater<>> byRecency_;
  // The personal number whose newest event names the order, by reference.
  std::unordered_map<std::string, std::string> numberByOrderRef_;
};

}  // namespace velka::frontend
