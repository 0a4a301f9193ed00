/*
 * Stores certificates with their private keys as PEM text and looks them up by role flags and, if
 * given, name. Inserts and lookups both list their columns through kColumns and turn rows into
 * values through scanCertRow, so a certificate just stored and one found later have the same form.
 * The lookup of one certificate runs the list lookup and checks the size of its result. The table
 * has to be migrated first, since each statement names it.
 */
#include "server/db/db.hpp"

#include "server/db/rows.hpp"

namespace velka::db {
namespace {

// scanCertRow reads by position, so a change of this order has to be made there too.
constexpr const char* kColumns =
    "cert_id, name, parent_cert_id, ca, client, server, private_key_pem, cert_pem";

Cert scanCertRow(const Statement& row) {
  return Cert{
      .CertId = row.Int(0),
      .Name = row.Text(1),
      .ParentCertId = row.NullableInt(2),
      .CA = row.Int(3) != 0,
      .Client = row.Int(4) != 0,
      .Server = row.Int(5) != 0,
      .PrivateKeyPEM = row.Text(6),
      .CertPEM = row.Text(7),
  };
}

}  // namespace

// A name can be stored once for each pair of client and server flags. The ca flag is not part of
// that key, so two certificates that differ in it alone collide.
Error Tx::migrateCerts() {
  return ExecScript(connection(), R"(
create table if not exists cert (
    cert_id integer not null primary key,
    name string not null,
    parent_cert_id integer,
    ca integer not null,
    client integer not null,
    server integer not null,
    private_key_pem string not null,
    cert_pem string not null,
    foreign key (parent_cert_id) references cert (cert_id) on delete cascade,
    unique (name, client, server)
);
)");
}

// The ids in the input are ignored; the returned rows carry the ones the table gave. The first
// error ends the call without undoing the rows it had already inserted.
ErrorOr<std::vector<Cert>> Tx::InsertCerts(const std::vector<Cert>& certs) {
  auto statement = prepare(
      std::string("insert into cert (name, parent_cert_id, ca, client, server, private_key_pem, "
                  "cert_pem) values (?, ?, ?, ?, ?, ?, ?) returning ") +
      kColumns);
  if (!statement) return statement.error();
  std::vector<Cert> inserted;
  for (const auto& c : certs) {
    statement->Reset();
    for (auto err : {statement->Bind(1, c.Name), statement->Bind(2, c.ParentCertId),
                     statement->Bind(3, int64_t{c.CA}), statement->Bind(4, int64_t{c.Client}),
                     statement->Bind(5, int64_t{c.Server}), statement->Bind(6, c.PrivateKeyPEM),
                     statement->Bind(7, c.CertPEM)}) {
      if (err) return err;
    }
    auto rows = ReadRows(*statement, scanCertRow);
    if (!rows) return rows.error();
    inserted.insert(inserted.end(), rows->begin(), rows->end());
  }
  return inserted;
}

ErrorOr<std::vector<Cert>> Tx::SelectCerts(const CertFilter& filter) {
  std::string sql = std::string("select ") + kColumns + " from cert where true";
  if (!filter.Name.empty()) sql += " and name = ?";
  sql += " and client = ? and server = ? and ca = ?";
  auto statement = prepare(sql);
  if (!statement) return statement.error();
  // With a name the flags are bound at 2, 3 and 4, without one at 1, 2 and 3.
  int index = 1;
  if (!filter.Name.empty()) {
    if (auto err = statement->Bind(index++, filter.Name)) return err;
  }
  for (bool flag : {filter.Client, filter.Server, filter.CA}) {
    if (auto err = statement->Bind(index++, int64_t{flag})) return err;
  }
  return ReadRows(*statement, scanCertRow);
}

ErrorOr<std::optional<Cert>> Tx::SelectCert(const CertFilter& filter) {
  auto certs = SelectCerts(filter);
  if (!certs) return certs.error();
  // A name with its flags matches one row at most, but an empty name may match several, and that
  // is an error rather than a pick.
  if (certs->size() > 1) return Error("got more than one row");
  if (certs->empty()) return std::optional<Cert>{};
  return std::optional<Cert>(std::move(certs->front()));
}

}  // namespace velka::db
