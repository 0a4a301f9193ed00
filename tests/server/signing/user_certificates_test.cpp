// The users' certificates against a real store: one for each personal
// number and names, all for the users' one key, and each order kept with
// the certificate it was first signed with, across restarts.

#include "server/signing/user_certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/owned/owned.hpp"
#include "tests/platform/http/sync_run.hpp"
#include "tests/server/db/db_fixture.hpp"

namespace velka::signing {
namespace {

using http::SyncRun;

std::string der(const SharedUserCertificate& certificate) {
  unsigned char* bytes = nullptr;
  const int size = i2d_X509(certificate->pair->Cert.get(), &bytes);
  std::string encoded(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  OPENSSL_free(bytes);
  return encoded;
}

std::string subject(const SharedUserCertificate& certificate) {
  Owned<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate->pair->Cert.get()), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* text = nullptr;
  const long size = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<size_t>(size));
}

std::string serial(const SharedUserCertificate& certificate) {
  Owned<BIGNUM, BN_free> number(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate->pair->Cert.get()), nullptr));
  char* hex = BN_bn2hex(number.get());
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

class UserCertificatesTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    certificates = load();
  }

  // The certificates as a start of the server loads them from the store.
  std::shared_ptr<UserCertificates> load() {
    auto loaded = std::make_shared<UserCertificates>(*context);
    write([&](db::Tx& tx) { return loaded->LoadOrCreate(tx); });
    return loaded;
  }

  static SharedUserCertificate forOrder(UserCertificates& from, const std::string& orderRef,
                                        const std::string& number, const std::string& givenName,
                                        const std::string& surname) {
    // SyncRun needs a value it can make empty.
    auto run = [&]() -> boost::asio::awaitable<std::optional<ErrorOr<SharedUserCertificate>>> {
      auto got = co_await from.ForOrder(orderRef, number, givenName, surname);
      co_return got;
    };
    auto got = *SyncRun(run());
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : nullptr;
  }

  // Whether the certificate chains to the user CA.
  bool verifies(const UserCertificates& from, const SharedUserCertificate& certificate) {
    Owned<X509_STORE, X509_STORE_free> trusted(X509_STORE_new());
    X509_STORE_add_cert(trusted.get(), from.Loaded()->ca.CA->Cert.get());
    Owned<X509_STORE_CTX, X509_STORE_CTX_free> check(X509_STORE_CTX_new());
    X509_STORE_CTX_init(check.get(), trusted.get(), certificate->pair->Cert.get(), nullptr);
    return X509_verify_cert(check.get()) == 1;
  }

  std::shared_ptr<UserCertificates> certificates;
};

TEST_F(UserCertificatesTest, OneCertificateANumberKeptAcrossRestarts) {
  const auto first = forOrder(*certificates, "r1", "199001016662", "Eva", "Karlsson");
  const auto second = forOrder(*certificates, "r2", "199001016662", "Eva", "Karlsson");
  const auto third = forOrder(*certificates, "r3", "199001016662", "Eva", "Karlsson");
  const auto other = forOrder(*certificates, "r4", "198001010000", "Per", "Olsson");
  ASSERT_TRUE(first && second && third && other);
  EXPECT_EQ(der(second), der(first));
  EXPECT_EQ(der(third), der(first));
  EXPECT_EQ(subject(first), "CN=Eva Karlsson,serialNumber=199001016662,GN=Eva,SN=Karlsson,C=SE");
  EXPECT_EQ(subject(other), "CN=Per Olsson,serialNumber=198001010000,GN=Per,SN=Olsson,C=SE");
  EXPECT_NE(serial(other), serial(first));
  // Both certify the users' one key: no order waited for a key of its own.
  const X509* userKey = certificates->Loaded()->userKey->Cert.get();
  for (const auto& certificate : {first, other}) {
    EXPECT_EQ(ASN1_STRING_cmp(X509_get0_pubkey_bitstr(certificate->pair->Cert.get()),
                              X509_get0_pubkey_bitstr(userKey)),
              0);
    EXPECT_EQ(EVP_PKEY_eq(certificate->pair->PrivateKey.get(),
                          certificates->Loaded()->userKey->PrivateKey.get()),
              1);
  }
  EXPECT_EQ(rawQuery("select count(*) from user_cert"), std::vector<std::string>{"2"});

  // A restart reads the same authority and certificates from the store.
  auto restarted = load();
  const auto again = forOrder(*restarted, "r5", "199001016662", "Eva", "Karlsson");
  const auto otherAgain = forOrder(*restarted, "r6", "198001010000", "Per", "Olsson");
  ASSERT_TRUE(again && otherAgain);
  EXPECT_EQ(der(again), der(first));
  EXPECT_EQ(der(otherAgain), der(other));
  EXPECT_TRUE(verifies(*restarted, again));
  EXPECT_TRUE(verifies(*restarted, otherAgain));
  EXPECT_EQ(rawQuery("select count(*) from user_cert"), std::vector<std::string>{"2"});
}

// New names get a new certificate from the next order on; an order keeps
// the certificate it was first given, whatever it is asked for later.
TEST_F(UserCertificatesTest, NewNamesGoToTheNextOrderAndOrdersKeepTheirs) {
  const auto before = forOrder(*certificates, "r1", "199001016662", "Eva", "Karlsson");
  const auto renamed = forOrder(*certificates, "r2", "199001016662", "Åsa", "Öberg");
  ASSERT_TRUE(before && renamed);
  EXPECT_EQ(subject(renamed), "CN=Åsa Öberg,serialNumber=199001016662,GN=Åsa,SN=Öberg,C=SE");
  EXPECT_NE(serial(renamed), serial(before));
  EXPECT_EQ(der(forOrder(*certificates, "r3", "199001016662", "Åsa", "Öberg")), der(renamed));

  for (const auto& from : {certificates, load()}) {
    const auto kept = forOrder(*from, "r1", "199001016662", "Åsa", "Öberg");
    ASSERT_TRUE(kept);
    EXPECT_EQ(der(kept), der(before));
    EXPECT_EQ(kept->givenName, "Eva");
  }
  EXPECT_EQ(rawQuery("select count(*) from order_user_cert"), std::vector<std::string>{"3"});
}

// Certificates opened without the start-up's load take the authority that
// is in the store rather than make another.
TEST_F(UserCertificatesTest, TheAuthorityInTheStoreIsTakenRatherThanMadeAgain) {
  const auto loaded = certificates->Loaded();
  ASSERT_TRUE(loaded);
  UserCertificates later(*context);
  EXPECT_FALSE(later.Loaded());
  EXPECT_FALSE(SyncRun(later.MakeAuthority()));
  ASSERT_TRUE(later.Loaded());
  EXPECT_EQ(X509_cmp(later.Loaded()->ca.CA->Cert.get(), loaded->ca.CA->Cert.get()), 0);
  EXPECT_EQ(
      EVP_PKEY_eq(later.Loaded()->userKey->PrivateKey.get(), loaded->userKey->PrivateKey.get()), 1);
  EXPECT_EQ(rawQuery("select name from cert order by cert_id"),
            (std::vector<std::string>{"user-ca", "ocsp-signer", "user-key"}));
}

}  // namespace
}  // namespace velka::signing
