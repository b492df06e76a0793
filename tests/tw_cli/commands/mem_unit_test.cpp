// The parts of `tw mem` that need no process: whose keys a command uses,
// reading query answers, the digest of a value and the strict placement
// check of patch hunks.
#include <gtest/gtest.h>

#include "platform/diff.hpp"
#include "support/factories.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/commands/mem.hpp"

namespace {

namespace mem = tw_cli::commands::mem;
using tw_cli::client::TwClient;

// The tag is what tells these clients apart besides the key: make_client passes it on unchanged,
// so a test can hand over a malformed one and see how the key lookups treat it.
TwClient make_client(const tw_test::KeyPair& keys, std::optional<nostr::Tag> tag = std::nullopt) {
  // No request is made: the address only has to be well formed.
  auto c = TwClient::create("http://127.0.0.1:9", keys.secret, std::move(tag), std::nullopt);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// resolve_owner takes the --owner value first, then the second element of the client's auth tag,
// and fails when neither is there. The owner is other in the first check and owner afterwards, so
// a result shows which source was used.
TEST(MemKeys, OwnerOfAWrite) {
  auto agent = tw_test::agent_keys();
  auto owner = tw_test::owner_keys();
  auto other = tw_test::seeded_keys(7);
  auto attested = make_client(agent, nostr::Tag{"auth", owner.pubkey, "", "sig"});
  auto bare = make_client(agent);

  // --owner wins over the attestation; either case of hex is read.
  auto given = mem::resolve_owner(attested, other.pubkey);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->to_hex(), other.pubkey);
  std::string upper = owner.pubkey;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values. The expected result is the lower-case key, so to_hex also shows that the case was
  // normalised.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(mem::resolve_owner(bare, upper)->to_hex(), owner.pubkey);
  EXPECT_EQ(mem::resolve_owner(attested, std::nullopt)->to_hex(), owner.pubkey);

  struct Case {
    // A pointer, so that the rows can share the clients built in the test body; those must outlive
    // the table.
    const TwClient* client;
    std::optional<std::string> owner;
    int code;
    std::string message;
  };
  auto short_tag = make_client(agent, nostr::Tag{"auth"});
  // "abcd" is valid hex but 4 characters instead of 64, hence the length error. The exit code is 4
  // here and 1 for a bad or absent --owner.
  auto bad_tag = make_client(agent, nostr::Tag{"auth", "abcd", "", "sig"});
  const Case cases[] = {
      {&attested, "abc", 1, "--owner must be a 64-hex pubkey: invalid key length"},
      {&bare, std::nullopt, 1, "owner pubkey required (set TW_AUTH_TAG with a NIP-OA attestation or pass --owner)"},
      // An attestation with fewer than two elements counts as none.
      {&short_tag, std::nullopt, 1, "owner pubkey required (set TW_AUTH_TAG with a NIP-OA attestation or pass --owner)"},
      {&bad_tag, std::nullopt, 4, "auth_tag owner pubkey is not valid hex: invalid key length"},
  };
  for (const auto& c : cases) {
    auto r = mem::resolve_owner(*c.client, c.owner);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().exit_code(), c.code);
  }
  // --owner works around a broken attestation.
  EXPECT_TRUE(mem::resolve_owner(bad_tag, owner.pubkey).has_value());
}

// The role of the client's own key depends on --agent. Without it the key is the agent and the
// owner comes from the auth tag; with it the key is the owner and the argument names the agent.
// The counterparty is the side that is not the client's own key.
TEST(MemKeys, ReaderSides) {
  auto agent = tw_test::agent_keys();
  auto owner = tw_test::owner_keys();
  auto as_agent = make_client(agent, nostr::Tag{"auth", owner.pubkey, "", "sig"});
  auto as_owner = make_client(owner);

  auto agent_side = mem::resolve_reader(as_agent, std::nullopt, std::nullopt);
  ASSERT_TRUE(agent_side.has_value());
  EXPECT_EQ(agent_side->agent.to_hex(), agent.pubkey);
  EXPECT_EQ(agent_side->owner.to_hex(), owner.pubkey);
  EXPECT_EQ(agent_side->counterparty.to_hex(), owner.pubkey);

  auto owner_side = mem::resolve_reader(as_owner, std::nullopt, agent.pubkey);
  ASSERT_TRUE(owner_side.has_value());
  EXPECT_EQ(owner_side->agent.to_hex(), agent.pubkey);
  EXPECT_EQ(owner_side->owner.to_hex(), owner.pubkey);
  EXPECT_EQ(owner_side->counterparty.to_hex(), agent.pubkey);

  struct Case {
    std::optional<std::string> owner, agent;
    std::string message;
  };
  // "xyz" is also too short, yet the error names a character: characters are checked before
  // length, while the all-hex "abc" in OwnerOfAWrite gets the length error. The last row passes
  // the client's own key as --agent.
  const Case cases[] = {
      // Refused before either value is read.
      {"bad", "worse", "--owner and --agent are mutually exclusive for read commands"},
      {std::nullopt, "xyz", "--agent must be a 64-hex pubkey: invalid character in key"},
      {std::nullopt, owner.pubkey, "--agent must differ from the CLI identity; omit --agent for agent-side reads"},
  };
  for (const auto& c : cases) {
    auto r = mem::resolve_reader(as_owner, c.owner, c.agent);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().exit_code(), 1);
  }
}

TEST(MemParseEvents, KeepsEventsAndDropsTheRest) {
  auto keys = tw_test::agent_keys();
  auto event = tw_test::make_event(keys, 30174, "x", {{"d", "d"}});
  // The number 42 and the object with a numeric id cannot be read as events. They are skipped
  // without failing the call, so one bad element does not cost the caller the others.
  auto one = mem::parse_events("[" + nostr::to_json(event) + ",42,{\"id\":1}]");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].id, event.id);
  EXPECT_TRUE(mem::parse_events("[]")->empty());

  auto not_json = mem::parse_events("nope");
  ASSERT_FALSE(not_json.has_value());
  // Only the prefix is compared, because the rest is the parser's own wording.
  EXPECT_TRUE(not_json.error().message().starts_with("relay returned invalid JSON: ")) << not_json.error().message();
  EXPECT_EQ(not_json.error().exit_code(), 4);
  EXPECT_EQ(mem::parse_events("{}").error().message(), "relay response is not an array");
}

// The first two values are the published SHA-256 digests of the empty string and of "a". The third
// check shows that a final line feed is hashed, not trimmed.
TEST(MemDigest, ExactBytes) {
  EXPECT_EQ(mem::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(mem::sha256_hex("a"), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  EXPECT_NE(mem::sha256_hex("a"), mem::sha256_hex("a\n"));
}

TEST(MemPlacement, HunksStandExactlyWhereTheySay) {
  struct Case {
    std::string name, value, patch;
    std::optional<std::string> error;  // none: passes
  };
  const std::string header = "--- a\n+++ b\n";
  const Case cases[] = {
      {"plain", "a\nb\nc\n", header + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", std::nullopt},
      {"insertion into an empty value", "", header + "@@ -0,0 +1,2 @@\n+x\n+y\n", std::nullopt},
      {"empty preimage below the top", "a\nb\nc\n", header + "@@ -3,0 +4,1 @@\n+d\n",
       "hunk #1 has empty preimage at line 3; pure no-context insertions into non-empty values are not supported "
       "(regenerate the patch with `diff -u` to include surrounding context)"},
      {"last line lacks its line feed", "a\nb", header + "@@ -1,2 +1,2 @@\n a\n-b\n+c\n",
       "hunk #1 preimage mismatch at line 2: patch expects \"b\\n\" but value has \"b\""},
      {"marked last line", "a\nb", header + "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n",
       std::nullopt},
      {"past the end", "a\nb\n", header + "@@ -2,3 +2,3 @@\n b\n-c\n+C\n d\n",
       "hunk #1 expects 3 preimage line(s) starting at line 2, but the value only has 2 line(s)"},
      // The context exists one line lower; the hunk is refused where it says it stands.
      {"one line off", "z\na\nb\nc\n", header + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n",
       "hunk #1 preimage mismatch at line 1: patch expects \"a\\n\" but value has \"z\\n\""},
      {"second of three misplaced", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
       header + "@@ -1,1 +1,1 @@\n-1\n+one\n@@ -5,1 +5,1 @@\n-4\n+four\n@@ -9,1 +9,1 @@\n-x\n+nine\n",
       "hunk #2 preimage mismatch at line 5: patch expects \"4\\n\" but value has \"5\\n\""},
      {"start zero with a preimage", "a\n", "@@ -0,1 +1,1 @@\n-a\n+b\n", "hunk #1 has invalid line number 0"},
      {"range overflows", "a\n", "@@ -18446744073709551615,2 +1,2 @@\n a\n b\n", "hunk #1 line range overflows"},
      {"carriage return is part of the line", "a\r\n", "@@ -1 +1 @@\n-a\n+b\n",
       "hunk #1 preimage mismatch at line 1: patch expects \"a\\n\" but value has \"a\\r\\n\""},
  };
  for (const auto& c : cases) {
    auto patch = platform::diff::parse_patch(c.patch);
    // Every patch has to parse, so a refusal below can only come from the placement check and not
    // from the patch syntax.
    ASSERT_TRUE(patch.has_value()) << c.name << ": " << patch.error().message();
    auto r = mem::verify_hunks_at_declared_position(c.value, *patch);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
  }
}

TEST(MemHeadRule, NewestThenSmallestId) {
  nostr::Event a, b;
  a.created_at = 10;
  b.created_at = 11;
  a.id = std::string(64, 'a');
  b.id = std::string(64, 'f');
  // The first argument is the candidate, the second the current head. Time decides first: 11 beats
  // 10 although b has the larger id.
  EXPECT_TRUE(mem::newer_head(b, a));
  EXPECT_FALSE(mem::newer_head(a, b));
  b.created_at = 10;
  // With both times at 10 the smaller id wins, so "aaa..." replaces "fff..." and not the reverse.
  EXPECT_TRUE(mem::newer_head(a, b));
  EXPECT_FALSE(mem::newer_head(b, a));
  // Ids compare as lower-case hex; an equal id never replaces.
  b.id = std::string(64, 'A');
  // The ids are now equal once lowered, so neither event replaces the other, whichever comes
  // first.
  EXPECT_FALSE(mem::newer_head(b, a));
  EXPECT_FALSE(mem::newer_head(a, b));
}

}  // namespace
