#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "platform/error/error.hpp"

// The server's own small PKI: RSA key pairs with their certificates, the PEM
// and PKCS#12 encodings they travel in, and the two certificate authorities
// that issue the order API's TLS certificate and the relying parties' client
// certificates.
namespace velka::server {

// OpenSSL objects shared by reference; the last owner frees them.
using SharedCertificate = std::shared_ptr<X509>;
using SharedPrivateKey = std::shared_ptr<EVP_PKEY>;

// An RSA private key with the certificate of its public half. Made once and
// never changed afterwards, so it is shared freely between threads.
struct ChainedKeyPair {
  SharedPrivateKey PrivateKey;
  // Parsed from DER (or, for a user certificate just issued, as signed) and
  // never modified afterwards, so OpenSSL writes back the same bytes every
  // time.
  SharedCertificate Cert;
};
using SharedChainedKeyPair = std::shared_ptr<const ChainedKeyPair>;

// One "CERTIFICATE" PEM block of the certificate's DER: base64 in lines of
// 64 characters, "\n" line ends, ending with the line feed after the end line.
// Empty when the certificate cannot be encoded.
std::string ToCertificatePEM(const X509& cert);

// One "PRIVATE KEY" PEM block holding the key as PKCS#8, laid out like
// ToCertificatePEM. The PKCS#1 form is never written.
ErrorOr<std::string> ToPrivateKeyPEM(const EVP_PKEY& key);

// Strict readers for the texts above. Text before the begin line is skipped;
// the block must have exactly the reader's type, and nothing but the end
// line's own line ending may follow it.
ErrorOr<SharedCertificate> ParseCertificatePEM(std::string_view pem);
// Accepts only an RSA key in PKCS#8.
ErrorOr<SharedPrivateKey> ParsePrivateKeyPEM(std::string_view pem);

// A PKCS#12 file in the legacy profile that common tools and operating
// systems import: the certificate encrypted with 40-bit RC2, the key shrouded
// with triple DES, both tagged with the SHA-1 of the certificate's DER as
// local key id, and an HMAC-SHA-1 over the whole. The pass phrase is UTF-8
// and may hold only characters up to U+FFFF; the empty one is used as it is.
ErrorOr<std::string> ToP12(std::string_view passphrase, const EVP_PKEY& key, const X509& cert);

// The same contents in the profile current runtimes open without a legacy
// switch: both bags encrypted with AES-256-CBC under PBES2 (PBKDF2 with
// HMAC-SHA-256, 2048 iterations), and an HMAC-SHA-256 over the whole with
// 2048 iterations.
ErrorOr<std::string> ToModernP12(std::string_view passphrase, const EVP_PKEY& key,
                                 const X509& cert);

// The TLS server credential of a pair: a chain of exactly the pair's own
// certificate (no CA certificate is added, so clients need the CA as their
// trust anchor) and its private key, both as PEM for the TLS layer.
struct TLSCertificate {
  std::string CertificateChainPEM;
  std::string PrivateKeyPEM;
};
ErrorOr<TLSCertificate> ToTLSCertificate(const ChainedKeyPair& pair);

// Signs the TLS certificate that the order API presents.
struct ServerCA {
  SharedChainedKeyPair CA;

  // A fresh server certificate for "localhost", the custom domain when given
  // (taken as it is, as a DNS name) and the loopback addresses. A custom
  // domain with characters outside ASCII is an error.
  ErrorOr<SharedChainedKeyPair> CreateCustomDomain(
      const std::optional<std::string>& customDomain) const;
};

// Signs the client certificates that relying parties present.
struct ClientCA {
  SharedChainedKeyPair CA;

  ErrorOr<SharedChainedKeyPair> Create(std::string_view commonName) const;
};

// Signs the certificates of end users, which sign their completed orders,
// and the certificate that signs OCSP responses about them.
struct UserCA {
  SharedChainedKeyPair CA;

  // A certificate for the users' key (newUserKey's pair: the key and the
  // certificate that carries it), whose public key it copies as encoded:
  // no key is generated, encoded or decoded, so issuing costs about one
  // signature. Subject C=SE, surname, given name, the personal number as
  // serialNumber and "given name surname" as common name; a random serial
  // number. The certificate is kept as signed, not read back from DER, so
  // OpenSSL has not decoded its public key: X509_get0_pubkey of it is null,
  // and the key is the pair's.
  ErrorOr<SharedChainedKeyPair> CreateUser(const ChainedKeyPair& userKey,
                                           std::string_view personalNumber,
                                           std::string_view givenName,
                                           std::string_view surname) const;
  // Extended key usage OCSPSigning only.
  ErrorOr<SharedChainedKeyPair> CreateOcspSigner() const;
};

// Self-signed authorities, each with a fresh RSA key.
ErrorOr<ServerCA> newServerCA(std::string_view commonName);
ErrorOr<ClientCA> newClientCA(std::string_view commonName);
ErrorOr<UserCA> newUserCA(std::string_view commonName);
// A fresh RSA key for end users' certificates, with a self-signed
// certificate (organisation "Velka BankID user key") that only carries it
// into the store: no authority vouches for it.
ErrorOr<SharedChainedKeyPair> newUserKey(std::string_view commonName);

}  // namespace velka::server
