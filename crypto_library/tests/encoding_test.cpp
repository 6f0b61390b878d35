/*
 * Pins down the base64 and hex codecs: exact encodings, round trips and the decoders' leniencies,
 * each case checked for its bytes or its exact error message. Base64 decoding stops at the first
 * '=', drops a single leftover character, and rejects whitespace and the '-' and '_' characters.
 * Hex decoding checks the byte length before the characters and accepts '+' in the first place.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base64Test, EncodesGroupsWithPadding) {
  EXPECT_EQ(base64_encode(Bytes{'a', 'b', 'c'}), "YWJj");
  EXPECT_EQ(base64_encode(Bytes{0x41}), "QQ==");
  EXPECT_EQ(base64_encode(Bytes{0x41, 0x42}), "QUI=");
  EXPECT_EQ(base64_encode(Bytes{}), "");
  EXPECT_EQ(base64_encode(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
  // 1568 bytes are 522 full groups (2088 characters) plus 2 bytes, which give 3 characters and one
  // '=', for 2092 in all.
  EXPECT_EQ(base64_encode(Bytes(1568, 7)).size(), 2092u);
}

TEST(Base64Test, DecodesWithItsLeniencies) {
  struct Case {
    std::string text;
    std::optional<Bytes> expected;  // nullopt: "invalid base64 character"
  };
  // 'Q' alone and '=QUJD' give no bytes, because a single leftover character carries fewer than 8
  // bits and decoding ends at the first '='. 'YWJjQ' gives 'abc' with the leftover dropped.
  const std::vector<Case> cases = {
      {"QQ==", Bytes{0x41}},
      {"QQ", Bytes{0x41}},
      {"QQ=\xff garbage -_", Bytes{0x41}},
      {"Q", Bytes{}},
      {"", Bytes{}},
      {"=QUJD", Bytes{}},
      {"YWJj", Bytes{'a', 'b', 'c'}},
      {"YWJjQQ", Bytes{'a', 'b', 'c', 0x41}},
      {"YWJjQ", Bytes{'a', 'b', 'c'}},
      {"QR==", Bytes{0x41}},  // low bits outside the output are not checked
      {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
      {"YW Jj", std::nullopt},
      {"YWJj\n", std::nullopt},
      {"YW-j", std::nullopt},
      {"YW_j", std::nullopt},
      {"YWJ\xc3\xa9", std::nullopt},
  };
  // SCOPED_TRACE labels any failure with its input text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = base64_decode(c.text);
    if (c.expected) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(result.value(), *c.expected);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), "Internal error: invalid base64 character");
    }
  }
}

// Lengths 0 to 69 cover every remainder mod 3 many times. Byte values n*37+11 wrap modulo 256: n =
// 7 gives 270, which is stored as 14.
TEST(Base64Test, RoundTripsEveryLength) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    auto decoded = base64_decode(base64_encode(data));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value(), data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(HexTest, EncodesLowercase) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xFF}), "00ff");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  // 64 bytes give 128 digits, two per byte.
  EXPECT_EQ(hex_encode(Bytes(64, 0xAB)).size(), 128u);
}

TEST(HexTest, DecodesWithItsLeniencies) {
  struct Case {
    std::string text;
    std::optional<Bytes> expected;
    const char* error = nullptr;
  };
  // '+f' decodes to 0x0F, while '0+' and '-1' fail. The two-byte é gives a character error, but
  // with a '0' after it the three bytes give a length error, so the length is checked first and
  // counts bytes.
  const std::vector<Case> cases = {
      {"0A0a", Bytes{0x0A, 0x0A}},
      {"+f", Bytes{0x0F}},
      {"+a", Bytes{0x0A}},
      {"", Bytes{}},
      {"00ff", Bytes{0x00, 0xFF}},
      {"-1", std::nullopt, "invalid hex character"},
      {"0g", std::nullopt, "invalid hex character"},
      {"zz", std::nullopt, "invalid hex character"},
      {"0+", std::nullopt, "invalid hex character"},
      {"abc", std::nullopt, "invalid hex string length"},
      {"\xc3\xa9"
       "0",
       std::nullopt, "invalid hex string length"},
      {"\xc3\xa9", std::nullopt, "invalid hex character"},
      {"a\xc3\xa9"
       "0",
       std::nullopt, "invalid hex character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = hex_decode(c.text);
    if (c.expected) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(result.value(), *c.expected);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), std::string("Internal error: ") + c.error);
      // Every hex error maps to code 9, the same code c_abi_test sees with "Internal error"
      // messages.
      EXPECT_EQ(error_code(result.error()), 9);
    }
  }
}

}  // namespace
}  // namespace vorn
