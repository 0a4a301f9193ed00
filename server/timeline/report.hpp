#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/error/error.hpp"
#include "server/db/db.hpp"

// What Velka saw of orders, as the web port answers it: one order's
// timeline, and a list of the most recent orders.
namespace velka::timeline {

// The order's client, version, flow, personal number, current status and
// hint code, and its events in the order they happened; none for an order
// the store does not know.
ErrorOr<std::optional<boost::json::object>> OrderTimeline(db::Tx& tx, std::string_view orderRef);

// The most orders a list holds.
inline constexpr int64_t kMaxRecentOrders = 200;

// One summary line per order, newest first, at most limit of them.
ErrorOr<boost::json::array> RecentOrders(db::Tx& tx, const db::RecentOrdersFilter& filter,
                                         int64_t limit);

}  // namespace velka::timeline
