/*
 * Keeps the names given to personal numbers, adding a row for each change. InsertUserNames appends
 * and LastUserName returns the row with the greatest id, so an insert overrides earlier names
 * without touching them. The table must have been made by migrateUserNames first.
 */
#include "server/db/db.hpp"

#include "server/db/rows.hpp"

namespace velka::db {
namespace {

// Absent names stay absent rather than becoming empty strings, which keeps a row that takes names
// back distinct from one that sets them.
ErrorOr<UserName> scanUserName(const Statement& row) {
  UserName name;
  name.UserNameId = row.Int(0);
  auto time = row.Timestamp(1);
  if (!time) return time.error();
  name.UserNameTime = *time;
  name.PersonalNumber = row.Text(2);
  name.GivenName = row.NullableText(3);
  name.Surname = row.NullableText(4);
  return name;
}

}  // namespace

Error Tx::migrateUserNames() {
  return ExecScript(connection(), R"(
create table if not exists user_name (
    user_name_id integer not null primary key,
    user_name_time timestamp not null default current_timestamp,
    personal_number string not null,
    given_name string,
    surname string
);
create index if not exists idx_user_name_personal_number on user_name (personal_number);
)");
}

// UserNameId and UserNameTime of the records are ignored. When the same number occurs twice in the
// list, the later entry gets the greater id and is the one in effect.
Error Tx::InsertUserNames(const std::vector<UserName>& names) {
  auto statement =
      prepare("insert into user_name (personal_number, given_name, surname) values (?, ?, ?)");
  if (!statement) return statement.error();
  for (const auto& n : names) {
    statement->Reset();
    for (auto err : {statement->Bind(1, n.PersonalNumber), statement->Bind(2, n.GivenName),
                     statement->Bind(3, n.Surname)}) {
      if (err) return err;
    }
    if (auto err = statement->Exec()) return err;
  }
  return {};
}

// Gives nothing for a number that has no row, but a record without names when the newest row took
// them back.
ErrorOr<std::optional<UserName>> Tx::LastUserName(std::string_view personalNumber) {
  auto statement = prepare(
      "select user_name_id, user_name_time, personal_number, given_name, surname"
      " from user_name where personal_number = ? order by user_name_id desc limit 1");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, personalNumber)) return err;
  return FirstRow(*statement, scanUserName);
}

}  // namespace velka::db
