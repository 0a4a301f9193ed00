#include "server/frontend/session_list.hpp"

#include <algorithm>

namespace velka::frontend {

bool SessionList::Shows(const AppEvent& event, const Filter& filter, std::string_view search) {
  return shows(event.PersonalNumber.value_or(""), event, filter, search);
}

// The number is given apart from its event so that a listing can test it
// from the list's own key and read the event only for a filter: with tens of
// thousands of sessions, reading every event costs more than all the rest.
bool SessionList::shows(std::string_view personalNumber, const AppEvent& event,
                        const Filter& filter, std::string_view search) {
  return personalNumber.starts_with(search) && (!filter || filter(event));
}

void SessionList::Update(Event event, Clock::time_point at) {
  // An app row without a personal number is no one's session.
  if (!event->PersonalNumber || event->PersonalNumber->empty()) return;
  auto [entry, inserted] = byNumber_.try_emplace(*event->PersonalNumber, Entry{event, at});
  if (inserted || entry->second.event->AppEventId < event->AppEventId) {
    entry->second = Entry{std::move(event), at};
  }
}

SessionList::Page SessionList::Recent(Clock::time_point now, const Filter& filter,
                                      std::string_view search) const {
  std::vector<const Entry*> matching;
  const Clock::time_point oldest = now - kActiveFor;
  for (const auto& [number, entry] : byNumber_) {
    if (entry.at < oldest) continue;
    if (shows(number, *entry.event, filter, search)) matching.push_back(&entry);
  }
  // Most recently active first; the newer event breaks a tie of times.
  auto newer = [](const Entry* a, const Entry* b) {
    if (a->at != b->at) return a->at > b->at;
    return a->event->AppEventId > b->event->AppEventId;
  };
  Page page;
  if (matching.size() > kShown) {
    std::nth_element(matching.begin(), matching.begin() + kShown, matching.end(), newer);
    page.more = matching.size() - kShown;
    matching.resize(kShown);
  }
  page.sessions.reserve(matching.size());
  for (const Entry* entry : matching) page.sessions.push_back(entry->event);
  std::sort(page.sessions.begin(), page.sessions.end(), [](const Event& a, const Event& b) {
    return a->PersonalNumber.value_or("") < b->PersonalNumber.value_or("");
  });
  return page;
}

void SessionList::Prune(Clock::time_point now) {
  std::erase_if(byNumber_, [&](const auto& item) { return item.second.at < now - kActiveFor; });
}

}  // namespace velka::frontend
