#pragma once

#include <cstdint>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/error/error.hpp"
#include "server/db/db.hpp"

// The review as the web port answers it: a client's findings, and those of
// one order for its timeline.
namespace velka::review {

// The most findings one answer lists.
inline constexpr int64_t kMaxListedFindings = 1'000;

// {"rule", "orderRef", "client", "time", "message"} and what the rule
// tells (a gap, a count, a QR code's time, ...).
boost::json::object FindingJson(const db::ReviewFinding& finding);

// {"client", "orders", "findings", "more"}: the filter's client, how many
// orders it made (both null for every client), its findings newest first
// (at most limit) and how many more there are.
ErrorOr<boost::json::object> Review(db::Tx& tx, const db::ReviewFilter& filter,
                                    int64_t limit = kMaxListedFindings);

// The order's findings, oldest first.
ErrorOr<boost::json::array> OrderFindings(db::Tx& tx, std::string_view orderRef);

}  // namespace velka::review
