/*
 * Turns clock times and JSON details into timeline rows and text. NoteIn builds its row with Entry
 * and inserts it in the caller's transaction, so the note is kept or rolled back with the caller's
 * other writes.
 */
#include "server/timeline/entry.hpp"

#include <ctime>

#include <boost/json/serialize.hpp>
#include <fmt/chrono.h>
#include <fmt/core.h>

namespace velka::timeline {

int64_t NowMillis() { return MillisOf(std::chrono::system_clock::now()); }

int64_t MillisOf(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string UtcMillis(int64_t millis) {
  // For 1005 this gives 1 second and a remainder of 5, which the zero padding below writes as
  // 01.005Z.
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(seconds), millis % 1000);
}

std::string UtcMillis(std::chrono::system_clock::time_point time) {
  return UtcMillis(MillisOf(time));
}

db::TimelineEntry Entry(std::string orderRef, std::string kind, const boost::json::object& detail,
                        int64_t at) {
  return db::TimelineEntry{.OrderRef = std::move(orderRef),
                           .At = at,
                           .Kind = std::move(kind),
                           .Detail = boost::json::serialize(detail)};
}

Error NoteIn(db::Tx& tx, std::string orderRef, std::string kind,
             const boost::json::object& detail) {
  return tx.InsertTimelineEntries({Entry(std::move(orderRef), std::move(kind), detail)});
}

std::string RowNoteText(std::string_view kind, const boost::json::object& detail, int64_t at) {
  boost::json::object note{{"at", at}, {"kind", kind}};
  // Assigning by name means a detail called "at" or "kind" replaces the value set above instead of
  // appearing twice.
  for (const auto& [name, value] : detail) note[name] = value;
  return boost::json::serialize(note);
}

}  // namespace velka::timeline
