// Code-region stripping, nostr: references and @mentions.
#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "nostr/nip19.hpp"
#include "tw_core/mentions.hpp"

using namespace tw_sdk::mentions;

TEST(StripCodeRegionsTest, Table) {
  // A code region becomes one space. In "x ```y` z" the backticks do not start a line, so the
  // first two form an empty inline region and the third pairs with the one after y: two spaces
  // between the two already there. A fence swallows the line feed after its closing line, and an
  // unterminated one runs to the end of the text.
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"no backticks", "plain text\nline", "plain text\nline"},
      {"lone backtick", "a ` b", "a ` b"},
      {"inline", "run `ls -la` now", "run   now"},
      {"inline across line feed", "a `b\nc` d", "a `b\nc` d"},
      {"adjacent backticks", "a``b", "a b"},
      {"three mid-line", "x ```y` z", "x    z"},
      {"fence at start", "```js\ncode\n```\nafter", " after"},
      {"fence between lines", "before\n```\ncode\n```\nafter", "before\n after"},
      {"indented fence", "a\n  ```\ncode\n  ```\nb", "a\n   b"},
      {"fence after text is inline", "say ```x``` ok", "say     ok"},
      {"unterminated fence", "a\n```\ncode\nmore `x`", "a\n "},
      {"fence without line feed", "```abc", " "},
      {"closing fence after text passes over", "```\na ```\nstill\n```\nend", " end"},
      {"closing fence line rest is code", "```\nx\n``` trailing\nend", " end"},
      {"closing fence at end of text", "```\nx\n```", " "},
      {"tildes are text", "~~~\nx\n~~~", "~~~\nx\n~~~"},
      {"cr counts as white space", "a\n\r```\nx\n```\nb", "a\n\r b"},
  };
  for (const auto& c : cases) {
    std::string got = strip_code_regions(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    // An inline region spans at least two bytes and is replaced by one, so the text can shrink but
    // not grow.
    EXPECT_LE(got.size(), c.in.size()) << c.name;
  }
}

// gtest constructs the fixture anew for each test, so the keys differ between tests and runs;
// expected values must be derived from k1 and k2, not written out.
class NostrUriTest : public ::testing::Test {
 protected:
  nostr::SecretKey k1 = nostr::SecretKey::generate();
  nostr::SecretKey k2 = nostr::SecretKey::generate();
  std::string npub1 = nostr::nip19::encode_npub(k1.public_key());
  std::string npub2 = nostr::nip19::encode_npub(k2.public_key());
};

TEST_F(NostrUriTest, Extraction) {
  // The offsets used in both tests rely on this length: 5 for the prefix "npub1" plus 58 for data
  // and checksum.
  ASSERT_EQ(npub1.size(), 63u);
  // The prefix stays lower-case while the rest is raised. The expected list holds k1 once, so this
  // third reference must add no entry.
  std::string upper = "npub1";
  for (char c : npub1.substr(5)) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // Letters directly after the first reference do not spoil it, since a reference ends after its
  // 63 characters and needs no separator.
  std::string text = "hi nostr:" + npub1 + "xyz and nostr:" + npub2 + ", again nostr:" + upper + ".";
  auto got = extract_nostr_uris(text);
  EXPECT_EQ(got, (std::vector<std::string>{k1.public_key_hex(), k2.public_key_hex()}));
}

TEST_F(NostrUriTest, SkipsBadReferences) {
  std::string bad_checksum = npub1;
  // The choice between p and q guarantees a real change whatever the last character was. Both
  // belong to the bech32 alphabet, so it is the checksum that fails.
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
  std::string with_dash = npub1;
  with_dash[20] = '-';
  const std::string texts[] = {
      "nostr:" + bad_checksum,
      "nostr:" + with_dash,
      "nostr:" + npub1.substr(0, 62),
      "NOSTR:NPUB1" + npub1.substr(5),
      "nostr:npub1",
      "",
  };
  for (const auto& t : texts) EXPECT_TRUE(extract_nostr_uris(t).empty()) << t;
  // A bad reference does not hide a later good one.
  EXPECT_EQ(extract_nostr_uris("nostr:" + bad_checksum + " nostr:" + npub2),
            std::vector<std::string>{k2.public_key_hex()});
}

TEST(AtMentionsTest, Table) {
  // Known names are tried longest first and must end at a boundary: in "@build bots" the s rules
  // out "Build Bot", leaving "build". Case folding covers ASCII only, so the bytes c3 96 do not
  // match c3 b6 and the plain run yields "j". Duplicates are dropped after folding.
  struct Case {
    std::string name, text;
    std::vector<std::string> known, out;
  } cases[] = {
      {"longest known first", "hi @build bot!", {"Build", "Build Bot"}, {"build bot"}},
      {"known must end a name", "hi @build bots", {"Build", "Build Bot"}, {"build"}},
      {"email skipped", "mail me@example.com", {}, {}},
      {"after paren skipped", "(@ops)", {}, {}},
      {"trailing period kept", "@ops.", {}, {"ops."}},
      {"double at", "@@ops", {}, {}},
      {"case folded once", "@Ops and @ops", {}, {"ops"}},
      {"last char at", "hello @", {}, {}},
      {"empty text", "", {"x"}, {}},
      {"no at", "plain", {"x"}, {}},
      {"blank known ignored", "@ a", {"  ", ""}, {}},
      {"run chars", "@Dev-Ops_1.x, @q", {}, {"dev-ops_1.x", "q"}},
      {"after tab and newline", "a\t@x\n@y", {}, {"x", "y"}},
      {"known at end of text", "ping @Build Bot", {"build bot"}, {"build bot"}},
      {"known followed by brace", "@Build Bot}", {"Build Bot"}, {"build bot"}},
      {"non-ascii known exact bytes", "@J\xc3\xb6rg hi @J\xc3\x96rg", {"J\xc3\xb6rg"}, {"j\xc3\xb6rg", "j"}},
      {"known name not on boundary", "@ab\xc3\xa9", {"ab\xc3"}, {"ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_at_mentions_with_known(c.text, c.known), c.out) << c.name;
}
