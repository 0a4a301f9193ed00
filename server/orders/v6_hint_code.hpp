#pragma once

#include <cstdint>
#include <string>

// The hint code of a pending order in API v6.0, following the simulated app.
namespace velka::orders::v6 {

// Where the simulated app is with a pending order.
struct PendingOrder {
  // The app of the order's personal number is busy with this order (it took
  // it when the order was created with the number, or when one was bound).
  bool shown = false;
  // Pending collects answered since the app took the order.
  int64_t collectsWhileShown = 0;
  bool phone = false;
  bool mrtd = false;
};

// "outstandingTransaction" until the app takes the order. From then on the
// steps a real app would show, one collect each: "userCallConfirm" for a
// phone order, "userMrtd" when mrtd is required, and then "userSign" until
// the tester finishes the order.
std::string PendingHintCode(const PendingOrder& order);

}  // namespace velka::orders::v6
