#include "server/orders/client_name.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/owned/owned.hpp"

namespace velka::orders {
namespace {

// A self-signed certificate's DER with the given subject common name (none
// when empty); version 1 certificates carry no version field at all.
std::string certificateDer(const std::string& commonName, long version = 2) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  Owned<X509, X509_free> cert(X509_new());
  X509_set_version(cert.get(), version);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Velka test"), -1, -1, 0);
  if (!commonName.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int length = i2d_X509(cert.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

TEST(GetClientNameTest, TakesTheCommonNameOfTheOneCertificatePresented) {
  const std::string named = certificateDer("default");
  const std::string unnamed = certificateDer("");
  const std::string versionOne = certificateDer("v1 client", 0);
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> certificates;
    std::string expected;  // the name, or the refusal
    bool refused;
  };
  const Case cases[] = {
      {"plain HTTP", false, {}, "request is missing TLS, cannot get client name", true},
      {"no certificate", true, {}, "no peer certificates", true},
      {"certificate with its issuer",
       true,
       {named, unnamed},
       "more than one peer certificate",
       true},
      {"one certificate", true, {named}, "default", false},
      {"no common name", true, {unnamed}, "", false},
      {"version 1 certificate", true, {versionOne}, "v1 client", false},
      {"truncated certificate",
       true,
       {named.substr(0, 40)},
       "could not parse peer certificate",
       true},
      {"not DER", true, {"hello"}, "could not parse peer certificate", true},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.tls = c.tls;
    request.peerCertificates = c.certificates;
    auto name = getClientName(request);
    if (c.refused) {
      ASSERT_FALSE(name) << c.name;
      EXPECT_EQ(name.error().message(), c.expected) << c.name;
    } else {
      ASSERT_TRUE(name) << c.name;
      EXPECT_EQ(*name, c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace velka::orders
