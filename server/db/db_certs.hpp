#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The cert table: the key pairs that outlive a run (the two certificate
// authorities and the default client certificate).
namespace velka::db {

struct Cert {
  int64_t CertId = 0;
  std::string Name;
  std::optional<int64_t> ParentCertId;
  bool CA = false;
  bool Client = false;
  bool Server = false;
  std::string PrivateKeyPEM;
  std::string CertPEM;

  friend bool operator==(const Cert&, const Cert&) = default;
};

// The role flags always take part in a lookup; the name only when not empty.
struct CertFilter {
  std::string Name;
  bool Client = false;
  bool Server = false;
  bool CA = false;
};

}  // namespace velka::db
