#include "server/internal/random.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace velka::internal
