#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "server/certificates.hpp"
#include "server/db/db.hpp"
#include "server/orders/user_names.hpp"
#include "server/orders/v6_bodies.hpp"

// The completion data of API v6.0. Everything in it but the OCSP response's
// times is derived from the order's stored values and the user's stored
// certificate, so every collect of a complete order can repeat it.
namespace velka::orders::v6 {

// Who signs a completion: the user's own key pair, the CA that certified it,
// and the OCSP signer that vouches for the user's certificate.
struct CompletionSigners {
  const server::ChainedKeyPair& user;
  const server::ChainedKeyPair& userCA;
  const server::ChainedKeyPair& ocspSigner;
};

// The completion data of the order for the user of the personal number,
// with the names given, the signature made by Signature and the OCSP
// response made by OcspResponse. risk is "low" when asked for; stepUp.mrtd
// is true when mrtd was required.
CollectCompletionData NewCompletionData(const db::OrderEvent& order, const db::OrderOption& option,
                                        std::string_view personalNumber, UserNames names,
                                        std::string signature, std::string ocspResponse);

// Base64 of an OCSP response that says the user's certificate is good,
// produced at this call and signed by the OCSP signer.
ErrorOr<std::string> OcspResponse(const CompletionSigners& signers);

// The completion data's signature: Base64 of the order's signed document,
// signed with the user's key. The same order and signers give the same text.
ErrorOr<std::string> Signature(const db::OrderEvent& order, const CompletionSigners& signers);

// The device id of the personal number: Base64 of 24 bytes of its SHA-256,
// 32 characters, the same for every order of that number.
std::string Uhi(std::string_view personalNumber);

// A day between 2015-01-01 and 2024-12-31 chosen by the personal number, as
// "YYYY-MM-DDZ".
std::string BankIdIssueDate(std::string_view personalNumber);

// The order's XML signature document before it is signed: the user-visible
// and non-visible data as the relying party sent them (Base64) inside a
// bankIdSignedData object, and a KeyInfo with the user's certificate and
// its issuer's; SignedInfo references both, with empty digests and an empty
// signature value for the signer to fill in (RSA-SHA256, SHA-256 digests,
// exclusive canonicalization).
std::string SignatureTemplate(const db::OrderEvent& order, const X509& user, const X509& issuer);

}  // namespace velka::orders::v6
