/*
 * Observations of the order API and of QR codes are passed to Rules under mutex_, and what comes
 * back waits in one of two places: changed_ for findings that are already certain, suspects_ for
 * those the store must confirm. The writer asks pending whether there is work and then calls
 * store, which takes both containers under the lock and does its database work after releasing it.
 * Clear drops a client from the memory first and from the store second.
 */
#include "server/review/reviewer.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "server/timeline/entry.hpp"

namespace velka::review {

namespace json = boost::json;

namespace {

// The view points into object, so it must not outlive it. An absent member and one that is not a
// string both give an empty view.
std::string_view textMember(const json::object& object, std::string_view name) {
  const json::value* member = object.if_contains(name);
  if (!member || !member->is_string()) return {};
  return member->get_string();
}

// The personal number an auth or sign asked for: at the top in v5.1 and
// in v6.0's phone calls, in the requirement otherwise.
std::string_view personalNumberOf(const json::object& asked) {
  std::string_view number = textMember(asked, "personalNumber");
  if (!number.empty()) return number;
  const json::value* requirement = asked.if_contains("requirement");
  if (!requirement || !requirement->is_object()) return {};
  return textMember(requirement->get_object(), "personalNumber");
}

// The status a collect answered. Its answer starts with the order
// reference and the status, so that a look at its first part is enough.
std::string_view collectStatusOf(std::string_view answer) {
  constexpr std::string_view kStatus = R"("status":")";
  // Only the marker has to lie within the first 128 bytes; the value is read from the whole
  // answer. The marker contains no spaces, so it matches compact JSON:
  // {"orderRef":"x","status":"pending"} gives pending.
  const size_t at = answer.substr(0, 128).find(kStatus);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = answer.substr(at + kStatus.size());
  return rest.substr(0, rest.find('"'));
}

bool endsWithOneOf(std::string_view path, std::initializer_list<std::string_view> endings) {
  for (std::string_view ending : endings) {
    if (path.ends_with(ending)) return true;
  }
  return false;
}

// One key per order and rule lets a restated finding replace the earlier one in changed_.
std::string keyOf(const Finding& finding) { return finding.OrderRef + "/" + finding.Rule; }

db::ReviewFinding rowOf(const Finding& finding) {
  return {.OrderRef = finding.OrderRef,
          .ClientName = finding.Client,
          .Rule = finding.Rule,
          .At = finding.At,
          .Detail = finding.Detail};
}

}  // namespace

std::shared_ptr<Reviewer> Reviewer::NewReviewer(db::Context& context,
                                                std::chrono::milliseconds hold) {
  // The constructor is private, which rules out std::make_shared. Attach needs the shared pointer,
  // so it can't be called from the constructor.
  auto reviewer = std::shared_ptr<Reviewer>(new Reviewer(context, hold));
  Attach(reviewer);
  return reviewer;
}

void Reviewer::NoteCall(const journal::Call& call, const json::object& asked,
                        std::string_view answer) {
  if (!call.path.starts_with("/rp/")) return;
  const int64_t at = timeline::MillisOf(call.time);
  const std::string client = call.client.value_or("");
  std::lock_guard lock(mutex_);
  if (call.path.ends_with("/collect")) {
    if (!call.orderRef) return;
    // A refused collect is passed on with an empty status: it still counts as a collect and for
    // the gap between collects, but can't end the order.
    const std::string_view status = call.status == 200 ? collectStatusOf(answer) : "";
    keep(rules_.Collected(*call.orderRef, at, status));
  } else if (call.path.ends_with("/cancel")) {
    // A cancel that failed leaves the order open in the rules, so it can still be found abandoned.
    if (call.orderRef && call.status == 200) rules_.Cancelled(*call.orderRef);
  } else if (endsWithOneOf(call.path, {"/auth", "/sign"})) {
    // A refusal with alreadyInProgress made no order to follow, so it only raises suspicion about
    // the client's earlier orders for the same number.
    if (call.status == 200 && call.orderRef) {
      keep(rules_.Created(client, *call.orderRef, personalNumberOf(asked), at));
    } else if (call.errorCode == "alreadyInProgress") {
      keep(rules_.RefusedInProgress(client, personalNumberOf(asked), at));
    }
  }
}

std::optional<Finding> Reviewer::NoteQrOpening(QrOpening opening) {
  std::optional<int64_t> created;
  {
    // The lock covers the lookup alone, so that the store read below doesn't hold up NoteCall.
    std::lock_guard lock(mutex_);
    created = rules_.CreatedAt(opening.OrderRef);
  }
  if (!created) {
    // An order made before this start: its first row tells, to the second.
    auto stored = context_.BeginRO()->OrderCreatedAt(opening.OrderRef);
    if (!stored) {
      log::Printf("could not read when order {} was made: {}", opening.OrderRef,
                  stored.error().message());
      return std::nullopt;
    }
    // Without a creation time the code's age can't be computed, so the opening goes unjudged.
    if (!*stored) return std::nullopt;
    created = timeline::MillisOf(**stored);
  }
  opening.CreatedAt = *created;
  std::optional<Finding> finding = JudgeQrOpening(opening);
  if (finding) {
    std::lock_guard lock(mutex_);
    // The finding is copied because it is also returned. Its check is none, so keep puts it
    // straight into changed_.
    keep({Suspect{.finding = *finding}});
  }
  return finding;
}

void Reviewer::keep(std::vector<Suspect> suspects) {
  for (Suspect& suspect : suspects) {
    if (suspect.check != Check::none) {
      suspects_.push_back(std::move(suspect));
      continue;
    }
    // Set only when changed_ was empty, so the hold runs from the oldest waiting finding. With a
    // hold of 250 ms, findings noted at 0 and 200 are due at 250, not at 450.
    if (changed_.empty()) changedSince_ = timeline::NowMillis();
    std::string key = keyOf(suspect.finding);
    changed_.insert_or_assign(std::move(key), std::move(suspect.finding));
  }
}

bool Reviewer::pending() {
  std::lock_guard lock(mutex_);
  // A suspect is checked against the store soon after it was noted.
  if (!suspects_.empty()) return true;
  const int64_t now = timeline::NowMillis();
  if (!changed_.empty() && (changed_.size() >= kHoldAtMost || now - changedSince_ >= hold_)) {
    return true;
  }
  // Time-based findings need no new call to fall due, so the rules' next deadline alone can make
  // the writer run store.
  const std::optional<int64_t> due = rules_.NextDue();
  return due && *due <= now;
}

Error Reviewer::store(db::Tx& tx) {
  std::vector<Suspect> suspects;
  std::unordered_map<std::string, Finding> changed;
  {
    std::lock_guard lock(mutex_);
    // Due runs under the same lock as the swaps, so its findings go into this batch. The swaps
    // leave both members empty, and whatever is noted during the database work gathers for the
    // next store.
    keep(rules_.Due(timeline::NowMillis()));
    suspects.swap(suspects_);
    changed.swap(changed_);
  }
  std::vector<db::ReviewFinding> rows;
  rows.reserve(changed.size() + suspects.size());
  for (const auto& [key, finding] : changed) rows.push_back(rowOf(finding));
  for (const Suspect& suspect : suspects) {
    auto holds = Holds(tx, suspect);
    if (!holds) {
      log::Printf("could not check a {} finding: {}", suspect.finding.Rule,
                  holds.error().message());
      return holds.error();
    }
    // A suspect the store doesn't confirm is dropped here and not checked again.
    if (*holds) rows.push_back(rowOf(suspect.finding));
  }
  if (rows.empty()) return {};
  // The write is undone alone (the writer's savepoint), so the writes it
  // shares a commit with are kept; its findings are lost, and said so.
  if (auto err = tx.UpsertReviewFindings(rows)) {
    log::Printf("could not store {} review findings: {}", rows.size(), err.message());
    return err;
  }
  return {};
}

ErrorOr<bool> Holds(db::Tx& tx, const Suspect& suspect) {
  const std::string& orderRef = suspect.finding.OrderRef;
  switch (suspect.check) {
    case Check::none:
      return true;
    case Check::pendingBefore: {
      auto state = tx.OrderStateBefore(orderRef, suspect.NewerOrderRef);
      // The state asked for is that of the earlier order at the time the newer one was made, so an
      // order that has ended since then still counts.
      if (!state) return state.error();
      return *state == "pending";
    }
    case Check::stillPending:
    case Check::pendingOrCancelledByService: {
      auto last = tx.LastOrderEventByOrderRef(orderRef);
      if (!last) return last.error();
      // An order without any event can't be shown to be pending, so the suspicion doesn't hold.
      if (!*last) return false;
      if ((*last)->OrderState == "pending") return true;
      // The refused call itself cancels the earlier order, so its last event may already be failed
      // with cancelled when the writer looks. A suspect of stillPending gets no such allowance.
      return suspect.check == Check::pendingOrCancelledByService &&
             (*last)->OrderState == "failed" && (*last)->HintCode == "cancelled";
    }
  }
  return false;
}

void Reviewer::FlushNow() { TailSource::FlushNow(shared_from_this()); }

boost::asio::awaitable<void> Reviewer::Flush() { co_await TailSource::Flush(shared_from_this()); }

boost::asio::awaitable<Error> Reviewer::Clear(std::string client) {
  // Keeps the reviewer alive while the coroutine waits for the write.
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    // The rules, changed_ and suspects_ are emptied of the client under one lock. Otherwise an
    // order still followed could fall due and bring back a finding after the clear.
    rules_.Forget(client);
    std::erase_if(changed_, [&](const auto& entry) { return entry.second.Client == client; });
    std::erase_if(suspects_,
                  [&](const Suspect& suspect) { return suspect.finding.Client == client; });
  }
  // Findings taken by a store before the lock above are in a batch that
  // has begun, so this write comes after them.
  db::WriteQuery query = [client](db::Tx& tx) { return tx.ClearReview(client); };
  Error err = co_await context_.Write(std::move(query), boost::asio::use_awaitable);
  co_return err;
}

}  // namespace velka::review
