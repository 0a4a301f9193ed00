/*
 * Checks how certificate rows are stored and selected: ids and parent links, the unique key, and
 * how a filter's flags and name choose a row. Rows go in through the fixture's write and are read
 * back by selectCommitted in a separate read-only transaction, so a match proves that the row was
 * committed.
 */
#include "tests/server/db/db_fixture.hpp"

namespace velka::db {
namespace {

using testing::DbFixture;
using CertStoreTest = DbFixture;

// The key and certificate texts are plain words made from the name, so a row is easy to recognise;
// the store takes them without parsing.
Cert cert(const std::string& name, bool ca, bool client, bool server) {
  return Cert{.Name = name,
              .CA = ca,
              .Client = client,
              .Server = server,
              .PrivateKeyPEM = name + " key",
              .CertPEM = name + " cert"};
}

// Has three outcomes: an error, success without a row, or success with one. The result is held by
// value, so it outlives the transaction.
ErrorOr<std::optional<Cert>> selectCommitted(Context& context, const CertFilter& filter) {
  auto tx = context.BeginRO();
  auto found = tx->SelectCert(filter);
  tx->MustRollback();
  return found;
}

TEST_F(CertStoreTest, InsertReadsBackTheRowsWithTheirIds) {
  std::vector<Cert> inserted;
  write([&](Tx& tx) {
    // The CA goes in first because the leaf's parent link needs the id that this insert assigns.
    auto ca = tx.InsertCerts({cert("client-ca", true, true, false)});
    if (!ca) return ca.error();
    Cert leaf = cert("default", false, true, false);
    leaf.ParentCertId = ca->at(0).CertId;
    auto rows = tx.InsertCerts({leaf});
    if (!rows) return rows.error();
    inserted = {ca->at(0), rows->at(0)};
    return Error{};
  });
  ASSERT_EQ(inserted.size(), 2u);
  EXPECT_FALSE(inserted[0].ParentCertId);
  EXPECT_EQ(inserted[1].ParentCertId, inserted[0].CertId);
  EXPECT_EQ(*selectCommitted(*context, {.Name = "client-ca", .Client = true, .CA = true}),
            inserted[0]);
  EXPECT_EQ(*selectCommitted(*context, {.Name = "default", .Client = true}), inserted[1]);
  // rawQuery turns a null column into the text "NULL".
  EXPECT_EQ(rawQuery("select parent_cert_id from cert where name = 'client-ca'"),
            std::vector<std::string>{"NULL"});
  // Certificate rows raise no events.
  EXPECT_TRUE(events.empty());
}

TEST_F(CertStoreTest, NameClientAndServerAreUniqueTogether) {
  write([](Tx& tx) { return tx.InsertCerts({cert("x", true, true, false)}).error(); });
  // The two certificates differ in CA, which is not part of the key, so they still clash on "x",
  // client true, server false. This bypasses write, which would fail the test on the expected
  // error.
  auto err = context
                 ->WriteWithResult(
                     [](Tx& tx) { return tx.InsertCerts({cert("x", false, true, false)}).error(); })
                 .Wait();
  EXPECT_EQ(err, Error("UNIQUE constraint failed: cert.name, cert.client, cert.server"));
}

TEST_F(CertStoreTest, FiltersAlwaysMatchTheFlagsAndTheNameOnlyWhenGiven) {
  write([](Tx& tx) {
    return tx
        .InsertCerts({cert("server-ca", true, false, true), cert("client-ca", true, true, false),
                      cert("default", false, true, false), cert("other", false, true, false)})
        .error();
  });
  struct Case {
    const char* name;
    CertFilter filter;
    std::optional<std::string> found;  // the name found; none for no row
    std::optional<std::string> error;
  };
  // A flag left out of a filter is false and must match as false. So "client-ca" is not found
  // without .CA, and .Client alone matches "default" and "other" but not "client-ca". A missing
  // row is no error, but a second match is.
  const Case cases[] = {
      {"name and flags", {.Name = "server-ca", .Server = true, .CA = true}, "server-ca", {}},
      {"flags differ", {.Name = "client-ca", .Client = true}, {}, {}},
      {"empty name, one match", {.Client = true, .CA = true}, "client-ca", {}},
      {"empty name, two matches", {.Client = true}, {}, "got more than one row"},
      {"empty table for these flags", {.Client = true, .Server = true}, {}, {}},
  };
  for (const auto& c : cases) {
    auto found = selectCommitted(*context, c.filter);
    // An expected error leaves no value to look into, so the case ends here.
    if (c.error) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().message(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error().message();
    ASSERT_EQ(found->has_value(), c.found.has_value()) << c.name;
    if (c.found) {
      EXPECT_EQ((*found)->Name, *c.found) << c.name;
    }
  }
}

}  // namespace
}  // namespace velka::db
