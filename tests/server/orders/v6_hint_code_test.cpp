/*
 * Checks by table which hint code a pending order gets from whether it is shown, the collects made
 * meanwhile, and its phone and mrtd flags.
 */
#include "server/orders/v6_hint_code.hpp"

#include <gtest/gtest.h>

namespace velka::orders::v6 {
namespace {

TEST(PendingHintCodeTest, FollowsTheStepsTheAppShows) {
  struct Case {
    PendingOrder order;
    const char* hintCode;
  };
  // Each collect while shown uses up one step: the call first, then mrtd, then signing for good.
  // With both flags, counts 0, 1 and 2 give userCallConfirm, userMrtd and userSign; with mrtd
  // alone, userMrtd comes at count 0. Until the order is shown, count and flags change nothing.
  const Case cases[] = {
      {{.shown = false}, "outstandingTransaction"},
      {{.shown = false, .collectsWhileShown = 5, .phone = true, .mrtd = true},
       "outstandingTransaction"},
      {{.shown = true}, "userSign"},
      {{.shown = true, .collectsWhileShown = 7}, "userSign"},
      {{.shown = true, .phone = true}, "userCallConfirm"},
      {{.shown = true, .collectsWhileShown = 1, .phone = true}, "userSign"},
      {{.shown = true, .mrtd = true}, "userMrtd"},
      {{.shown = true, .collectsWhileShown = 1, .mrtd = true}, "userSign"},
      {{.shown = true, .phone = true, .mrtd = true}, "userCallConfirm"},
      {{.shown = true, .collectsWhileShown = 1, .phone = true, .mrtd = true}, "userMrtd"},
      {{.shown = true, .collectsWhileShown = 2, .phone = true, .mrtd = true}, "userSign"},
      {{.shown = true, .collectsWhileShown = 9, .phone = true, .mrtd = true}, "userSign"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PendingHintCode(c.order), c.hintCode)
        << "shown " << c.order.shown << ", collects " << c.order.collectsWhileShown << ", phone "
        << c.order.phone << ", mrtd " << c.order.mrtd;
  }
}

}  // namespace
}  // namespace velka::orders::v6
