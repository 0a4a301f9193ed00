#pragma once

#include <cstdint>
#include <string>

// The user_cert and order_user_cert tables. user_cert holds the end users'
// certificates, each for a personal number and the names it carries; all of
// them certify the one users' key of the cert table, so a row holds no key.
// The newest row of a number is the one its next order is signed with.
// order_user_cert says which certificate signed an order, once and for
// good, so that every collect of the order repeats its signature.
namespace velka::db {

struct UserCert {
  int64_t UserCertId = 0;
  std::string PersonalNumber;
  std::string GivenName;
  std::string Surname;
  std::string CertPEM;

  friend bool operator==(const UserCert&, const UserCert&) = default;
};

}  // namespace velka::db
