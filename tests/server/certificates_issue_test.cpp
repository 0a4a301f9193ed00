#include "server/certificates.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/owned/owned.hpp"
#include "tests/server/certificates_test_support.hpp"

namespace velka::server {
namespace {

using fixtures::BytesOf;
using fixtures::derOf;
using fixtures::hex;
using fixtures::pairs;
using fixtures::sha1;
using ::testing::HasSubstr;

// The RFC 5280 key identifier of the certificate's public key, worked out here
// from the key's bits.
std::string publicKeyId(const X509& cert) { return sha1(BytesOf(X509_get0_pubkey_bitstr(&cert))); }

// "SN=value" per attribute, in order, with the string type added when it is
// not PrintableString. Each attribute must sit in an RDN of its own.
std::vector<std::string> attributesOf(const X509_NAME* name) {
  std::vector<std::string> attributes;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    std::string text = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    text += "=" + BytesOf(value);
    if (ASN1_STRING_type(value) != V_ASN1_PRINTABLESTRING) {
      text += std::string(" (") + ASN1_tag2str(ASN1_STRING_type(value)) + ")";
    }
    EXPECT_EQ(X509_NAME_ENTRY_set(entry), i) << text << " shares an RDN";
    attributes.push_back(text);
  }
  return attributes;
}

// "name [critical] value-in-hex" per extension, in order.
std::vector<std::string> extensionsOf(const X509& cert) {
  std::vector<std::string> extensions;
  for (int i = 0; i < X509_get_ext_count(&cert); ++i) {
    X509_EXTENSION* extension = X509_get_ext(&cert, i);
    std::string text = OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension)));
    if (X509_EXTENSION_get_critical(extension)) text += " critical";
    text += " " + hex(BytesOf(X509_EXTENSION_get_data(extension)));
    extensions.push_back(text);
  }
  return extensions;
}

// "DNS:name" and "IP:bytes-in-hex" per subject alternative name, in order.
std::vector<std::string> alternativeNamesOf(const X509& cert) {
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, nullptr, nullptr)));
  std::vector<std::string> texts;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      texts.push_back("DNS:" + BytesOf(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      texts.push_back("IP:" + hex(BytesOf(name->d.iPAddress)));
    } else {
      texts.push_back("other");
    }
  }
  return texts;
}

std::string formatted(const std::tm& time) {
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &time);
  return text;
}

// Not before the moment of issue, not after ten calendar years later, both
// as UTCTime to the second.
void expectTenYearValidity(const X509& cert, std::time_t issuedFrom) {
  const ASN1_TIME* notBefore = X509_get0_notBefore(&cert);
  const ASN1_TIME* notAfter = X509_get0_notAfter(&cert);
  for (const ASN1_TIME* time : {notBefore, notAfter}) {
    EXPECT_EQ(ASN1_STRING_type(time), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_length(time), 13) << BytesOf(time);  // YYMMDDHHMMSSZ
  }
  EXPECT_GE(ASN1_TIME_cmp_time_t(notBefore, issuedFrom), 0);
  EXPECT_LE(ASN1_TIME_cmp_time_t(notBefore, std::time(nullptr)), 0);

  std::tm from{};
  std::tm to{};
  ASSERT_EQ(ASN1_TIME_to_tm(notBefore, &from), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(notAfter, &to), 1);
  std::tm expected = from;
  expected.tm_year += 10;
  // Ten years after a leap year is never one: 29 February moves on to 1 March.
  if (from.tm_mon == 1 && from.tm_mday == 29) expected.tm_mon = 2, expected.tm_mday = 1;
  EXPECT_EQ(formatted(to), formatted(expected));
}

// A fresh two-prime RSA key of 2048 bits with exponent 65537 that belongs
// to the certificate.
void expectRSAKeyOfCertificate(const ChainedKeyPair& pair) {
  EVP_PKEY* key = pair.PrivateKey.get();
  EXPECT_TRUE(EVP_PKEY_is_a(key, "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* exponent = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &exponent), 1);
  Owned<BIGNUM, BN_free> ownedExponent(exponent);
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  EXPECT_EQ(X509_check_private_key(pair.Cert.get(), key), 1);
}

constexpr const char* caKeyUsage = "keyUsage critical 03020284";    // digitalSignature, keyCertSign
constexpr const char* leafKeyUsage = "keyUsage critical 03020780";  // digitalSignature
constexpr const char* extendedKeyUsage =                            // clientAuth, then serverAuth
    "extendedKeyUsage 301406082b0601050507030206082b06010505070301";
constexpr const char* caBasicConstraints = "basicConstraints critical 30030101ff";
constexpr const char* leafSubjectKeyId = "subjectKeyIdentifier 04050102030406";
constexpr const char* loopbackNames =  // IP 127.0.0.1 in 4 bytes, ::1 in 16
    "87047f000001"
    "871000000000000000000000000000000001";

TEST(CertificateProfileTest, EachKindHasItsFieldsAndExtensionsInOrder) {
  const auto& made = pairs();
  const auto& serverCA = *made.serverCA.CA;
  const auto& clientCA = *made.clientCA.CA;
  struct Case {
    const char* kind;
    const ChainedKeyPair& pair;
    const ChainedKeyPair& issuer;
    std::vector<std::string> subject;
    std::vector<std::string> extensions;
  };
  const Case cases[] = {
      {"server CA",
       serverCA,
       serverCA,
       {"C=SE", "ST=", "L=", "street=", "postalCode=", "O=Velka BankID CA", "CN=server-ca"},
       {caKeyUsage, extendedKeyUsage, caBasicConstraints,
        "subjectKeyIdentifier 0414" + hex(publicKeyId(*serverCA.Cert))}},
      {"client CA",
       clientCA,
       clientCA,
       {"C=SE", "ST=", "L=", "street=", "postalCode=", "O=Velka BankID client CA", "CN=client-ca"},
       {caKeyUsage, extendedKeyUsage, caBasicConstraints,
        "subjectKeyIdentifier 0414" + hex(publicKeyId(*clientCA.Cert))}},
      {"server certificate",
       *made.server,
       serverCA,
       {"C=SE", "ST=", "L=", "street=", "postalCode=", "O=Velka BankID"},
       {leafKeyUsage, extendedKeyUsage, leafSubjectKeyId,
        "authorityKeyIdentifier 30168014" + hex(publicKeyId(*serverCA.Cert)),
        // DNS "localhost", then the loopback addresses
        std::string("subjectAltName 3023") + "82096c6f63616c686f7374" + loopbackNames}},
      {"client certificate",
       *made.client,
       clientCA,
       {"C=SE", "ST=", "L=", "street=", "postalCode=", "O=Velka BankID client", "CN=default"},
       {leafKeyUsage, extendedKeyUsage, leafSubjectKeyId,
        "authorityKeyIdentifier 30168014" + hex(publicKeyId(*clientCA.Cert)),
        std::string("subjectAltName 3018") + loopbackNames}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    X509* cert = c.pair.Cert.get();
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 2019);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(c.issuer.Cert.get())), 1);
    EXPECT_EQ(attributesOf(X509_get_subject_name(cert)), c.subject);
    EXPECT_EQ(derOf(X509_get_issuer_name(cert)), derOf(X509_get_subject_name(c.issuer.Cert.get())));
    expectTenYearValidity(*cert, made.madeFrom);
    expectRSAKeyOfCertificate(c.pair);
    EXPECT_EQ(extensionsOf(*cert), c.extensions);
  }
}

TEST(CertificateProfileTest, ServerCertificateNamesTheCustomDomainAsGiven) {
  const auto& made = pairs();
  struct Case {
    const char* name;
    std::optional<std::string> customDomain;
    std::vector<std::string> alternativeNames;
  };
  const std::string ipv4 = "IP:7f000001";
  const std::string ipv6 = "IP:00000000000000000000000000000001";
  const Case cases[] = {
      {"none", std::nullopt, {"DNS:localhost", ipv4, ipv6}},
      {"host name", "bankid.example.com", {"DNS:localhost", "DNS:bankid.example.com", ipv4, ipv6}},
      {"empty", "", {"DNS:localhost", "DNS:", ipv4, ipv6}},
      {"IP address text", "192.168.1.10", {"DNS:localhost", "DNS:192.168.1.10", ipv4, ipv6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = made.serverCA.CreateCustomDomain(c.customDomain);
    ASSERT_TRUE(server) << server.error().message();
    X509* cert = (*server)->Cert.get();
    EXPECT_EQ(alternativeNamesOf(*cert), c.alternativeNames);
    // Every start issues a new key under the same serial number and subject.
    EXPECT_NE(EVP_PKEY_eq((*server)->PrivateKey.get(), made.server->PrivateKey.get()), 1);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 2019);
    EXPECT_EQ(derOf(X509_get_subject_name(cert)),
              derOf(X509_get_subject_name(made.server->Cert.get())));
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(made.serverCA.CA->Cert.get())), 1);
  }
}

TEST(CertificateProfileTest, NonASCIICustomDomainIsRefused) {
  auto server = pairs().serverCA.CreateCustomDomain("bankid.exämple.se");
  ASSERT_FALSE(server);
  EXPECT_THAT(server.error().message(), HasSubstr("cannot be encoded as an IA5String"));
}

TEST(CertificateProfileTest, CommonNameOutsidePrintableStringIsUTF8) {
  auto client = pairs().clientCA.Create("test_åäö");
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(attributesOf(X509_get_subject_name((*client)->Cert.get())).back(),
            "CN=test_åäö (UTF8STRING)");
}

}  // namespace
}  // namespace velka::server
