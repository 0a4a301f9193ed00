/*
 * Keeps findings about orders, at most one for each order and rule, and a mark for each client of
 * how far its orders have been cleared. Lists and counts build their condition with whereOf and
 * bind it with bindFilter, so the same filter selects the same rows in both. ClearReview deletes a
 * client's findings and moves its mark, and CountReviewedOrders counts only orders created after
 * that mark. OrderStateBefore reads the order log alone.
 */
#include "server/db/db.hpp"

#include "server/db/rows.hpp"

namespace velka::db {
namespace {

// scanReviewFinding reads these by position. The order_id column is used only inside the queries
// and is not returned.
constexpr const char* kColumns = "review_finding_id, order_ref, client_name, rule, at, detail";

ReviewFinding scanReviewFinding(const Statement& row) {
  return ReviewFinding{.ReviewFindingId = row.Int(0),
                       .OrderRef = row.Text(1),
                       .ClientName = row.Text(2),
                       .Rule = row.Text(3),
                       .At = row.Int(4),
                       .Detail = row.Text(5)};
}

// "where ..." of the filter; ?1 is the client, ?2 the time.
std::string whereOf(const ReviewFilter& filter) {
  return filter.ClientName ? " where client_name = ?1 and at >= ?2" : " where at >= ?2";
}

// Has to agree with whereOf: the client is bound only when the condition names it. The time stays
// ?2 in both cases, so a query can add ?3 without knowing the filter.
Error bindFilter(Statement& statement, const ReviewFilter& filter) {
  if (filter.ClientName) {
    if (auto err = statement.Bind(1, *filter.ClientName)) return err;
  }
  return statement.Bind(2, filter.Since);
}

}  // namespace

Error Tx::migrateReview() {
  // Findings are kept by their order's first row, so that the unique index
  // that makes a restated finding an update grows at its end; a client's
  // list reads its own index, newest last.
  return ExecScript(connection(), R"(
create table if not exists review_finding (
    review_finding_id integer not null primary key,
    order_id integer not null,
    order_ref string not null,
    client_name string not null,
    rule string not null,
    at integer not null,
    detail string not null default '{}'
);
create unique index if not exists idx_review_finding_order on review_finding (order_id, rule);
create index if not exists idx_review_finding_client on review_finding (client_name, at);
create index if not exists idx_review_finding_at on review_finding (at);
create table if not exists review_cleared (
    client_name string not null primary key,
    order_event_id integer not null
);
)");
}

// A finding is tied to the id of its order's first row; if the order has no row, the select yields
// nothing and the finding is dropped without an error. On a repeat only the detail changes: a rule
// found at 1000 and stated again at 2000 keeps 1000 as its time, and so its place in the lists.
Error Tx::UpsertReviewFindings(const std::vector<ReviewFinding>& findings) {
  auto statement = prepare(
      "insert into review_finding (order_id, order_ref, client_name, rule, at, detail)"
      " select order_event_id, ?1, ?2, ?3, ?4, ?5 from order_event where order_ref = ?1"
      " order by order_event_id limit 1"
      " on conflict (order_id, rule) do update set detail = excluded.detail");
  if (!statement) return statement.error();
  for (const auto& finding : findings) {
    statement->Reset();
    for (auto err : {statement->Bind(1, finding.OrderRef), statement->Bind(2, finding.ClientName),
                     statement->Bind(3, finding.Rule), statement->Bind(4, finding.At),
                     statement->Bind(5, finding.Detail)}) {
      if (err) return err;
    }
    if (auto err = statement->Exec()) return err;
  }
  return {};
}

// Newest first; the id settles the order of findings with the same time, so that a limit cuts at a
// fixed place.
ErrorOr<std::vector<ReviewFinding>> Tx::ReviewFindings(const ReviewFilter& filter, int64_t limit) {
  auto statement = prepare(std::string("select ") + kColumns + " from review_finding" +
                           whereOf(filter) + " order by at desc, review_finding_id desc limit ?3");
  if (!statement) return statement.error();
  if (auto err = bindFilter(*statement, filter)) return err;
  if (auto err = statement->Bind(3, limit)) return err;
  return ReadRows(*statement, scanReviewFinding);
}

// Counts without a limit, so the result can be larger than the list shown for the same filter.
ErrorOr<int64_t> Tx::CountReviewFindings(const ReviewFilter& filter) {
  auto statement = prepare("select count(*) from review_finding" + whereOf(filter));
  if (!statement) return statement.error();
  if (auto err = bindFilter(*statement, filter)) return err;
  auto count = FirstRow(*statement, IntColumn);
  if (!count) return count.error();
  return count->value_or(0);
}

// Oldest first, unlike ReviewFindings. For an unknown order the inner select is null, which equals
// no order_id, and the list is empty.
ErrorOr<std::vector<ReviewFinding>> Tx::ReviewFindingsOfOrder(std::string_view orderRef) {
  auto statement = prepare(std::string("select ") + kColumns +
                           " from review_finding where order_id = (select order_event_id from"
                           " order_event where order_ref = ? order by order_event_id limit 1)"
                           " order by at, review_finding_id");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, orderRef)) return err;
  return ReadRows(*statement, scanReviewFinding);
}

// The mark is the highest row id of the whole log, not only of this client's rows, and 0 while the
// log is empty. Orders created later get higher ids and count again. Clearing once more moves the
// existing mark forward.
Error Tx::ClearReview(std::string_view client) {
  auto removed = prepare("delete from review_finding where client_name = ?");
  if (!removed) return removed.error();
  if (auto err = removed->Bind(1, client)) return err;
  if (auto err = removed->Exec()) return err;
  auto marked = prepare(
      "insert into review_cleared (client_name, order_event_id)"
      " values (?1, (select coalesce(max(order_event_id), 0) from order_event))"
      " on conflict (client_name) do update set order_event_id = excluded.order_event_id");
  if (!marked) return marked.error();
  if (auto err = marked->Bind(1, client)) return err;
  return marked->Exec();
}

// Two lower bounds apply, the client's mark and the first row since the given time. A client never
// cleared has the mark 0, which excludes nothing. If no row is as new as the time, the inner
// select is null, the comparison fails for each row and the count is 0.
ErrorOr<int64_t> Tx::CountReviewedOrders(std::string_view client, int64_t since) {
  // Rows are stored in the order of their times, so the orders since the
  // time are those from the first row of that second on: counted in the
  // index of the client's created rows, without reading a row.
  auto statement = prepare(
      "select count(*) from order_event where order_event_type = 'order.created'"
      " and client_name = ?1 and order_event_id > coalesce((select order_event_id from"
      " review_cleared where client_name = ?1), 0)"
      " and order_event_id >= (select order_event_id from order_event"
      " where order_event_time >= datetime(?2, 'unixepoch')"
      " order by order_event_time, order_event_id limit 1)");
  if (!statement) return statement.error();
  // The time comes in milliseconds and the query wants seconds: 1999 becomes 1, so the whole
  // second is included.
  for (auto err : {statement->Bind(1, client), statement->Bind(2, since / 1000)}) {
    if (err) return err;
  }
  auto count = FirstRow(*statement, IntColumn);
  if (!count) return count.error();
  return count->value_or(0);
}

// Tells what state an order was in when another one began. If the first has rows 4 (pending) and 9
// (complete) and the later order starts at row 7, the answer is "pending". Row ids decide, since
// times in whole seconds could tie. There is no row to return if the later order is unknown or the
// first has none before it.
ErrorOr<std::optional<std::string>> Tx::OrderStateBefore(std::string_view orderRef,
                                                         std::string_view laterOrderRef) {
  auto statement = prepare(
      "select order_state from order_event where order_ref = ?1 and order_event_id <"
      " (select order_event_id from order_event where order_ref = ?2"
      " order by order_event_id limit 1)"
      " order by order_event_id desc limit 1");
  if (!statement) return statement.error();
  for (auto err : {statement->Bind(1, orderRef), statement->Bind(2, laterOrderRef)}) {
    if (err) return err;
  }
  return FirstRow(*statement, TextColumn);
}

}  // namespace velka::db
