/*
 * Chooses the hint code by listing the steps that apply to the order and indexing that list with
 * the number of collects.
 */
#include "server/orders/v6_hint_code.hpp"

#include <vector>

namespace velka::orders::v6 {

std::string PendingHintCode(const PendingOrder& order) {
  if (!order.shown) return "outstandingTransaction";
  std::vector<const char*> steps;
  if (order.phone) steps.push_back("userCallConfirm");
  if (order.mrtd) steps.push_back("userMrtd");
  steps.push_back("userSign");
  // A phone order with mrtd gives "userCallConfirm" at 0, "userMrtd" at 1 and "userSign" from 2
  // on.
  const auto step = static_cast<size_t>(order.collectsWhileShown);
  return step < steps.size() ? steps[step] : steps.back();
}

}  // namespace velka::orders::v6
