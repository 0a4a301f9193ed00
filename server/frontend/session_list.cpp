#include "server/frontend/session_list.hpp"

#include <algorithm>
#include <iterator>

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
    byRecency_.erase(recencyOf(entry->second));
    entry->second.event = event;
    entry->second.at = at;
  }
  byRecency_.emplace(recencyOf(entry->second), &*entry);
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

std::size_t SessionList::inactive(Clock::time_point oldest) const {
  std::size_t count = 0;
  for (auto item = byRecency_.rbegin(); item != byRecency_.rend() && item->first.at < oldest;
       ++item) {
    ++count;
  }
  return count;
}

SessionList::Page SessionList::Recent(Clock::time_point now, const Filter& filter,
                                      std::string_view search) const {
  const Clock::time_point oldest = now - kActiveFor;
  // Without a filter or a search every active number is shown or counted:
  // the walk ends at the page's last session.
  const bool all = !filter && search.empty();
  Page page;
  for (const auto& [recency, item] : byRecency_) {
    if (recency.at < oldest) break;
    if (!shows(item->first, *item->second.event, filter, search)) continue;
    if (page.sessions.size() < kShown) {
      page.sessions.push_back({item->second.event, item->second.order});
      continue;
    }
    if (all) {
      page.more = byRecency_.size() - inactive(oldest) - kShown;
      break;
    }
    ++page.more;
  }
  std::sort(page.sessions.begin(), page.sessions.end(), [](const Session& a, const Session& b) {
    return *a.event->PersonalNumber < *b.event->PersonalNumber;
  });
  return page;
}

void SessionList::Prune(Clock::time_point now) {
  const Clock::time_point oldest = now - kActiveFor;
  while (!byRecency_.empty() && std::prev(byRecency_.end())->first.at < oldest) {
    const auto last = std::prev(byRecency_.end());
    const std::string number = last->second->first;
    forgetOrder(number, last->second->second);
    byRecency_.erase(last);
    byNumber_.erase(number);
  }
}

}  // namespace velka::frontend
