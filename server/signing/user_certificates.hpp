#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error/error.hpp"
#include "server/certificates.hpp"
#include "server/db/db.hpp"

// The end users' side of the server's PKI: the user CA, the OCSP signer it
// certified, and one certificate per personal number, all kept in the cert
// table so that they stay the same until the database is reset.
namespace velka::signing {

// The authority and the OCSP signer.
struct UserAuthority {
  int64_t caId = 0;
  server::UserCA ca;
  server::SharedChainedKeyPair ocspSigner;
};

class UserCertificates {
 public:
  // Reads or makes nothing yet.
  explicit UserCertificates(db::Context& context);
  ~UserCertificates();

  // Loads the authority, or makes and stores it, in the given transaction:
  // the start-up does this with the other authorities.
  Error LoadOrCreate(db::Tx& tx);

  // Makes and stores the authority when the start-up did not load it (a
  // store opened without one); afterwards Loaded() has it. Key generation
  // runs on a thread of its own, never on the caller's.
  boost::asio::awaitable<Error> MakeAuthority();

  // The certificate of the personal number, made for these names the first
  // time the number needs one and the same from then on.
  boost::asio::awaitable<ErrorOr<server::SharedChainedKeyPair>> ForNumber(
      std::string personalNumber, std::string givenName, std::string surname);

  // The authority if it has been loaded or made.
  std::optional<UserAuthority> Loaded() const;

 private:
  ErrorOr<std::optional<server::SharedChainedKeyPair>> stored(const std::string& personalNumber);
  void remember(const std::string& personalNumber, server::SharedChainedKeyPair pair);

  db::Context& context_;
  // Makes keys, one at a time, away from the I/O threads.
  boost::asio::thread_pool keyMaker_{1};
  mutable std::mutex mutex_;
  std::optional<UserAuthority> authority_;
  // Certificates read or made in this run, by personal number. Bounded:
  // a miss costs one indexed read.
  std::unordered_map<std::string, server::SharedChainedKeyPair> known_;
};

}  // namespace velka::signing
