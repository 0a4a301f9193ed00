/*
 * Checks that decoding accepts padded base64 in the standard alphabet, skips line breaks, and
 * gives nullopt for other malformed text.
 */
#include "platform/base64/base64.hpp"

#include <gtest/gtest.h>

namespace velka::base64 {
namespace {

TEST(Base64Decode, TakesPaddedStandardBase64Only) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"SGk=", "Hi"},
      {"SGVq", "Hej"},
      {"SGVqIQ==", "Hej!"},
      {"SGVq\r\nIQ==\n", "Hej!"},
      {"+/+/", "\xfb\xff\xbf"},
      {"SGk", std::nullopt},
      {"SGk=\t", std::nullopt},
      {"SG k=", std::nullopt},
      {"SG=k", std::nullopt},
      {"-_-_", std::nullopt},
      {"====", std::nullopt},
      {"SGl=", "Hi"},  // unused low bits ignored, as Go's default decoder does
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
  // The second argument lists further characters to skip: without the space and tab this reads
  // "SGk=", whereas the table above rejects both characters.
  EXPECT_EQ(Decode("SG k=\t", " \t"), "Hi");
}

}  // namespace
}  // namespace velka::base64
