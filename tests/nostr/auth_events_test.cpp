/*
 * Checks three kinds of signed authorization event: NIP-42 relay logins, NIP-98 HTTP headers and
 * Blossom media headers. The tests sign with one fixed key at one fixed time, look at the
 * resulting tags and then verify against matching and deviating expectations. The current time is
 * passed to the verifiers as a value, so the window limits can be tested to the second. The
 * failure tables start mostly from a valid header and change one thing, so the error kind shows
 * which check refused it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nostr/blossom.hpp"
#include "nostr/nip42.hpp"
#include "nostr/nip98.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"

namespace {

// Parsed on first use and then shared, so the tests sign as the same identity.
const nostr::SecretKey& key() {
  static const auto k = *nostr::SecretKey::parse("67d3c9d11118bf9c15eb5a18290db7239a217fd28552cd2de8a8a0332cdef733");
  return k;
}

// Seconds since the epoch. The tests add and subtract small offsets from it, and it is large
// enough that the unsigned subtraction cannot wrap.
constexpr std::uint64_t kNow = 1'700'000'000;

// Hyphenated lower-case UUID with version 4 and the RFC 4122 variant.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // These positions split the 36 characters into groups of 8, 4, 4, 4 and 12.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both faults: a hyphen missing where one belongs, and a hyphen standing
    // where a digit belongs.
    if (hyphen != (s[i] == '-')) return false;
    if (!hyphen && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, whose top two
  // bits must be 10, which leaves the digits 8, 9, a and b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// ---- NIP-42 ----

TEST(Nip42, TagsKeepCallerOrderAndVerificationIgnoresIt) {
  using namespace nostr::nip42;
  // The second set swaps the order and adds an auth tag, so verification has to find its tags by
  // name and tolerate others.
  for (const nostr::Tags& tags : {nostr::Tags{relay_tag("wss://r.example"), challenge_tag("c1")},
                                  nostr::Tags{challenge_tag("c1"), relay_tag("wss://r.example"), {"auth", "o", "c", "s"}}}) {
    auto e = sign_auth(key(), kNow, tags);
    EXPECT_EQ(e.kind, 22242);
    EXPECT_EQ(e.tags, tags);
    EXPECT_EQ(e.content, "");
    // The expected relay has a trailing slash that the signed tag lacks, and the two must still
    // count as the same relay.
    EXPECT_TRUE(verify_auth(e, "c1", "wss://r.example/", kNow + 30).has_value());
  }
}

TEST(Nip42, VerificationFailures) {
  using namespace nostr::nip42;
  using Kind = Nip42Error::Kind;
  auto good = sign_auth(key(), kNow, {relay_tag("wss://r.example"), challenge_tag("c1")});
  EXPECT_EQ(verify_auth(good, "c2", "wss://r.example", kNow).error().kind, Kind::ChallengeMismatch);
  EXPECT_EQ(verify_auth(good, "c1", "wss://other.example", kNow).error().kind, Kind::RelayMismatch);
  EXPECT_EQ(verify_auth(good, "c1", "wss://r.example", kNow + 601).error().kind, Kind::Stale);
  // Reuses the valid tags under kind 1 and signs properly, so the kind is the only thing left to
  // refuse.
  auto wrong_kind = nostr::sign_event({kNow, 1, good.tags, ""}, key());
  EXPECT_EQ(verify_auth(wrong_kind, "c1", "wss://r.example", kNow).error().kind, Kind::WrongKind);
  auto forged = good;
  // The verifier is asked for c2, which now matches the altered tag. Only the check of id and
  // signature can catch the change, since both were made over c1.
  forged.tags[1][1] = "c2";
  EXPECT_EQ(verify_auth(forged, "c2", "wss://r.example", kNow).error().kind, Kind::InvalidEvent);
}

// ---- NIP-98 ----

nostr::Event decode_standard(const std::string& header) {
  EXPECT_TRUE(header.starts_with("Nostr "));
  // Six characters are the length of the scheme word and its space.
  auto json = platform::base64::decode_to_string(header.substr(6));
  EXPECT_TRUE(json.has_value()) << header;
  return *nostr::event_from_json(*json);
}

TEST(Nip98, HeaderTagsInOrderWithNonceAndPayload) {
  // The body is given and the nonce switched on, so the tags come out as u, method, nonce, payload
  // and then the extra tags in the caller's order.
  nostr::nip98::Request req{"https://relay.example/query?x=1", "POST", std::string_view("{\"a\":1}"), true,
                            {{"extra", "1"}, {"another", "2"}}};
  auto header = nostr::nip98::sign_header(key(), req, kNow);
  ASSERT_TRUE(header.has_value());
  auto e = decode_standard(*header);
  EXPECT_EQ(e.kind, 27235);
  EXPECT_EQ(e.created_at, kNow);
  EXPECT_EQ(e.content, "");
  ASSERT_EQ(e.tags.size(), 6u);
  EXPECT_EQ(e.tags[0], (nostr::Tag{"u", "https://relay.example/query?x=1"}));
  EXPECT_EQ(e.tags[1], (nostr::Tag{"method", "POST"}));
  EXPECT_EQ(e.tags[2][0], "nonce");
  EXPECT_TRUE(is_uuid_v4(e.tags[2][1])) << e.tags[2][1];
  // The payload tag is the hex SHA-256 of the body bytes as given, so a body that is reformatted
  // after signing would no longer match.
  EXPECT_EQ(e.tags[3], (nostr::Tag{"payload", platform::crypto::sha256_hex("{\"a\":1}")}));
  EXPECT_EQ(e.tags[4], (nostr::Tag{"extra", "1"}));
  EXPECT_EQ(e.tags[5], (nostr::Tag{"another", "2"}));
  // Every header has its own nonce.
  auto again = decode_standard(*nostr::nip98::sign_header(key(), req, kNow));
  EXPECT_NE(again.tags[2][1], e.tags[2][1]);
}

TEST(Nip98, OptionalTags) {
  // Empty body still gets a payload (hash of no bytes); absent body and no nonce give two tags.
  auto with_empty = decode_standard(*nostr::nip98::sign_header(key(), {"u", "GET", std::string_view(""), false, {}}, kNow));
  ASSERT_EQ(with_empty.tags.size(), 3u);
  // Without a nonce the payload moves up to index 2, directly after u and method.
  EXPECT_EQ(with_empty.tags[2][1], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto bare = decode_standard(*nostr::nip98::sign_header(key(), {"u", "GET", std::nullopt, false, {}}, kNow));
  EXPECT_EQ(bare.tags, (nostr::Tags{{"u", "u"}, {"method", "GET"}}));
}

TEST(Nip98, Verification) {
  using nostr::nip98::Expectation;
  using Kind = nostr::nip98::Nip98Error::Kind;
  const std::string url = "https://relay.example/events";
  auto header = *nostr::nip98::sign_header(key(), {url, "POST", std::string_view("body"), true, {}}, kNow);
  // The method matches regardless of case, and an age of 60 seconds is still accepted. The table
  // below shows 61 seconds refused in both directions.
  auto ok = nostr::nip98::verify_header(header, Expectation{url, "post", std::string_view("body"), kNow + 60});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->pubkey, key().public_key_hex());

  struct Case { std::string header; Expectation expect; Kind kind; };
  // Correct url and method with a valid signature, so the table entry can fail only on the kind.
  auto other_kind = nostr::sign_event({kNow, 1, {{"u", url}, {"method", "POST"}}, ""}, key());
  std::string tampered = header;
  // Swaps in another letter of the base64 alphabet. The text still decodes, so the failure comes
  // from the event and not from the encoding.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  // The url is compared strictly, as a lone trailing question mark is enough to fail. The last
  // entry shows that a signed payload is also refused when the verifier has no body to compare it
  // with.
  const Case cases[] = {
      {"Bearer x", {url, "POST", std::nullopt, kNow}, Kind::MissingScheme},
      {"Nostr abc", {url, "POST", std::nullopt, kNow}, Kind::InvalidBase64},
      {"Nostr " + platform::base64::encode(std::string_view("{}")), {url, "POST", std::nullopt, kNow}, Kind::InvalidEvent},
      {tampered, {url, "POST", std::string_view("body"), kNow}, Kind::InvalidEvent},
      {nostr::nip98::encode_header(other_kind), {url, "POST", std::nullopt, kNow}, Kind::WrongKind},
      {header, {url, "POST", std::string_view("body"), kNow + 61}, Kind::TimeWindow},
      {header, {url, "POST", std::string_view("body"), kNow - 61}, Kind::TimeWindow},
      {header, {url + "?", "POST", std::string_view("body"), kNow}, Kind::UrlMismatch},
      {header, {url, "GET", std::string_view("body"), kNow}, Kind::MethodMismatch},
      {header, {url, "POST", std::string_view("bodY"), kNow}, Kind::PayloadMismatch},
      {header, {url, "POST", std::nullopt, kNow}, Kind::PayloadMismatch},
  };
  for (const auto& c : cases) {
    auto r = nostr::nip98::verify_header(c.header, c.expect);
    // Stops the test when a header is accepted, because there would be no error to read on the
    // next line.
    ASSERT_FALSE(r.has_value()) << c.header;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
  }
}

// ---- Blossom ----

TEST(Blossom, HeaderUsesUrlSafeBase64WithoutPadding) {
  nostr::blossom::Authorization auth{"Upload file", "upload", std::string(64, 'a'), kNow + 600, "relay.example:8443"};
  // Find content lengths that force padding and URL-safe characters in at least one header.
  bool saw_url_char = false;
  // Each added character lengthens the JSON by one byte, so the loop passes through all three
  // remainders modulo 3, two of which would need padding. A question mark is 0x3F; as the third
  // byte of a group its low six bits are 63, which the URL-safe alphabet writes as an underscore.
  for (int i = 0; i < 20; ++i) {
    auth.content = "Upload file" + std::string(static_cast<std::size_t>(i), '?');
    auto header = nostr::blossom::sign_header(key(), auth, kNow);
    ASSERT_TRUE(header.starts_with("Nostr "));
    EXPECT_EQ(header.find('='), std::string::npos);
    EXPECT_EQ(header.find_first_of("+/"), std::string::npos);
    saw_url_char = saw_url_char || header.find_first_of("-_") != std::string::npos;
    auto e = nostr::blossom::decode_header(header);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->kind, 24242);
    EXPECT_EQ(e->content, auth.content);
    EXPECT_EQ(e->tags, (nostr::Tags{{"t", "upload"}, {"x", std::string(64, 'a')},
                                    {"expiration", std::to_string(kNow + 600)}, {"server", "relay.example:8443"}}));
  }
  EXPECT_TRUE(saw_url_char);
  // The hash and the server are optional, and leaving them out drops their tags instead of writing
  // empty ones.
  auto minimal = nostr::blossom::build({"Get media", "get", std::nullopt, 5, std::nullopt}, 1);
  EXPECT_EQ(minimal.tags, (nostr::Tags{{"t", "get"}, {"expiration", "5"}}));
}

TEST(Blossom, Verification) {
  using nostr::blossom::Expectation;
  using Kind = nostr::blossom::BlossomError::Kind;
  const std::string hash(64, 'a');
  const std::string other_hash(64, 'b');
  auto header = nostr::blossom::sign_header(key(), {"Upload", "upload", hash, kNow + 600, "relay.example"}, kNow);
  EXPECT_TRUE(nostr::blossom::verify_header(header, Expectation{"upload", std::string_view(hash), std::string_view("relay.example"), kNow}));
  auto no_server = nostr::blossom::sign_header(key(), {"Get", "get", std::nullopt, kNow + 600, std::nullopt}, kNow);
  // A header without a server tag is valid for whichever server the verifier names.
  EXPECT_TRUE(nostr::blossom::verify_header(no_server, Expectation{"get", std::nullopt, std::string_view("any"), kNow + 1}));

  // The NIP-98 (standard, padded) form is not accepted here.
  auto e = *nostr::blossom::decode_header(header);
  // Carries the same signed event, so the encoding is the only difference from the accepted
  // header.
  std::string standard = "Nostr " + platform::base64::encode(nostr::to_json(e));
  struct Case { std::string header; Expectation expect; Kind kind; };
  // The header is valid from its creation second up to, but not including, its expiration: kNow
  // passes above, while kNow - 1 and kNow + 600 fail. A hash or server left out of the expectation
  // is not compared, which lets the other entries reach the check they aim at.
  const Case cases[] = {
      {"Basic x", {"upload", std::nullopt, std::nullopt, kNow}, Kind::MissingScheme},
      {standard, {"upload", std::nullopt, std::nullopt, kNow}, Kind::InvalidBase64},
      {header, {"upload", std::nullopt, std::nullopt, kNow - 1}, Kind::NotYetValid},
      {header, {"upload", std::nullopt, std::nullopt, kNow + 600}, Kind::Expired},
      {header, {"get", std::nullopt, std::nullopt, kNow}, Kind::VerbMismatch},
      {header, {"upload", std::string_view(other_hash), std::nullopt, kNow}, Kind::HashMismatch},
      {header, {"upload", std::nullopt, std::string_view("elsewhere"), kNow}, Kind::ServerMismatch},
      {nostr::blossom::encode_header(nostr::sign_event({kNow, 1, e.tags, ""}, key())),
       {"upload", std::nullopt, std::nullopt, kNow}, Kind::WrongKind},
  };
  for (const auto& c : cases) {
    auto r = nostr::blossom::verify_header(c.header, c.expect);
    ASSERT_FALSE(r.has_value()) << c.header;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
  }
}

}  // namespace
