#pragma once

#include <memory>

#include "platform/http/router.hpp"
#include "server/journal/journal.hpp"

namespace velka::orders {

// What runs around every call of the order API to put it in the journal:
// its caller's certificate name, method, path and body, and its answer's
// status, JSON error code and time; the order it names in its body, or the
// one its answer made.
http::Router::Around RecordingCalls(std::shared_ptr<journal::Journal> journal);

}  // namespace velka::orders
