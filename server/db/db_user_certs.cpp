/*
 * Stores user certificates and the link from an order to the certificate that signed it.
 * InsertUserCert hands back the new row's id, which InsertOrderUserCert then records for an order.
 * LastUserCert finds a person's newest certificate, while OrderUserCert follows the link and so
 * keeps giving the same one after newer certificates are added.
 */
#include "server/db/db.hpp"

#include "server/db/rows.hpp"

namespace velka::db {
namespace {

// Reads by position, so both queries below must select these five columns in this order.
UserCert scanUserCert(const Statement& row) {
  return UserCert{
      .UserCertId = row.Int(0),
      .PersonalNumber = row.Text(1),
      .GivenName = row.Text(2),
      .Surname = row.Text(3),
      .CertPEM = row.Text(4),
  };
}

}  // namespace

// The unique index is what limits an order to one certificate. SQLite checks the foreign key only
// on connections where the foreign_keys setting is on. A column declared "string" has numeric
// affinity, so a personal number such as 199001011234 is stored as an integer and read back as
// digits by Text.
Error Tx::migrateUserCerts() {
  return ExecScript(connection(), R"(
create table if not exists user_cert (
    user_cert_id integer not null primary key,
    user_cert_time timestamp not null default current_timestamp,
    personal_number string not null,
    given_name string not null,
    surname string not null,
    cert_pem string not null
);
create index if not exists idx_user_cert_personal_number on user_cert (personal_number);
create table if not exists order_user_cert (
    order_ref string not null,
    user_cert_id integer not null,
    foreign key (user_cert_id) references user_cert (user_cert_id)
);
create unique index if not exists idx_order_user_cert_order_ref on order_user_cert (order_ref);
)");
}

ErrorOr<int64_t> Tx::InsertUserCert(const UserCert& cert) {
  auto statement = prepare(
      "insert into user_cert (personal_number, given_name, surname, cert_pem) values (?, ?, ?, ?)"
      " returning user_cert_id");
  if (!statement) return statement.error();
  for (auto err : {statement->Bind(1, cert.PersonalNumber), statement->Bind(2, cert.GivenName),
                   statement->Bind(3, cert.Surname), statement->Bind(4, cert.CertPEM)}) {
    if (err) return err;
  }
  // ReadRows steps until the statement is done, so the insert is complete before its id is used;
  // FirstRow would stop at the returned row.
  auto ids = ReadRows(*statement, IntColumn);
  if (!ids) return ids.error();
  if (ids->empty()) return Error("insert into user_cert returned no row");
  return ids->front();
}

// The greatest id decides, not user_cert_time, which has a resolution of one second and could tie.
ErrorOr<std::optional<UserCert>> Tx::LastUserCert(std::string_view personalNumber) {
  auto statement = prepare(
      "select user_cert_id, personal_number, given_name, surname, cert_pem from user_cert"
      " where personal_number = ? order by user_cert_id desc limit 1");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, personalNumber)) return err;
  return FirstRow(*statement, scanUserCert);
}

// No limit is needed: order_ref is unique in order_user_cert and user_cert_id is a primary key, so
// at most one row joins.
ErrorOr<std::optional<UserCert>> Tx::OrderUserCert(std::string_view orderRef) {
  auto statement = prepare(
      "select c.user_cert_id, c.personal_number, c.given_name, c.surname, c.cert_pem"
      " from order_user_cert o join user_cert c on c.user_cert_id = o.user_cert_id"
      " where o.order_ref = ?");
  if (!statement) return statement.error();
  if (auto err = statement->Bind(1, orderRef)) return err;
  return FirstRow(*statement, scanUserCert);
}

// A second call for the same order fails on the unique index and leaves the first link in place.
Error Tx::InsertOrderUserCert(std::string_view orderRef, int64_t userCertId) {
  auto statement = prepare("insert into order_user_cert (order_ref, user_cert_id) values (?, ?)");
  if (!statement) return statement.error();
  for (auto err : {statement->Bind(1, orderRef), statement->Bind(2, userCertId)}) {
    if (err) return err;
  }
  return statement->Exec();
}

}  // namespace velka::db
