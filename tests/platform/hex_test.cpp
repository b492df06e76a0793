#include "platform/hex.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(platform::hex::encode(bytes), "000fabff");
  EXPECT_EQ(platform::hex::decode("000FabFF"), bytes);
}

TEST(Hex, RejectsOddLengthAndBadDigits) {
  struct Case { const char* text; };
  for (auto c : {Case{"abc"}, Case{"zz"}, Case{"0g"}, Case{" 00"}}) {
    EXPECT_FALSE(platform::hex::decode(c.text).has_value()) << c.text;
  }
  std::uint8_t out[2];
  EXPECT_FALSE(platform::hex::decode_into("00", out));
  EXPECT_TRUE(platform::hex::decode_into("0a0B", out));
  EXPECT_EQ(out[1], 0x0b);
}

TEST(Hex, LowerHexCheck) {
  EXPECT_TRUE(platform::hex::is_lower_hex("09af"));
  EXPECT_FALSE(platform::hex::is_lower_hex("09AF"));
  EXPECT_TRUE(platform::hex::is_hex("09AF"));
}

}  // namespace
