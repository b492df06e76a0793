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

// Every byte in either place of a digit pair: only the 22 hex digits pass,
// and every byte value comes back from its encoding.
TEST(Hex, EveryByteAsADigitAndEveryValueRoundTrips) {
  auto is_digit = [](int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (int c = 0; c < 256; ++c) {
    for (int place = 0; place < 2; ++place) {
      std::string text = "a5a5";
      text[2 + place] = static_cast<char>(c);
      std::uint8_t out[2];
      EXPECT_EQ(platform::hex::decode_into(text, out), is_digit(c)) << "byte " << c << " in place " << place;
      EXPECT_EQ(platform::hex::digit_value(static_cast<char>(c)) >= 0, is_digit(c)) << "byte " << c;
    }
  }
  // The same in each place of a text long enough to be read a word at a
  // time, with the values of the other digits checked too.
  const std::string base = "0123456789abcdefABCDEF0123456789";
  std::vector<std::uint8_t> expect(16);
  ASSERT_TRUE(platform::hex::decode_into(base, expect));
  EXPECT_EQ(platform::hex::encode(expect), "0123456789abcdefabcdef0123456789");
  for (int c = 0; c < 256; ++c) {
    for (std::size_t place = 0; place < base.size(); ++place) {
      std::string text = base;
      text[place] = static_cast<char>(c);
      std::vector<std::uint8_t> out(16);
      const bool ok = platform::hex::decode_into(text, out);
      ASSERT_EQ(ok, is_digit(c)) << "byte " << c << " in place " << place;
      if (!ok) continue;
      std::vector<std::uint8_t> want = expect;
      const int v = platform::hex::digit_value(static_cast<char>(c));
      auto& b = want[place / 2];
      b = place % 2 == 0 ? static_cast<std::uint8_t>((v << 4) | (b & 0x0f)) : static_cast<std::uint8_t>((b & 0xf0) | v);
      ASSERT_EQ(out, want) << "byte " << c << " in place " << place;
    }
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(platform::hex::decode(platform::hex::encode(all)), all);
}

TEST(Hex, LowerHexCheck) {
  EXPECT_TRUE(platform::hex::is_lower_hex("09af"));
  EXPECT_FALSE(platform::hex::is_lower_hex("09AF"));
  EXPECT_TRUE(platform::hex::is_hex("09AF"));
}

}  // namespace
