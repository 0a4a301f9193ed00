#include "server/internal/random.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/server/db/db_fixture.hpp"

namespace velka::internal {
namespace {

void expectLowerHex(const std::string& text, std::size_t digits, const char* what) {
  EXPECT_EQ(text.size(), digits) << what;
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << what << ": " << text;
}

TEST(RandomBytesTest, WritesTwoLowerCaseHexDigitsPerByte) {
  // 300 bytes is more than the kernel promises to hand over in one read.
  for (std::size_t n : {0, 1, 8, 16, 300}) {
    auto hex = RandomBytes(n);
    ASSERT_TRUE(hex) << hex.error().message();
    expectLowerHex(*hex, 2 * n, "RandomBytes");
  }
}

TEST(RandomBytesTest, TwoDrawsDiffer) {
  auto first = RandomBytes(16);
  auto second = RandomBytes(16);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST(NewOrderTokensTest, DrawsFourFreshTokensOfTheirLengths) {
  auto tokens = NewOrderTokens();
  ASSERT_TRUE(tokens) << tokens.error().message();
  expectLowerHex(tokens->OrderRef, 16, "order reference");
  expectLowerHex(tokens->AutoStartToken, 32, "autostart token");
  expectLowerHex(tokens->QrStartToken, 16, "QR start token");
  expectLowerHex(tokens->QrStartSecret, 16, "QR start secret");
  // Tokens of the same length are separate draws, not copies of one.
  EXPECT_NE(tokens->OrderRef, tokens->QrStartToken);
  EXPECT_NE(tokens->QrStartToken, tokens->QrStartSecret);
}

// The store is the judge: a token is safe exactly when its text comes back
// unchanged from the order_event table.
using TokenStorageTest = db::testing::DbFixture;

TEST_F(TokenStorageTest, TokensThatReadBackAsNumbersAreTheOnesTheStoreChanges) {
  const struct {
    const char* token;
    bool number;
  } cases[] = {
      {"1616597e48946355", true},  // stored as infinity
      {"0e12345678901234", true},  // stored as 0.0
      {"0123456789012345", true},  // loses its leading zero
      {"9999999999999999", true},  // survives as an integer, but only as one
      {"123456789012345e", false}, {"e123456789012345", false}, {"12e34e5678901234", false},
      {"1234567890abcdef", false}, {"00000000000000a0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(ReadsBackAsNumber(c.token), c.number);
    db::OrderEvent row;
    row.OrderRef = c.token;
    write([&](db::Tx& tx) { return tx.InsertOrderEvents({row}); });
    auto stored = rawQuery(
        "select typeof(order_ref), order_ref from order_event order by order_event_id desc limit "
        "1");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0] == "text", !c.number);
    if (!c.number) {
      EXPECT_EQ(stored[1], c.token);
    }
  }
}

}  // namespace
}  // namespace velka::internal
