/*
 * Turns OpenSSL failures into errors and reads a DER certificate into a shared owner.
 */
#include "server/openssl_helpers.hpp"

#include <openssl/err.h>

namespace velka::server {

Error OpenSSLError(std::string_view what) {
  std::string message(what);
  // The earliest entry names the cause; later ones only add nesting.
  if (unsigned long code = ERR_get_error(); code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) {
      message += ": ";
      message += reason;
    }
  }
  // ERR_get_error took only the earliest entry; any left would be read as the cause of the next
  // failure.
  ERR_clear_error();
  return Error(std::move(message));
}

ErrorOr<SharedCertificate> ParseCertificateDER(std::string_view der) {
  const unsigned char* next = BytesOf(der);
  // d2i_X509 moves next past the bytes it read, which lets the check below find leftovers.
  OwnedCert cert(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
  if (!cert) return OpenSSLError("could not parse certificate");
  if (next != BytesOf(der) + der.size()) return Error("could not parse certificate: trailing data");
  return SharedCertificate(cert.release(), X509_free);
}

}  // namespace velka::server
