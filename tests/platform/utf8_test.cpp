#include "platform/utf8.hpp"
#include "platform/utf8_files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace u = platform::utf8;

namespace {
const std::string kFffd = "\xEF\xBF\xBD";
std::string rep(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}
}  // namespace

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true, "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // F0 80 cannot start a valid sequence: each byte is its own subpart.
      {"\xF0\x80\x80", false, rep(3)},
      // Encoded surrogate U+D800.
      {"\xED\xA0\x80", false, rep(3)},
      // Overlong forms.
      {"\xC0\xAF", false, rep(2)},
      {"\xE0\x80\xAF", false, rep(3)},
      // Truncated sequences are one subpart each.
      {"a\xE2\x82", false, "a" + rep(1)},
      {"\xF0\x9F\x98", false, rep(1)},
      {"\xF0\x9F\x98z", false, rep(1) + "z"},
      {"\xE2\x82\xE2\x82\xAC", false, rep(1) + "\xE2\x82\xAC"},
      // Above U+10FFFF and invalid lead bytes.
      {"\xF4\x90\x80\x80", false, rep(4)},
      {"\xF5\x80", false, rep(2)},
      {"\xFF", false, rep(1)},
      {"\x80x", false, rep(1) + "x"},
      // Largest scalar value.
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      // The Unicode standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", false,
       "a" + rep(3) + "b" + rep(1) + "c" + rep(2) + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::is_valid(c.input), c.valid) << u::quoted(c.input);
    EXPECT_EQ(u::decode_lossy(c.input), c.lossy) << u::quoted(c.input);
    EXPECT_TRUE(u::is_valid(u::decode_lossy(c.input)));
  }
  EXPECT_EQ(u::valid_up_to("ab\xC3"), 2u);
}

TEST(Utf8, CountAndCut) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀 (1+2+3+4 bytes)
  EXPECT_EQ(u::count_chars(text), 4u);
  EXPECT_EQ(u::count_chars(""), 0u);
  EXPECT_EQ(u::count_chars("\xF0\x80\x80"), 3u);
  struct Case {
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\xC3\xA9"},
      {5, "a\xC3\xA9"},
      {6, "a\xC3\xA9\xE2\x82\xAC"},
      {9, "a\xC3\xA9\xE2\x82\xAC"},
      {10, text},
      {100, text},
  };
  for (const auto& c : cases) EXPECT_EQ(u::cut_at_boundary(text, c.max), c.expected) << c.max;
  EXPECT_EQ(u::byte_offset_of_char(text, 2), 3u);
  EXPECT_EQ(u::byte_offset_of_char(text, 9), text.size());
}

TEST(Utf8, TrimsEveryWhiteSpaceCharacter) {
  const char* white[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                         "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                         "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* w : white) {
    const std::string s = std::string(w) + "x y" + w;
    EXPECT_EQ(u::trim(s), "x y") << u::quoted(w);
    EXPECT_EQ(u::trim_start(s), std::string("x y") + w);
    EXPECT_EQ(u::trim_end(s), std::string(w) + "x y");
  }
  // Not White_Space: zero width space U+200B, BOM U+FEFF.
  EXPECT_EQ(u::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(u::trim("x\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
  EXPECT_EQ(u::trim(" \t "), "");
  // A trailing byte that only looks like the end of a space is kept.
  EXPECT_EQ(u::trim_end("x\xA0"), "x\xA0");
}

TEST(Utf8, AsciiCase) {
  EXPECT_EQ(u::to_ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_EQ(u::to_ascii_upper("abc-\xC3\xA9"), "ABC-\xC3\xA9");
  EXPECT_TRUE(u::equals_ignore_ascii_case("Base64", "bASE64"));
  EXPECT_FALSE(u::equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(u::equals_ignore_ascii_case("ab", "abc"));
}

TEST(Utf8, QuotedForm) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // C1 control, no-break space, zero width space, line separator, BOM.
      {"\xC2\x85\xC2\xA0\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF", "\"\\u{85}\\u{a0}\\u{200b}\\u{2028}\\u{feff}\""},
      // A combining mark shows as an escape; private use and unassigned too.
      {"e\xCC\x81", "\"e\\u{301}\""},
      {"\xEE\x80\x80", "\"\\u{e000}\""},
      {"\xF0\x9F\xAB\xBF\xF4\x8F\xBF\xBF", "\"\\u{1faff}\\u{10ffff}\""},
      // Invalid bytes are shown as the replacement character.
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(u::quoted(c.input), c.expected);
}

TEST(Utf8, ControlEscapesForTerminals) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain text, caf\xC3\xA9 \xF0\x9F\x98\x80 and a\\b \"q\"", "plain text, caf\xC3\xA9 \xF0\x9F\x98\x80 and a\\b \"q\""},
      {"", ""},
      // A terminal title sequence ended by BEL, and a forged report line.
      {"\x1b]0;owned\x07name", "\\x1b]0;owned\\x07name"},
      {"key\n  ERROR: forged", "key\\n  ERROR: forged"},
      {"a\tb\rc", "a\\tb\\rc"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      // C1 CSI, right-to-left override, isolate, line separator.
      {"\xC2\x9B" "31m\xE2\x80\xAE" "abc\xE2\x81\xA6\xE2\x80\xA8", "\\u{9b}31m\\u{202e}abc\\u{2066}\\u{2028}"},
      // Broken UTF-8: each byte shown, a lone 0x9b included.
      {"x\x9B\xFFy\xE2\x80", "x\\x9b\\xffy\\xe2\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(u::escape_controls(c.input), c.expected) << c.input;
}

// Files from any editor: the first bytes that are not UTF-8 found at the
// place an editor shows them (CRLF, CR and LF end lines; columns count
// characters; a UTF-8 byte-order mark takes none), and a UTF-16 or UTF-32
// file told by its byte-order mark.
TEST(Utf8, EncodingFaultNamesThePlace) {
  struct Case {
    std::string input;
    std::string message;  // empty: UTF-8
  };
  const Case cases[] = {
      {"", ""},
      {"name: caf\xC3\xA9\r\nok\n", ""},
      {"\xEF\xBB\xBFok", ""},
      {"\xFF", "invalid UTF-8 byte #xff at line 1 column 1"},
      {"a: 1\nb: caf\xE9\n", "invalid UTF-8 byte #xe9 at line 2 column 7"},            // Windows-1252
      {"a\r\nb\rc\n\xC3\xA9\xC3", "invalid UTF-8 byte #xc3 at line 4 column 2"},      // a cut character
      {"\xEF\xBB\xBFx\x80", "invalid UTF-8 byte #x80 at line 1 column 2"},
      {"\xED\xA0\x80", "invalid UTF-8 byte #xed at line 1 column 1"},                // a surrogate
      {"\xFF\xFE" "a\0:\0", "UTF-16 byte-order mark at line 1 column 1: save it as UTF-8"},
      {"\xFE\xFF\0a", "UTF-16 byte-order mark at line 1 column 1: save it as UTF-8"},
      {std::string("\xFF\xFE\0\0a\0\0\0", 8), "UTF-32 byte-order mark at line 1 column 1: save it as UTF-8"},
      {std::string("\0\0\xFE\xFF\0\0\0a", 8), "UTF-32 byte-order mark at line 1 column 1: save it as UTF-8"},
  };
  for (const auto& c : cases) {
    auto fault = u::encoding_fault(c.input);
    EXPECT_EQ(fault ? fault->message() : "", c.message) << u::escape_controls(c.input);
    if (fault) {
      EXPECT_EQ(fault->other_encoding, c.message.ends_with("save it as UTF-8"));
    }
  }
}

TEST(Utf8, AsWrittenReadsEveryLineEndAsALineFeed) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"\xEF\xBB\xBFYou are Scout.\r\nBe brief.\r\n", "You are Scout.\nBe brief.\n"},
      {"one\rtwo\r", "one\ntwo\n"},
      {"a\r\r\nb\n\rc", "a\n\nb\n\nc"},
      {"\r", "\n"},
      // Only a leading byte-order mark goes: one inside is text.
      {"x\xEF\xBB\xBFy", "x\xEF\xBB\xBFy"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(u::as_written(c.input), c.expected) << u::escape_controls(c.input);
}
