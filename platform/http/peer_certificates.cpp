/*
 * Reads an OpenSSL session's peer certificates into DER strings, encoding each in two passes: one
 * to measure, one to write.
 */
#include "platform/http/peer_certificates.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/owned/owned.hpp"

namespace velka::http {
namespace {

std::string toDer(X509* cert) {
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return "";
  std::string der(static_cast<size_t>(length), '\0');
  // i2d_X509 advances the pointer it is given past the bytes written, so it gets this separate
  // one.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &out);
  return der;
}

}  // namespace

// On a server OpenSSL keeps the leaf apart from the rest of the chain.
std::vector<std::string> PeerCertificates(SSL* ssl) {
  std::vector<std::string> certificates;
  // This reference is ours and Owned frees it; the chain below is only borrowed from ssl and must
  // not be freed.
  Owned<X509, X509_free> leaf(SSL_get1_peer_certificate(ssl));
  if (!leaf) return certificates;
  certificates.push_back(toDer(leaf.get()));
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      certificates.push_back(toDer(sk_X509_value(chain, i)));
    }
  }
  return certificates;
}

}  // namespace velka::http
