// What every builder shares: tag construction, validators, error texts and the
// signing contract.
#include <gtest/gtest.h>

#include "nostr/event.hpp"
#include "test_util.hpp"
#include "tw_core/builders.hpp"
#include "tw_core/builders_channel.hpp"
#include "tw_core/builders_message.hpp"

using namespace tw_sdk;
using namespace tw_sdk::builders;
using tw_core_test::error_text;

// The limits in these texts come from two places: the 65536 and 65537 are arguments, while the 64
// characters and the 50 mentions are fixed inside the error, whose factories take no argument.
TEST(SdkErrorTest, DisplayTexts) {
  struct Case {
    SdkError err;
    std::string text;
  } cases[] = {
      {SdkError::content_too_large(65536, 65537), "content exceeds maximum size of 65536 bytes (got 65537)"},
      {SdkError::invalid_tag("Empty tag"), "invalid tag: Empty tag"},
      {SdkError::emoji_too_long(), "emoji exceeds maximum length of 64 characters"},
      {SdkError::too_many_mentions(), "too many mentions (max 50)"},
      {SdkError::invalid_diff_metadata("x"), "invalid diff metadata: x"},
      {SdkError::invalid_input("y"), "invalid input: y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
}

TEST(TagTest, EmptyFailsOnePartWorks) {
  // Only a list with no elements at all is an error. The span is spelled out here because there
  // are no strings to pass in braces.
  auto empty = tag(std::span<const std::string_view>{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid tag: Empty tag");
  EXPECT_EQ(empty.error().kind(), SdkError::Kind::InvalidTag);
  auto one = tag({"x"});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, Tag{"x"});
  // An empty element is legal and keeps its place. Dropping it would move "root" from the third
  // position to the second.
  auto three = tag({"e", "", "root"});
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (Tag{"e", "", "root"}));
}

// The length is a minimum with no maximum at the sizes tried: 7 and 70 characters pass a minimum
// of 7. Both letter cases are accepted.
TEST(ValidatorTest, CheckHexLen) {
  EXPECT_EQ(error_text(check_hex_len("abc", 7, "commit_sha")),
            "invalid diff metadata: commit_sha must be at least 7 hex characters (got \"abc\")");
  EXPECT_TRUE(check_hex_len("ABCDEF0", 7, "commit_sha"));
  EXPECT_TRUE(check_hex_len(std::string(70, 'a'), 7, "commit_sha"));
  // Seven characters satisfy the length, but 'g' is not a hex digit, so the character check has to
  // fail on its own.
  EXPECT_FALSE(check_hex_len("abcdefg", 7, "commit_sha"));
  // The value is printed in its quoted form.
  EXPECT_EQ(error_text(check_hex_len("a\"b\\\n", 7, "f")),
            "invalid diff metadata: f must be at least 7 hex characters (got \"a\\\"b\\\\\\n\")");
}

TEST(ValidatorTest, CheckPubkeyAndExactHex) {
  std::string upper(64, 'A');
  // The validator returns a lowercase copy, not just a yes or no. Callers should use the returned
  // value, since the input may be in upper case.
  auto ok = check_pubkey_hex(upper, "pubkey");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::string(64, 'a'));
  // The last entry is 62 letters plus one two-byte UTF-8 character. That makes exactly 64 bytes,
  // so a check on length alone would let it through.
  const std::string bad[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                             std::string(62, 'a') + "\xc3\xa9"};
  for (const auto& v : bad) {
    EXPECT_EQ(error_text(check_pubkey_hex(v, "pubkey")), "invalid input: pubkey must be a 64-character hex pubkey")
        << v;
    // Both validators refuse the same inputs and differ only in the closing words of the message:
    // "hex pubkey" against "hex string".
    EXPECT_EQ(error_text(check_hex_exact(v, "report_event_id")),
              "invalid input: report_event_id must be a 64-character hex string");
  }
  auto exact = check_hex_exact(upper, "id");
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, std::string(64, 'a'));
}

TEST(ValidatorTest, PubkeyListStopsAtFirstFailure) {
  // The first key is valid and two bad ones follow. The result is a single error that names the
  // field, with no partial list and no position.
  std::vector<std::string> keys{std::string(64, 'B'), "nope", "also bad"};
  EXPECT_EQ(error_text(check_pubkey_hex_list(keys, "assignee")),
            "invalid input: assignee must be a 64-character hex pubkey");
  // Cutting the list back to its first key leaves only valid input, which comes back in lower case
  // like a single pubkey.
  keys.resize(1);
  auto ok = check_pubkey_hex_list(keys, "assignee");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::vector<std::string>{std::string(64, 'b')});
}

TEST(ValidatorTest, CustomEmojiUrl) {
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {"", "invalid input: emoji image URL must not be empty"},
      {std::string(2049, 'x'), "invalid input: emoji image URL exceeds 2048 bytes (got 2049)"},
      {"HTTP://x/y.png", "invalid input: emoji image URL must start with http:// or https://"},
      {" https://x", "invalid input: emoji image URL must start with http:// or https://"},
      {"http://", "<ok>"},
      {"https://" + std::string(2040, 'a'), "<ok>"},  // exactly 2048 bytes
  };
  // The size is printed instead of the URL because some rows are about 2 KB long.
  for (const auto& c : cases) EXPECT_EQ(error_text(check_custom_emoji_url(c.url)), c.text) << c.url.size();
}

// Outer white space goes first, then the colons at both ends, however many, and the rest is put in
// lower case. "::" is left with nothing and counts as empty, while the colon inside "a:b" stays
// and fails the character check. 65 '!' characters break two rules and report the length, so
// length is checked before characters.
TEST(ValidatorTest, ShortcodeNormalisation) {
  struct Case {
    std::string in;
    std::string out;  // normalised, or the error text
  } cases[] = {
      {"  :Party_Parrot:  ", "party_parrot"},
      {"::", "invalid input: emoji shortcode must not be empty"},
      {"\xe2\x80\x83::a-B::\t", "a-b"},  // Unicode white space (em space) trimmed
      {"a b", "invalid input: emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores"},
      {"caf\xc3\xa9", "invalid input: emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "invalid input: emoji shortcode exceeds 64 bytes (got 65)"},
      {std::string(65, '!'), "invalid input: emoji shortcode exceeds 64 bytes (got 65)"},
      {"a:b", "invalid input: emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores"},
  };
  for (const auto& c : cases) {
    auto r = normalize_custom_emoji_shortcode(c.in);
    EXPECT_EQ(r ? *r : r.error().message(), c.out) << c.in;
  }
}

// The prefix follows from the kind of error, not from the field name, which is "f" in both
// validator calls. Hex length failures belong to diff metadata; pubkey failures are plain input
// errors.
TEST(ValidatorTest, ErrorPrefixesFollowTheCase) {
  EXPECT_TRUE(error_text(check_hex_len("", 1, "f")).starts_with("invalid diff metadata: "));
  EXPECT_TRUE(error_text(check_pubkey_hex("", "f")).starts_with("invalid input: "));
  EXPECT_TRUE(error_text(tag(std::span<const std::string_view>{})).starts_with("invalid tag: "));
}

// GoogleTest builds a new fixture for each test, so both keys are fresh every time. Expected
// values therefore have to be computed from the keys and cannot be written as literals.
class SigningContractTest : public ::testing::Test {
 protected:
  nostr::SecretKey signer = nostr::SecretKey::generate();
  nostr::SecretKey other = nostr::SecretKey::generate();
};

TEST_F(SigningContractTest, MessageKeepsSelfMention) {
  // The signer is listed as a mention too, which is the tag at stake when the template is signed.
  std::vector<std::string> mentions{signer.public_key_hex(), other.public_key_hex()};
  auto tmpl = build_message(tw_core_test::channel(), "hi", std::nullopt, mentions, false, {}, {});
  ASSERT_TRUE(tmpl);
  EXPECT_TRUE(tmpl->keep_self_mentions);
  auto ev = sign_template(*tmpl, signer, 1700000000);
  EXPECT_EQ(ev.created_at, 1700000000u);
  EXPECT_EQ(ev.pubkey, signer.public_key_hex());
  // With keep_self_mentions set, signing must leave the tag list exactly as the builder made it.
  EXPECT_EQ(ev.tags, tmpl->tags);
  EXPECT_TRUE(nostr::verify_event(ev));
}

TEST_F(SigningContractTest, AddMemberLosesSelfMentionOnly) {
  // The signer is added as the member, so the "p" tag written by the builder names the signer
  // itself. The flag is off, which lets signing remove it.
  auto tmpl = build_add_member(tw_core_test::channel(), signer.public_key_hex(), std::nullopt);
  ASSERT_TRUE(tmpl);
  EXPECT_FALSE(tmpl->keep_self_mentions);
  // Extra tags around it: other "p" tags, a one-element "p" tag and a
  // "P" tag naming the signer all survive, in order.
  tmpl->tags.push_back({"p", other.public_key_hex()});
  tmpl->tags.push_back({"p"});
  tmpl->tags.push_back({"P", signer.public_key_hex()});
  tmpl->tags.push_back({"p", signer.public_key_hex(), "wss://relay"});
  auto ev = sign_template(*tmpl, signer, 42);
  // Two tags are gone: the builder's own "p" tag and the last one pushed, which names the signer
  // and also has a relay. So the match looks at the tag name and its first value and ignores later
  // elements. The name is case-sensitive, and a "p" without a value matches nobody.
  EXPECT_EQ(ev.tags, (Tags{{"h", tw_core_test::kChannelText},
                           {"p", other.public_key_hex()},
                           {"p"},
                           {"P", signer.public_key_hex()}}));
  EXPECT_EQ(ev.kind, 9000);
  EXPECT_EQ(ev.created_at, 42u);
  EXPECT_TRUE(nostr::verify_event(ev));
}

TEST_F(SigningContractTest, PrepareForSigningCopiesKindContentAndTime) {
  // The only tag is an "e" tag, so there is no self-mention to remove and the tags must come
  // through unchanged.
  EventTemplate t{.kind = 7, .content = "+", .tags = {{"e", std::string(64, 'a')}}};
  // This step needs just the public key in hex, because it prepares the event without signing it.
  auto u = prepare_for_signing(t, signer.public_key_hex(), 5);
  EXPECT_EQ(u.kind, 7);
  EXPECT_EQ(u.content, "+");
  EXPECT_EQ(u.created_at, 5u);
  EXPECT_EQ(u.tags, t.tags);
}
