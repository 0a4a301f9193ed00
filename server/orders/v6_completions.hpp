#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "platform/error/error.hpp"
#include "server/db/db.hpp"
#include "server/orders/v6_bodies.hpp"
#include "server/signing/user_certificates.hpp"

namespace velka::orders::v6 {

// The completion data of complete v6.0 orders as every collect answers it.
// An order's user (number, names and certificate) and its signature are
// settled at its first complete collect and repeated by every later one,
// after a restart as well. The OCSP response is produced now: one is made
// per certificate and second and handed to every collect in that second,
// which is what making it again would give, byte for byte.
class Completions {
 public:
  Completions(db::Context& context, std::shared_ptr<signing::UserCertificates> certificates);

  boost::asio::awaitable<ErrorOr<CollectCompletionData>> Of(db::OrderEvent row,
                                                            db::OrderOption option);

 private:
  struct Signed {
    signing::SharedUserCertificate user;
    std::string signature;  // as the completion data carries it
  };
  using SharedSigned = std::shared_ptr<const Signed>;

  // The order's user and signature: remembered, or settled now. A signature
  // is deterministic, so one made again after the order was forgotten is
  // the same text.
  boost::asio::awaitable<ErrorOr<SharedSigned>> signedOrder(
      const db::OrderEvent& row, const signing::UserAuthority& authority);
  SharedSigned remembered(const std::string& orderRef);
  void remember(const std::string& orderRef, SharedSigned done);
  // The OCSP response for the user's certificate, as of this second.
  ErrorOr<std::string> ocspResponse(const signing::UserCertificate& user,
                                    const signing::UserAuthority& authority);

  struct Vouched {
    std::time_t second = 0;  // when it was produced
    std::string response;    // Base64
  };

  db::Context& context_;
  std::shared_ptr<signing::UserCertificates> certificates_;
  std::mutex mutex_;
  // Orders signed in this run, by order reference. Bounded: a miss costs
  // an indexed read and a signature.
  std::unordered_map<std::string, SharedSigned> signed_;
  // The newest OCSP response of each certificate, by user_cert_id; bounded
  // like signed_.
  std::unordered_map<int64_t, Vouched> vouched_;
};

// Whom a complete order's data names: the order's personal number without
// Velka's suffixes, or, for an order that never had one, kDefaultTestUser.
std::string CompletionUserNumber(const db::OrderEvent& row);

}  // namespace velka::orders::v6
