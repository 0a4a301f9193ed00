/*
 * Checks the codes computed for an order's QR data and the reading of a payload,
 * "bankid.token.time.code". Known codes pin AuthCode first; the payload cases then build their
 * input with AuthCode itself. Each payload goes through both QrDataParts, which looks at form
 * alone, and Validate, which also compares token and code with the order's own.
 */
#include "server/frontend/qr_code.hpp"

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velka::frontend {
namespace {

// The relying-party API's published example order.
const QrCode published{
    .QrStartToken = "67df3917-fa0d-44e5-b327-edcc928297f8",
    .QrStartSecret = "d28db9a7-4cde-429e-a983-359be676944c",
};

TEST(QrCodeTest, AuthCodeMatchesKnownVectors) {
  struct Case {
    std::int64_t time;
    const char* code;
  };
  const Case cases[] = {
      // Published with the relying-party API.
      {0, "dc69358e712458a66a7525beef148ae8526b1c71610eff2c16cdffb4cdac9bf8"},
      {1, "949d559bf23403952a94d103e67743126381eda00f0b3cbddbf7c96b1adcbce2"},
      // Computed independently over the message "-5".
      {-5, "c8b99a9d32012b086deb1c57eafbbec08335545182842dff91fcce2ffc2fed90"},
  };
  for (const auto& c : cases) EXPECT_EQ(published.AuthCode(c.time), c.code) << c.time;
}

TEST(QrCodeTest, ParsesAndValidatesPayloads) {
  const std::string token = published.QrStartToken;
  const std::string code0 = published.AuthCode(0);
  const std::string code7 = published.AuthCode(7);
  // In seconds: 3 * 86400 = 259200, the time written out in the "several days" payload.
  const std::int64_t threeDays = 3 * 24 * 60 * 60;
  // The lowest value has no positive counterpart in 64 bits, so a reader that took the digits
  // first and negated afterwards would overflow on it.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::string upperCode7 = code7;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& ch : upperCode7) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* name;
    std::string payload;
    bool parses;  // QrDataParts accepts it, with the time below
    std::int64_t time;
    bool valid;
  };
  // The time counts as a number, not as text: "+7" and "007" both read as 7 and match the code for
  // 7. The code is compared exactly, so upper case or 63 of its 64 characters fail. A time of
  // "0.5" brings a fifth part and is refused for that.
  const Case cases[] = {
      {"time 0", "bankid." + token + ".0." + code0, true, 0, true},
      {"several days", "bankid." + token + ".259200." + published.AuthCode(threeDays), true,
       threeDays, true},
      {"negative time", "bankid." + token + ".-5." + published.AuthCode(-5), true, -5, true},
      {"lowest time", "bankid." + token + ".-9223372036854775808." + published.AuthCode(lowest),
       true, lowest, true},
      {"plus sign", "bankid." + token + ".+7." + code7, true, 7, true},
      {"leading zeros", "bankid." + token + ".007." + code7, true, 7, true},
      {"upper-case code", "bankid." + token + ".7." + upperCode7, true, 7, false},
      {"code of another time", "bankid." + token + ".7." + code0, true, 7, false},
      {"code cut short", "bankid." + token + ".7." + code7.substr(0, 63), true, 7, false},
      {"other token", "bankid.0123456789abcdef.0." + code0, true, 0, false},
      {"three parts", "bankid." + token + ".0", false, 0, false},
      {"five parts", "bankid." + token + ".0." + code0 + ".x", false, 0, false},
      {"decimal point", "bankid." + token + ".0.5." + code0, false, 0, false},
      {"prefix in other case", "BankID." + token + ".0." + code0, false, 0, false},
      {"prefix with trailing blank", "bankid ." + token + ".0." + code0, false, 0, false},
      {"letter in time", "bankid." + token + ".7a." + code7, false, 0, false},
      {"hexadecimal time", "bankid." + token + ".0x7." + code7, false, 0, false},
      {"empty time", "bankid." + token + ".." + code0, false, 0, false},
      {"sign alone", "bankid." + token + ".+." + code0, false, 0, false},
      {"two signs", "bankid." + token + ".+-5." + published.AuthCode(-5), false, 0, false},
      {"blank before time", "bankid." + token + ". 7." + code7, false, 0, false},
      {"beyond 64 bits", "bankid." + token + ".9223372036854775808." + code0, false, 0, false},
  };
  for (const auto& c : cases) {
    auto parts = QrDataParts(c.payload);
    if (c.parses) {
      // An ASSERT leaves the test here, since the next line reads through parts and needs a value.
      ASSERT_TRUE(parts) << c.name << ": " << parts.error().message();
      EXPECT_EQ(parts->Time, c.time) << c.name;
    } else {
      ASSERT_FALSE(parts) << c.name;
      // The error repeats the whole payload, whichever part was wrong.
      EXPECT_EQ(parts.error().message(), "invalid QR code data: " + c.payload) << c.name;
    }
    // Run for refused payloads too: Validate answers false for them.
    EXPECT_EQ(published.Validate(c.payload), c.valid) << c.name;
  }
}

// Parsing alone sets no rule for the token or the code: blanks and capitals come back unchanged,
// and only the time is converted.
TEST(QrCodeTest, QrDataPartsReturnsTokenAndCodeAsWritten) {
  auto parts = QrDataParts("bankid.some token.+7.NOT A CODE");
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(parts->QrStartToken, "some token");
  EXPECT_EQ(parts->Time, 7);
  EXPECT_EQ(parts->AuthCode, "NOT A CODE");
}

}  // namespace
}  // namespace velka::frontend
