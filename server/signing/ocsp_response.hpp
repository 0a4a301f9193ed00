#pragma once

#include <string>

#include <openssl/types.h>

#include "platform/error/error.hpp"

// OCSP responses about certificates this server issued.
namespace velka::signing {

// A DER OCSP response: successful, basic, one answer "good" for subject
// (identified by SHA-1 hashes of its issuer's name and key, and its serial
// number), valid from now, produced now, signed with SHA-256 by the
// responder, whose certificate is in the response and is identified by
// name.
ErrorOr<std::string> GoodOcspResponse(X509& subject, X509& issuer, X509& responder,
                                      EVP_PKEY& responderKey);

}  // namespace velka::signing
