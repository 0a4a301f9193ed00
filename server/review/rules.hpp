#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

// What a relying party does that the service's guidelines advise against,
// judged from what it is seen doing: the calls of the order API and the QR
// codes opened. Pure logic: it is fed observations with their times and
// returns what it found; the caller keeps the findings, checks in the store
// the ones that hold only while an order is pending, and calls Due as time
// passes. Not safe for use from several threads at once.
namespace velka::review {

// Two collects of one order closer than this are too close.
inline constexpr int64_t kMinCollectGapMs = 1'000;
// An order not collected within this of its creation was never collected.
inline constexpr int64_t kNeverCollectedMs = 60'000;
// A pending order not collected for this long, and not cancelled, is
// abandoned.
inline constexpr int64_t kAbandonedMs = 30'000;
// A QR code whose time is further than this from the order's age in
// seconds is not regenerated every second.
inline constexpr int64_t kQrSkewSeconds = 5;
// The most orders followed at once; the oldest are let go first.
inline constexpr size_t kMaxFollowedOrders = 50'000;

// The most orders of one client and person that a new order for the person
// is compared with, the newest kept.
inline constexpr size_t kMaxOpenPerPerson = 8;

// The rule ids.
inline constexpr std::string_view kCollectTooOften = "collect-too-often";
inline constexpr std::string_view kCollectAfterEnd = "collect-after-end";
inline constexpr std::string_view kNeverCollected = "never-collected";
inline constexpr std::string_view kAbandoned = "abandoned";
inline constexpr std::string_view kStaleQr = "stale-qr";
inline constexpr std::string_view kInvalidQr = "invalid-qr";
inline constexpr std::string_view kSecondOrder = "second-order";

// One broken rule: an order has at most one finding per rule, which a
// later observation may restate (a shorter gap, more collects).
struct Finding {
  std::string Rule;
  std::string OrderRef;
  std::string Client;
  int64_t At = 0;  // milliseconds since the epoch: when it was first found
  // What Describe tells of it, as a small JSON object (a gap, a count, a
  // QR code's time), so that the store keeps a few bytes per finding.
  std::string Detail;

  friend bool operator==(const Finding&, const Finding&) = default;
};

// What the store must say for a finding to hold.
enum class Check {
  none,
  stillPending,  // the order is still pending
  // the order was pending when NewerOrderRef was made: its last row older
  // than the newer order's first is pending
  pendingBefore,
  // the order is pending, or the service cancelled it for a newer one
  pendingOrCancelledByService,
};

struct Suspect {
  Finding finding;
  Check check = Check::none;
  std::string NewerOrderRef;  // for pendingBefore

  friend bool operator==(const Suspect&, const Suspect&) = default;
};

// A QR code opened on the app port, with what Velka knows of its order.
struct QrOpening {
  std::string OrderRef;
  std::string Client;
  int64_t CreatedAt = 0;  // milliseconds since the epoch
  int64_t At = 0;
  int64_t QrTime = 0;        // the time the code carried, in seconds
  bool Valid = true;         // its code validated
  std::string ExpectedCode;  // the code of QrTime, when it did not
};

// The sentence that says what happened and what to do, from the finding's
// rule and detail.
std::string Describe(std::string_view rule, const boost::json::object& detail);
std::string Describe(const Finding& finding);

// The finding a QR opening makes, if any: invalid-qr for a code that does
// not validate, stale-qr for a valid code whose time is off.
std::optional<Finding> JudgeQrOpening(const QrOpening& opening);

class Rules {
 public:
  // An order made by an auth or sign call. An earlier order of the same
  // client for the same number that the client has not seen end is a
  // second-order suspect.
  std::vector<Suspect> Created(std::string_view client, std::string_view orderRef,
                               std::string_view personalNumber, int64_t at);
  // A collect of the order and, when answered 200, the status it answered
  // ("" for a refused collect).
  std::vector<Suspect> Collected(std::string_view orderRef, int64_t at, std::string_view status);
  void Cancelled(std::string_view orderRef);
  // A new order refused with alreadyInProgress (v6.0): each earlier order
  // of the client for the number that it has not seen end is a suspect.
  std::vector<Suspect> RefusedInProgress(std::string_view client, std::string_view personalNumber,
                                         int64_t at);
  // The time-based findings due by now, in the order they fell due.
  std::vector<Suspect> Due(int64_t now);
  // When Due next has something to say, if ever.
  std::optional<int64_t> NextDue() const;
  // When a followed order was made.
  std::optional<int64_t> CreatedAt(std::string_view orderRef) const;
  // Forgets the client's orders, so that a cleared review starts afresh.
  void Forget(std::string_view client);
  size_t Followed() const { return orders_.size(); }

 private:
  struct Order {
    std::string client;
    std::string personalNumber;
    int64_t created = 0;
    int64_t lastCollect = -1;
    int64_t collects = 0;
    int64_t shortestGap = -1;  // below kMinCollectGapMs, once one was
    int64_t tooOftenAt = 0;
    std::string endStatus;  // "complete" or "failed", once a collect answered it
    int64_t afterEnd = 0;   // collects after that
    int64_t afterEndAt = 0;
    bool pendingToClient = false;  // the client has not seen it end
    bool cancelled = false;
    bool awaitingCollect = false;  // in abandonedAt_
    bool abandoned = false;        // found so
  };

  void close(const std::string& orderRef, Order& order);
  void letGo(const std::string& orderRef);
  std::vector<Suspect> earlierOrders(std::string_view client, std::string_view personalNumber,
                                     std::string_view newer, int64_t at, Check check);

  std::unordered_map<std::string, Order> orders_;
  // Orders in the order they were made: the oldest is let go first, and the
  // ones before neverChecked_ had their never-collected check.
  std::deque<std::pair<int64_t, std::string>> byCreation_;
  size_t neverChecked_ = 0;
  // Orders answered pending, soonest first by when they are abandoned
  // unless collected again.
  using Deadline = std::pair<int64_t, std::string>;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> abandonedAt_;
  // The orders the client has not seen end, by client and number (joined
  // by a line feed).
  std::unordered_map<std::string, std::vector<std::string>> open_;
};

}  // namespace velka::review
