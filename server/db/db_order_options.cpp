/*
 * Appends the extra options of orders and reads back the current ones. Nothing here updates a row:
 * InsertOrderOptions adds rows, and LastOrderOptionByOrderRef takes the newest row of an order as
 * its state. A writer therefore has to fill in the whole record, since values left out are not
 * taken over from the row before.
 */
#include "server/db/db.hpp"

#include "server/db/rows.hpp"

namespace velka::db {
namespace {

// scanOrderOption reads these by position, 0 to 6.
constexpr const char* kColumns =
    "order_option_id, order_option_time, order_ref, call_initiator, mrtd, return_risk, cancelled";

ErrorOr<OrderOption> scanOrderOption(const Statement& row) {
  OrderOption o;
  o.OrderOptionId = row.Int(0);
  auto time = row.Timestamp(1);
  if (!time) return time.error();
  o.OrderOptionTime = *time;
  o.OrderRef = row.NullableText(2);
  o.CallInitiator = row.NullableText(3);
  o.Mrtd = row.Int(4) != 0;
  o.ReturnRisk = row.Int(5) != 0;
  o.Cancelled = row.Int(6) != 0;
  return o;
}

}  // namespace

Error Tx::migrateOrderOptions() {
  return ExecScript(connection(), R"(
create table if not exists order_option (
    order_option_id integer not null primary key,
    order_option_time timestamp not null default current_timestamp,
    order_ref string,
    call_initiator string,
    mrtd integer not null default 0,
    return_risk integer not null default 0,
    cancelled integer not null default 0
);
create index if not exists idx_order_option_order_ref on order_option (order_ref);
)");
}

// The id and time in the input are ignored; the table fills both in.
Error Tx::InsertOrderOptions(const std::vector<OrderOption>& options) {
  auto statement = prepare(
      "insert into order_option (order_ref, call_initiator, mrtd, return_risk, cancelled) "
      "values (?, ?, ?, ?, ?)");
  if (!statement) return statement.error();
  for (const auto& o : options) {
    statement->Reset();
    // The list is built before the loop starts, so all five binds run, and the first error among
    // them is returned.
    for (auto err : {statement->Bind(1, o.OrderRef), statement->Bind(2, o.CallInitiator),
                     statement->Bind(3, int64_t{o.Mrtd}), statement->Bind(4, int64_t{o.ReturnRisk}),
                     statement->Bind(5, int64_t{o.Cancelled})}) {
      if (err) return err;
    }
    if (auto err = statement->Exec()) return err;
  }
  return {};
}

// Sorted by id and not by time: current_timestamp has whole seconds, so two rows of the same
// second would tie.
ErrorOr<std::optional<OrderOption>> Tx::LastOrderOptionByOrderRef(std::string_view orderRef) {
  auto statement = prepare(std::string("select ") + kColumns +
                           " from order_option where order_ref = ?"
                           " order by order_option_id desc limit 1");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, orderRef)) return err;
  return FirstRow(*statement, scanOrderOption);
}

}  // namespace velka::db
