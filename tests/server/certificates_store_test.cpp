#include "server/certificates_store.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "main/startup.hpp"
#include "server/certificates.hpp"
#include "tests/server/db/db_fixture.hpp"

namespace velka::server {
namespace {

using ::testing::ExitedWithCode;

// One key pair serves every row: RSA keys are slow to make, and the store
// does not care whose key a row holds.
SharedChainedKeyPair samplePair() {
  static const SharedChainedKeyPair pair = [] {
    auto ca = newClientCA("client-ca");
    if (!ca) throw std::runtime_error(ca.error().message());
    return ca->CA;
  }();
  return pair;
}

std::string derOf(const X509& cert) {
  std::string der(static_cast<size_t>(i2d_X509(&cert, nullptr)), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(&cert, &out);
  return der;
}

const db::CertFilter serverCAFilter{.Name = "server-ca", .Server = true, .CA = true};
const db::CertFilter clientCAFilter{.Name = "client-ca", .Client = true, .CA = true};
const db::CertFilter defaultClientFilter{.Name = "default", .Client = true};

class CertificateStoreTest : public db::testing::DbFixture {
 protected:
  // Gets or creates the three stored pairs in one write, the way a start does.
  std::vector<chainedKeyPairInDatabase> startUp() {
    std::vector<chainedKeyPairInDatabase> pairs;
    write([&](db::Tx& tx) {
      auto serverCA = getOrCreateChainedKeyPairInDatabase(tx, serverCAFilter, std::nullopt, create);
      if (!serverCA) return serverCA.error();
      auto clientCA = getOrCreateChainedKeyPairInDatabase(tx, clientCAFilter, std::nullopt, create);
      if (!clientCA) return clientCA.error();
      auto client =
          getOrCreateChainedKeyPairInDatabase(tx, defaultClientFilter, clientCA->id, create);
      if (!client) return client.error();
      pairs = {*serverCA, *clientCA, *client};
      return Error{};
    });
    return pairs;
  }

  int created = 0;
  std::function<ErrorOr<SharedChainedKeyPair>()> create =
      [this]() -> ErrorOr<SharedChainedKeyPair> {
    ++created;
    return samplePair();
  };
};

TEST_F(CertificateStoreTest, FirstStartCreatesThreeRowsAndLaterStartsReuseThem) {
  auto first = startUp();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(created, 3);
  const std::string id1 = std::to_string(first[0].id);
  const std::string id2 = std::to_string(first[1].id);
  const std::string id3 = std::to_string(first[2].id);
  // cert_id, name, parent, ca, client, server, in insertion order.
  const std::vector<std::string> rows = {
      id1, "server-ca", "NULL", "1", "0", "1",  //
      id2, "client-ca", "NULL", "1", "1", "0",  //
      id3, "default",   id2,    "0", "1", "0",
  };
  const std::string columns = "select cert_id, name, parent_cert_id, ca, client, server from cert ";
  EXPECT_EQ(rawQuery(columns + "order by cert_id"), rows);
  EXPECT_LT(first[0].id, first[1].id);
  EXPECT_LT(first[1].id, first[2].id);

  // The texts are stored exactly as written, and the pairs handed back are
  // the ones read from them.
  const ChainedKeyPair& pair = *samplePair();
  EXPECT_EQ(rawQuery("select distinct cert_pem from cert"),
            std::vector<std::string>{ToCertificatePEM(*pair.Cert)});
  EXPECT_EQ(rawQuery("select distinct private_key_pem from cert"),
            std::vector<std::string>{*ToPrivateKeyPEM(*pair.PrivateKey)});
  for (const auto& stored : first) {
    EXPECT_EQ(derOf(*stored.ckp->Cert), derOf(*pair.Cert));
    EXPECT_EQ(EVP_PKEY_eq(stored.ckp->PrivateKey.get(), pair.PrivateKey.get()), 1);
  }

  auto second = startUp();
  EXPECT_EQ(created, 3);
  EXPECT_EQ(rawQuery(columns + "order by cert_id"), rows);
  ASSERT_EQ(second.size(), 3u);
  for (size_t i = 0; i < second.size(); ++i) {
    EXPECT_EQ(second[i].id, first[i].id);
    EXPECT_EQ(derOf(*second[i].ckp->Cert), derOf(*first[i].ckp->Cert));
  }
}

TEST_F(CertificateStoreTest, FailuresAreReturnedAndNothingIsStored) {
  struct Case {
    const char* name;
    db::CertFilter filter;
    std::function<ErrorOr<SharedChainedKeyPair>()> create;
    std::string error;
    int createCalls;
  };
  int calls = 0;
  const Case cases[] = {
      {"creation fails", serverCAFilter,
       [&]() -> ErrorOr<SharedChainedKeyPair> {
         ++calls;
         return Error("no key for you");
       },
       "no key for you", 1},
      // Both CAs match a filter that names no row, so the lookup itself fails.
      {"lookup fails",
       {.CA = true},
       [&]() -> ErrorOr<SharedChainedKeyPair> {
         ++calls;
         return samplePair();
       },
       "got more than one row",
       0},
  };
  write([](db::Tx& tx) {
    const auto& pems = toPEMs(*samplePair());
    return tx
        .InsertCerts({
            {.Name = "a", .CA = true, .PrivateKeyPEM = pems.PrivateKeyPEM, .CertPEM = pems.CertPEM},
            {.Name = "b", .CA = true, .PrivateKeyPEM = pems.PrivateKeyPEM, .CertPEM = pems.CertPEM},
        })
        .error();
  });
  for (const auto& c : cases) {
    calls = 0;
    auto err =
        context
            ->WriteWithResult([&](db::Tx& tx) {
              return getOrCreateChainedKeyPairInDatabase(tx, c.filter, std::nullopt, c.create)
                  .error();
            })
            .Wait();
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(calls, c.createCalls) << c.name;
    EXPECT_EQ(rawQuery("select count(*) from cert"), std::vector<std::string>{"2"}) << c.name;
  }
}

TEST_F(CertificateStoreTest, LookupFindsNothingWithoutAMatchingRow) {
  write([](db::Tx& tx) -> Error {
    auto found = getChainedKeyPairInDatabase(tx, defaultClientFilter);
    if (!found) return found.error();
    EXPECT_FALSE(*found);
    return Error{};
  });
}

class CertificateStoreDeathTest : public CertificateStoreTest {};

TEST_F(CertificateStoreDeathTest, StoredCertificateWithAnExtraLineEndsTheProcess) {
  const auto pems = toPEMs(*samplePair());
  write([&](db::Tx& tx) {
    return tx
        .InsertCerts({{.Name = "server-ca",
                       .CA = true,
                       .Server = true,
                       .PrivateKeyPEM = pems.PrivateKeyPEM,
                       .CertPEM = pems.CertPEM + "\n"}})
        .error();
  });
  // Stop the writer thread and close the database before the death test
  // forks; the child opens the database afresh.
  context.reset();
  const std::string uri = "file:" + (directory / "velka.db").string();
  EXPECT_EXIT(
      {
        auto rw = db::Handle::Open(main::ReadWriteConnectionString(uri));
        auto ro = db::Handle::Open(main::ReadOnlyConnectionString(uri));
        auto restarted = db::Context::NewContext(*rw, *ro, nullptr);
        auto tx = restarted->Begin();
        (void)getOrCreateChainedKeyPairInDatabase(*tx, serverCAFilter, std::nullopt, create);
      },
      ExitedWithCode(1),
      "could not parse certificate PEM: failed to decode PEM block containing certificate");
  EXPECT_EQ(created, 0);
}

TEST(CertificateRowDeathTest, TextsThatDoNotParseEndTheProcess) {
  const auto pems = toPEMs(*samplePair());
  struct Case {
    const char* name;
    db::Cert row;
    const char* message;
  };
  const Case cases[] = {
      {"certificate",
       {.PrivateKeyPEM = pems.PrivateKeyPEM, .CertPEM = "not a certificate"},
       "could not parse certificate PEM: failed to decode PEM block containing certificate"},
      {"private key",
       {.PrivateKeyPEM = pems.CertPEM, .CertPEM = pems.CertPEM},
       "could not parse private key PEM: failed to decode PEM block containing private key"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT((void)toChainedKeyPairInDatabase(c.row), ExitedWithCode(1), c.message) << c.name;
  }
}

TEST(CertificateRowDeathTest, PairThatCannotBeEncodedEndsTheProcess) {
  const ChainedKeyPair& pair = *samplePair();
  // The certificate's public key alone has no private half to write.
  ChainedKeyPair publicOnly{
      .PrivateKey = SharedPrivateKey(X509_get_pubkey(pair.Cert.get()), EVP_PKEY_free),
      .Cert = pair.Cert};
  EXPECT_EXIT((void)toPEMs(publicOnly), ExitedWithCode(1), "could not create PEM: ");
}

TEST(CertificateRowTest, RowIsReadIntoItsPairWithItsId) {
  const auto pems = toPEMs(*samplePair());
  auto stored = toChainedKeyPairInDatabase(
      {.CertId = 42, .PrivateKeyPEM = pems.PrivateKeyPEM, .CertPEM = pems.CertPEM});
  EXPECT_EQ(stored.id, 42);
  EXPECT_EQ(derOf(*stored.ckp->Cert), derOf(*samplePair()->Cert));
  EXPECT_EQ(EVP_PKEY_eq(stored.ckp->PrivateKey.get(), samplePair()->PrivateKey.get()), 1);
}

}  // namespace
}  // namespace velka::server
