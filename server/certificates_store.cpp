/*
 * Turns key pairs into PEM rows and back, creating a row when a lookup finds none. A lookup goes
 * through the transaction and parses the row it gets; on a miss, the new pair is encoded, inserted
 * and parsed again from the stored row. Database errors go back to the caller, while PEM failures
 * end the process. Nothing here commits the transaction.
 */
#include "server/certificates_store.hpp"

#include <memory>
#include <utility>

#include "platform/log/log.hpp"
#include "server/db/db.hpp"

namespace velka::server {

ChainedKeyPairPEMs toPEMs(const ChainedKeyPair& ckp) {
  std::string certPEM = ToCertificatePEM(*ckp.Cert);
  // ToCertificatePEM reports failure only as an empty string, so there is no error text to log.
  if (certPEM.empty()) log::Fatal("could not create PEM: the certificate cannot be encoded");
  auto keyPEM = ToPrivateKeyPEM(*ckp.PrivateKey);
  if (!keyPEM) log::Fatalf("could not create PEM: {}", keyPEM.error().message());
  return {.CertPEM = std::move(certPEM), .PrivateKeyPEM = std::move(*keyPEM)};
}

chainedKeyPairInDatabase toChainedKeyPairInDatabase(const db::Cert& row) {
  auto cert = ParseCertificatePEM(row.CertPEM);
  if (!cert) log::Fatalf("could not parse certificate PEM: {}", cert.error().message());
  auto key = ParsePrivateKeyPEM(row.PrivateKeyPEM);
  if (!key) log::Fatalf("could not parse private key PEM: {}", key.error().message());
  return {.id = row.CertId,
          .ckp = std::make_shared<const ChainedKeyPair>(
              ChainedKeyPair{.PrivateKey = std::move(*key), .Cert = std::move(*cert)})};
}

ErrorOr<std::optional<chainedKeyPairInDatabase>> getChainedKeyPairInDatabase(
    db::Tx& tx, const db::CertFilter& filter) {
  auto row = tx.SelectCert(filter);
  if (!row) return row.error();
  // The outer result carries a database error, the inner optional a missing row.
  if (!*row) return std::optional<chainedKeyPairInDatabase>();
  return std::optional(toChainedKeyPairInDatabase(**row));
}

ErrorOr<chainedKeyPairInDatabase> getOrCreateChainedKeyPairInDatabase(
    db::Tx& tx, const db::CertFilter& filter, std::optional<int64_t> parentCertId,
    const std::function<ErrorOr<SharedChainedKeyPair>()>& create) {
  auto found = getChainedKeyPairInDatabase(tx, filter);
  if (!found) return found.error();
  // The existing row's parent is not compared with parentCertId, which matters only for an insert.
  if (*found) return std::move(**found);

  auto created = create();
  if (!created) return created.error();
  // A successful create must return a non-null pair, since it is dereferenced unchecked.
  auto pems = toPEMs(**created);
  auto stored = tx.InsertCerts({db::Cert{
      .Name = filter.Name,
      .ParentCertId = parentCertId,
      .CA = filter.CA,
      .Client = filter.Client,
      .Server = filter.Server,
      .PrivateKeyPEM = std::move(pems.PrivateKeyPEM),
      .CertPEM = std::move(pems.CertPEM),
  }});
  if (!stored) return stored.error();
  if (stored->size() != 1) {
    return Error(
        fmt::format("inserting certificate \"{}\" read back {} rows", filter.Name, stored->size()));
  }
  return toChainedKeyPairInDatabase(stored->front());
}

}  // namespace velka::server
