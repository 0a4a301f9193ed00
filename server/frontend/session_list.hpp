#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/frontend/events.hpp"

// The admin console's sessions: the newest app event of every personal
// number and when the number was last active, kept current from the
// committed changes, so that a console is answered without reading the
// store. Used by one thread (the hub's) only.
namespace velka::frontend {

class SessionList {
 public:
  using Clock = std::chrono::system_clock;
  using Event = std::shared_ptr<const AppEvent>;
  using Filter = std::function<bool(const AppEvent&)>;
  // A number is a session of the console for this long after its last event.
  static constexpr std::chrono::hours kActiveFor{1};
  // A console shows at most this many sessions.
  static constexpr std::size_t kShown = 200;

  struct Page {
    std::vector<Event> sessions;  // sorted by personal number
    std::size_t more = 0;         // sessions that match but are not shown
  };

  // Whether a console with the filter (none: all) and the search shows the
  // session of the event: its number starts with the search, and the filter
  // lets it through.
  static bool Shows(const AppEvent& event, const Filter& filter, std::string_view search);

  // The event becomes its number's newest, active at `at`, unless the list
  // already holds a newer one.
  void Update(Event event, Clock::time_point at);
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
  };
  std::unordered_map<std::string, Entry> byNumber_;
};

}  // namespace velka::frontend
