#pragma once

#include <string>
#include <string_view>

#include <openssl/types.h>

#include "platform/error/error.hpp"

// XML signatures made with xmlsec and its OpenSSL back end.
namespace velka::signing {

// Fills in the one <Signature> template of the document: the digest of each
// reference and the signature value, made with key. The template names its
// own canonicalization, signature and digest methods; the key's
// certificates, when wanted, are already in its KeyInfo. Attributes named
// "Id" anywhere below the Signature element are what "#id" references point
// to. The document is parsed without network access and without expanding
// entities, and is written back as UTF-8 with its XML declaration.
ErrorOr<std::string> SignTemplate(std::string_view templateXml, EVP_PKEY& key);

}  // namespace velka::signing
