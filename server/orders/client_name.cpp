#include "server/orders/client_name.hpp"

#include <cstdint>
#include <string_view>

#include <openssl/x509.h>

#include "platform/owned/owned.hpp"

namespace velka::orders {
namespace {

// One DER element: its tag and the bytes of the whole element and of its
// content. Only what certificates use: one-byte tags, definite lengths.
struct Element {
  uint8_t tag = 0;
  std::string_view whole;
  std::string_view content;
};

bool readElement(std::string_view& der, Element& element) {
  if (der.size() < 2) return false;
  size_t header = 2;
  size_t length = static_cast<uint8_t>(der[1]);
  if (length & 0x80) {
    size_t octets = length & 0x7f;
    if (octets == 0 || octets > sizeof(size_t) || der.size() < 2 + octets) return false;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | static_cast<uint8_t>(der[2 + i]);
    header += octets;
  }
  if (der.size() - header < length) return false;
  element.tag = static_cast<uint8_t>(der[0]);
  element.whole = der.substr(0, header + length);
  element.content = der.substr(header, length);
  der.remove_prefix(header + length);
  return true;
}

// The subject Name of a certificate, found by walking its DER rather than
// parsing the whole certificate: a full parse decodes the public key too,
// which costs far more than the rest of a ping.
bool findSubject(std::string_view der, std::string_view& subject) {
  constexpr uint8_t kSequence = 0x30, kExplicitVersion = 0xa0;
  Element certificate, tbs, field;
  if (!readElement(der, certificate) || certificate.tag != kSequence) return false;
  std::string_view body = certificate.content;
  if (!readElement(body, tbs) || tbs.tag != kSequence) return false;
  std::string_view fields = tbs.content;
  // [0] version (optional), serial number, signature algorithm, issuer,
  // validity, then the subject.
  if (!readElement(fields, field)) return false;
  if (field.tag == kExplicitVersion && !readElement(fields, field)) return false;
  for (int skipped = 0; skipped < 4; ++skipped) {
    if (!readElement(fields, field)) return false;
  }
  if (field.tag != kSequence) return false;
  subject = field.whole;
  return true;
}

ErrorOr<std::string> subjectCommonName(const std::string& der) {
  std::string_view subjectDer;
  if (!findSubject(der, subjectDer)) return Error("could not parse peer certificate");
  auto* bytes = reinterpret_cast<const unsigned char*>(subjectDer.data());
  Owned<X509_NAME, X509_NAME_free> subject(
      d2i_X509_NAME(nullptr, &bytes, static_cast<long>(subjectDer.size())));
  if (!subject) return Error("could not parse peer certificate");
  int index = X509_NAME_get_index_by_NID(subject.get(), NID_commonName, -1);
  if (index < 0) return std::string();
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject.get(), index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return Error("could not read peer certificate common name");
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

// Decoding a Name costs more than the rest of a request, and a client sends
// the same certificate again and again: each I/O thread remembers the last
// certificate it read and the name found in it.
ErrorOr<std::string> cachedCommonName(const std::string& der) {
  struct Last {
    std::string der;
    ErrorOr<std::string> name = std::string();
  };
  thread_local Last last;
  if (last.der != der) {
    last.name = subjectCommonName(der);
    last.der = der;
  }
  return last.name;
}

}  // namespace

ErrorOr<std::string> getClientName(const http::Request& request) {
  if (!request.tls) return Error("request is missing TLS, cannot get client name");
  if (request.peerCertificates.empty()) return Error("no peer certificates");
  if (request.peerCertificates.size() > 1) return Error("more than one peer certificate");
  return cachedCommonName(request.peerCertificates.front());
}

}  // namespace velka::orders
