#pragma once

#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "server/certificates.hpp"

// What the certificate tests share: the key pairs they inspect, made once,
// and ways to look at OpenSSL's objects as bytes.
namespace velka::server::fixtures {

// RSA keys are slow to make, so the tests share one pair of each kind.
struct sharedPairs {
  std::time_t madeFrom;  // no certificate here was issued before this
  ServerCA serverCA;
  ClientCA clientCA;
  SharedChainedKeyPair server;  // without a custom domain
  SharedChainedKeyPair client;  // "default"
};

template <typename T>
T valueOrThrow(ErrorOr<T> made) {
  if (!made) throw std::runtime_error(made.error().message());
  return std::move(*made);
}

inline const sharedPairs& pairs() {
  static const sharedPairs made = [] {
    std::time_t from = std::time(nullptr);
    auto serverCA = valueOrThrow(newServerCA("server-ca"));
    auto clientCA = valueOrThrow(newClientCA("client-ca"));
    auto server = valueOrThrow(serverCA.CreateCustomDomain(std::nullopt));
    auto client = valueOrThrow(clientCA.Create("default"));
    return sharedPairs{from, serverCA, clientCA, server, client};
  }();
  return made;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xf]);
  }
  return out;
}

inline std::string BytesOf(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(ASN1_STRING_length(text)));
}

inline std::string derOf(const X509& cert) {
  std::string der(static_cast<size_t>(i2d_X509(&cert, nullptr)), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(&cert, &out);
  return der;
}

inline std::string derOf(const X509_NAME* name) {
  std::string der(static_cast<size_t>(i2d_X509_NAME(name, nullptr)), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_NAME(name, &out);
  return der;
}

inline std::string sha1(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace velka::server::fixtures
