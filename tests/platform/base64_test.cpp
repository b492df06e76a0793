#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace b64 = platform::base64;

TEST(Base64, StandardRfc4648Vectors) {
  struct Case { const char* plain; const char* standard; const char* url; };
  const Case cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64::encode(std::string_view(c.plain)), c.standard);
    EXPECT_EQ(b64::decode_to_string(c.standard).value(), c.plain);
    EXPECT_EQ(b64::encode_url(std::string_view(c.plain)), c.url);
    EXPECT_EQ(b64::decode_url_to_string(c.url).value(), c.plain);
  }
}

TEST(Base64, AlphabetsDiffer) {
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(b64::encode(bytes), "+/+/");
  EXPECT_EQ(b64::encode_url(bytes), "-_-_");
  EXPECT_EQ(b64::decode("+/+/").value(), bytes);
  EXPECT_EQ(b64::decode_url("-_-_").value(), bytes);
  EXPECT_FALSE(b64::decode("-_-_").has_value());
  EXPECT_FALSE(b64::decode_url("+/+/").has_value());
}

TEST(Base64, StrictDecodingErrors) {
  struct Case { const char* text; bool url; const char* error; };
  const Case cases[] = {
      {"Zg", false, "invalid length"},            // padding required
      {"Zg=", false, "invalid length"},
      {"Zh==", false, "non-zero trailing bits"},
      {"Zm9=", false, "non-zero trailing bits"},
      {"Zg=a", false, "invalid character at offset 2"},
      {"Z===", false, "invalid character at offset 1"},
      {"====", false, "invalid character at offset 0"},
      {"Zm9v\n", false, "invalid length"},
      {"Zm 9", false, "invalid character at offset 2"},
      {"Zg==", true, "invalid character at offset 2"},  // no padding in the URL form
      {"Z", true, "invalid length"},
      {"Zh", true, "non-zero trailing bits"},
      {"Zm9vY\xc3", true, "invalid character at offset 5"},
  };
  for (const auto& c : cases) {
    auto result = c.url ? b64::decode_url(c.text) : b64::decode(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message(), c.error) << c.text;
  }
}

// Every length and every byte value through both alphabets, and a character
// outside the alphabet at each place of a long text: found at its offset.
TEST(Base64, LongTextsRoundTripAndPlaceTheirFaults) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t n = 0; n <= 300; ++n) {
    bytes.resize(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 73 + n);
    const std::string standard = b64::encode(bytes);
    const std::string url = b64::encode_url(bytes);
    ASSERT_EQ(b64::decode(standard).value(), bytes) << n;
    ASSERT_EQ(b64::decode_url(url).value(), bytes) << n;
    ASSERT_EQ(b64::decode_to_string(standard).value(), std::string(bytes.begin(), bytes.end())) << n;
  }
  const std::string good = b64::encode(std::string(90, 'x'));  // 120 characters, no padding
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (char bad : {'*', '-', '\0', '\x80'}) {
      std::string text = good;
      text[at] = bad;
      auto result = b64::decode(text);
      ASSERT_FALSE(result.has_value()) << at;
      EXPECT_EQ(result.error().message(), "invalid character at offset " + std::to_string(at));
    }
  }
}

}  // namespace
