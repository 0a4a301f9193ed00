/*
 * Appends order rows to the order_event log and answers questions about orders from it. An insert
 * reads each row back, updates pending_order from it and then hands it to addEvent, so the small
 * table and the events follow the stored row and not the caller's input. Readers take the row with
 * the highest id as an order's state and the one with the lowest as its start. Notes travel apart
 * from the rest: OrderEvent does not hold them, and they have their own writers and readers.
 */
#include "server/db/db.hpp"

#include <array>
#include <variant>

#include "server/db/rows.hpp"

namespace velka::db {
namespace {

// The id, the time, then the fields in the order of writtenFields; scanOrderEvent counts on that.
// The note column is left out, as OrderEvent has no place for it.
constexpr const char* kColumns =
    "order_event_id, order_event_time, order_event_type, client_name, personal_number, "
    "order_ref, order_flow, order_state, end_user_ip, user_visible_data, "
    "user_visible_data_format, user_non_visible_data, auto_start_token, qr_start_token, "
    "qr_start_secret, collect_status, hint_code, completion_data";

// The 16 columns a writer fills, in the table's order.
template <typename Record>
auto writtenFields(Record& e) {
  // One list serves both directions: a const record gives pointers to bind from, a mutable one
  // gives pointers to scan into. The pointers are valid only as long as the record. A new field
  // has to be added at the same place here, in kColumns and in the insert's column list, or values
  // land in the wrong columns.
  return std::array{&e.OrderEventType,     &e.ClientName,      &e.PersonalNumber,
                    &e.OrderRef,           &e.OrderFlow,       &e.OrderState,
                    &e.EndUserIp,          &e.UserVisibleData, &e.UserVisibleDataFormat,
                    &e.UserNonVisibleData, &e.AutoStartToken,  &e.QrStartToken,
                    &e.QrStartSecret,      &e.CollectStatus,   &e.HintCode,
                    &e.CompletionData};
}

ErrorOr<OrderEvent> scanOrderEvent(const Statement& row) {
  OrderEvent e;
  e.OrderEventId = row.Int(0);
  auto time = row.Timestamp(1);
  if (!time) return time.error();
  e.OrderEventTime = *time;
  // Columns 0 and 1 are the id and the time, so the 16 fields are read from columns 2 to 17.
  int column = 2;
  for (auto* field : writtenFields(e)) *field = row.NullableText(column++);
  return e;
}

}  // namespace

// Can run at each start: tables and indexes are created only if absent, the note column is added
// only if it is not there, and pending_order is filled only in the run that creates it.
Error Tx::migrateOrders() {
  // Asked once a start, so the statement is not kept with the others.
  auto existing = Statement::Prepare(
      connection(),
      "select count(*) from sqlite_master where type = 'table' and name = 'pending_order'");
  if (!existing) return existing.error();
  auto counted = FirstRow(*existing, IntColumn);
  if (!counted) return counted.error();
  // Has to be known before the script below runs. Afterwards the table exists in any case, and an
  // older database would never get its pending orders filled in.
  const bool hadPendingOrders = counted->value_or(0) > 0;
  if (auto err = ExecScript(connection(), R"(
create table if not exists order_event (
    order_event_id integer not null primary key,
    order_event_time timestamp not null default current_timestamp,
    order_event_type string,
    client_name string,
    personal_number string,
    order_ref string,
    order_flow string,
    order_state string,
    end_user_ip string,
    user_visible_data string,
    user_visible_data_format string,
    user_non_visible_data string,
    auto_start_token string,
    qr_start_token string,
    qr_start_secret string,
    collect_status string,
    hint_code string,
    completion_data string,
    note string
);
create index if not exists idx_order_event_event_time on order_event (order_event_time);
create index if not exists idx_order_event_personal_number on order_event (personal_number);
create index if not exists idx_order_event_order_ref on order_event (order_ref);
create index if not exists idx_order_event_auto_start_token on order_event (auto_start_token);
create index if not exists idx_order_event_qr_start_token on order_event (qr_start_token);
create table if not exists pending_order (
    order_ref string not null primary key,
    personal_number string not null
);
create index if not exists idx_pending_order_personal_number on pending_order (personal_number);
)")) {
    return err;
  }
  // A database from before the note column gets it once.
  auto noted = Statement::Prepare(
      connection(), "select count(*) from pragma_table_info('order_event') where name = 'note'");
  if (!noted) return noted.error();
  auto hasNote = FirstRow(*noted, IntColumn);
  if (!hasNote) return hasNote.error();
  // SQLite's alter table has no "if not exists" for a column, so adding it twice would fail. A
  // table created just above already has the column and counts 1 here.
  if (hasNote->value_or(0) == 0) {
    if (auto err = ExecScript(connection(), "alter table order_event add column note string;"))
      return err;
  }
  // A second fill would fail on the primary key for orders already held. In a new database the
  // fill does run, but over an empty log, and adds nothing.
  if (hadPendingOrders) return {};
  // A database from before the table: its pending orders with a number are
  // found once in the log.
  return ExecScript(connection(), R"(
insert into pending_order (order_ref, personal_number)
select e.order_ref, e.personal_number from order_event e
where e.personal_number is not null and e.order_ref is not null and e.order_state = 'pending'
  and e.order_event_id = (select max(order_event_id) from order_event where order_ref = e.order_ref)
order by e.order_event_id;
)");
}

// Keeps pending_order in step with a row just stored: it holds each order
// whose last row is pending and names a personal number, in the order of
// those last rows, so that finding a number's pending orders reads those
// alone and not every order the number ever had.
Error Tx::trackPendingOrder(const OrderEvent& row) {
  // Without a reference there is no key to keep the order by.
  if (!row.OrderRef) return {};
  // An absent state compares unequal to "pending", so such a row takes the order out. For example,
  // a row that is pending with a number adds the order, and a later one with state "complete"
  // deletes it. Deleting an order that is not held changes nothing.
  const bool pending = row.OrderState == "pending" && row.PersonalNumber;
  // Replacing deletes the old row and inserts a new one with a higher rowid, which moves the order
  // to the end. PendingOrderRefsByPersonalNumber sorts by that rowid, so an update in place would
  // break its order.
  auto statement =
      prepare(pending ? "insert or replace into pending_order (order_ref, personal_number) "
                        "values (?, ?)"
                      : "delete from pending_order where order_ref = ?");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, *row.OrderRef)) return err;
  if (pending) {
    if (auto err = statement->Bind(2, *row.PersonalNumber)) return err;
  }
  return statement->Exec();
}

// With no notes given, each row is stored with a null note.
Error Tx::InsertOrderEvents(const std::vector<OrderEvent>& events) {
  return InsertOrderEvents(events, {});
}

// A note belongs to the event at the same index. The list of notes may be shorter than that of the
// events, and notes beyond the last event are ignored. The id and time in the events are not used,
// as the table sets both. An error ends the call at that event; rows stored before it are not
// undone here.
Error Tx::InsertOrderEvents(const std::vector<OrderEvent>& events,
                            const std::vector<std::string>& notes) {
  auto statement = prepare(
      std::string("insert into order_event (order_event_type, client_name, personal_number, "
                  "order_ref, order_flow, order_state, end_user_ip, user_visible_data, "
                  "user_visible_data_format, user_non_visible_data, auto_start_token, "
                  "qr_start_token, qr_start_secret, collect_status, hint_code, completion_data, "
                  "note) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) returning ") +
      kColumns);
  if (!statement) return statement.error();
  for (size_t i = 0; i < events.size(); ++i) {
    statement->Reset();
    int index = 1;
    for (const auto* field : writtenFields(events[i])) {
      if (auto err = statement->Bind(index++, *field)) return err;
    }
    // With three events and the notes {"{}"}, the first row gets that note and the other two get
    // null. After the 16 fields, index stands at 17, the note's placeholder.
    const bool noted = i < notes.size() && !notes[i].empty();
    if (auto err = noted ? statement->Bind(index, notes[i]) : statement->BindNull(index)) {
      return err;
    }
    // The returning clause gives the row with its new id and time, which are not known before the
    // insert.
    auto inserted = ReadRows(*statement, scanOrderEvent);
    if (!inserted) return inserted.error();
    for (auto& row : *inserted) {
      // Has to come before addEvent, which is given the row by move and leaves nothing to rely on
      // in it.
      if (auto err = trackPendingOrder(row)) return err;
      addEvent(Event{.Order = std::move(row)});
    }
  }
  return {};
}

// Finds the newest row that matches, which need not be the order's newest row: a filter on the
// state "pending" also finds the older pending row of an order that has since moved on. A filter
// without fields gives the newest row of the whole table.
ErrorOr<std::optional<OrderEvent>> Tx::LastOrderEvent(const OrderEventFilter& filter) {
  std::string conditions = "true";
  std::vector<std::variant<std::string, int64_t>> values;
  // Condition and value are added together, so the n-th placeholder belongs to the n-th value. An
  // OrderRef "a" with an OrderEventIdAfter of 5 gives "true and order_ref = ? and order_event_id >
  // ?", with "a" bound at 1 and 5 at 2.
  auto add = [&](const auto& field, const char* condition) {
    if (!field) return;
    conditions += " and ";
    conditions += condition;
    values.emplace_back(*field);
  };
  add(filter.OrderRef, "order_ref = ?");
  add(filter.ClientName, "client_name = ?");
  add(filter.PersonalNumber, "personal_number = ?");
  add(filter.OrderState, "order_state = ?");
  add(filter.AutoStartToken, "auto_start_token = ?");
  add(filter.OrderEventId, "order_event_id = ?");
  add(filter.OrderEventIdAfter, "order_event_id > ?");
  add(filter.QrStartToken, "qr_start_token = ?");

  auto statement = prepare(std::string("select ") + kColumns + " from order_event where " +
                           conditions + " order by order_event_id desc limit 1");
  if (!statement) return statement.error();
  int index = 1;
  for (const auto& value : values) {
    // The visit chooses the Bind overload for text or for an integer by what the value holds.
    auto err = std::visit([&](const auto& v) { return statement->Bind(index, v); }, value);
    if (err) return err;
    ++index;
  }
  return FirstRow(*statement, scanOrderEvent);
}

ErrorOr<std::optional<OrderEvent>> Tx::LastOrderEventByOrderRef(std::string_view orderRef) {
  return LastOrderEvent({.OrderRef = std::string(orderRef)});
}

// Only rows that carry the token themselves are seen. A later row of the same order stored without
// it would not be found.
ErrorOr<std::optional<OrderEvent>> Tx::LastOrderEventByAutoStartToken(std::string_view token) {
  return LastOrderEvent({.AutoStartToken = std::string(token)});
}

ErrorOr<std::optional<OrderEvent>> Tx::LastOrderEventByQrStartToken(std::string_view token) {
  return LastOrderEvent({.QrStartToken = std::string(token)});
}

// Reads pending_order alone and relies on trackPendingOrder having seen each stored row. The order
// whose last pending row is oldest comes first.
ErrorOr<std::vector<std::string>> Tx::PendingOrderRefsByPersonalNumber(
    std::string_view personalNumber) {
  auto statement =
      prepare("select order_ref from pending_order where personal_number = ? order by rowid");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, personalNumber)) return err;
  return ReadRows(*statement, TextColumn);
}

// The id itself is not counted: with rows 3, 5 and 8 of the type and an idAfter of 5, the result
// is 1.
ErrorOr<int64_t> Tx::CountOrderEventsAfter(std::string_view orderRef, std::string_view type,
                                           int64_t idAfter) {
  auto statement = prepare(
      "select count(*) from order_event where order_ref = ? and order_event_type = ?"
      " and order_event_id > ?");
  if (!statement) return statement.error();
  for (auto err :
       {statement->Bind(1, orderRef), statement->Bind(2, type), statement->Bind(3, idAfter)}) {
    if (err) return err;
  }
  auto count = FirstRow(*statement, IntColumn);
  if (!count) return count.error();
  return count->value_or(0);
}

// Takes the time of the order's first row, whatever the type of that row.
ErrorOr<std::optional<TimePoint>> Tx::OrderCreatedAt(std::string_view orderRef) {
  auto statement = prepare(
      "select order_event_time from order_event where order_ref = ?"
      " order by order_event_id limit 1");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, orderRef)) return err;
  return FirstRow(*statement, [](const Statement& row) { return row.Timestamp(0); });
}

ErrorOr<std::vector<std::pair<std::string, TimePoint>>> Tx::OrdersCreatedSince(TimePoint since) {
  auto statement = prepare(
      "select order_ref, order_event_time from order_event"
      " where order_event_time >= datetime(?, 'unixepoch')"
      " and order_event_type = 'order.created' and order_ref is not null"
      " order by order_event_time");
  if (!statement) return statement.error();
  // Stored times have whole seconds, so the limit is cut to seconds too. A since of 12:00:00.700
  // becomes 12:00:00 and also lets in orders created earlier in that second. The datetime call in
  // the query gives the same text form as current_timestamp, which makes the two comparable.
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
  if (auto err = statement->Bind(1, seconds)) return err;
  return ReadRows(*statement,
                  [](const Statement& row) -> ErrorOr<std::pair<std::string, TimePoint>> {
                    auto time = row.Timestamp(1);
                    if (!time) return time.error();
                    return std::pair(row.Text(0), *time);
                  });
}

ErrorOr<std::vector<OrderEvent>> Tx::RecentOrders(const RecentOrdersFilter& filter, int64_t limit) {
  // With a personal number, the rows that gave orders that number (an
  // order is made with it or bound to it once), read newest first from the
  // number's rows; else the created rows: a client's from the index that
  // holds them alone, all of them from the newest rows back. Either way the
  // limit stops the read after the few rows of each order it lists.
  std::string sql = std::string("select ") + kColumns + " from order_event where ";
  sql += filter.PersonalNumber
             ? "order_event_type in ('order.created', 'order.bound') and personal_number = ?"
             : "order_event_type = 'order.created'";
  if (filter.ClientName) sql += " and client_name = ?";
  sql += " order by order_event_id desc limit ?";
  auto statement = prepare(sql);
  if (!statement) return statement.error();
  // The binds follow the order in which the conditions were added: with both filters the number is
  // 1, the client 2 and the limit 3; with none the limit is 1.
  int index = 1;
  if (filter.PersonalNumber) {
    if (auto err = statement->Bind(index++, *filter.PersonalNumber)) return err;
  }
  if (filter.ClientName) {
    if (auto err = statement->Bind(index++, *filter.ClientName)) return err;
  }
  if (auto err = statement->Bind(index, limit)) return err;
  return ReadRows(*statement, scanOrderEvent);
}

// Changes stored rows in place, but only their note. An id that matches no row updates nothing and
// is not reported as an error.
Error Tx::SetRowNotes(const std::vector<RowNote>& notes) {
  if (notes.empty()) return {};
  auto statement = prepare("update order_event set note = ? where order_event_id = ?");
  if (!statement) return statement.error();
  for (const RowNote& note : notes) {
    statement->Reset();
    // An empty note takes a row's note back.
    if (auto err = note.Note.empty() ? statement->BindNull(1) : statement->Bind(1, note.Note)) {
      return err;
    }
    if (auto err = statement->Bind(2, note.OrderEventId)) return err;
    if (auto err = statement->Exec()) return err;
  }
  return {};
}

// Rows without a note are skipped, so a position in the result does not tell which row the note
// came from.
ErrorOr<std::vector<std::string>> Tx::RowNotes(std::string_view orderRef) {
  auto statement = prepare(
      "select note from order_event where order_ref = ? and note is not null"
      " order by order_event_id");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, orderRef)) return err;
  return ReadRows(*statement, TextColumn);
}

// A null note is read as empty text, and empty text is then returned as no value. The caller
// therefore can't tell an order without rows from one whose first row has no note.
ErrorOr<std::optional<std::string>> Tx::FirstRowNote(std::string_view orderRef) {
  auto statement = prepare(
      "select coalesce(note, '') from order_event where order_ref = ?"
      " order by order_event_id limit 1");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, orderRef)) return err;
  auto note = FirstRow(*statement, TextColumn);
  if (!note) return note.error();
  if (!*note || (*note)->empty()) return std::optional<std::string>();
  return note;
}

// The counterpart of LastOrderEventByOrderRef: the order as it was first stored, before later rows
// changed its state.
ErrorOr<std::optional<OrderEvent>> Tx::FirstOrderEventByOrderRef(std::string_view orderRef) {
  auto statement = prepare(std::string("select ") + kColumns +
                           " from order_event where order_ref = ?"
                           " order by order_event_id limit 1");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, orderRef)) return err;
  return FirstRow(*statement, scanOrderEvent);
}

}  // namespace velka::db
