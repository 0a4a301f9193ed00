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

void SessionList::Update(Event event, Clock::time_point at, Order order) {
  // An app row without a personal number is no one's session.
  if (!event->PersonalNumber || event->PersonalNumber->empty()) return;
  const std::string& number = *event->PersonalNumber;
  auto [entry, inserted] = byNumber_.try_emplace(number, Entry{event, at, nullptr});
  if (!inserted) {
    if (entry->second.event->AppEventId >= event->AppEventId) return;
    if (entry->second.event->OrderRef != event->OrderRef) {
      forgetOrder(number, entry->second);
      entry->second.order = nullptr;
    }
    entry->second.event = event;
    entry->second.at = at;
  }
  if (!event->OrderRef) return;
  numberByOrderRef_[*event->OrderRef] = number;
  if (order && order->OrderRef == event->OrderRef) entry->second.order = std::move(order);
}

void SessionList::UpdateOrder(Order row) {
  if (!row->OrderRef) return;
  auto number = numberByOrderRef_.find(*row->OrderRef);
  if (number == numberByOrderRef_.end()) return;
  auto entry = byNumber_.find(number->second);
  if (entry == byNumber_.end() || entry->second.event->OrderRef != row->OrderRef) return;
  Order& shown = entry->second.order;
  if (!shown || shown->OrderEventId < row->OrderEventId) shown = std::move(row);
}

void SessionList::forgetOrder(const std::string& personalNumber, const Entry& entry) {
  if (!entry.event->OrderRef) return;
  auto found = numberByOrderRef_.find(*entry.event->OrderRef);
  if (found != numberByOrderRef_.end() && found->second == personalNumber) {
    numberByOrderRef_.erase(found);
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
  for (const Entry* entry : matching) page.sessions.push_back({entry->event, entry->order});
  std::sort(page.sessions.begin(), page.sessions.end(), [](const Session& a, const Session& b) {
    return *a.event->PersonalNumber < *b.event->PersonalNumber;
  });
  return page;
}

void SessionList::Prune(Clock::time_point now) {
  std::erase_if(byNumber_, [&](const auto& item) {
    if (item.second.at >= now - kActiveFor) return false;
    forgetOrder(item.first, item.second);
    return true;
  });
}

}  // namespace velka::frontend
