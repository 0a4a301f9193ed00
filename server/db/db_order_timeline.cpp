#include "server/db/db.hpp"

#include "server/db/rows.hpp"

namespace velka::db {
namespace {

constexpr const char* kColumns = "order_timeline_id, order_ref, at, kind, detail";
// The order's first order_event row, which its entries are kept by.
constexpr const char* kOrderId =
    "select order_event_id from order_event where order_ref = ? order by order_event_id limit 1";

TimelineEntry scanTimelineEntry(const Statement& row) {
  return TimelineEntry{.TimelineEntryId = row.Int(0),
                       .OrderRef = row.Text(1),
                       .At = row.Int(2),
                       .Kind = row.Text(3),
                       .Detail = row.Text(4)};
}

}  // namespace

Error Tx::migrateOrderTimeline() {
  // An order's entries are found by its first order_event row: new
  // entries belong to recent orders, so the index grows at its end, where
  // an index by order_ref would be written all over.
  // The partial index holds a client's created rows alone, newest last, so
  // that a list of the client's recent orders reads as many index entries
  // as it lists. The lists of all orders and of a number's need no index of
  // their own: the newest rows, or the number's, read newest first hold the
  // newest orders after a few rows each. Every index of order_event costs
  // each commit that adds a row to it a page: the two that did that work
  // before are dropped.
  return ExecScript(connection(), R"(
create table if not exists order_timeline (
    order_timeline_id integer not null primary key,
    order_id integer not null,
    order_ref string not null,
    at integer not null,
    kind string not null,
    detail string not null default '{}'
);
create index if not exists idx_order_timeline_order on order_timeline (order_id, at);
create index if not exists idx_order_event_created_client on order_event (client_name, order_event_id)
    where order_event_type = 'order.created';
drop index if exists idx_order_event_created;
drop index if exists idx_order_event_numbered;
)");
}

Error Tx::InsertTimelineEntries(const std::vector<TimelineEntry>& entries) {
  // An entry of an order the store does not know finds no first row and
  // is left out.
  auto statement = prepare(
      "insert into order_timeline (order_id, order_ref, at, kind, detail)"
      " select order_event_id, ?1, ?2, ?3, ?4 from order_event where order_ref = ?1"
      " order by order_event_id limit 1");
  if (!statement) return statement.error();
  for (const auto& entry : entries) {
    statement->Reset();
    for (auto err : {statement->Bind(1, entry.OrderRef), statement->Bind(2, entry.At),
                     statement->Bind(3, entry.Kind), statement->Bind(4, entry.Detail)}) {
      if (err) return err;
    }
    if (auto err = statement->Exec()) return err;
  }
  return {};
}

ErrorOr<std::vector<TimelineEntry>> Tx::TimelineOfOrder(std::string_view orderRef) {
  auto statement =
      prepare(std::string("select ") + kColumns + " from order_timeline where order_id = (" +
              kOrderId + ") order by at, order_timeline_id");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, orderRef)) return err;
  return ReadRows(*statement, scanTimelineEntry);
}

ErrorOr<std::optional<int64_t>> Tx::LastTimelineAt(std::string_view orderRef) {
  auto statement = prepare(std::string("select at from order_timeline where order_id = (") +
                           kOrderId + ") order by at desc limit 1");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, orderRef)) return err;
  return FirstRow(*statement, IntColumn);
}

}  // namespace velka::db
