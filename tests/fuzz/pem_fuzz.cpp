// The PEM texts the certificate code reads (the stored CA and client
// credentials): one certificate or one RSA private key in PKCS#8. Besides
// crashes and leaks it stops when what was read, written as PEM again, does
// not read back to the same DER.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "server/certificates.hpp"
#include "server/openssl_helpers.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using velka::fuzz::Require;
namespace server = velka::server;

std::optional<std::string> certificateDER(const X509& cert) {
  return server::ToDER([&](unsigned char** out) { return i2d_X509(&cert, out); });
}

std::optional<std::string> keyDER(const EVP_PKEY& key) {
  return server::ToDER([&](unsigned char** out) { return i2d_PrivateKey(&key, out); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);

  if (auto cert = server::ParseCertificatePEM(pem)) {
    const std::string written = server::ToCertificatePEM(**cert);
    Require(!written.empty(), "a certificate read is written");
    auto again = server::ParseCertificatePEM(written);
    Require(again.ok(), "a written certificate reads back");
    Require(certificateDER(**again) == certificateDER(**cert), "a certificate keeps its DER");
  } else {
    Require(!cert.error().message().empty(), "a refused certificate has an error");
  }

  if (auto key = server::ParsePrivateKeyPEM(pem)) {
    auto written = server::ToPrivateKeyPEM(**key);
    Require(written.ok(), "a key read is written");
    auto again = server::ParsePrivateKeyPEM(*written);
    Require(again.ok(), "a written key reads back");
    Require(keyDER(**again) == keyDER(**key), "a key keeps its DER");
  } else {
    Require(!key.error().message().empty(), "a refused key has an error");
  }
  return 0;
}
