// The signature envelope: armour, canonical JSON, field checks, conditions.
#include "git_nostr/config.hpp"
#include "git_nostr/envelope.hpp"
#include "git_nostr/sign.hpp"
#include "nostr/keys.hpp"
#include "nostr/nip19.hpp"
#include "platform/base64.hpp"
#include "platform/hex.hpp"
#include "support/factories.hpp"

#include <gtest/gtest.h>

namespace git_sign_nostr {
namespace {

// Right in length and alphabet for a public key and a signature, but not a real signature; enough
// for tests that check form only.
const std::string kPk(64, 'a');
const std::string kSig(128, 'b');

// A well-formed envelope text around the given JSON fragments.
std::string json_with(const std::string& body) { return "{" + body + "}"; }

// Puts the three lines together without calling armor(), so that comparing the two checks the
// layout itself: marker, one unbroken base64 line, marker, each ended by a newline.
std::string armored_json(std::string_view json) {
  return std::string(kBeginMarker) + "\n" + platform::base64::encode(json) + "\n" + std::string(kEndMarker) + "\n";
}

// Pins the exact bytes of the JSON and the armour first, then changes one thing at a time in a
// good armour text and expects the matching error.
TEST(Armor, RoundTripAndReadingErrors) {
  // Without an attestation the JSON has no "oa" member at all, and its members come in the order
  // v, pk, sig, t with no spaces.
  const std::string json = build_envelope(kPk, kSig, 7, std::nullopt);
  EXPECT_EQ(json, "{\"v\":1,\"pk\":\"" + kPk + "\",\"sig\":\"" + kSig + "\",\"t\":7}");
  const std::string text = armor(json);
  EXPECT_EQ(text, armored_json(json));
  EXPECT_EQ(dearmor(text).value(), json);

  const std::string b64 = platform::base64::encode(json);
  const std::string begin(kBeginMarker), end(kEndMarker);
  // An empty error means that the text must fail in base64 decoding. The two long lines sit on
  // either side of the line limit: 4096 characters are let through and decode to 3072 bytes, over
  // the 2048 allowed, while 4097 are refused for their length. With CRLF endings the carriage
  // return stays on the first line, so the BEGIN marker is what fails.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "armor must end with a newline"},
      {begin + "\n" + b64 + "\n" + end, "armor must end with a newline"},
      {begin + "\n" + b64 + "\n" + end + "\n\n", "armor must have exactly 3 lines (BEGIN, base64, END), got 4"},
      {begin + "\n\n" + b64 + "\n" + end + "\n", "armor must have exactly 3 lines (BEGIN, base64, END), got 4"},
      {begin + "\r\n" + b64 + "\r\n" + end + "\r\n", "missing or malformed BEGIN marker"},
      {"-----BEGIN PGP SIGNATURE-----\n" + b64 + "\n" + end + "\n", "missing or malformed BEGIN marker"},
      {begin + "\n" + b64 + "\n" + end + " \n", "missing or malformed END marker"},
      {begin + "\n" + b64 + " \n" + end + "\n", "trailing whitespace on line 2"},
      {begin + "\n" + std::string(4096, 'A') + "\n" + end + "\n", "decoded JSON exceeds 2048 bytes"},
      {begin + "\n" + std::string(4097, 'A') + "\n" + end + "\n", "base64 line exceeds 4096 bytes"},
      {begin + "\n" + "QQ=\n" + end + "\n", ""},   // not canonical: wrong fill
      {begin + "\n" + "QR==\n" + end + "\n", ""},  // not canonical: unused bits set
      {begin + "\n" + platform::base64::encode("\xff\xfe") + "\n" + end + "\n", "decoded bytes are not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = dearmor(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the prefix is compared here, as the rest is the decoder's own wording.
    if (c.error.empty()) EXPECT_TRUE(r.error().starts_with("invalid base64: ")) << r.error();
    else EXPECT_EQ(r.error(), c.error);
  }
}

// Checks parse_envelope field by field. It looks at members and values, not at canonical form,
// which the next test covers through decode_envelope.
TEST(Envelope, ParsingTable) {
  const std::string base = "\"pk\":\"" + kPk + "\",\"sig\":\"" + kSig + "\"";
  // A real key, so that cases with a fault later in the attestation are not stopped by the owner
  // check.
  const std::string owner = tw_test::owner_keys().pubkey;
  // An error ending in ": " is compared as a prefix. With two unknown keys "a" is reported
  // although "z" stands first in the text. The pk with a trailing space drops one digit to stay at
  // 64 characters, so the hex check answers and not the length check. An owner of 64 f digits lies
  // above the secp256k1 field prime and so cannot be a public key.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"[1]", "JSON must be an object"},
      {"{\"v\":1,", "invalid JSON: "},
      {json_with("\"v\":1," + base + ",\"t\":1,\"z\":1,\"a\":2"), "unknown key in v=1 envelope: \"a\""},
      {json_with("\"V\":1," + base + ",\"t\":1"), "unknown key in v=1 envelope: \"V\""},
      {json_with(base + ",\"t\":1"), "missing required field: v"},
      {json_with("\"v\":1.0," + base + ",\"t\":1"), "v must be an integer"},
      {json_with("\"v\":\"1\"," + base + ",\"t\":1"), "v must be an integer"},
      {json_with("\"v\":-1," + base + ",\"t\":1"), "v must be an integer"},
      {json_with("\"v\":2," + base + ",\"t\":1"), "unsupported version: 2"},
      {json_with("\"v\":1,\"sig\":\"" + kSig + "\",\"t\":1"), "missing required field: pk"},
      {json_with("\"v\":1,\"pk\":1,\"sig\":\"" + kSig + "\",\"t\":1"), "pk must be a string"},
      {json_with("\"v\":1,\"pk\":\"" + kPk.substr(1) + " \",\"sig\":\"" + kSig + "\",\"t\":1"), "pk must be lowercase hex"},
      {json_with("\"v\":1,\"pk\":\"" + std::string(64, 'A') + "\",\"sig\":\"" + kSig + "\",\"t\":1"), "pk must be lowercase hex"},
      {json_with("\"v\":1,\"pk\":\"" + kPk + "\",\"sig\":\"" + kSig.substr(2) + "\",\"t\":1"), "sig must be exactly 128 characters, got 126"},
      {json_with("\"v\":1," + base), "missing required field: t"},
      {json_with("\"v\":1," + base + ",\"t\":-1"), "t must be a non-negative integer"},
      {json_with("\"v\":1," + base + ",\"t\":\"1\""), "t must be a non-negative integer"},
      {json_with("\"v\":1," + base + ",\"t\":1.5"), "t must be an integer, not a float"},
      {json_with("\"v\":1," + base + ",\"t\":4294967296"), "t out of range: 4294967296"},
      {json_with("\"v\":1," + base + ",\"t\":1,\"oa\":null"), "oa must be an array"},
      {json_with("\"v\":1," + base + ",\"t\":1,\"oa\":[]"), "oa must have exactly 3 elements, got 0"},
      {json_with("\"v\":1," + base + ",\"t\":1,\"oa\":[\"" + owner + "\",1,\"" + kSig + "\"]"), "oa[1] must be a string"},
      {json_with("\"v\":1," + base + ",\"t\":1,\"oa\":[\"" + owner + "\",\"kind=01\",\"" + kSig + "\"]"),
       "oa[1] conditions contain invalid characters (allowed: alphanumeric, _=<>&)"},
      {json_with("\"v\":1," + base + ",\"t\":1,\"oa\":[\"" + std::string(64, 'f') + "\",\"\",\"" + kSig + "\"]"),
       "oa[0] is not a valid BIP-340 public key: "},
      {json_with("\"v\":1," + base + ",\"t\":1,\"oa\":[\"" + kPk + "\",\"\",\"" + kSig + "\"]"),
       "oa[0] (owner) must not equal pk (self-attestation)"},
  };
  for (const auto& c : cases) {
    auto r = parse_envelope(c.json);
    ASSERT_FALSE(r) << c.json;
    if (c.error.ends_with(": ")) EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // Both ends of the range of t are accepted; the table above refuses 4294967296, one past the
  // upper end.
  for (std::uint64_t t : {0ull, 4294967295ull}) {
    auto r = parse_envelope(json_with("\"v\":1," + base + ",\"t\":" + std::to_string(t)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->t, t);
  }
}

// decode_envelope adds whitespace and canonical-form checks to the field checks, and on failure
// still reports the signer's key when it can be picked out of the text.
TEST(Envelope, CanonicalFormAndBestEffortKey) {
  const std::string canonical = build_envelope(kPk, kSig, 5, std::nullopt);
  EXPECT_TRUE(decode_envelope(canonical));
  const std::string base = "\"pk\":\"" + kPk + "\",\"sig\":\"" + kSig + "\"";
  // The cases also fix the order of the checks. Whitespace comes first: the last case lacks sig,
  // yet the space is what gets reported. Field errors come before the canonical comparison, as 5e0
  // shows. A repeated "v" gets through the field checks and is caught only by that comparison. The
  // key is empty in the last case because uppercase hex is not taken as a key.
  struct Case {
    std::string json;
    std::string error;
    std::optional<std::string> key;
  } cases[] = {
      {"{\"v\": 1," + base + ",\"t\":5}", "JSON contains whitespace outside string values", kPk},
      {"{\"v\":1,\"sig\":\"" + kSig + "\",\"pk\":\"" + kPk + "\",\"t\":5}", "JSON is not in canonical form", kPk},
      {"{\"v\":1,\"v\":1," + base + ",\"t\":5}", "JSON is not in canonical form", kPk},
      {"{\"v\":1," + base + ",\"t\":5e0}", "t must be an integer, not a float", kPk},
      {"{\"v\":1,\"pk\":\"" + std::string(64, 'A') + "\" ,\"t\":5}", "JSON contains whitespace outside string values",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_envelope(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().error, c.error);
    EXPECT_EQ(r.error().key_id, c.key);
  }
  // A space inside a string passes the whitespace check, then fails its field.
  EXPECT_FALSE(has_non_string_whitespace("{\"pk\":\"a b\",\"x\":\"\\\" \"}"));
  // Only the first marker counts.
  EXPECT_EQ(extract_pk_best_effort("{\"pk\":\"" + std::string(64, 'A') + "\",\"pk\":\"" + kPk + "\"}"), std::nullopt);
  // The key is found without braces or even a closing quote, so a cut-off envelope can still name
  // its signer.
  EXPECT_EQ(extract_pk_best_effort("\"pk\":\"" + kPk), kPk);
}

// Conditions are clauses joined by "&", and the empty string is valid. Validating the grammar is
// separate from enforcing the time bounds against a timestamp.
TEST(Conditions, GrammarBoundsAndKindClauses) {
  for (const char* ok : {"", "kind=1&created_at<2000", "created_at>0", "kind=65535"})
    EXPECT_TRUE(validate_conditions(ok)) << ok;
  // Numbers have one spelling, without sign or leading zero, and a range per clause: 65535 is the
  // highest kind, and 4294967296 is too large for a time. An empty clause is refused at the start,
  // in the middle and at the end.
  for (const char* bad : {"kind=01", "kind=+1", "kind=65536", "created_at<", "created_at<4294967296", "a=b", "kind=1&",
                          "&kind=1", "kind=1&&kind=2"})
    EXPECT_FALSE(validate_conditions(bad)) << bad;
  // The kind clause is found wherever it stands, not only in first place.
  EXPECT_TRUE(has_kind_clause("created_at<5&kind=1"));
  EXPECT_FALSE(has_kind_clause("created_at<5"));
  // The bounds are strict: 100 is not later than 100, so it fails, while 99 passes
  // "created_at<100" below.
  EXPECT_EQ(enforce_conditions("created_at>100", 100).error(), "timestamp 100 violates auth tag constraint created_at>100");
  EXPECT_TRUE(enforce_conditions("created_at<100", 99));
  // The kind clause does not count against a timestamp. 150 breaks both time clauses, and the
  // first one in the text is the one reported.
  EXPECT_EQ(enforce_conditions("kind=1&created_at<100&created_at>200", 150).error(),
            "timestamp 150 violates auth tag constraint created_at<100");
}

// Changes one input of the signing hash at a time against h1, then signs h1 and carries the result
// through the envelope and back.
TEST(Signing, HashBindsTimeAttestationAndPayload) {
  auto agent = tw_test::agent_keys();
  auto owner = tw_test::owner_keys();
  auto tag = tw_test::make_attestation(owner, agent, "created_at<4000000000");
  // Element 0 of the tag is its "auth" label; the attestation keeps the owner, conditions and
  // signature that follow it.
  Attestation oa{tag.tag[1], tag.tag[2], tag.tag[3]};
  EXPECT_TRUE(verify_oa(agent.pubkey, oa));
  EXPECT_FALSE(verify_oa(owner.pubkey, oa));  // the attestation names another agent
  const auto h1 = compute_signing_hash(10, std::nullopt, "payload");
  EXPECT_NE(h1, compute_signing_hash(11, std::nullopt, "payload"));
  EXPECT_NE(h1, compute_signing_hash(10, oa, "payload"));
  EXPECT_NE(h1, compute_signing_hash(10, std::nullopt, "payloaD"));
  // Fresh auxiliary randomness: two signatures of one payload differ, both verify.
  const auto s1 = nostr::schnorr_sign(agent.secret, h1);
  const auto s2 = nostr::schnorr_sign(agent.secret, h1);
  EXPECT_NE(s1, s2);
  EXPECT_TRUE(nostr::schnorr_verify(agent.secret.public_key(), h1, s1));
  EXPECT_TRUE(nostr::schnorr_verify(agent.secret.public_key(), h1, s2));
  // The envelope with an attestation round-trips through the armour.
  const std::string json = build_envelope(agent.pubkey, platform::hex::encode(s1), 10, oa);
  // Only the encoding is tested here. s1 signs a hash made without the attestation, yet the
  // envelope decodes, so a successful decode does not mean that the signature fits the content.
  auto env = decode_envelope(dearmor(armor(json)).value());
  ASSERT_TRUE(env) << env.error().error;
  EXPECT_EQ(env->oa, oa);
}

// Surrounding whitespace is trimmed and hex is lowered before use. A key of 63 digits, or npub
// text that does not decode, gives no key rather than an error text.
TEST(KeyIds, Normalisation) {
  auto keys = tw_test::agent_keys();
  std::string upper = keys.pubkey;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(normalize_key_id(" " + upper + "\n"), keys.pubkey);
  EXPECT_EQ(normalize_key_id(keys.pubkey.substr(1)), std::nullopt);
  EXPECT_EQ(normalize_key_id("npub1notakey"), std::nullopt);
}

// Reads a real attestation first, then one faulty text per rule.
TEST(AuthTag, ParsingTable) {
  auto agent = tw_test::agent_keys();
  auto tag = tw_test::make_attestation(tw_test::owner_keys(), agent, "kind=1");
  auto ok = parse_auth_tag(tag.json);
  // Must stop the test on failure, since the next line reads the value.
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->conditions, "kind=1");
  std::string upper_owner = tag.tag[1];
  for (auto& c : upper_owner) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Element types are checked before their contents: with owner "a" and the number 2, the number
  // is reported. The 1025 spaces are not JSON either, but the size limit answers first. A trailing
  // "&" comes under the invalid characters message, and empty conditions are accepted, so the last
  // two tag cases reach the owner and signature checks.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[]", "TW_AUTH_TAG must have exactly 4 elements"},
      {"{}", "TW_AUTH_TAG must be a JSON array"},
      {"[", "TW_AUTH_TAG is not valid JSON: "},
      {"[\"x\",\"a\",\"b\",\"c\"]", "TW_AUTH_TAG[0] must be \"auth\""},
      {"[\"auth\",\"a\",2,\"c\"]", "TW_AUTH_TAG[2] must be a string"},
      {"[\"auth\",\"" + tag.tag[1] + "\",\"kind=1&\",\"" + tag.tag[3] + "\"]", "TW_AUTH_TAG conditions contain invalid characters"},
      {"[\"auth\",\"" + upper_owner + "\",\"\",\"" + tag.tag[3] + "\"]", "TW_AUTH_TAG owner must be 64 lowercase hex chars"},
      {"[\"auth\",\"" + tag.tag[1] + "\",\"\",\"abc\"]", "TW_AUTH_TAG signature must be 128 lowercase hex chars"},
      {std::string(1025, ' '), "auth tag exceeds 1024-byte size limit"},
  };
  for (const auto& c : cases) {
    auto r = parse_auth_tag(c.text);
    ASSERT_FALSE(r) << c.text;
    if (c.error.ends_with(": ")) EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else EXPECT_EQ(r.error(), c.error);
  }
}

// The line people read after a good signature, for each attestation verdict.
TEST(GoodSignatureLine, NamesTheSignerTheOwnerAndTheVerdict) {
  const auto agent = tw_test::agent_keys();
  const auto owner = tw_test::owner_keys();
  const std::string signer = nostr::nip19::encode_npub(agent.secret.public_key());
  const std::string by = nostr::nip19::encode_npub(owner.secret.public_key());
  // The signature is made up. The line is written from the status handed in and verifies nothing
  // itself, so even "valid" can be tested with it.
  const Attestation oa{owner.pubkey, "", std::string(128, 'c')};
  // Without an attestation the line names no owner; with one, the owner's npub comes before the
  // verdict. The status "invalid_signature" is worded as "signature invalid", not printed as it
  // stands.
  struct Case {
    std::optional<Attestation> oa;
    std::string status;
    std::string line;
  } cases[] = {
      {std::nullopt, "none", "Good Nostr signature from " + signer + " (no owner attestation)"},
      {oa, "valid", "Good Nostr signature from " + signer + " (owner " + by + ", attestation valid)"},
      {oa, "expired", "Good Nostr signature from " + signer + " (owner " + by + ", attestation expired)"},
      {oa, "invalid_signature",
       "Good Nostr signature from " + signer + " (owner " + by + ", attestation signature invalid)"},
  };
  for (const auto& c : cases) EXPECT_EQ(good_signature_line(agent.secret.public_key(), c.oa, c.status), c.line);
}

}  // namespace
}  // namespace git_sign_nostr
