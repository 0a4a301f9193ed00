/*
 * Builds a signed OCSP answer with OpenSSL in a fixed order: the certificate's status goes into a
 * basic response, which is then signed, wrapped and encoded as DER. A step that fails returns
 * through failed, which adds OpenSSL's own reason to the message when one is queued.
 */
#include "server/signing/ocsp_response.hpp"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "platform/owned/owned.hpp"

namespace velka::signing {
namespace {

Error failed(std::string_view what) {
  // Takes the oldest queued error; the rest are cleared so that a later failure on this thread
  // does not report them.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message = "ocsp: " + std::string(what);
  if (code != 0) message += std::string(": ") + ERR_reason_error_string(code);
  return Error(message);
}

}  // namespace

ErrorOr<std::string> GoodOcspResponse(X509& subject, X509& issuer, X509& responder,
                                      EVP_PKEY& responderKey) {
  Owned<OCSP_BASICRESP, OCSP_BASICRESP_free> basic(OCSP_BASICRESP_new());
  if (!basic) return failed("could not allocate response");
  // The response keeps a copy of the id.
  Owned<OCSP_CERTID, OCSP_CERTID_free> id(OCSP_cert_to_id(EVP_sha1(), &subject, &issuer));
  Owned<ASN1_TIME, ASN1_TIME_free> thisUpdate(X509_gmtime_adj(nullptr, 0));
  if (!id || !thisUpdate) return failed("could not describe the certificate");
  // A good status has no revocation reason or time, and the null nextUpdate leaves that field out.
  if (!OCSP_basic_add1_status(basic.get(), id.get(), V_OCSP_CERTSTATUS_GOOD, 0, nullptr,
                              thisUpdate.get(), nullptr)) {
    return failed("could not add the certificate's status");
  }
  if (!OCSP_basic_sign(basic.get(), &responder, &responderKey, EVP_sha256(), nullptr, 0)) {
    return failed("could not sign response");
  }
  Owned<OCSP_RESPONSE, OCSP_RESPONSE_free> response(
      OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
  if (!response) return failed("could not wrap response");
  // Starting from null makes OpenSSL allocate the buffer, so it is freed here after the copy.
  unsigned char* der = nullptr;
  const int size = i2d_OCSP_RESPONSE(response.get(), &der);
  if (size <= 0) return failed("could not encode response");
  std::string encoded(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return encoded;
}

}  // namespace velka::signing
