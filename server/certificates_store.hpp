#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/error/error.hpp"
#include "server/certificates.hpp"
#include "server/db/db_certs.hpp"

// Key pairs kept in the cert table: looked up by name and role flags, and
// made and stored the first time they are missing, so that later starts
// reuse them until the database is reset.
namespace velka::db {
class Tx;
}  // namespace velka::db

namespace velka::server {

// A key pair with the cert_id of the row it came from; -1 for a pair that
// is not stored.
struct chainedKeyPairInDatabase {
  int64_t id = -1;
  SharedChainedKeyPair ckp;
};

// The two PEM texts a key pair is stored as.
struct ChainedKeyPairPEMs {
  std::string CertPEM;
  std::string PrivateKeyPEM;
};

// Encodes a pair for storage; a pair that cannot be encoded ends the process.
ChainedKeyPairPEMs toPEMs(const ChainedKeyPair& ckp);

// Parses a stored row; a text that does not parse ends the process. Nothing
// else is checked: not that key and certificate belong together, nor that
// the certificate is still valid.
chainedKeyPairInDatabase toChainedKeyPairInDatabase(const db::Cert& row);

// The row that matches the filter exactly, none when there is none, or the
// database's error (also for more than one match).
ErrorOr<std::optional<chainedKeyPairInDatabase>> getChainedKeyPairInDatabase(
    db::Tx& tx, const db::CertFilter& filter);

// The matching row, or else a pair from create stored under the filter's
// name and flags with the given parent. A new pair comes back as read from
// its stored texts, exactly like a pair that was already there.
ErrorOr<chainedKeyPairInDatabase> getOrCreateChainedKeyPairInDatabase(
    db::Tx& tx, const db::CertFilter& filter, std::optional<int64_t> parentCertId,
    const std::function<ErrorOr<SharedChainedKeyPair>()>& create);

}  // namespace velka::server
