/*
 * Builds the JSON reports on orders from three sources in the store: the order's event rows, the
 * notes kept on those rows, and the separate timeline entries. Notes are first turned into
 * entries, so both kinds can be sorted and read alike. OrderTimeline merges everything known of
 * one order, while RecentOrders makes a few lookups per order for a summary line. Both only read
 * through the caller's transaction, and the first failed read ends the report with its error.
 */
#include "server/timeline/report.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "server/timeline/entry.hpp"

namespace velka::timeline {

namespace json = boost::json;

namespace {

// Only an absent value becomes JSON null; an empty string stays an empty string.
json::value nullable(const db::NullString& text) {
  if (!text) return nullptr;
  return json::string(*text);
}

// Text that does not parse, or is not an object, gives an empty detail, so the entry is still
// reported with its time and kind.
json::object detailOf(const db::TimelineEntry& entry) {
  boost::system::error_code failed;
  json::value detail = json::parse(entry.Detail, failed);
  if (failed || !detail.is_object()) return {};
  return std::move(detail.get_object());
}

json::object eventOf(const db::TimelineEntry& entry) {
  json::object event{{"time", UtcMillis(entry.At)}, {"kind", entry.Kind}};
  // Detail members are laid flat beside the time and kind. They are assigned afterwards, so one of
  // the same name would replace the value set above.
  for (auto& [name, value] : detailOf(entry)) event[name] = value;
  return event;
}

// An empty result stands for no created entry, no version in it, or one that is not a string; the
// callers turn it into null.
std::string versionOf(const std::optional<db::TimelineEntry>& created) {
  if (!created) return "";
  const json::object detail = detailOf(*created);
  const json::value* version = detail.if_contains("version");
  return version && version->is_string() ? std::string(version->get_string()) : "";
}

// What the relying party is told of the order now: a failed order's hint
// code is stored; a pending one's is what its last collect answered.
std::optional<std::string> currentHintCode(const db::OrderEvent& last,
                                           const std::vector<db::TimelineEntry>& entries) {
  if (last.OrderState != "pending") return last.HintCode;
  // Walking backwards finds the newest collect only because OrderTimeline has sorted the entries
  // by time. That collect alone decides: if it carries no hint code the answer is none, even when
  // an earlier one had a code.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->Kind != "collect") continue;
    const json::object detail = detailOf(*entry);
    const json::value* hint = detail.if_contains("hintCode");
    if (hint && hint->is_string()) return std::string(hint->get_string());
    return std::nullopt;
  }
  return std::nullopt;
}

// A row's note as an entry: its "at" and "kind", the rest its detail.
std::optional<db::TimelineEntry> entryOfNote(std::string_view orderRef, const std::string& note) {
  boost::system::error_code failed;
  json::value parsed = json::parse(note, failed);
  if (failed || !parsed.is_object()) return std::nullopt;
  json::object& detail = parsed.get_object();
  const json::value* at = detail.if_contains("at");
  const json::value* kind = detail.if_contains("kind");
  // Without an integer time and a text kind the note cannot be placed in the timeline, so it is
  // dropped rather than failing the report.
  if (!at || !at->is_int64() || !kind || !kind->is_string()) return std::nullopt;
  db::TimelineEntry entry{.OrderRef = std::string(orderRef),
                          .At = at->as_int64(),
                          .Kind = std::string(kind->as_string())};
  // Both values were copied into the entry above, since erasing invalidates the pointers to them.
  // For example, {"at":5,"kind":"collect","hintCode":"x"} leaves {"hintCode":"x"} as the detail.
  detail.erase("at");
  detail.erase("kind");
  entry.Detail = json::serialize(detail);
  return entry;
}

}  // namespace

ErrorOr<std::optional<json::object>> OrderTimeline(db::Tx& tx, std::string_view orderRef) {
  auto first = tx.FirstOrderEventByOrderRef(orderRef);
  if (!first) return first.error();
  // An order without a first row is unknown: a successful answer holding nothing, distinct from a
  // failed read.
  if (!*first) return std::optional<json::object>();
  auto last = tx.LastOrderEventByOrderRef(orderRef);
  if (!last) return last.error();
  auto entries = tx.TimelineOfOrder(orderRef);
  if (!entries) return entries.error();
  // Events that stored a row keep their notes on it; with the entries
  // they are one list in the order of their times.
  auto notes = tx.RowNotes(orderRef);
  if (!notes) return notes.error();
  for (const std::string& note : *notes) {
    if (auto entry = entryOfNote(orderRef, note)) entries->push_back(std::move(*entry));
  }
  // The sort is stable, so at equal times stored entries stay ahead of row notes, and each group
  // keeps the order it was read in.
  std::stable_sort(
      entries->begin(), entries->end(),
      [](const db::TimelineEntry& a, const db::TimelineEntry& b) { return a.At < b.At; });
  const db::OrderEvent& created = **first;
  const db::OrderEvent& now = last->value_or(created);

  json::array events;
  // One place more than the entries, for the created event that may be added below.
  events.reserve(entries->size() + 1);
  const auto createdEntry =
      std::find_if(entries->begin(), entries->end(),
                   [](const db::TimelineEntry& entry) { return entry.Kind == "created"; });
  std::string version;
  if (createdEntry != entries->end()) {
    version = versionOf(*createdEntry);
  } else {
    // An order stored before its calls were noted: its first row tells
    // when it was made, to the second.
    events.push_back(
        json::object{{"time", UtcMillis(created.OrderEventTime)}, {"kind", "created"}});
  }
  for (const db::TimelineEntry& entry : *entries) events.push_back(eventOf(entry));

  // Client and flow come from the order's first row, while personal number, status and hint code
  // come from its last.
  json::object timeline{{"orderRef", orderRef},
                        {"client", nullable(created.ClientName)},
                        {"version", version.empty() ? json::value(nullptr) : json::value(version)},
                        {"flow", nullable(created.OrderFlow)},
                        {"personalNumber", nullable(now.PersonalNumber)},
                        {"status", nullable(now.OrderState)},
                        {"hintCode", nullable(currentHintCode(now, *entries))},
                        {"events", std::move(events)}};
  return std::optional<json::object>(std::move(timeline));
}

ErrorOr<json::array> RecentOrders(db::Tx& tx, const db::RecentOrdersFilter& filter, int64_t limit) {
  auto orders = tx.RecentOrders(filter, limit);
  if (!orders) return orders.error();
  json::array lines;
  lines.reserve(orders->size());
  for (const db::OrderEvent& listed : *orders) {
    const std::string orderRef = listed.OrderRef.value_or("");
    // A bound order is listed by its bound row; its first row is when it
    // was made.
    db::OrderEvent created = listed;
    if (listed.OrderEventType != "order.created") {
      auto first = tx.FirstOrderEventByOrderRef(orderRef);
      if (!first) return first.error();
      // If no first row is found, the listed row keeps standing in for it.
      if (*first) created = std::move(**first);
    }
    auto last = tx.LastOrderEventByOrderRef(orderRef);
    if (!last) return last.error();
    const db::OrderEvent& now = last->value_or(created);
    auto createdNote = tx.FirstRowNote(orderRef);
    if (!createdNote) return createdNote.error();
    std::optional<db::TimelineEntry> createdEntry;
    if (*createdNote) createdEntry = entryOfNote(orderRef, **createdNote);
    const std::string version = versionOf(createdEntry);
    // The store's rows tell the second of a change, the entries the
    // millisecond: the later of the two is the last change.
    auto lastAt = tx.LastTimelineAt(orderRef);
    if (!lastAt) return lastAt.error();
    // Only a failed order shows a hint code here. A pending one's would have to come from its
    // collect entries, which OrderTimeline loads but this list does not.
    const std::optional<std::string> hintCode =
        now.OrderState == "failed" ? now.HintCode : std::nullopt;
    // For lastChange a missing time counts as 0 and so loses. With a last row at 5000 ms and an
    // entry at 5123 the result is 5123; with a later row at 7000 it is 7000. The creation time
    // likewise has milliseconds only when the first note could be read.
    lines.push_back(json::object{
        {"orderRef", orderRef},
        {"client", nullable(created.ClientName)},
        {"version", version.empty() ? json::value(nullptr) : json::value(version)},
        {"flow", nullable(created.OrderFlow)},
        {"personalNumber", nullable(now.PersonalNumber)},
        {"status", nullable(now.OrderState)},
        {"hintCode", nullable(hintCode)},
        {"created", createdEntry ? UtcMillis(createdEntry->At) : UtcMillis(created.OrderEventTime)},
        {"lastChange", UtcMillis(std::max({lastAt->value_or(0), MillisOf(now.OrderEventTime),
                                           createdEntry ? createdEntry->At : 0}))},
    });
  }
  return lines;
}

}  // namespace velka::timeline
