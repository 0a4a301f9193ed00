#pragma once

#include <cstdint>
#include <string>

#include "server/db/types.hpp"

// The review_finding table: what a relying party did that the service's
// guidelines advise against, one row per order and rule, kept by the
// order's first order_event row like its timeline entries. review_cleared
// remembers, per client, the newest order_event row when its review was
// last cleared, so that a cleared review counts only the orders after it.
namespace velka::db {

struct ReviewFinding {
  int64_t ReviewFindingId = 0;
  std::string OrderRef;
  std::string ClientName;
  std::string Rule;
  int64_t At = 0;      // milliseconds since the epoch
  std::string Detail;  // a JSON object of what the rule tells

  friend bool operator==(const ReviewFinding&, const ReviewFinding&) = default;
};

// Which findings a review lists: a client's (every client's without one)
// found at or after Since (milliseconds since the epoch).
struct ReviewFilter {
  NullString ClientName;
  int64_t Since = 0;
};

}  // namespace velka::db
