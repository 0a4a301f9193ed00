/*
 * Each followed order has its state in orders_, which Created opens, Collected and Cancelled move
 * along, and Due examines once its deadlines pass. The other containers hold order references only
 * and may name orders that are gone, so each use looks the order up and skips it when absent.
 * Times are passed in and no clock is read, so results depend on the observations alone.
 * JudgeQrOpening and Describe keep no state.
 */
#include "server/review/rules.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace velka::review {

namespace json = boost::json;

namespace {

// The client comes first and the line feed ends it, so Forget can match a client by prefix without
// also matching a client whose name merely starts the same way.
std::string openKey(std::string_view client, std::string_view personalNumber) {
  std::string key(client);
  key += '\n';
  key += personalNumber;
  return key;
}

std::string times(int64_t count) {
  return count == 1 ? std::string("once") : fmt::format("{} times", count);
}

// The check stays none, which marks the finding as certain; callers that need the store's word set
// it afterwards.
Suspect definite(std::string_view rule, const std::string& orderRef, const std::string& client,
                 int64_t at, const json::object& detail = {}) {
  return {.finding = {.Rule = std::string(rule),
                      .OrderRef = orderRef,
                      .Client = client,
                      .At = at,
                      .Detail = json::serialize(detail)}};
}

// A missing member reads as 0, so Describe still gives a sentence for a finding whose detail is
// lost.
int64_t intMember(const json::object& detail, std::string_view name) {
  const json::value* member = detail.if_contains(name);
  return member && member->is_int64() ? member->get_int64() : 0;
}

std::string textMember(const json::object& detail, std::string_view name) {
  const json::value* member = detail.if_contains(name);
  return member && member->is_string() ? std::string(member->get_string()) : "";
}

}  // namespace

std::optional<Finding> JudgeQrOpening(const QrOpening& opening) {
  // Division drops the fraction: an order opened 7900 ms after its creation is 7 s old.
  const int64_t age = (opening.At - opening.CreatedAt) / 1000;
  Finding finding{.OrderRef = opening.OrderRef, .Client = opening.Client, .At = opening.At};
  // Tested before the age, so a code that doesn't validate gives invalid-qr whatever time it
  // carries.
  if (!opening.Valid) {
    finding.Rule = kInvalidQr;
    finding.Detail = json::serialize(
        json::object{{"qrTime", opening.QrTime}, {"expectedCode", opening.ExpectedCode}});
    return finding;
  }
  // Codes ahead of the order's age count like those behind it. At an age of 7 s, a time of 2
  // differs by 5 and passes, while 1 differs by 6 and is stale.
  if (std::llabs(opening.QrTime - age) <= kQrSkewSeconds) return std::nullopt;
  finding.Rule = kStaleQr;
  finding.Detail = json::serialize(json::object{{"qrTime", opening.QrTime}, {"ageSeconds", age}});
  return finding;
}

// Sentences are built from the detail when a finding is read, so a change of wording also reaches
// findings already stored. Member names must match those written where the finding is made.
std::string Describe(std::string_view rule, const json::object& detail) {
  if (rule == kCollectTooOften) {
    return fmt::format(
        "Two collects of this order came {} ms apart. Collect about every 2 seconds, and never "
        "more than once a second, until the order is complete or failed.",
        intMember(detail, "gapMs"));
  }
  if (rule == kCollectAfterEnd) {
    return fmt::format(
        "The order was collected {} after a collect had answered {}. Stop collecting an order "
        "once it is complete or failed.",
        times(intMember(detail, "collects")), textMember(detail, "answered"));
  }
  if (rule == kNeverCollected) {
    return fmt::format(
        "The order was not collected within {} s of its creation. Collect every order about "
        "every 2 seconds from its creation until it is complete or failed, or cancel it.",
        kNeverCollectedMs / 1000);
  }
  if (rule == kAbandoned) {
    return fmt::format(
        "The order answered pending and was not collected again for {} s, nor cancelled. "
        "Cancel an order the user leaves (the cancel call) instead of leaving it pending.",
        kAbandonedMs / 1000);
  }
  if (rule == kStaleQr) {
    return fmt::format(
        "A QR code with the time {} opened the order when it was {} s old. Regenerate the "
        "animated QR code every second from qrStartToken, the whole seconds since the order was "
        "created and their HMAC-SHA256 under qrStartSecret.",
        intMember(detail, "qrTime"), intMember(detail, "ageSeconds"));
  }
  if (rule == kInvalidQr) {
    const int64_t time = intMember(detail, "qrTime");
    return fmt::format(
        "A QR code with the time {} was opened, and its code does not validate: the code for "
        "that time is {}, the HMAC-SHA256 of \"{}\" under qrStartSecret in lower-case "
        "hexadecimal. Compute it from the order's qrStartSecret, not from another order's.",
        time, textMember(detail, "expectedCode"), time);
  }
  if (rule == kSecondOrder) {
    const std::string newer = textMember(detail, "newerOrderRef");
    // RefusedInProgress has no newer order to name and leaves the member out, which selects the
    // second sentence.
    if (!newer.empty()) {
      return fmt::format(
          "The client started order {} for {} while this order was still pending. Cancel an "
          "order before starting another for the same person.",
          newer, textMember(detail, "personalNumber"));
    }
    return fmt::format(
        "The client started another order for {} while this order was still pending; v6.0 "
        "refused it with alreadyInProgress and cancelled this one. Cancel an order before "
        "starting another for the same person.",
        textMember(detail, "personalNumber"));
  }
  // An unknown rule is described by its id.
  return std::string(rule);
}

std::string Describe(const Finding& finding) {
  boost::system::error_code failed;
  json::value detail = json::parse(finding.Detail, failed);
  return Describe(finding.Rule,
                  !failed && detail.is_object() ? detail.get_object() : json::object{});
}

std::vector<Suspect> Rules::Created(std::string_view client, std::string_view orderRef,
                                    std::string_view personalNumber, int64_t at) {
  // Gathered before the new order joins open_, or it would be a suspect against itself.
  std::vector<Suspect> suspects =
      earlierOrders(client, personalNumber, orderRef, at, Check::pendingBefore);
  const std::string ref(orderRef);
  auto [order, added] = orders_.try_emplace(ref);
  // An order reported twice keeps the state it has, and is not added to the lists again.
  if (!added) return suspects;
  order->second.client = client;
  order->second.personalNumber = personalNumber;
  order->second.created = at;
  order->second.pendingToClient = true;
  if (!personalNumber.empty()) {
    std::vector<std::string>& open = open_[openKey(client, personalNumber)];
    // A client that never ends its orders for one person is told of the
    // newest few, not of every one with every new order.
    if (open.size() == kMaxOpenPerPerson) open.erase(open.begin());
    open.push_back(ref);
  }
  byCreation_.emplace_back(at, ref);
  // The reference is read from the front entry, so letGo comes before the pop. The pop moves every
  // index down by one, and neverChecked_ follows: an entry at index 10 is then at 9. At 0 the
  // removed entry was itself unchecked, so the index stays.
  while (byCreation_.size() > kMaxFollowedOrders) {
    letGo(byCreation_.front().second);
    byCreation_.pop_front();
    if (neverChecked_ > 0) --neverChecked_;
  }
  return suspects;
}

std::vector<Suspect> Rules::RefusedInProgress(std::string_view client,
                                              std::string_view personalNumber, int64_t at) {
  return earlierOrders(client, personalNumber, "", at, Check::pendingOrCancelledByService);
}

std::vector<Suspect> Rules::earlierOrders(std::string_view client, std::string_view personalNumber,
                                          std::string_view newer, int64_t at, Check check) {
  std::vector<Suspect> suspects;
  // Orders that name no person can't be compared, so they never make a second-order suspect.
  if (personalNumber.empty()) return suspects;
  const auto open = open_.find(openKey(client, personalNumber));
  if (open == open_.end()) return suspects;
  for (const std::string& earlier : open->second) {
    json::object detail{{"personalNumber", personalNumber}};
    if (!newer.empty()) detail["newerOrderRef"] = newer;
    Suspect suspect = definite(kSecondOrder, earlier, std::string(client), at, detail);
    // open_ tells only that the client has not seen the order end. Whether it was really pending
    // is for the store to say, by this check.
    suspect.check = check;
    suspect.NewerOrderRef = newer;
    suspects.push_back(std::move(suspect));
  }
  return suspects;
}

std::vector<Suspect> Rules::Collected(std::string_view orderRef, int64_t at,
                                      std::string_view status) {
  std::vector<Suspect> suspects;
  const auto found = orders_.find(std::string(orderRef));
  if (found == orders_.end()) return suspects;
  const std::string& ref = found->first;
  Order& order = found->second;
  // lastCollect is -1 until the first collect, which has no gap to judge.
  if (order.lastCollect >= 0) {
    // The absolute value allows for collects that are noted out of the order of their times.
    const int64_t gap = std::llabs(at - order.lastCollect);
    // Only a new shortest gap restates the finding: after gaps of 800, 900 and 600 ms, the first
    // and the third are reported. The finding's time stays that of the first gap that was too
    // short.
    if (gap < kMinCollectGapMs && (order.shortestGap < 0 || gap < order.shortestGap)) {
      if (order.shortestGap < 0) order.tooOftenAt = at;
      order.shortestGap = gap;
      suspects.push_back(
          definite(kCollectTooOften, ref, order.client, order.tooOftenAt, {{"gapMs", gap}}));
    }
  }
  ++order.collects;
  // A collect noted late must not move the time back, since the abandonment deadline is counted
  // from it.
  order.lastCollect = std::max(order.lastCollect, at);
  // The stored end is tested before this collect's status, so the collect that first answers
  // complete or failed is not counted. Any collect after it is, even a refused one.
  if (!order.endStatus.empty()) {
    if (++order.afterEnd == 1) order.afterEndAt = at;
    suspects.push_back(definite(kCollectAfterEnd, ref, order.client, order.afterEndAt,
                                {{"collects", order.afterEnd}, {"answered", order.endStatus}}));
  } else if (status == "complete" || status == "failed") {
    order.endStatus = status;
    close(ref, order);
  } else if (status == "pending" && !order.awaitingCollect) {
    // The flag stops repeated collects from each adding a deadline. Due moves the one entry on
    // when it comes up.
    order.awaitingCollect = true;
    abandonedAt_.emplace(order.lastCollect + kAbandonedMs, ref);
  }
  return suspects;
}

void Rules::Cancelled(std::string_view orderRef) {
  const auto found = orders_.find(std::string(orderRef));
  if (found == orders_.end()) return;
  // The order stays in orders_, so later collects of it are still judged, while the flag exempts
  // it from the never-collected check.
  found->second.cancelled = true;
  close(found->first, found->second);
}

std::vector<Suspect> Rules::Due(int64_t now) {
  std::vector<Suspect> suspects;
  // The loop stops at the first entry not yet due, and the index passes each entry once. An order
  // made at 0 is checked when now reaches 60000.
  while (neverChecked_ < byCreation_.size() &&
         byCreation_[neverChecked_].first + kNeverCollectedMs <= now) {
    const std::string& ref = byCreation_[neverChecked_++].second;
    const auto found = orders_.find(ref);
    if (found == orders_.end()) continue;
    const Order& order = found->second;
    if (order.collects > 0 || order.cancelled) continue;
    // The finding carries the time the limit was reached, not the time Due happened to run.
    suspects.push_back(
        definite(kNeverCollected, ref, order.client, order.created + kNeverCollectedMs));
  }
  while (!abandonedAt_.empty() && abandonedAt_.top().first <= now) {
    // Copied, because the pop destroys the entry.
    const std::string ref = abandonedAt_.top().second;
    abandonedAt_.pop();
    const auto found = orders_.find(ref);
    if (found == orders_.end()) continue;
    Order& order = found->second;
    // The entry has left the queue, so the flag is cleared to let a later pending collect add
    // another.
    order.awaitingCollect = false;
    if (!order.pendingToClient || order.abandoned) continue;
    // Collected again since: its time runs from that collect.
    if (order.lastCollect + kAbandonedMs > now) {
      order.awaitingCollect = true;
      abandonedAt_.emplace(order.lastCollect + kAbandonedMs, ref);
      continue;
    }
    // Keeps an order from being found abandoned a second time if it is collected again and then
    // left.
    order.abandoned = true;
    Suspect suspect = definite(kAbandoned, ref, order.client, order.lastCollect + kAbandonedMs);
    // The order may have ended without the client collecting it, which only the store can tell.
    suspect.check = Check::stillPending;
    suspects.push_back(std::move(suspect));
  }
  return suspects;
}

// The time is that of the next entry to examine, which may turn out to give no finding. Due
// removes or postpones the entry in that case, so the same time is not returned forever.
std::optional<int64_t> Rules::NextDue() const {
  std::optional<int64_t> next;
  if (neverChecked_ < byCreation_.size()) {
    next = byCreation_[neverChecked_].first + kNeverCollectedMs;
  }
  if (!abandonedAt_.empty()) {
    const int64_t abandoned = abandonedAt_.top().first;
    next = next ? std::min(*next, abandoned) : abandoned;
  }
  return next;
}

std::optional<int64_t> Rules::CreatedAt(std::string_view orderRef) const {
  const auto found = orders_.find(std::string(orderRef));
  if (found == orders_.end()) return std::nullopt;
  return found->second.created;
}

// References left in byCreation_ and abandonedAt_ are not searched for here; Due skips them once
// their order is gone.
void Rules::Forget(std::string_view client) {
  for (auto order = orders_.begin(); order != orders_.end();) {
    if (order->second.client == client) {
      order = orders_.erase(order);
    } else {
      ++order;
    }
  }
  const std::string prefix = openKey(client, "");
  std::erase_if(open_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

// May be called again for an order already closed, which then finds nothing to remove. orderRef
// must not refer to a string inside open_, since the erase would change it midway; callers pass
// the key from orders_.
void Rules::close(const std::string& orderRef, Order& order) {
  order.pendingToClient = false;
  if (order.personalNumber.empty()) return;
  const auto open = open_.find(openKey(order.client, order.personalNumber));
  if (open == open_.end()) return;
  std::erase(open->second, orderRef);
  // Empty lists are removed, so that open_ doesn't grow with every person ever seen.
  if (open->second.empty()) open_.erase(open);
}

void Rules::letGo(const std::string& orderRef) {
  const auto found = orders_.find(orderRef);
  if (found == orders_.end()) return;
  // close comes first because it needs the order's client and number to find its entry in open_,
  // and both go with the erase.
  close(found->first, found->second);
  orders_.erase(found);
}

}  // namespace velka::review
