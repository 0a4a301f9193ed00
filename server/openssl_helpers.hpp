#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/error/error.hpp"
#include "platform/owned/owned.hpp"
#include "server/certificates.hpp"

// What the certificate code's parts share: OpenSSL's error queue turned into
// an Error, DER encoding and decoding, and owners for the objects they pass
// around. Only for the certificate code itself.
namespace velka::server {

using OwnedKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedCert = Owned<X509, X509_free>;
using OwnedPKCS8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

inline const unsigned char* BytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// What failed, with the reason OpenSSL recorded for it. Clears OpenSSL's
// error queue so that the next failure starts from a clean slate.
Error OpenSSLError(std::string_view what);

// Runs an i2d-style encoder twice, once for the size and once for the bytes.
template <typename Encode>
std::optional<std::string> ToDER(Encode encode) {
  int size = encode(nullptr);
  if (size <= 0) return std::nullopt;
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (encode(&out) != size) return std::nullopt;
  return der;
}

// Exactly one DER certificate, with nothing after it.
ErrorOr<SharedCertificate> ParseCertificateDER(std::string_view der);

}  // namespace velka::server
