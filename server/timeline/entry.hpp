#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/error/error.hpp"
#include "server/db/db.hpp"

// The entries of an order's timeline, and where they are written: inside
// the write that changes the order (a binding, a finalize, a timed step, an
// expiry), so the entry is kept exactly when the change is. An event that
// stores a row of the order keeps its note on that row, given with the
// insert.
namespace velka::timeline {

// Milliseconds since the epoch.
int64_t NowMillis();
int64_t MillisOf(std::chrono::system_clock::time_point time);

// UTC with milliseconds, as 2026-12-17T10:04:05.123Z.
std::string UtcMillis(int64_t millis);
std::string UtcMillis(std::chrono::system_clock::time_point time);

db::TimelineEntry Entry(std::string orderRef, std::string kind, const boost::json::object& detail,
                        int64_t at = NowMillis());

// Stores the entry in the write.
Error NoteIn(db::Tx& tx, std::string orderRef, std::string kind,
             const boost::json::object& detail = {});

// A note for an event that has a row of its own: {"at", "kind", detail…}.
std::string RowNoteText(std::string_view kind, const boost::json::object& detail,
                        int64_t at = NowMillis());
// Who finalized an order, as the timeline says it.
inline constexpr std::string_view kByTester = "tester";
inline constexpr std::string_view kByService = "service";  // the robot or a newer order
inline constexpr std::string_view kByScenario = "scenario";

}  // namespace velka::timeline
