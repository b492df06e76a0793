// Owner attestation: text form, conditions grammar and verification.
#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "test_util.hpp"
#include "tw_core/nip_oa.hpp"

using namespace tw_sdk::nip_oa;
using tw_core_test::error_text;

namespace {

// Going through to_json() gets the escaping right, so the line feed in "ab\ncd" reaches the parser
// as valid JSON. It does no checking of its own, which lets bad fields through on purpose.
std::string json_tag(std::string_view owner, std::string_view conditions, std::string_view sig) {
  return ParsedAuthTag{std::string(owner), std::string(conditions), std::string(sig)}.to_json();
}

// These two have the right length and alphabet but form no real attestation; that is enough for
// the field parser, which does not verify signatures.
const std::string kOaOwner(64, 'a');
const std::string kSig(128, 'b');

}  // namespace

TEST(ConditionsTest, GrammarTable) {
  // Meaning is not judged: a repeated kind and a time window that can never match both pass.
  // Whitespace is looked for before the clauses are split, so "KIND=1&kind=1\t" reports the
  // whitespace, not the unsupported clause.
  struct Case {
    // Two stages reject large numbers: 18446744073709551615 still fits in 64 bits and fails the
    // range check, while one more fails the conversion itself. The leading zero is tested before
    // the digits, so 0x1 reports a zero. Non-ASCII digits do not count as decimals.
    std::string conditions;
    std::string text;  // "<ok>" or the display text
  } cases[] = {
      {"", "<ok>"},
      {"kind=0", "<ok>"},
      {"kind=65535", "<ok>"},
      {"kind=1&kind=1", "<ok>"},
      {"created_at<5&created_at>10", "<ok>"},
      {"created_at>4294967295", "<ok>"},
      {"kind=00", "invalid input: kind value has leading zero: \"00\""},
      {"kind=007", "invalid input: kind value has leading zero: \"007\""},
      {"kind=65536", "invalid input: kind value 65536 out of range [0, 65535]"},
      {"created_at>4294967296", "invalid input: created_at> value 4294967296 out of range [0, 4294967295]"},
      {"created_at<4294967296", "invalid input: created_at< value 4294967296 out of range [0, 4294967295]"},
      {"created_at<123456789012345678901",
       "invalid input: created_at< value out of range: number too large to fit in target type"},
      {"kind=18446744073709551615", "invalid input: kind value 18446744073709551615 out of range [0, 65535]"},
      {"kind=18446744073709551616", "invalid input: kind value out of range: number too large to fit in target type"},
      {"kind=", "invalid input: kind value must not be empty"},
      {"kind=+1", "invalid input: kind value is not a valid decimal: \"+1\""},
      {"kind=-1", "invalid input: kind value is not a valid decimal: \"-1\""},
      {"kind=1a", "invalid input: kind value is not a valid decimal: \"1a\""},
      {"kind=0x1", "invalid input: kind value has leading zero: \"0x1\""},
      {"kind=1&", "invalid input: empty clause in conditions (leading/trailing/double '&')"},
      {"&kind=1", "invalid input: empty clause in conditions (leading/trailing/double '&')"},
      {"kind=1&&kind=2", "invalid input: empty clause in conditions (leading/trailing/double '&')"},
      {"kind=1 ", "invalid input: conditions must not contain whitespace"},
      {"KIND=1&kind=1\t", "invalid input: conditions must not contain whitespace"},
      {"KIND=1", "invalid input: unsupported clause: \"KIND=1\""},
      {"created_at=5", "invalid input: unsupported clause: \"created_at=5\""},
      {"kind=1&x\"y", "invalid input: unsupported clause: \"x\\\"y\""},
      {"kind=\xd9\xa1", "invalid input: kind value is not a valid decimal: \"\xd9\xa1\""},
  };
  // The input is printed on failure because rows carry no name, and several of them share the same
  // expected text.
  for (const auto& c : cases) EXPECT_EQ(error_text(validate_conditions(c.conditions)), c.text) << c.conditions;
}

TEST(ConditionsTest, ClauseReaderValues) {
  // Clauses come back in input order, and the operator is folded into the kind: < gives
  // CreatedAtBefore, > gives CreatedAtAfter.
  auto clauses = parse_conditions("kind=7&created_at<100&created_at>4294967295");
  ASSERT_TRUE(clauses);
  EXPECT_EQ(*clauses, (std::vector<Clause>{{Clause::Kind::Kind, 7},
                                           {Clause::Kind::CreatedAtBefore, 100},
                                           {Clause::Kind::CreatedAtAfter, 4294967295ULL}}));
  // Empty conditions mean an empty list, not an error.
  EXPECT_TRUE(parse_conditions("")->empty());
  // Bound and label are supplied by the caller, and the bound is inclusive: 12 against 11 is the
  // first value outside.
  EXPECT_EQ(error_text(validate_canonical_decimal("12", 11, "kind")), "invalid input: kind value 12 out of range [0, 11]");
}

TEST(ParseAuthTagTest, FieldTable) {
  // Checks run from left to right and stop at the first fault: the row with 5 as conditions also
  // has the bad signature "b", but reports element 2. The count comes before the types, so [1,2,3]
  // reports its size. A bad owner is quoted in the message, whereas a bad signature is described
  // by length alone, even when the length is right and a character is wrong.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"not json", "[\"auth\"", ""},  // checked by prefix below
      {"not array", "{\"a\":1}", "invalid input: auth tag must be a JSON array"},
      {"five elements", "[\"auth\",\"a\",\"b\",\"c\",\"d\"]", "invalid input: auth tag must have 4 elements, got 5"},
      {"three elements", "[1,2,3]", "invalid input: auth tag must have 4 elements, got 3"},
      {"element 0 type", "[1,\"a\",\"\",\"b\"]", "invalid input: element 0 must be a string"},
      {"element 0 value", "[\"Auth\",\"a\",\"\",\"b\"]", "invalid input: first element must be \"auth\", got \"Auth\""},
      {"element 1 type", "[\"auth\",null,\"\",\"b\"]", "invalid input: element 1 (owner pubkey) must be a string"},
      {"owner upper", json_tag(std::string(64, 'A'), "", kSig),
       "invalid input: owner pubkey must be 64 lowercase hex chars, got \"" + std::string(64, 'A') + "\""},
      {"owner short", json_tag("ab\ncd", "", kSig),
       "invalid input: owner pubkey must be 64 lowercase hex chars, got \"ab\\ncd\""},
      {"element 2 type", "[\"auth\",\"" + kOaOwner + "\",5,\"b\"]",
       "invalid input: element 2 (conditions) must be a string"},
      {"conditions", json_tag(kOaOwner, "kind=01", kSig), "invalid input: kind value has leading zero: \"01\""},
      {"element 3 type", "[\"auth\",\"" + kOaOwner + "\",\"\",[]]",
       "invalid input: element 3 (signature) must be a string"},
      {"sig bad char", json_tag(kOaOwner, "", std::string(127, 'b') + "g"),
       "invalid input: signature must be 128 lowercase hex chars, got length 128"},
      {"sig upper", json_tag(kOaOwner, "", std::string(128, 'B')),
       "invalid input: signature must be 128 lowercase hex chars, got length 128"},
      {"sig short", json_tag(kOaOwner, "", "abc"),
       "invalid input: signature must be 128 lowercase hex chars, got length 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_auth_tag_fields(c.text);
    ASSERT_FALSE(r) << c.name;
    // The rest of this message comes from the JSON parser, so comparing just the prefix keeps the
    // test independent of its wording.
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().message().starts_with("invalid input: invalid JSON: ")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(r.error().kind(), tw_sdk::SdkError::Kind::InvalidInput);
  }
}

TEST(ParseAuthTagTest, AcceptsWhitespaceAndEscapes) {
  std::string text = "  [\"\\u0061uth\", \"" + kOaOwner + "\" ,\"kind=1\",\"" + kSig + "\"]\n";
  auto parsed = parse_auth_tag_fields(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->owner_pubkey, kOaOwner);
  EXPECT_EQ(parsed->conditions, "kind=1");
  EXPECT_EQ(parsed->signature, kSig);
  auto tag = parse_auth_tag(text);
  ASSERT_TRUE(tag);
  // Unlike the parsed struct, this form keeps the leading "auth", giving the four strings as a
  // complete tag.
  EXPECT_EQ(*tag, (std::vector<std::string>{"auth", kOaOwner, "kind=1", kSig}));
  // Writing back yields the compact form, so a round trip normalizes spacing and escapes instead
  // of preserving the input bytes.
  EXPECT_EQ(parsed->to_json(), "[\"auth\",\"" + kOaOwner + "\",\"kind=1\",\"" + kSig + "\"]");
}

// Each test gets three fresh keys. The stranger stands for an agent the owner never signed for,
// and owner and agent have to differ because self-attestation is refused.
class VerifyTest : public ::testing::Test {
 protected:
  nostr::SecretKey owner = nostr::SecretKey::generate();
  nostr::SecretKey agent = nostr::SecretKey::generate();
  nostr::SecretKey stranger = nostr::SecretKey::generate();
};

TEST_F(VerifyTest, SignedMessageForm) {
  std::string agent_hex = agent.public_key_hex();
  // The colon after the agent key stays even when the conditions are empty. The owner does not
  // appear in the message; the signature is what ties the owner to it.
  EXPECT_EQ(signed_message(agent_hex, ""), "nostr:agent-auth:" + agent_hex + ":");
  EXPECT_EQ(signed_digest(agent_hex, "kind=1"),
            platform::crypto::sha256("nostr:agent-auth:" + agent_hex + ":kind=1"));
}

TEST_F(VerifyTest, RoundTripWithAndWithoutConditions) {
  for (std::string_view conditions : {"", "kind=9&created_at>1700000000"}) {
    auto tag = sign_auth_tag(owner, agent.public_key(), conditions);
    ASSERT_TRUE(tag);
    // Passing the tag as JSON makes the test cover writing and parsing as well as the signature.
    // On success the result is the owner's key, so a caller learns who vouched for the agent.
    auto who = verify_auth_tag(tag->to_json(), agent.public_key());
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(*who, owner.public_key());
    // The same attestation does not cover another agent.
    EXPECT_EQ(error_text(verify_auth_tag(tag->to_json(), stranger.public_key())),
              "invalid input: signature verification failed: signature failed verification");
  }
}

TEST_F(VerifyTest, Failures) {
  // Self-attestation with an otherwise correct signature.
  auto digest = signed_digest(agent.public_key_hex(), "");
  // Signs with the agent's own key over the proper digest, so the signature holds and the refusal
  // has to come from comparing the two keys.
  auto sig = nostr::schnorr_sign(agent, digest);
  ParsedAuthTag self{agent.public_key_hex(), "", platform::hex::encode(sig)};
  EXPECT_EQ(error_text(verify_parsed_auth_tag(self, agent.public_key())),
            "invalid input: owner and agent pubkeys must differ (self-attestation rejected)");
  // The signing side refuses as well, which is why the tag above had to be put together by hand.
  EXPECT_EQ(error_text(sign_auth_tag(agent, agent.public_key(), "")),
            "invalid input: owner and agent pubkeys must differ (self-attestation rejected)");

  // Conditions changed after signing.
  auto tag = sign_auth_tag(owner, agent.public_key(), "kind=1");
  ASSERT_TRUE(tag);
  ParsedAuthTag altered = *tag;
  // The new text is still valid grammar, so the failure comes from the digest: it was signed over
  // ":kind=1" but is recomputed over ":kind=2".
  altered.conditions = "kind=2";
  EXPECT_EQ(error_text(verify_parsed_auth_tag(altered, agent.public_key())),
            "invalid input: signature verification failed: signature failed verification");

  // An x coordinate that is not on the curve.
  ParsedAuthTag off_curve{std::string(64, 'f'), "", tag->signature};
  // Sixty-four f's meet the hex rule, yet the number exceeds the secp256k1 field prime and cannot
  // be a key. The error must therefore name the owner key, not the signature.
  auto r = verify_parsed_auth_tag(off_curve, agent.public_key());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid input: invalid owner pubkey: ")) << r.error().message();

  // Parse errors win over verification.
  EXPECT_EQ(error_text(verify_auth_tag("[]", agent.public_key())),
            "invalid input: auth tag must have 4 elements, got 0");
}
