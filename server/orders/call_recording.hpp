#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/router.hpp"
#include "server/journal/journal.hpp"
#include "server/review/reviewer.hpp"
#include "server/timeline/recorder.hpp"

namespace velka::orders {

// What runs around every call of the order API to put it in the journal:
// its caller's certificate name, method, path and body, and its answer's
// status, JSON error code and time; the order it names in its body, or the
// one its answer made. A call that cancelled or was refused for an order
// also goes to that order's timeline. A call that made or collected an
// order keeps its note in its own write instead (see CreatedNote).
// The review is told of every call.
http::Router::Around RecordingCalls(std::shared_ptr<journal::Journal> journal,
                                    std::shared_ptr<timeline::Recorder> timeline,
                                    std::shared_ptr<review::Reviewer> review);

// The timeline's note of an order made by the call at path with the JSON
// body: the endpoint, the API version and what was asked (number,
// requirement, text format, call initiator, end user's address).
std::string CreatedNote(std::string_view path, std::string_view body, int64_t arrived);

}  // namespace velka::orders
