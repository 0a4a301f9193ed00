#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/error/error.hpp"
#include "server/certificates.hpp"
#include "server/db/db.hpp"

// The end users' side of the server's PKI: the user CA, the OCSP signer it
// certified, the one key that every user certificate certifies, and the
// users' certificates, all kept in the store so that they stay the same
// until the database is reset. Keys are made with the authority only: a
// user certificate costs one signature, so no order waits for a key.
namespace velka::signing {

// The authority, the OCSP signer and the users' key.
struct UserAuthority {
  int64_t caId = 0;
  server::UserCA ca;
  server::SharedChainedKeyPair ocspSigner;
  // The key of every user certificate; its certificate only carries it
  // into the store.
  server::SharedChainedKeyPair userKey;
};

// A user certificate and what its subject says.
struct UserCertificate {
  int64_t id = 0;  // user_cert_id
  std::string personalNumber;
  std::string givenName;
  std::string surname;
  server::SharedChainedKeyPair pair;  // the certificate and the users' key
};
using SharedUserCertificate = std::shared_ptr<const UserCertificate>;

class UserCertificates {
 public:
  // Reads or makes nothing yet.
  explicit UserCertificates(db::Context& context);
  ~UserCertificates();

  // Loads the authority, or makes and stores what is missing of it, in the
  // given transaction: the start-up does this with the other authorities.
  Error LoadOrCreate(db::Tx& tx);

  // Makes and stores the authority when the start-up did not load it (a
  // store opened without one); afterwards Loaded() has it. Key generation
  // runs on a thread of its own, never on the caller's.
  boost::asio::awaitable<Error> MakeAuthority();

  // The certificate that signs the order. The first call for an order takes
  // the number's newest certificate when it carries these names, or issues
  // one that does, and stores that choice with the order; from then on,
  // after a restart as well, the order has that certificate whatever the
  // names are.
  boost::asio::awaitable<ErrorOr<SharedUserCertificate>> ForOrder(std::string orderRef,
                                                                  std::string personalNumber,
                                                                  std::string givenName,
                                                                  std::string surname);

  // The authority if it has been loaded or made.
  std::optional<UserAuthority> Loaded() const;

 private:
  // Takes the authority from the store when all of it is there: true then.
  ErrorOr<bool> loadStored();
  ErrorOr<std::optional<SharedUserCertificate>> signerOf(const std::string& orderRef);
  ErrorOr<SharedUserCertificate> newestOf(const std::string& personalNumber);
  void remember(SharedUserCertificate certificate);

  db::Context& context_;
  // Makes the authority's keys away from the I/O threads.
  boost::asio::thread_pool keyMaker_{1};
  mutable std::mutex mutex_;
  std::optional<UserAuthority> authority_;
  // The newest certificate of each number seen in this run. Bounded: a miss
  // costs one indexed read.
  std::unordered_map<std::string, SharedUserCertificate> newest_;
};

// The stored row as a certificate of the users' key. A text that does not
// parse is an error.
ErrorOr<SharedUserCertificate> ToUserCertificate(const db::UserCert& row,
                                                 const server::SharedPrivateKey& userKey);

}  // namespace velka::signing
