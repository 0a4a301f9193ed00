#include "server/orders/client_name.hpp"

#include <openssl/x509.h>

#include <memory>

namespace velka::orders {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

ErrorOr<std::string> subjectCommonName(const std::string& der) {
  auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  if (!cert) return Error("could not parse peer certificate");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::string();
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return Error("could not read peer certificate common name");
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

}  // namespace

ErrorOr<std::string> getClientName(const http::Request& request) {
  if (!request.tls) return Error("request is missing TLS, cannot get client name");
  if (request.peerCertificates.empty()) return Error("no peer certificates");
  if (request.peerCertificates.size() > 1) return Error("more than one peer certificate");
  return subjectCommonName(request.peerCertificates.front());
}

}  // namespace velka::orders
