#include "server/certificates.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/owned/owned.hpp"
#include "tests/server/certificates_test_support.hpp"

namespace velka::server {
namespace {

using fixtures::derOf;
using fixtures::pairs;
using ::testing::HasSubstr;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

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

}  // namespace
}  // namespace velka::server
