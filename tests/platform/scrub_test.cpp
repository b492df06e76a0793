#include "platform/scrub.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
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
      // Almost the secret: a digit changed, or cut one short.
      {kHex.substr(0, 63) + "0", kHex.substr(0, 63) + "0"},
      {kBech.substr(0, 62), kBech.substr(0, 62)},
      {"", ""},
      {"no secret here", "no secret here"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(sc::scrub(text), c.in != c.out) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(sc::scrubbed(c.in), c.out);
    EXPECT_EQ(sc::contains_secret(c.in), c.in != c.out) << c.in;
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
