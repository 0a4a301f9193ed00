#include "server/certificates.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/owned/owned.hpp"

extern char** environ;

namespace velka::server {
namespace {

using ::testing::HasSubstr;

// RSA keys are slow to make, so the tests share one pair of each kind.
struct sharedPairs {
  std::time_t madeFrom;  // no certificate here was issued before this
  ServerCA serverCA;
  ClientCA clientCA;
  SharedChainedKeyPair server;  // without a custom domain
  SharedChainedKeyPair client;  // "default"
};

template <typename T>
T valueOrThrow(ErrorOr<T> made) {
  if (!made) throw std::runtime_error(made.error().message());
  return std::move(*made);
}

const sharedPairs& pairs() {
  static const sharedPairs made = [] {
    std::time_t from = std::time(nullptr);
    auto serverCA = valueOrThrow(newServerCA("server-ca"));
    auto clientCA = valueOrThrow(newClientCA("client-ca"));
    auto server = valueOrThrow(serverCA.CreateCustomDomain(std::nullopt));
    auto client = valueOrThrow(clientCA.Create("default"));
    return sharedPairs{from, serverCA, clientCA, server, client};
  }();
  return made;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xf]);
  }
  return out;
}

std::string bytesOf(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(ASN1_STRING_length(text)));
}

std::string derOf(const X509& cert) {
  std::string der(static_cast<size_t>(i2d_X509(&cert, nullptr)), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(&cert, &out);
  return der;
}

std::string derOf(const X509_NAME* name) {
  std::string der(static_cast<size_t>(i2d_X509_NAME(name, nullptr)), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_NAME(name, &out);
  return der;
}

std::string sha1(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The RFC 5280 key identifier of the certificate's public key, worked out here
// from the key's bits.
std::string publicKeyId(const X509& cert) { return sha1(bytesOf(X509_get0_pubkey_bitstr(&cert))); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

// "SN=value" per attribute, in order, with the string type added when it is
// not PrintableString. Each attribute must sit in an RDN of its own.
std::vector<std::string> attributesOf(const X509_NAME* name) {
  std::vector<std::string> attributes;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    std::string text = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    text += "=" + bytesOf(value);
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
    text += " " + hex(bytesOf(X509_EXTENSION_get_data(extension)));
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
      texts.push_back("DNS:" + bytesOf(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      texts.push_back("IP:" + hex(bytesOf(name->d.iPAddress)));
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
    EXPECT_EQ(ASN1_STRING_length(time), 13) << bytesOf(time);  // YYMMDDHHMMSSZ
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

// ---- Certificate profiles ----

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

// ---- PEM ----

TEST(PEMWriterTest, WritesOpenSSLsLayoutAndReadsBack) {
  const ChainedKeyPair& pair = *pairs().client;

  std::string certPEM = ToCertificatePEM(*pair.Cert);
  Owned<BIO, BIO_free> certBIO(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_X509(certBIO.get(), pair.Cert.get()), 1);
  EXPECT_EQ(certPEM, bioText(certBIO.get()));
  auto cert = ParseCertificatePEM(certPEM);
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(derOf(**cert), derOf(*pair.Cert));

  auto keyPEM = ToPrivateKeyPEM(*pair.PrivateKey);
  ASSERT_TRUE(keyPEM) << keyPEM.error().message();
  EXPECT_TRUE(keyPEM->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  // OpenSSL writes unencrypted keys as PKCS#8 too.
  Owned<BIO, BIO_free> keyBIO(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey(keyBIO.get(), pair.PrivateKey.get(), nullptr, nullptr, 0,
                                     nullptr, nullptr),
            1);
  EXPECT_EQ(*keyPEM, bioText(keyBIO.get()));
  auto key = ParsePrivateKeyPEM(*keyPEM);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(EVP_PKEY_eq(key->get(), pair.PrivateKey.get()), 1);
}

TEST(PEMWriterTest, KeyWithoutPrivateHalfIsAnError) {
  EXPECT_FALSE(ToPrivateKeyPEM(*X509_get0_pubkey(pairs().client->Cert.get())));
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The PEM's base64 joined and cut into lines of the given length.
std::string rewrapped(const std::string& pem, size_t lineLength) {
  size_t bodyStart = pem.find('\n') + 1;
  size_t bodyEnd = pem.find("-----END");
  std::string base64 = replaceAll(pem.substr(bodyStart, bodyEnd - bodyStart), "\n", "");
  std::string body;
  for (size_t at = 0; at < base64.size(); at += lineLength)
    body += base64.substr(at, lineLength) + "\n";
  return pem.substr(0, bodyStart) + body + pem.substr(bodyEnd);
}

struct ReaderCase {
  const char* name;
  std::string input;
  std::string error;  // empty when the input is accepted
};

TEST(PEMReaderTest, CertificateReaderAcceptsOneBlockAndNothingAfterIt) {
  const std::string pem = ToCertificatePEM(*pairs().serverCA.CA->Cert);
  const std::string decodeError = "failed to decode PEM block containing certificate";
  const std::string withoutLastLineFeed = pem.substr(0, pem.size() - 1);
  const ReaderCase cases[] = {
      {"as written", pem, ""},
      {"text before the begin line", "server CA\nissued today\n" + pem, ""},
      {"CRLF line ends", replaceAll(pem, "\n", "\r\n"), ""},
      {"no line ending after the end line", withoutLastLineFeed, ""},
      {"blanks ending the end line", withoutLastLineFeed + " \t\n", ""},
      {"base64 lines of 76 characters", rewrapped(pem, 76), ""},
      {"extra line feed", pem + "\n", decodeError},
      {"trailing text", pem + "x", decodeError},
      {"two blocks", pem + pem, decodeError},
      {"text on the begin line", "x" + pem, decodeError},
      {"other type", replaceAll(pem, "CERTIFICATE", "X509 CERTIFICATE"), decodeError},
      {"private key", *ToPrivateKeyPEM(*pairs().client->PrivateKey), decodeError},
      {"no end line", pem.substr(0, pem.find("-----END")), decodeError},
      {"broken base64", replaceAll(pem, "-----\nMII", "-----\nM*I"), decodeError},
      {"empty", "", decodeError},
  };
  for (const auto& c : cases) {
    auto cert = ParseCertificatePEM(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(cert) << c.name << ": " << cert.error().message();
      EXPECT_EQ(derOf(**cert), derOf(*pairs().serverCA.CA->Cert)) << c.name;
    } else {
      ASSERT_FALSE(cert) << c.name;
      EXPECT_EQ(cert.error().message(), c.error) << c.name;
    }
  }
}

std::string traditionalPEM(EVP_PKEY* key) {
  Owned<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
      1);
  return bioText(bio.get());
}

TEST(PEMReaderTest, KeyReaderAcceptsOnlyRSAInPKCS8) {
  EVP_PKEY* rsa = pairs().client->PrivateKey.get();
  const std::string pem = *ToPrivateKeyPEM(*rsa);
  Owned<EVP_PKEY, EVP_PKEY_free> ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  const std::string ecPEM = *ToPrivateKeyPEM(*ec);
  ASSERT_TRUE(ecPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  const std::string pkcs1PEM = traditionalPEM(rsa);
  ASSERT_TRUE(pkcs1PEM.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));

  const std::string decodeError = "failed to decode PEM block containing private key";
  const ReaderCase cases[] = {
      {"as written", pem, ""},
      {"text before the begin line", "key:\n" + pem, ""},
      {"extra line feed", pem + "\n", decodeError},
      {"two blocks", pem + pem, decodeError},
      {"PKCS#1", pkcs1PEM, decodeError},
      {"certificate", ToCertificatePEM(*pairs().client->Cert), decodeError},
      {"elliptic-curve key in PKCS#8", ecPEM, "could not convert parsed key to RSA"},
  };
  for (const auto& c : cases) {
    auto key = ParsePrivateKeyPEM(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().message();
      EXPECT_EQ(EVP_PKEY_eq(key->get(), rsa), 1) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().message(), c.error) << c.name;
    }
  }
}

TEST(PEMReaderTest, ContentThatDoesNotParseGivesTheParsersError) {
  // A well-formed block of the right type around the bytes "hello".
  auto cert =
      ParseCertificatePEM("-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(cert);
  EXPECT_THAT(cert.error().message(), HasSubstr("could not parse certificate"));
  auto key =
      ParsePrivateKeyPEM("-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), HasSubstr("could not parse PKCS#8 private key"));
}

// ---- PKCS#12 ----

Owned<PKCS12, PKCS12_free> parseP12(const std::string& der) {
  const auto* next = reinterpret_cast<const unsigned char*>(der.data());
  return Owned<PKCS12, PKCS12_free>(d2i_PKCS12(nullptr, &next, static_cast<long>(der.size())));
}

// A PKCS#12 password-based encryption with an 8-byte salt and 2048 iterations.
void expectPBE(const X509_ALGOR* algorithm, int nid) {
  const ASN1_OBJECT* object = nullptr;
  int parameterType = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&object, &parameterType, &parameter, algorithm);
  EXPECT_EQ(OBJ_obj2nid(object), nid) << OBJ_nid2sn(OBJ_obj2nid(object));
  ASSERT_EQ(parameterType, V_ASN1_SEQUENCE);
  const std::string encoded = bytesOf(static_cast<const ASN1_STRING*>(parameter));
  const auto* next = reinterpret_cast<const unsigned char*>(encoded.data());
  Owned<PBEPARAM, PBEPARAM_free> pbe(
      d2i_PBEPARAM(nullptr, &next, static_cast<long>(encoded.size())));
  ASSERT_TRUE(pbe);
  EXPECT_EQ(ASN1_STRING_length(pbe->salt), 8);
  EXPECT_EQ(ASN1_INTEGER_get(pbe->iter), 2048);
}

// The bag's only attribute is localKeyId, with this value.
void expectOnlyLocalKeyId(const PKCS12_SAFEBAG* bag, const std::string& keyId) {
  const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(bag);
  EXPECT_EQ(X509at_get_attr_count(attributes), 1);
  const ASN1_TYPE* localKeyId = PKCS12_get_attr_gen(attributes, NID_localKeyID);
  ASSERT_TRUE(localKeyId);
  ASSERT_EQ(localKeyId->type, V_ASN1_OCTET_STRING);
  EXPECT_EQ(hex(bytesOf(localKeyId->value.octet_string)), hex(keyId));
}

TEST(ToP12Test, WritesTheLegacyProfile) {
  const ChainedKeyPair& pair = *pairs().client;
  const std::string pass = "hemligt";
  const int passLength = static_cast<int>(pass.size());
  auto der = ToP12(pass, *pair.PrivateKey, *pair.Cert);
  ASSERT_TRUE(der) << der.error().message();
  auto p12 = parseP12(*der);
  ASSERT_TRUE(p12);
  EXPECT_EQ(hex(der->substr(4, 3)), "020103");  // version 3, right after the outer header

  const ASN1_OCTET_STRING* mac = nullptr;
  const X509_ALGOR* macAlgorithm = nullptr;
  const ASN1_OCTET_STRING* macSalt = nullptr;
  const ASN1_INTEGER* macIterations = nullptr;
  PKCS12_get0_mac(&mac, &macAlgorithm, &macSalt, &macIterations, p12.get());
  ASSERT_TRUE(mac && macAlgorithm && macSalt);
  const ASN1_OBJECT* macDigest = nullptr;
  X509_ALGOR_get0(&macDigest, nullptr, nullptr, macAlgorithm);
  EXPECT_EQ(OBJ_obj2nid(macDigest), NID_sha1);
  EXPECT_EQ(ASN1_STRING_length(macSalt), 8);
  // One iteration is the default, which DER leaves out.
  EXPECT_EQ(macIterations ? ASN1_INTEGER_get(macIterations) : 1, 1);
  EXPECT_EQ(PKCS12_verify_mac(p12.get(), pass.data(), passLength), 1);

  const std::string keyId = sha1(derOf(*pair.Cert));
  Owned<STACK_OF(PKCS7), [](STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }> contents(
      PKCS12_unpack_authsafes(p12.get()));
  ASSERT_TRUE(contents);
  ASSERT_EQ(sk_PKCS7_num(contents.get()), 2);
  using safeBags = Owned<STACK_OF(PKCS12_SAFEBAG), [](STACK_OF(PKCS12_SAFEBAG) * s) {
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
  }>;

  PKCS7* certContent = sk_PKCS7_value(contents.get(), 0);
  ASSERT_EQ(OBJ_obj2nid(certContent->type), NID_pkcs7_encrypted);
  expectPBE(certContent->d.encrypted->enc_data->algorithm, NID_pbe_WithSHA1And40BitRC2_CBC);
  safeBags certBags(PKCS12_unpack_p7encdata(certContent, pass.data(), passLength));
  ASSERT_TRUE(certBags);
  ASSERT_EQ(sk_PKCS12_SAFEBAG_num(certBags.get()), 1);
  const PKCS12_SAFEBAG* certBag = sk_PKCS12_SAFEBAG_value(certBags.get(), 0);
  ASSERT_EQ(PKCS12_SAFEBAG_get_nid(certBag), NID_certBag);
  Owned<X509, X509_free> cert(PKCS12_SAFEBAG_get1_cert(certBag));
  ASSERT_TRUE(cert);
  EXPECT_EQ(derOf(*cert), derOf(*pair.Cert));
  expectOnlyLocalKeyId(certBag, keyId);

  PKCS7* keyContent = sk_PKCS7_value(contents.get(), 1);
  ASSERT_EQ(OBJ_obj2nid(keyContent->type), NID_pkcs7_data);
  safeBags keyBags(PKCS12_unpack_p7data(keyContent));
  ASSERT_TRUE(keyBags);
  ASSERT_EQ(sk_PKCS12_SAFEBAG_num(keyBags.get()), 1);
  const PKCS12_SAFEBAG* keyBag = sk_PKCS12_SAFEBAG_value(keyBags.get(), 0);
  ASSERT_EQ(PKCS12_SAFEBAG_get_nid(keyBag), NID_pkcs8ShroudedKeyBag);
  const X509_ALGOR* keyEncryption = nullptr;
  X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(keyBag), &keyEncryption, nullptr);
  expectPBE(keyEncryption, NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
  expectOnlyLocalKeyId(keyBag, keyId);
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> keyInfo(
      PKCS12_decrypt_skey(keyBag, pass.data(), passLength));
  ASSERT_TRUE(keyInfo);
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKCS82PKEY(keyInfo.get()));
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pair.PrivateKey.get()), 1);
}

TEST(ToP12Test, FreshSaltsMakeEveryFileDifferent) {
  const ChainedKeyPair& pair = *pairs().client;
  auto first = ToP12("pass", *pair.PrivateKey, *pair.Cert);
  auto second = ToP12("pass", *pair.PrivateKey, *pair.Cert);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST(ToP12Test, PassPhraseBeyondUCS2IsRefused) {
  const ChainedKeyPair& pair = *pairs().client;
  auto p12 = ToP12("nyckel \xF0\x9F\x94\x91", *pair.PrivateKey, *pair.Cert);  // U+1F511
  ASSERT_FALSE(p12);
  EXPECT_EQ(p12.error().message(),
            "pkcs12: string contains characters that cannot be encoded in UCS-2");
}

TEST(ToP12Test, BytesThatAreNotUTF8StandForTheReplacementCharacter) {
  const ChainedKeyPair& pair = *pairs().client;
  auto der = ToP12("\xff", *pair.PrivateKey, *pair.Cert);
  ASSERT_TRUE(der) << der.error().message();
  auto p12 = parseP12(*der);
  ASSERT_TRUE(p12);
  EXPECT_EQ(PKCS12_verify_mac(p12.get(), "\xEF\xBF\xBD", 3), 1);  // U+FFFD
}

struct commandResult {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Runs a program found on the PATH, without a shell, and waits for it.
commandResult runCommand(const std::vector<std::string>& args,
                         const std::filesystem::path& outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawnError = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawnError != 0) return {-1, std::strerror(spawnError)};
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {-1, "waitpid failed"};
  std::ifstream output(outputFile);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          std::string(std::istreambuf_iterator<char>(output), {})};
}

class ToP12CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velka-p12-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  // `openssl pkcs12 -info` on the file with the pass phrase.
  commandResult inspect(const std::filesystem::path& file, const std::string& passphrase) {
    return runCommand({"openssl", "pkcs12", "-legacy", "-info", "-noout", "-in", file.string(),
                       "-passin", "pass:" + passphrase},
                      directory / "output.txt");
  }

  std::filesystem::path directory;
};

TEST_F(ToP12CommandLineTest, OpensWithItsPassPhraseOnly) {
  const ChainedKeyPair& pair = *pairs().client;
  if (runCommand({"openssl", "version"}, directory / "output.txt").exitCode != 0) {
    GTEST_SKIP() << "the openssl command is not available";
  }
  const char* expectedInfo =
      "MAC: sha1, Iteration 1\n"
      "MAC length: 20, salt length: 8\n"
      "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048\n"
      "Certificate bag\n"
      "PKCS7 Data\n"
      "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n";
  for (const std::string passphrase : {"hemligt", "", "lösenord €"}) {
    SCOPED_TRACE("pass phrase \"" + passphrase + "\"");
    auto der = ToP12(passphrase, *pair.PrivateKey, *pair.Cert);
    ASSERT_TRUE(der) << der.error().message();
    const auto file = directory / "client.p12";
    std::ofstream(file, std::ios::binary) << *der;

    auto opened = inspect(file, passphrase);
    EXPECT_EQ(opened.exitCode, 0) << opened.output;
    EXPECT_EQ(opened.output, expectedInfo);

    auto refused = inspect(file, passphrase + "x");
    EXPECT_NE(refused.exitCode, 0) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("Mac verify error"));
  }
}

}  // namespace
}  // namespace velka::server
