#include "server/journal/journal.hpp"

#include <algorithm>

namespace velka::journal {

void Journal::Record(Call call) {
  if (call.body.size() > kMaxBody) {
    call.body.resize(kMaxBody);
    call.bodyCut = true;
  }
  std::lock_guard lock(mutex_);
  call.id = ++lastId_;
  if (calls_.size() >= kCapacity) calls_.pop_front();
  calls_.push_back(std::move(call));
}

Journal::Page Journal::Since(std::optional<int64_t> from,
                             std::optional<std::string_view> client) const {
  auto matches = [&](const Call& call) { return !client || call.client.value_or("") == *client; };
  Page page;
  std::lock_guard lock(mutex_);
  if (!from) {
    page.nextFrom = lastId_;
    // The most recent calls: walk back to the page's first, then forward.
    auto begin = calls_.end();
    size_t taken = 0;
    while (begin != calls_.begin() && taken < kPageSize) {
      --begin;
      if (matches(*begin)) ++taken;
    }
    for (auto it = begin; it != calls_.end(); ++it) {
      if (matches(*it)) page.calls.push_back(*it);
    }
    return page;
  }
  // A from beyond the newest call was handed out before the server started
  // again: every call kept is new to its reader.
  if (*from > lastId_) from = 0;
  page.nextFrom = *from;
  // Ids are consecutive, so the first call after from is found by its place.
  const int64_t firstId = calls_.empty() ? lastId_ + 1 : calls_.front().id;
  const int64_t skip = std::max<int64_t>(0, *from + 1 - firstId);
  for (auto it = calls_.begin() + std::min<int64_t>(skip, calls_.size()); it != calls_.end();
       ++it) {
    page.nextFrom = it->id;
    if (!matches(*it)) continue;
    page.calls.push_back(*it);
    if (page.calls.size() == kPageSize) break;
  }
  return page;
}

}  // namespace velka::journal
