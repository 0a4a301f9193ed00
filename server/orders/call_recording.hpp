#pragma once

#include <memory>

#include "platform/http/router.hpp"
#include "server/journal/journal.hpp"
#include "server/timeline/recorder.hpp"

namespace velka::orders {

// What runs around every call of the order API to put it in the journal:
// its caller's certificate name, method, path and body, and its answer's
// status, JSON error code and time; the order it names in its body, or the
// one its answer made. A call that made, collected, cancelled or was
// refused for an order also goes to that order's timeline, with what it
// asked or was answered.
http::Router::Around RecordingCalls(std::shared_ptr<journal::Journal> journal,
                                    std::shared_ptr<timeline::Recorder> timeline);

}  // namespace velka::orders
