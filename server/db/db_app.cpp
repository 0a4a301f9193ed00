/*
 * Stores app events as rows that are only ever added here, so a personal number's current state is
 * its newest row, the one with the highest id. Inserts read each row back from the database and
 * record it on the transaction, which is how the listener comes to see it before the write is
 * kept. Reads and inserts share one column list and one row scanner. The migration must have run
 * first, since the queries rely on its table and one names its index.
 */
#include "server/db/db.hpp"

#include "server/db/rows.hpp"
#include "server/internal/personal_number_hash.hpp"

namespace velka::db {
namespace {

// The order is fixed by scanAppEvent, which reads by position: a column added or moved here needs
// the same change there.
constexpr const char* kColumns =
    "app_event_id, app_event_time, app_event_type, last_client_name, personal_number, "
    "app_state, order_ref, order_event_id, robot_complete_immediate, "
    "robot_complete_after_collect, robot_complete_with_state";

ErrorOr<AppEvent> scanAppEvent(const Statement& row) {
  AppEvent e;
  e.AppEventId = row.Int(0);
  auto time = row.Timestamp(1);
  if (!time) return time.error();
  e.AppEventTime = *time;
  e.AppEventType = row.NullableText(2);
  e.LastClientName = row.NullableText(3);
  e.PersonalNumber = row.NullableText(4);
  e.AppState = row.NullableText(5);
  e.OrderRef = row.NullableText(6);
  e.OrderEventId = row.NullableInt(7);
  e.RobotCompleteImmediate = row.NullableText(8);
  e.RobotCompleteAfterCollect = row.NullableText(9);
  e.RobotCompleteWithState = row.NullableText(10);
  // The hash is not a column; it is worked out again on each read, and stays unset for a row
  // without a number.
  if (e.PersonalNumber) {
    e.Synthetic.PersonalNumberHash = internal::PersonalNumberHash(*e.PersonalNumber);
  }
  return e;
}

}  // namespace

Error Tx::migrateApp() {
  // Safe to repeat at each start, but a table that already exists is left as it is, so a column
  // added here would not reach it.
  return ExecScript(connection(), R"(
create table if not exists app_event (
    app_event_id integer not null primary key,
    app_event_time timestamp not null default current_timestamp,
    app_event_type string,
    last_client_name string,
    personal_number string,
    app_state string,
    order_ref string,
    order_event_id integer,
    robot_complete_immediate string,
    robot_complete_after_collect string,
    robot_complete_with_state string
);
create index if not exists idx_app_event_event_time on app_event (app_event_time);
create index if not exists idx_app_event_personal_number on app_event (personal_number);
)");
}

// The id and time are not bound: the database fills them in, and the returning clause brings them
// back. On an error, rows already inserted stay until the caller's savepoint or transaction is
// undone.
ErrorOr<std::vector<AppEvent>> Tx::InsertAppEvents(const std::vector<AppEvent>& events) {
  auto statement = prepare(
      std::string("insert into app_event (app_event_type, last_client_name, personal_number, "
                  "app_state, order_ref, order_event_id, robot_complete_immediate, "
                  "robot_complete_after_collect, robot_complete_with_state) "
                  "values (?, ?, ?, ?, ?, ?, ?, ?, ?) returning ") +
      kColumns);
  if (!statement) return statement.error();
  std::vector<AppEvent> inserted;
  for (const auto& e : events) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    statement->Reset();
    for (auto err : {statement->Bind(1, e.AppEventType), statement->Bind(2, e.LastClientName),
                     statement->Bind(3, e.PersonalNumber), statement->Bind(4, e.AppState),
                     statement->Bind(5, e.OrderRef), statement->Bind(6, e.OrderEventId),
                     statement->Bind(7, e.RobotCompleteImmediate),
                     statement->Bind(8, e.RobotCompleteAfterCollect),
                     statement->Bind(9, e.RobotCompleteWithState)}) {
      if (err) return err;
    }
    auto rows = ReadRows(*statement, scanAppEvent);
    if (!rows) return rows.error();
    for (auto& row : *rows) {
      // Copied before the move below, which would leave the event with emptied fields.
      addEvent(Event{.App = row});
      inserted.push_back(std::move(row));
    }
  }
  return inserted;
}

ErrorOr<std::vector<AppEvent>> Tx::LastAppEventByPersonalNumber(std::string_view personalNumber,
                                                                std::optional<int64_t> idAfter) {
  // With rows 3, 7 and 9 for a number, no id gives 9, id 3 gives 9 then 7, and id 9 gives an empty
  // list.
  std::string sql = std::string("select ") + kColumns + " from app_event where personal_number = ?";
  sql += idAfter ? " and app_event_id > ? order by app_event_id desc"
                 : " order by app_event_id desc limit 1";
  auto statement = prepare(sql);
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, personalNumber)) return err;
  if (idAfter) {
    if (auto err = statement->Bind(2, *idAfter)) return err;
  }
  return ReadRows(*statement, scanAppEvent);
}

ErrorOr<AppEventOrCreated> Tx::LastAppEventByPersonalNumberOrCreate(
    std::string_view personalNumber) {
  auto last = LastAppEventByPersonalNumber(personalNumber);
  if (!last) return last.error();
  if (!last->empty()) return AppEventOrCreated{.created = false, .event = last->front()};
  AppEvent created;
  created.AppEventType = "app.created";
  created.PersonalNumber = std::string(personalNumber);
  created.AppState = "idle";
  // Going through InsertAppEvents puts the created row among the transaction's events too.
  auto inserted = InsertAppEvents({created});
  if (!inserted) return inserted.error();
  return AppEventOrCreated{.created = true, .event = inserted->front()};
}

ErrorOr<std::vector<std::string>> Tx::MostRecentlyActivePersonalNumbers() {
  // Both times are UTC text in one format, so comparing them follows time: at 12:30:00 a row from
  // 11:30:00 still counts. Preparing fails if the named index is missing.
  auto statement = prepare(
      // The time index is the narrow one: SQLite, not knowing that, would
      // read every row through the personal number's index for the
      // distinct numbers.
      "select distinct personal_number from app_event indexed by idx_app_event_event_time"
      " where true and "
      "app_event_time >= datetime('now', '-1 hours') and personal_number is not null");
  if (!statement) return statement.error();
  return ReadRows(*statement, TextColumn);
}

}  // namespace velka::db
