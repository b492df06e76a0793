#include "platform/scrub.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "capture_fd.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace sc = platform::scrub;
namespace lg = platform::log;

namespace {

// Two secrets of the shapes a key is written in: 64 hex digits and a bech32
// text.
const std::string kHex = "7f3a9c0b5e1d2f4a6b8c0d1e2f3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c";
const std::string kBech = "nsec1q9x7tkzfz3h0yg6ks0dn4rvmw8ar5xkqh2g8p3d9nh0zv7wc4sq3tl8d5f";

struct Scrub : ::testing::Test {
  void SetUp() override {
    sc::clear_secrets();
    ASSERT_TRUE(sc::add_secret(kHex));
    ASSERT_TRUE(sc::add_secret(kBech));
  }
  void TearDown() override { sc::clear_secrets(); }
};

std::string upper(std::string s) { return platform::utf8::to_ascii_upper(s); }

// Upper case on every other letter.
std::string mixed(std::string s) {
  bool flip = false;
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      if (flip) c = static_cast<char>(c - 'a' + 'A');
      flip = !flip;
    }
  }
  return s;
}

template <typename F>
std::string capture_stderr(F body) {
  return platform_test::capture_fd(2, body);
}

}  // namespace

TEST_F(Scrub, EveryFormInAnyCaseIsMasked) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"TW_PRIVATE_KEY=" + kHex + "\nPATH=/bin", "TW_PRIVATE_KEY=***\nPATH=/bin"},
      {"key " + upper(kHex) + ".", "key ***."},
      {mixed(kHex), "***"},
      {"TW_PRIVATE_KEY=" + kBech, "TW_PRIVATE_KEY=***"},
      {upper(kBech) + " " + kBech, "*** ***"},
      // Adjacent, inside a longer run of hex digits, inside JSON.
      {kHex + kHex, "******"},
      {"00" + kHex + "ff", "00***ff"},
      {R"({"text":")" + kBech + R"(\n"})", R"({"text":"***\n"})"},
      // Almost the secret is a piece of it: a digit changed, cut one short,
      // all but the first character, the first 40 and "...".
      {kHex.substr(0, 63) + "0", "***0"},
      {kBech.substr(0, 62), "***"},
      {"k=" + kHex.substr(1) + ";", "k=***;"},
      {kHex.substr(0, 40) + "...", "***..."},
      // Wrapped over two lines, or in two fields.
      {kHex.substr(0, 32) + "\n" + kHex.substr(32), "***\n***"},
      {R"({"a":")" + kBech.substr(0, 31) + R"(","b":")" + kBech.substr(31) + R"("})", R"({"a":"***","b":"***"})"},
      // Two runs side by side are two masks.
      {kHex.substr(0, 30) + kHex.substr(20, 30), "******"},
      {"", ""},
      {"no secret here", "no secret here"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(sc::scrub(text), c.in != c.out) << c.in;
    EXPECT_EQ(sc::scrubbed_json(c.in), c.out) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(sc::scrubbed(c.in), c.out);
    EXPECT_EQ(sc::contains_secret(c.in), c.in != c.out) << c.in;
  }
}

// Every sixteen characters of a form are masked wherever in the form they
// begin, as the longest run the text follows; fifteen are not, nor is other
// hex of the same shape.
TEST_F(Scrub, EveryRunOfSixteenIsMaskedWhereverItBegins) {
  for (const std::string& form : {kHex, upper(kHex), mixed(kBech)}) {
    for (std::size_t at = 0; at + 15 <= form.size(); ++at) {
      const std::string fifteen = "x " + form.substr(at, 15) + "-";
      EXPECT_EQ(sc::scrubbed(fifteen), fifteen) << at;
      EXPECT_FALSE(sc::contains_secret(fifteen)) << at;
      if (at + 16 > form.size()) continue;
      for (std::size_t length = 16; at + length <= form.size(); length += 7) {
        const std::string run = "x " + form.substr(at, length) + "-";
        EXPECT_EQ(sc::scrubbed(run), "x ***-") << at << "+" << length;
        EXPECT_TRUE(sc::contains_secret(run)) << at << "+" << length;
      }
    }
  }
  // The run is masked as far as the text follows the form, on both sides of
  // any window of it.
  EXPECT_EQ(sc::scrubbed("0" + kHex.substr(5, 40) + "zz"), "0***zz");
  // Hex of the key's shape that is not the key, and words, pass unchanged.
  std::mt19937_64 rng(67);
  for (int round = 0; round < 200; ++round) {
    std::string other;
    for (int i = 0; i < 64; ++i) other += "0123456789abcdef"[rng() % 16];
    const std::string text = "event " + other + " by " + upper(other);
    EXPECT_EQ(sc::scrubbed(text), text);
  }
  const std::string words = "nsec1 is a necessary prefix; 7f3a 9c0b 5e1d 2f4a 6b8c 0d1e";
  EXPECT_EQ(sc::scrubbed(words), words);
}

// Raw JSON is read as the characters its escapes stand for: a key written
// with `\u` escapes, whole or in part, is masked with its escapes.
TEST_F(Scrub, RawJsonIsMatchedThroughItsEscapes) {
  auto escaped = [](std::string_view text, bool every_other) {
    std::string out;
    bool flip = false;
    for (char c : text) {
      if (!every_other || flip) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(c));
        out += buf;
      } else {
        out += c;
      }
      flip = !flip;
    }
    return out;
  };
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"text":")" + escaped(kHex, false) + R"("})", R"({"text":"***"})"},
      {R"({"text":")" + escaped(kBech, true) + R"(!"})", R"({"text":"***!"})"},
      {"a " + escaped(kHex.substr(10, 16), false) + " b", "a *** b"},
      // Fifteen characters, escaped, and escapes of other characters stay.
      {"a " + escaped(kHex.substr(10, 15), false) + " b", "a " + escaped(kHex.substr(10, 15), false) + " b"},
      {R"({"t":"\u00e9\u0041\n"})", R"({"t":"\u00e9\u0041\n"})"},
      // A cut escape is only its bytes.
      {kHex.substr(0, 15) + "\\u00", kHex.substr(0, 15) + "\\u00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sc::scrubbed_json(c.in), c.out) << c.in;
    std::string text = c.in;
    EXPECT_EQ(sc::scrub_json(text), c.in != c.out) << c.in;
  }
}

TEST_F(Scrub, RegistrationRefusesShortTextsAndIgnoresRepeats) {
  EXPECT_FALSE(sc::add_secret("short"));
  EXPECT_EQ(sc::scrubbed("a short text"), "a short text");
  EXPECT_TRUE(sc::add_secret(upper(kHex)));  // the same secret: nothing new
  EXPECT_EQ(sc::longest_secret(), kHex.size());
  sc::clear_secrets();
  EXPECT_FALSE(sc::active());
  EXPECT_EQ(sc::scrubbed(kHex), kHex);
  EXPECT_EQ(sc::longest_secret(), 0u);
}

// A prefix keeps nothing of a secret that crosses its end.
TEST_F(Scrub, PrefixMasksASecretCrossingItsEndWhole) {
  const std::string text = "abc " + kHex + " tail";
  for (std::size_t limit = 0; limit <= text.size(); ++limit) {
    const std::string prefix = sc::scrubbed_prefix(text, limit);
    EXPECT_EQ(prefix.find(kHex.substr(0, 8)), std::string::npos) << limit;
    if (limit <= 4) EXPECT_EQ(prefix, text.substr(0, limit));
    else if (limit <= 4 + kHex.size()) EXPECT_EQ(prefix, "abc ***") << limit;
    else EXPECT_EQ(prefix, "abc ***" + text.substr(4 + kHex.size(), limit - 4 - kHex.size())) << limit;
  }
}

// What goes to the log output and to captured records has no secret, in the
// message or in a field.
TEST_F(Scrub, LogLinesAndRecordsAreMasked) {
  lg::CaptureGuard guard;
  const std::string out = capture_stderr([] {
    lg::init_fixed_info_stderr();
    lg::info("tw_agent", "env: TW_PRIVATE_KEY=" + upper(kHex), {{"key", kBech}});
  });
  lg::init_silent();
  EXPECT_NE(out.find(" INFO tw_agent: env: TW_PRIVATE_KEY=*** key=***\n"), std::string::npos) << out;
  const auto records = guard.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "env: TW_PRIVATE_KEY=***");
  EXPECT_EQ(records[0].fields[0].value, "***");
}

TEST_F(Scrub, PeerTextIsCutToABoundedPrefixWithItsLength) {
  // Short texts stay as they are, but for their secrets: the bounded text
  // may go out where no log line's scrub follows (a published message).
  EXPECT_EQ(lg::peer_text("hello"), "hello");
  EXPECT_EQ(lg::peer_text("key " + upper(kHex) + " / " + kBech), "key *** / ***");
  const std::string exact(lg::kPeerTextLimit, 'x');
  EXPECT_EQ(lg::peer_text(exact), exact);

  const std::string big(8u << 20, '{');
  const std::string cut = lg::peer_text(big);
  EXPECT_EQ(cut, std::string(lg::kPeerTextLimit, '{') + " \u2026 (8388608 bytes in all)");

  // Cut on a character boundary: a two-byte character across the limit goes.
  const std::string accents = std::string(lg::kPeerTextLimit - 1, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(lg::peer_text(accents), std::string(lg::kPeerTextLimit - 1, 'a') + " \u2026 (1029 bytes in all)");

  // A secret across the cut is masked whole, not half kept.
  const std::string crossing = std::string(lg::kPeerTextLimit - 10, '.') + kHex + std::string(100, '.');
  EXPECT_EQ(lg::peer_text(crossing),
            std::string(lg::kPeerTextLimit - 10, '.') + "*** \u2026 (" + std::to_string(crossing.size()) +
                " bytes in all)");
}

namespace {

// Pushes `pieces` through one stream scrubber; the outputs of each push and
// of the release at the end (last).
std::vector<std::string> stream_through(const std::vector<std::string>& pieces) {
  sc::StreamScrubber s;
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(s.push(p));
  out.push_back(s.release());
  EXPECT_EQ(s.held(), 0u);
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

// `text` cut into pieces of `size` bytes (the last may be shorter).
std::vector<std::string> pieces_of(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

}  // namespace

// Every way of cutting a text into two or into equal pieces gives the same
// masked text as scrubbing it whole, and no single output holds a secret or
// the part of one that was cut.
TEST_F(Scrub, AStreamIsMaskedAsIfWhole) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"key " + kHex + " done", "key *** done"},
      {"key " + upper(kHex) + "!", "key ***!"},
      {mixed(kHex), "***"},
      {"nsec: " + kBech + "\n", "nsec: ***\n"},
      {upper(kBech), "***"},
      {kHex + kBech + kHex, "*********"},
      // A prefix of a secret followed by other text, or by the secret itself.
      {kHex.substr(0, 32) + " and " + kHex.substr(32), "*** and ***"},
      {kHex.substr(0, 10) + kHex, kHex.substr(0, 10) + "***"},
      {kHex.substr(0, 63) + "0 next", "***0 next"},
      {"from the middle " + kBech.substr(20, 16) + "!", "from the middle ***!"},
      {"nsec1 and nsec1q9x", "nsec1 and nsec1q9x"},
      {"ends in a prefix " + kHex.substr(0, 40), "ends in a prefix ***"},
      {"ends in fifteen " + kHex.substr(30, 15), "ends in fifteen " + kHex.substr(30, 15)},
      {"ends in a short prefix " + kBech.substr(0, 15), "ends in a short prefix " + kBech.substr(0, 15)},
      {"plain text, no secret at all", "plain text, no secret at all"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(sc::scrubbed(c.in), c.out) << c.in;
    const std::string& streamed = c.out;
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      const auto out = stream_through({c.in.substr(0, cut), c.in.substr(cut)});
      EXPECT_EQ(joined(out), streamed) << c.in << " cut at " << cut;
      for (const auto& part : out) EXPECT_FALSE(sc::contains_secret(part)) << part;
    }
    for (std::size_t size = 1; size <= 7; ++size) {
      const auto out = stream_through(pieces_of(c.in, size));
      EXPECT_EQ(joined(out), streamed) << c.in << " in pieces of " << size;
    }
  }
  // Streamed in pieces of three, the key never shows even a tenth of itself.
  for (const std::string& key : {kHex, upper(kHex), kBech}) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
      const std::string text = std::string(offset, '.') + "the key is " + key + " ok";
      std::string all;
      for (const auto& part : stream_through(pieces_of(text, 3))) {
        EXPECT_EQ(platform::utf8::to_ascii_lower(part).find(platform::utf8::to_ascii_lower(key.substr(8, 6))),
                  std::string::npos)
            << part;
        all += part;
      }
      EXPECT_EQ(all, std::string(offset, '.') + "the key is *** ok");
    }
  }
}

// What is held back and when it comes out.
TEST_F(Scrub, AStreamHoldsBackOnlyWhatCouldBecomeARun) {
  sc::StreamScrubber s;
  EXPECT_EQ(s.push("ordinary words "), "ordinary words ");
  EXPECT_EQ(s.held(), 0u);
  // "7f" could begin the hex key; "n" the nsec.
  EXPECT_EQ(s.push("value 7f"), "value ");
  EXPECT_EQ(s.held(), 2u);
  EXPECT_EQ(s.push("3A9C"), "");  // still the key's beginning, in upper case
  EXPECT_EQ(s.held(), 6u);
  EXPECT_EQ(s.push("x, n"), "7f3A9Cx, ");  // not the key after all: released unchanged
  EXPECT_EQ(s.push("o"), "no");
  // A run is masked as soon as it is one, and what goes on along it is the
  // same mask.
  EXPECT_EQ(s.push(kHex.substr(0, 32)), "***");
  EXPECT_EQ(s.held(), 0u);
  EXPECT_EQ(s.push(kHex.substr(32)), "");
  // A piece from the middle of a form is held too, at most fifteen
  // characters of it.
  EXPECT_EQ(s.push("; " + kHex.substr(20, 15)), "; ");
  EXPECT_EQ(s.held(), 15u);
  EXPECT_EQ(s.push(upper(kHex.substr(35, 1))), "***");
  EXPECT_EQ(s.push(kHex.substr(36, 3) + "."), ".");
  EXPECT_EQ(s.push("tail " + kBech.substr(0, 12)), "tail ");
  EXPECT_EQ(s.release(), kBech.substr(0, 12));  // too short a beginning to hide
  EXPECT_EQ(s.held(), 0u);
  EXPECT_EQ(s.release(), "");
  EXPECT_EQ(s.push(upper(kBech)), "***");

  // Without secrets nothing is held.
  sc::clear_secrets();
  sc::StreamScrubber plain;
  EXPECT_EQ(plain.push(kHex.substr(0, 10)), kHex.substr(0, 10));
  EXPECT_EQ(plain.held(), 0u);
}

// Runs of two secrets that overlap, or where one secret begins another, are
// one run and one mask, in a whole text and in a stream cut anywhere.
TEST(ScrubStream, OverlappingRunsAreOneMask) {
  sc::clear_secrets();
  const std::string shorter = "0123456789abcdef";
  const std::string longer = shorter + "0123";
  const std::string other = "cdef0123klmnopqrstuv";
  ASSERT_TRUE(sc::add_secret(shorter));
  ASSERT_TRUE(sc::add_secret(longer));
  ASSERT_TRUE(sc::add_secret(other));
  sc::StreamScrubber s;
  EXPECT_EQ(s.push("a " + shorter + "01"), "a ***");
  EXPECT_EQ(s.push("23 x"), " x");
  EXPECT_EQ(s.push(shorter), "***");
  EXPECT_EQ(s.push("01x"), "x");
  // `longer` runs into `other`: one mask.
  const std::string both = "> " + longer + "klmnopqrstuv <";
  EXPECT_EQ(sc::scrubbed(both), "> *** <");
  for (std::size_t cut = 0; cut <= both.size(); ++cut) {
    sc::StreamScrubber t;
    std::string out = t.push(both.substr(0, cut));
    out += t.push(both.substr(cut));
    out += t.release();
    EXPECT_EQ(out, "> *** <") << cut;
  }
  sc::clear_secrets();
}

// Held text released before the text goes on (something else must go out
// first, or a turn ended): it is given out as it is (fewer than sixteen
// characters are held), a run that goes on from it is masked once it reaches
// sixteen characters in all, and the rest of a secret whose run was released
// is masked whenever it comes, whatever came between.
TEST_F(Scrub, ReleasedTextKeepsTheMatchGoing) {
  struct Step {
    std::string push;  // pushed, then released when `release` is set
    std::string out;   // what the push and the release gave, joined
    bool release = false;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a long beginning, then the rest",
       {{"a " + kHex.substr(0, 40), "a ***", true}, {kHex.substr(40) + " b", "*** b", true}}},
      {"fifteen characters, then the rest",
       {{kHex.substr(0, 15), kHex.substr(0, 15), true}, {kHex.substr(15), "***"}}},
      {"fifteen, one more, then the rest",
       {{kHex.substr(0, 15), kHex.substr(0, 15), true}, {kHex.substr(15, 1), "***", true}, {kHex.substr(16), "***"}}},
      {"other text between the beginning and the rest",
       {{kBech.substr(0, 30), "***", true}, {"other words ", "other words "}, {upper(kBech.substr(30)), "***"}}},
      {"the rest in pieces, released after each",
       {{"n", "n", true}, {"sec1", "sec1", true}, {kBech.substr(5, 6), kBech.substr(5, 6), true},
        {kBech.substr(11, 5), "***", true}, {kBech.substr(16, 20), "***", true}, {kBech.substr(36) + "!", "***!"}}},
      {"not the rest after all", {{kHex.substr(0, 10), kHex.substr(0, 10), true}, {kHex.substr(10, 10) + "zz", "***zz", true}}},
      {"a piece from the middle, released, then what goes on",
       {{"x " + kBech.substr(20, 12), "x " + kBech.substr(20, 12), true}, {kBech.substr(32, 4) + ".", "***."}}},
      {"a short rest after other text",
       {{kHex.substr(0, 50), "***", true}, {"other words ", "other words "}, {kHex.substr(50), "***"}}},
      {"a piece that could be the rest waits for the next",
       {{"n", "n", true}, {"s", ""}, {"ay so", "say so"}}},
      {"an ordinary letter released between words", {{"the migratio", "the migratio"}, {"n", "n", true}, {"Done.", "Done."}}},
      {"a new secret after a released beginning", {{"7f", "7f", true}, {kHex + ".", "***."}}},
  };
  for (const auto& c : cases) {
    sc::StreamScrubber s;
    std::size_t at = 0;
    for (const auto& step : c.steps) {
      std::string out = s.push(step.push);
      if (step.release) {
        out += s.release();
        EXPECT_EQ(s.held(), 0u) << c.what << " step " << at;
      }
      EXPECT_EQ(out, step.out) << c.what << " step " << at;
      ++at;
    }
  }
}

// Any cutting of a text, with releases anywhere between the pieces, shows no
// secret's beginning longer than fifteen characters and nothing of a secret
// past its first fifteen, while text without a secret comes out unchanged.
TEST_F(Scrub, ReleasesAnywhereShowAtMostASecretsFirstFifteen) {
  std::mt19937 rng(20261216);
  const std::vector<std::string> parts = {kHex,   upper(kHex), mixed(kBech), kHex.substr(0, 10), "nsec1", "7f", " ",
                                          "deadbeef", "\xC3\xA9t\xC3\xA9", "x"};
  auto shows_too_much = [](const std::string& text) -> std::optional<std::string> {
    const std::string lower = platform::utf8::to_ascii_lower(text);
    for (const std::string* secret : {&kHex, &kBech}) {
      for (std::size_t at = sc::kReleasedPrefixMask - 8; at + 8 <= secret->size(); ++at) {
        if (lower.find(secret->substr(at, 8)) != std::string::npos) return secret->substr(at, 8);
      }
    }
    return std::nullopt;
  };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += parts[rng() % parts.size()];
    sc::StreamScrubber s;
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t len = std::min<std::size_t>(text.size() - at, rng() % 40);
      out += s.push(text.substr(at, len));
      if (rng() % 2 == 0) out += s.release();
      at += len;
    }
    out += s.release();
    EXPECT_EQ(shows_too_much(out), std::nullopt) << text << " -> " << out;
  }
  const std::string plain = "plain words, 7e 7f nsec and nothing secret";
  sc::StreamScrubber s;
  std::string out;
  for (const auto& piece : pieces_of(plain, 3)) {
    out += s.push(piece);
    out += s.release();
  }
  EXPECT_EQ(out, plain);
}

// A child's diagnostics: whole lines come out masked, in order, only once
// complete; a line past the bound goes out in pieces as it comes, with a
// secret across a piece's end masked all the same; the last line without its
// end comes out at the end of the stream.
TEST_F(Scrub, LinesGoOutWholeMaskedAndBounded) {
  struct Case {
    const char* what;
    std::string in;
    std::size_t piece;  // bytes per push
    std::string out;
    bool long_line = false;
  };
  const std::string long_line = std::string(200, 'x') + kBech + std::string(200, 'y') + "\n";
  const std::vector<Case> cases = {
      {"short lines, a byte at a time", "a " + kHex + "\nsecond line\n" + upper(kHex) + "\n", 1,
       "a ***\nsecond line\n***\n"},
      {"a long line in pieces of seven", long_line + "after\n", 7,
       std::string(200, 'x') + "***" + std::string(200, 'y') + "\nafter\n", true},
      {"a last line without its end", "first\nlast words " + kBech, 5, "first\nlast words ***"},
      {"no secret at all", "one\ntwo\n", 3, "one\ntwo\n"},
  };
  for (const auto& c : cases) {
    sc::LineScrubber lines(128);
    std::string out;
    std::size_t pushed = 0;
    for (const auto& piece : pieces_of(c.in, c.piece)) {
      const std::string given = lines.push(piece);
      pushed += piece.size();
      // Short lines go out whole, or not yet.
      if (!c.long_line && !given.empty()) {
        EXPECT_EQ(given.back(), '\n') << c.what;
      }
      out += given;
      // A long line is not gathered: its first bytes are out before the
      // bound, a secret's length and a piece have come after them.
      if (c.long_line && pushed >= 128 + sc::longest_secret() + c.piece) {
        EXPECT_FALSE(out.empty()) << c.what;
      }
    }
    out += lines.finish();
    EXPECT_EQ(out, c.out) << c.what;
  }
}

// Any cutting of any text gives what scrubbing the whole text gives: random
// texts built from the secrets, their parts and case changes, cut at random.
TEST_F(Scrub, AnyCuttingOfAStreamMatchesTheWholeScrub) {
  std::mt19937 rng(20261215);
  const std::vector<std::string> parts = {kHex,
                                          upper(kHex),
                                          mixed(kBech),
                                          kHex.substr(0, 17),
                                          kHex.substr(40),
                                          kBech.substr(0, 30),
                                          "nsec1",
                                          "7f",
                                          " ",
                                          "deadbeef",
                                          "\xC3\xA9t\xC3\xA9",
                                          "x"};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += parts[rng() % parts.size()];
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t len = std::min<std::size_t>(text.size() - at, rng() % 40);
      pieces.push_back(text.substr(at, len));
      at += len;
    }
    // A text that ends in a space holds nothing back at its end.
    pieces.push_back(" ");
    EXPECT_EQ(joined(stream_through(pieces)), sc::scrubbed(text + " ")) << text;
  }
}

// The masks of `text` worked out the slow way: every longest run of 16 or
// more characters that follows a form from some character on, overlapping
// runs joined.
std::string scrubbed_slowly(const std::string& text, const std::vector<std::string>& forms) {
  auto same = [](char a, char b) {
    return platform::utf8::to_ascii_lower(std::string(1, a)) == platform::utf8::to_ascii_lower(std::string(1, b));
  };
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (const std::string& form : forms) {
    for (std::size_t t = 0; t < text.size(); ++t) {
      for (std::size_t f = 0; f < form.size(); ++f) {
        if (t > 0 && f > 0 && same(text[t - 1], form[f - 1])) continue;  // not where the run begins
        std::size_t k = 0;
        while (t + k < text.size() && f + k < form.size() && same(text[t + k], form[f + k])) ++k;
        if (k >= 16) runs.emplace_back(t, t + k);
      }
    }
  }
  std::sort(runs.begin(), runs.end());
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < runs.size();) {
    std::size_t end = runs[i].second;
    std::size_t j = i + 1;
    while (j < runs.size() && runs[j].first < end) end = std::max(end, runs[j++].second);
    out += text.substr(copied, runs[i].first - copied) + "***";
    copied = end;
    i = j;
  }
  return out + text.substr(copied);
}

// The random rounds below check against a slow reference; sanitized code
// runs it many times slower, so that tree runs an eighth of them.
#ifdef TW_SANITIZED
constexpr int kRandomRoundShare = 8;
#else
constexpr int kRandomRoundShare = 1;
#endif

// Long texts are read in strides and groups of probes: a run is found
// wherever it stands against them, at the start, the end or across them, in
// text of every kind around it.
TEST_F(Scrub, LongTextsAreMaskedAsTheSlowWaySays) {
  std::mt19937 rng(6767);
  const std::vector<std::string> filler = {"session/update ", "\\n", "{\"a\":1}", "nsec-like ", "3031323334353637",
                                           "deadbeefcafe", "NSEC1", "e", "7f3a", "x"};
  const std::vector<std::string> forms = {kHex, kBech};
  for (int round = 0; round < 600 / kRandomRoundShare; ++round) {
    std::string text;
    const std::size_t size = rng() % 400;
    while (text.size() < size) {
      if (rng() % 4 == 0) {
        const std::string& form = forms[rng() % 2];
        const std::size_t at = rng() % form.size();
        const std::size_t length = 12 + rng() % 30;
        std::string piece = form.substr(at, length);
        text += rng() % 2 ? upper(piece) : mixed(piece);
      } else {
        text += filler[rng() % filler.size()];
      }
    }
    const std::string want = scrubbed_slowly(text, forms);
    EXPECT_EQ(sc::scrubbed(text), want) << text;
    EXPECT_EQ(sc::contains_secret(text), want != text) << text;
  }
  // A run at every place against the strides, in texts of many lengths.
  for (std::size_t size = 16; size < 300; size += 7) {
    for (std::size_t at = 0; at + 16 <= size; ++at) {
      std::string text(size, '-');
      text.replace(at, 16, kHex.substr(size % 48, 16));
      ASSERT_EQ(sc::scrubbed(text), text.substr(0, at) + "***" + text.substr(at + 16)) << size << " " << at;
    }
  }
}

// A field of megabytes (an agent's error) goes out as a bounded prefix with
// its length, in the line written and in the record; a value already bounded
// as peer text is left as it is.
TEST_F(Scrub, LongFieldsAreCutAsPeerText) {
  lg::CaptureGuard guard;
  const std::string huge = kHex + std::string(8u << 20, 'x');
  const std::string bounded = lg::peer_text(std::string(5000, 'y'));
  const std::string out = capture_stderr([&] {
    lg::init_fixed_info_stderr();
    lg::warn("tw_agent", "call failed", {{"error", huge}, {"detail", bounded}, {"agent", "0"}});
  });
  lg::init_silent();
  const std::string kept = "***" + std::string(lg::kPeerTextLimit - kHex.size(), 'x') + " \u2026 (" +
                           std::to_string(huge.size()) + " bytes in all)";
  EXPECT_NE(out.find(" WARN tw_agent: call failed error=" + kept + " detail=" + bounded + " agent=0\n"),
            std::string::npos)
      << out.substr(0, 200);
  EXPECT_LT(out.size(), 3000u);
  const auto records = guard.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fields[0].value, kept);
  EXPECT_EQ(records[0].fields[1].value, bounded);
}

// Small pieces go through a cheaper path than the window lookup while no run
// can end in them: random texts of key pieces, cut into pieces of one to
// seven bytes, with releases at random or never. Without releases the joined
// outputs are the slow way's masks of the whole text; with them, no output
// joined to the others holds a run.
TEST_F(Scrub, SmallPiecesAndReleasesMaskAsTheSlowWaySays) {
  std::mt19937 rng(6768);
  const std::vector<std::string> filler = {" ", "deadbeef", "7f3a", "nsec1", "\\n", "x", "0123456789abcdef", "e"};
  const std::vector<std::string> forms = {kHex, kBech};
  for (int round = 0; round < 1000 / kRandomRoundShare; ++round) {
    std::string text;
    const std::size_t size = rng() % 200;
    while (text.size() < size) {
      if (rng() % 3 == 0) {
        const std::string& form = forms[rng() % 2];
        const std::size_t at = rng() % form.size();
        std::string piece = form.substr(at, 10 + rng() % 30);
        text += rng() % 3 == 0 ? upper(piece) : rng() % 2 ? mixed(piece) : piece;
      } else {
        text += filler[rng() % filler.size()];
      }
    }
    const bool releases = rng() % 2 == 0;
    sc::StreamScrubber s;
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t len = std::min<std::size_t>(text.size() - at, 1 + rng() % 7);
      out += s.push(text.substr(at, len));
      at += len;
      // Held is at most the end that is a piece of a form.
      const std::string lower = platform::utf8::to_ascii_lower(text.substr(0, at));
      std::size_t piece = 0;
      while (piece < std::min<std::size_t>(15, at) &&
             std::any_of(forms.begin(), forms.end(), [&](const std::string& form) {
               return form.find(lower.substr(at - piece - 1)) != std::string::npos;
             })) {
        ++piece;
      }
      EXPECT_LE(s.held(), piece) << text.substr(0, at);
      if (releases && rng() % 4 == 0) out += s.release();
    }
    out += s.release();
    ASSERT_EQ(s.held(), 0u);
    EXPECT_EQ(scrubbed_slowly(out, forms), out) << text << " -> " << out;
    if (!releases) {
      EXPECT_EQ(out, scrubbed_slowly(text, forms)) << text;
    }
  }
}
