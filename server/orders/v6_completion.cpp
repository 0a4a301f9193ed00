/*
 * Builds the pieces of a complete order's answer. Signature lets SignatureTemplate write the
 * unsigned XML, has it signed with the user's key and encodes the result, while OcspResponse does
 * the same for the certificate status. NewCompletionData then joins those two ready texts with the
 * user's names and the values derived from the personal number. Nothing here keeps state between
 * calls. Signing errors go back to the caller, but a failed hash or certificate encoding ends in
 * log::Fatal.
 */
#include "server/orders/v6_completion.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/html/escape.hpp"
#include "platform/log/log.hpp"
#include "server/internal/personal_number_hash.hpp"
#include "server/orders/user_names.hpp"
#include "server/signing/ocsp_response.hpp"
#include "server/signing/xml_signature.hpp"

namespace velka::orders::v6 {
namespace {

// Returns the 32 raw bytes, not hex. They can include zero bytes, so the result must be handled by
// its length and not as a C string.
std::string sha256(std::string_view text) {
  std::string digest(32, '\0');
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    log::Fatal("could not compute SHA-256");
  }
  return digest;
}

std::string der(const X509& cert) {
  unsigned char* bytes = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself. The caller owns it, so the bytes
  // are copied out and then released with OPENSSL_free.
  const int size = i2d_X509(&cert, &bytes);
  if (size <= 0) log::Fatal("could not encode a stored certificate as DER");
  std::string encoded(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  OPENSSL_free(bytes);
  return encoded;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes. For 32 bytes that is 4 * 11 + 1 = 45, and the resize below cuts it to
  // the 44 that count.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  encoded.resize(static_cast<size_t>(length));
  return encoded;
}

// The element that the signature's reference points to.
std::string signedData(const db::OrderEvent& order) {
  // The Id must stay equal to the "#bidSignedData" reference in SignatureTemplate, or the signer
  // cannot find the element to digest.
  std::string xml =
      R"(<bankIdSignedData xmlns="http://www.bankid.com/signature/v1.0.0/types" Id="bidSignedData">)";
  // Data that the order does not have leaves its element out altogether, so absent and empty
  // values give different documents.
  if (order.UserVisibleData) {
    xml += R"(<usrVisibleData charset="UTF-8" visible="wysiwys">)";
    html::AppendEscaped(xml, *order.UserVisibleData);
    xml += "</usrVisibleData>";
  }
  if (order.UserNonVisibleData) {
    xml += "<usrNonVisibleData>";
    html::AppendEscaped(xml, *order.UserNonVisibleData);
    xml += "</usrNonVisibleData>";
  }
  xml += "<srvInfo><name>Velka</name><nonce>";
  // Derived from the order reference rather than drawn at random, so that building the document
  // again gives the same bytes and so the same signature. The "nonce " prefix keeps this hash
  // apart from the one in Uhi.
  xml += base64(sha256("nonce " + order.OrderRef.value_or("")));
  xml += "</nonce></srvInfo><clientInfo><funcId>";
  // Every flow other than "sign", a missing one included, is written as Identification.
  xml += order.OrderFlow.value_or("") == "sign" ? "Signing" : "Identification";
  xml += "</funcId><host><externalIP>";
  html::AppendEscaped(xml, order.EndUserIp.value_or(""));
  xml += "</externalIP></host></clientInfo></bankIdSignedData>";
  return xml;
}

}  // namespace

std::string Uhi(std::string_view personalNumber) {
  // 24 is a multiple of three, so the Base64 text ends without "=" padding.
  return base64(sha256("uhi " + std::string(personalNumber)).substr(0, 24));
}

std::string BankIdIssueDate(std::string_view personalNumber) {
  using namespace std::chrono;
  constexpr sys_days kFirstDay = 2015y / January / 1;
  constexpr sys_days kLastDay = 2024y / December / 31;
  // The 1 added makes the last day reachable: the range has 3653 days, so remainder 0 gives
  // 2015-01-01, 31 gives 2015-02-01 and 3652 gives 2024-12-31.
  const auto span = static_cast<uint64_t>((kLastDay - kFirstDay).count() + 1);
  const year_month_day date{kFirstDay + days(internal::PersonalNumberHash(personalNumber) % span)};
  return fmt::format("{:04}-{:02}-{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string SignatureTemplate(const db::OrderEvent& order, const X509& user, const X509& issuer) {
  // Exclusive canonicalization throughout, so that each signed element
  // digests the same wherever a relying party moves it.
  constexpr std::string_view kCanonicalization =
      R"(Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#")";
  constexpr std::string_view kDigestMethod =
      R"(<DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><DigestValue/>)";
  const std::string transforms =
      fmt::format("<Transforms><Transform {}/></Transforms>", kCanonicalization);
  // No whitespace is put between the elements: canonicalization keeps it, so inside a referenced
  // element it would change the digest.
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="no"?>)"
                    R"(<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo>)";
  xml += fmt::format("<CanonicalizationMethod {}/>", kCanonicalization);
  xml += R"(<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>)";
  xml += R"(<Reference Type="http://www.bankid.com/signature/v1.0.0/types" URI="#bidSignedData">)";
  xml += transforms;
  xml += kDigestMethod;
  // This second reference covers the KeyInfo, which ties the certificates to the signature:
  // replacing one of them would break its digest.
  xml += R"(</Reference><Reference URI="#bidKeyInfo">)";
  xml += transforms;
  xml += kDigestMethod;
  xml += R"(</Reference></SignedInfo><SignatureValue/><KeyInfo Id="bidKeyInfo"><X509Data>)";
  // The user's certificate goes first and its issuer's second. The loop goes over pointers because
  // X509 is an opaque type that cannot be copied into a list.
  for (const X509* cert : {&user, &issuer}) {
    xml += "<X509Certificate>";
    xml += base64(der(*cert));
    xml += "</X509Certificate>";
  }
  xml += "</X509Data></KeyInfo><Object>";
  xml += signedData(order);
  xml += "</Object></Signature>";
  return xml;
}

// The certificate in the document and the key that signs it come from the same pair. With a
// mismatch, the signature would not verify against the embedded certificate.
ErrorOr<std::string> Signature(const db::OrderEvent& order, const CompletionSigners& signers) {
  auto signature = signing::SignTemplate(
      SignatureTemplate(order, *signers.user.Cert, *signers.userCA.Cert), *signers.user.PrivateKey);
  if (!signature) return signature.error().Wrap("could not sign completion data");
  return base64(*signature);
}

ErrorOr<std::string> OcspResponse(const CompletionSigners& signers) {
  auto ocsp = signing::GoodOcspResponse(*signers.user.Cert, *signers.userCA.Cert,
                                        *signers.ocspSigner.Cert, *signers.ocspSigner.PrivateKey);
  if (!ocsp) return ocsp.error().Wrap("could not make OCSP response");
  return base64(*ocsp);
}

// The names and the two texts are taken by value so that they can be moved into the result.
CollectCompletionData NewCompletionData(const db::OrderEvent& order, const db::OrderOption& option,
                                        std::string_view personalNumber, UserNames names,
                                        std::string signature, std::string ocspResponse) {
  CollectCompletionData data{
      .User = {.PersonalNumber = std::string(personalNumber),
               .Name = std::move(names.name),
               .GivenName = std::move(names.givenName),
               .Surname = std::move(names.surname)},
      .Device = {.IpAddress = order.EndUserIp.value_or(""), .Uhi = Uhi(personalNumber)},
      .BankIdIssueDate = BankIdIssueDate(personalNumber),
      .Signature = std::move(signature),
      .OcspResponse = std::move(ocspResponse),
  };
  // StepUp and Risk stay unset unless the order's option asks for them, and their descriptions
  // carry kOmitEmpty.
  if (option.Mrtd) data.StepUp = CompletionStepUp{.Mrtd = true};
  if (option.ReturnRisk) data.Risk = "low";
  return data;
}

}  // namespace velka::orders::v6
