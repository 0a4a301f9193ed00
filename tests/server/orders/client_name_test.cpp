/*
 * Checks how getClientName derives a client's name from the TLS flag and the peer certificates of
 * a request. A single table feeds it certificates made by CertificateDer: with TLS and exactly one
 * parseable certificate it returns the common name, and the other cases must fail with their own
 * message.
 */
#include "server/orders/client_name.hpp"

#include <gtest/gtest.h>

#include "tests/server/orders/test_certificate.hpp"

namespace velka::orders {
namespace {

using testing::CertificateDer;

TEST(GetClientNameTest, TakesTheCommonNameOfTheOneCertificatePresented) {
  const std::string named = CertificateDer("default");
  const std::string unnamed = CertificateDer("");
  // X.509 encodes a version as one less than its name, so 0 makes a version 1 certificate.
  const std::string versionOne = CertificateDer("v1 client", 0);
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
      // Stops the test here, since error() below is meaningful just for a refused request.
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
