#include "server/db/db.hpp"

namespace velka::db {
namespace {

constexpr const char* columns =
    "order_option_id, order_option_time, order_ref, call_initiator, mrtd, return_risk, cancelled";

ErrorOr<std::vector<OrderOption>> scanOrderOptions(Statement& rows) {
  std::vector<OrderOption> options;
  for (;;) {
    auto more = rows.Step();
    if (!more) return more.error();
    if (!*more) return options;
    OrderOption o;
    o.OrderOptionId = rows.Int(0);
    auto time = rows.Timestamp(1);
    if (!time) return time.error();
    o.OrderOptionTime = *time;
    o.OrderRef = rows.NullableText(2);
    o.CallInitiator = rows.NullableText(3);
    o.Mrtd = rows.Int(4) != 0;
    o.ReturnRisk = rows.Int(5) != 0;
    o.Cancelled = rows.Int(6) != 0;
    options.push_back(std::move(o));
  }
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

Error Tx::InsertOrderOptions(const std::vector<OrderOption>& options) {
  auto statement = prepare(
      "insert into order_option (order_ref, call_initiator, mrtd, return_risk, cancelled) "
      "values (?, ?, ?, ?, ?)");
  if (!statement) return statement.error();
  for (const auto& o : options) {
    statement->Reset();
    for (auto err : {statement->Bind(1, o.OrderRef), statement->Bind(2, o.CallInitiator),
                     statement->Bind(3, int64_t{o.Mrtd}), statement->Bind(4, int64_t{o.ReturnRisk}),
                     statement->Bind(5, int64_t{o.Cancelled})}) {
      if (err) return err;
    }
    if (auto err = statement->Exec()) return err;
  }
  return {};
}

ErrorOr<std::optional<OrderOption>> Tx::LastOrderOptionByOrderRef(std::string_view orderRef) {
  auto statement = prepare(std::string("select ") + columns +
                           " from order_option where order_ref = ?"
                           " order by order_option_id desc limit 1");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, orderRef)) return err;
  auto rows = scanOrderOptions(*statement);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<OrderOption>();
  return std::optional<OrderOption>(std::move(rows->front()));
}

}  // namespace velka::db
