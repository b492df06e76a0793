/*
 * Tests base64 in the standard and the URL alphabet, first through the public calls and then
 * through detail calls that take the code path, scalar or SIMD, as an argument. The public tests
 * use fixed texts, round trips and exact error messages. The path tests hold every path the
 * machine offers to a simple encoder written here, over many lengths, byte values and fault
 * positions, so that the paths must agree with it and with each other.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace b64 = platform::base64;

TEST(Base64, StandardRfc4648Vectors) {
  struct Case { const char* plain; const char* standard; const char* url; };
  // Lengths 0 to 6 reach each remainder of a division by three: one byte left over gives two '=',
  // two give one, none gives no padding. The URL form is the same text without the padding.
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
  // In groups of six bits these bytes are 111110 111111 111110 111111, that is 62, 63, 62, 63:
  // just the two values for which the alphabets differ.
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
  // The length is judged before the characters: "Zm9v\n" has five and reports its length, not
  // offset 4. '=' counts as padding only in the last two places and only if nothing else follows
  // it, so "Zg=a" fails at 2 and "Z===" at 1. In "Zh==" the h is 33, binary 100001; its top two
  // bits finish the byte and the remaining 0001 should be zero, as they are for g, 32.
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
    // 73 is odd, so 256 neighbouring places hold 256 different values; from n = 256 on, every byte
    // value occurs in the data.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 73 + n);
    const std::string standard = b64::encode(bytes);
    const std::string url = b64::encode_url(bytes);
    ASSERT_EQ(b64::decode(standard).value(), bytes) << n;
    ASSERT_EQ(b64::decode_url(url).value(), bytes) << n;
    ASSERT_EQ(b64::decode_to_string(standard).value(), std::string(bytes.begin(), bytes.end())) << n;
  }
  const std::string good = b64::encode(std::string(90, 'x'));  // 120 characters, no padding
  for (std::size_t at = 0; at < good.size(); ++at) {
    // One plain outsider, one character of the other alphabet, a NUL that must not end the text
    // early, and a byte with its top bit set.
    for (char bad : {'*', '-', '\0', '\x80'}) {
      std::string text = good;
      text[at] = bad;
      auto result = b64::decode(text);
      ASSERT_FALSE(result.has_value()) << at;
      EXPECT_EQ(result.error().message(), "invalid character at offset " + std::to_string(at));
    }
  }
}

// The vector and the scalar code, each forced in turn, against a plain
// bit-at-a-time encoder written here.
std::vector<b64::detail::Path> paths() {
  // Scalar is in the list on every machine; without SIMD support the tests below still run, on
  // that path alone.
  std::vector<b64::detail::Path> all{b64::detail::Path::Scalar};
  if (b64::detail::simd_available()) all.push_back(b64::detail::Path::Simd);
  return all;
}

const char* path_name(b64::detail::Path path) { return path == b64::detail::Path::Simd ? "simd" : "scalar"; }

// A character's index is its six-bit value. The encoder below looks up by index, and the decoding
// test uses find to go the other way.
const std::string kStandardChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string kUrlChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string reference_encode(const std::vector<std::uint8_t>& bytes, bool url) {
  const std::string& chars = url ? kUrlChars : kStandardChars;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Old bits that have already been written out drop off the top of the unsigned value. No more
    // than 4 unread bits remain from the byte before, so at most 12 are ever needed.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += chars[(acc >> bits) & 63];
    }
  }
  // The 2 or 4 bits left over are filled with zeros on the right. For "f", 0x66, the loop writes
  // 011001 (Z) and leaves 10, which becomes 100000, or 32 (g).
  if (bits > 0) out += chars[(acc << (6 - bits)) & 63];
  if (!url)
    while (out.size() % 4 != 0) out += '=';
  return out;
}

std::vector<std::uint8_t> varied_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // i * 151 alone would repeat every 256 bytes. The i >> 3 part has moved on by 32 by then, so a
  // byte differs from the one 256 places later, and data taken from the wrong block shows.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 151 + n * 7) ^ (i >> 3));
  return bytes;
}

TEST(Base64Paths, EveryLengthRoundTripsOnEachPath) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  // 255, 256 and 257 leave 0, 1 and 2 bytes over when divided by three, so each kind of ending
  // also follows a long run.
  for (std::size_t n : {255, 256, 257, 1091, 4099, 65603}) lengths.push_back(n);
  for (auto path : paths()) {
    for (bool url : {false, true}) {
      for (std::size_t n : lengths) {
        const auto bytes = varied_bytes(n);
        const std::string text = b64::detail::encode(bytes, url, path);
        // Compared with the reference before decoding, since an encoder and a decoder with the
        // same mistake would still round-trip.
        ASSERT_EQ(text, reference_encode(bytes, url)) << path_name(path) << " url=" << url << " n=" << n;
        auto back = b64::detail::decode(text, url, path);
        ASSERT_TRUE(back.has_value()) << path_name(path) << " url=" << url << " n=" << n;
        ASSERT_EQ(*back, bytes) << path_name(path) << " url=" << url << " n=" << n;
      }
    }
  }
}

// Each of the 256 byte values at each place of a text five vector rounds
// long: a character of the alphabet decodes as the reference says, any
// other is reported at its own offset, on either path.
TEST(Base64Paths, EveryByteAtEveryPlaceIsDecodedOrPlaced) {
  const auto bytes = varied_bytes(120);
  for (bool url : {false, true}) {
    const std::string good = reference_encode(bytes, url);  // 160 characters, no padding
    const std::string& alphabet = url ? kUrlChars : kStandardChars;
    for (auto path : paths()) {
      // Stops before the last two places, where '=' can be padding in the standard form and would
      // not be reported as an invalid character.
      for (std::size_t at = 0; at + 2 < good.size(); ++at) {
        for (int c = 0; c < 256; ++c) {
          std::string text = good;
          text[at] = static_cast<char>(c);
          auto result = b64::detail::decode(text, url, path);
          // find treats NUL like any other character, so c = 0 gives npos rather than matching the
          // end of the string.
          const auto value = alphabet.find(static_cast<char>(c));
          if (value == std::string::npos) {
            ASSERT_FALSE(result.has_value()) << path_name(path) << " url=" << url << " at " << at << " c=" << c;
            ASSERT_EQ(result.error().message(), "invalid character at offset " + std::to_string(at))
                << path_name(path) << " url=" << url << " c=" << c;
          } else {
            // The character's six bits land at bit 6 * at of the output.
            std::vector<std::uint8_t> expected = bytes;
            for (int bit = 0; bit < 6; ++bit) {
              // For at = 1 the six bits take positions 6 to 11: the low two bits of byte 0 and the
              // high four of byte 1, highest bit of the value first.
              const std::size_t pos = at * 6 + static_cast<std::size_t>(bit);
              const auto mask = static_cast<std::uint8_t>(0x80 >> (pos % 8));
              // Bits are cleared as well as set, because expected starts out with those of the
              // character that was replaced.
              if ((value >> (5 - bit)) & 1)
                expected[pos / 8] |= mask;
              else
                expected[pos / 8] &= static_cast<std::uint8_t>(~mask);
            }
            ASSERT_TRUE(result.has_value()) << path_name(path) << " url=" << url << " at " << at << " c=" << c;
            ASSERT_EQ(*result, expected) << path_name(path) << " url=" << url << " at " << at << " c=" << c;
          }
        }
      }
    }
  }
}

// Errors after a long valid start, which the vector code takes before it
// hands over: the same texts as for short inputs, offsets moved along.
TEST(Base64Paths, ErrorsAfterALongStartOnEachPath) {
  // 96 is a multiple of four, so the endings keep their place within a group and their offsets
  // grow by exactly 96: "Zg=a" moves from 2 to 98. 'A' has the value 0 in both alphabets.
  const std::string start(96, 'A');
  struct Case { std::string text; bool url; std::string error; };
  // The rows with a fault in the middle are 100 or 96 characters long, a valid length in either
  // form; otherwise the length error would come before the offset.
  const Case cases[] = {
      {start + "Zh==", false, "non-zero trailing bits"},
      {start + "Zm9=", false, "non-zero trailing bits"},
      {start + "Zg=a", false, "invalid character at offset 98"},
      {start + "Z===", false, "invalid character at offset 97"},
      {start + "====", false, "invalid character at offset 96"},
      {start + "Zg=", false, "invalid length"},
      {start + "Zg", false, "invalid length"},
      {start + "Zg==", true, "invalid character at offset 98"},
      {start + "Z", true, "invalid length"},
      {start + "Zh", true, "non-zero trailing bits"},
      {start + "Zm9vY\xc3", true, "invalid character at offset 101"},
      // The first of two bad characters in one round, and in two rounds.
      {std::string(5, 'A') + "*" + std::string(10, 'A') + "*" + std::string(82, 'A') + "=", false,
       "invalid character at offset 5"},
      {std::string(40, 'A') + "." + std::string(30, 'A') + "+" + "!" + std::string(27, 'A'), true,
       "invalid character at offset 40"},
      {std::string(63, 'A') + "/" + std::string(32, 'A'), true, "invalid character at offset 63"},
      {std::string(63, 'A') + "_" + std::string(32, 'A'), false, "invalid character at offset 63"},
  };
  for (auto path : paths()) {
    for (const auto& c : cases) {
      auto result = b64::detail::decode(c.text, c.url, path);
      ASSERT_FALSE(result.has_value()) << path_name(path) << " " << c.text;
      EXPECT_EQ(result.error().message(), c.error) << path_name(path) << " " << c.text;
    }
  }
  // The string forms refuse the same way.
  EXPECT_EQ(b64::decode_to_string(cases[2].text).error().message(), cases[2].error);
  // The index counts rows of the table above: 10 is the URL text ending in \xc3, as 2 is the
  // standard one ending in "Zg=a". Rows put in before them shift both.
  EXPECT_EQ(b64::decode_url_to_string(cases[10].text).error().message(), cases[10].error);
  // 100 characters without padding give 75 zero bytes; the string must keep them all and not stop
  // at the first NUL.
  EXPECT_EQ(b64::decode_to_string(start + "AAAA").value(), std::string(75, '\0'));
}

}  // namespace
