/*
 * Covers the life of an event: the text its id is hashed from, signing, verification, and writing
 * and reading its JSON. A small signed sample feeds most tests, and the tampering table makes a
 * new one for each entry because the entries alter it in place. Parsing and verification are
 * separate steps here: the parser judges only JSON and member shapes, and an event it accepts may
 * still fail verification.
 */
#include "nostr/event.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nostr::Event;
using nostr::EventError;

const nostr::SecretKey& test_key() {
  static const auto key = *nostr::SecretKey::parse("67d3c9d11118bf9c15eb5a18290db7239a217fd28552cd2de8a8a0332cdef733");
  return key;
}

// The content holds quotes, a newline and a non-ASCII letter, and the tags have three, two and one
// elements, so the id and the round trips depend on correct escaping and tag handling.
Event sample() {
  nostr::UnsignedEvent u;
  u.created_at = 1700000000;
  u.kind = 1;
  u.tags = {{"e", "abc", "wss://relay"}, {"p", "def"}, {"t"}};
  u.content = "hello \"world\"\n\u00e9";
  return nostr::sign_event(u, test_key());
}

TEST(Event, SerialisationEscapesExactlyTheNip01Set) {
  struct Case { std::string content; std::string json; };
  // The control character entry passes an explicit length of 3, since a string built from the bare
  // literal would end at its leading zero byte.
  const Case cases[] = {
      {"a\nb", R"("a\nb")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\r\t\b\f", R"("\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/<>&", "\"\x7f/<>&\""},               // DEL, slash and HTML characters raw
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},  // non-ASCII raw
      {"\u2028", "\"\u2028\""},
  };
  for (const auto& c : cases) {
    // The text is used both as a tag value and as the content, so both places must escape alike.
    // For the second entry the result is [0,"ab",5,7,[["k","q\"b\\s"]],"q\"b\\s"].
    auto text = nostr::serialize_for_id("ab", 5, 7, {{"k", c.content}}, c.content);
    EXPECT_EQ(text, "[0,\"ab\",5,7,[[\"k\"," + c.json + "]]," + c.json + "]") << c.content;
  }
  // No tags and one empty tag must stay distinct, as [] and [[]]. The next check also uses the
  // largest 64-bit time, which would lose digits if it passed through a double.
  EXPECT_EQ(nostr::serialize_for_id("pk", 0, 0, {}, ""), R"([0,"pk",0,0,[],""])");
  EXPECT_EQ(nostr::serialize_for_id("pk", 18446744073709551615ull, 65535, {{}}, "x"),
            R"([0,"pk",18446744073709551615,65535,[[]],"x"])");
}

TEST(Event, SignedEventVerifiesAndHasConsistentId) {
  Event e = sample();
  EXPECT_EQ(e.pubkey, test_key().public_key_hex());
  EXPECT_EQ(e.id, nostr::compute_id(e));
  // Both are hex: 32 bytes of SHA-256 give 64 characters, and 64 bytes of signature give 128.
  EXPECT_EQ(e.id.size(), 64u);
  EXPECT_EQ(e.sig.size(), 128u);
  EXPECT_TRUE(nostr::verify_event(e).has_value());
}

TEST(Event, VerificationRejectsTampering) {
  struct Case { const char* name; void (*mutate)(Event&); EventError::Kind kind; };
  // Changes to hashed fields leave the old id behind and fail as InvalidId. The pubkey is hashed
  // too, yet a bad one is reported as InvalidPubkey, so that check has to come before the id
  // comparison. Upper-case hex is refused even where it names the same bytes.
  const Case cases[] = {
      {"content", [](Event& e) { e.content += "!"; }, EventError::Kind::InvalidId},
      {"tag", [](Event& e) { e.tags[0][1] = "abd"; }, EventError::Kind::InvalidId},
      {"created_at", [](Event& e) { e.created_at++; }, EventError::Kind::InvalidId},
      {"id case", [](Event& e) { for (auto& c : e.id) c = static_cast<char>(std::toupper(c)); }, EventError::Kind::InvalidId},
      {"sig", [](Event& e) { e.sig[5] = e.sig[5] == '0' ? '1' : '0'; }, EventError::Kind::InvalidSignature},
      {"sig length", [](Event& e) { e.sig.pop_back(); }, EventError::Kind::InvalidSignature},
      {"pubkey case", [](Event& e) { e.pubkey[0] = 'A'; }, EventError::Kind::InvalidPubkey},
      {"pubkey off curve", [](Event& e) { e.pubkey = std::string(64, 'f'); }, EventError::Kind::InvalidPubkey},
      {"other signer", [](Event& e) {
         // The id is recomputed for the new pubkey so that the id check passes. What remains wrong
         // is the signature, made by the sample's own key.
         auto other = nostr::SecretKey::generate();
         e.pubkey = other.public_key_hex();
         e.id = nostr::compute_id(e);
       }, EventError::Kind::InvalidSignature},
  };
  for (const auto& c : cases) {
    Event e = sample();
    c.mutate(e);
    auto r = nostr::verify_event(e);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

TEST(Event, JsonInBothMemberOrdersParsesBack) {
  Event e = sample();
  std::string ordered = nostr::to_json(e);
  // Fixes the member order up to the content, and the next check fixes the end. The escaped
  // content between them is covered by the round trip below.
  EXPECT_TRUE(ordered.starts_with("{\"id\":\"" + e.id + "\",\"pubkey\":\"" + e.pubkey + "\",\"created_at\":1700000000,"
                                  "\"kind\":1,\"tags\":[[\"e\",\"abc\",\"wss://relay\"],[\"p\",\"def\"],[\"t\"]],"
                                  "\"content\":"));
  EXPECT_TRUE(ordered.ends_with(",\"sig\":\"" + e.sig + "\"}"));
  std::string sorted = nostr::to_json_sorted(e);
  // Same document as nlohmann's sorted dump.
  EXPECT_EQ(sorted, nlohmann::json::parse(ordered).dump());
  for (const auto& text : {ordered, sorted}) {
    auto back = nostr::event_from_json(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->id, e.id);
    EXPECT_EQ(back->tags, e.tags);
    EXPECT_EQ(back->content, e.content);
    EXPECT_TRUE(nostr::verify_event(*back).has_value());
  }
}

// A second member of the same name is refused: with last-key-wins the
// signature would cover a content other readers never see.
TEST(Event, DuplicateMembersAreRefused) {
  Event e = sample();
  const std::string signed_json = nostr::to_json(e);
  // Establishes that the text is accepted before it is altered, so the refusals below come from
  // the added members.
  ASSERT_TRUE(nostr::verify_event(*nostr::event_from_json(signed_json)));
  struct Case {
    std::string json;
    std::string key;
  };
  // The entries are built by cutting off an outer brace and splicing a member in, the first giving
  // {"content":"evil","id":... and so on. The third has its duplicate inside an unknown nested
  // object, so the check must reach every depth, not just the event's own members.
  const Case cases[] = {
      {R"({"content":"evil",)" + signed_json.substr(1), "content"},
      {signed_json.substr(0, signed_json.size() - 1) + R"(,"tags":[]})", "tags"},
      {R"({"x":{"a":1,"a":2},)" + signed_json.substr(1), "a"},
  };
  for (const auto& c : cases) {
    auto r = nostr::event_from_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().kind, EventError::Kind::Json) << c.json;
    // The comparison ends before the column number, which differs from entry to entry.
    EXPECT_TRUE(r.error().message().starts_with("invalid event JSON: duplicate object member name: \"" + c.key +
                                                "\" at line 1 column "))
        << r.error().message();
  }
}

TEST(Event, FromJsonRejectsBadShapes) {
  // Leaves out the braces, created_at, kind and tags, so each entry can supply its own version of
  // them.
  const std::string base = R"("id":"a","pubkey":"b","sig":"c","content":"")";
  struct Case { std::string json; EventError::Kind kind; };
  // Text that does not parse is Json, while valid JSON of the wrong shape is Malformed. Kind must
  // fit in 16 bits, so 65536 is the first value too large.
  const Case cases[] = {
      {"{", EventError::Kind::Json},
      {"[]", EventError::Kind::Malformed},
      {"{" + base + R"(,"created_at":1,"kind":1})", EventError::Kind::Malformed},  // no tags
      {"{" + base + R"(,"created_at":-1,"kind":1,"tags":[]})", EventError::Kind::Malformed},
      {"{" + base + R"(,"created_at":1.5,"kind":1,"tags":[]})", EventError::Kind::Malformed},
      {"{" + base + R"(,"created_at":1,"kind":65536,"tags":[]})", EventError::Kind::Malformed},
      {"{" + base + R"(,"created_at":1,"kind":"1","tags":[]})", EventError::Kind::Malformed},
      {"{" + base + R"(,"created_at":1,"kind":1,"tags":[["a",1]]})", EventError::Kind::Malformed},
      {"{" + base + R"(,"created_at":1,"kind":1,"tags":["a"]})", EventError::Kind::Malformed},
      {R"({"id":1,"pubkey":"b","sig":"c","content":"","created_at":1,"kind":1,"tags":[]})", EventError::Kind::Malformed},
  };
  for (const auto& c : cases) {
    auto r = nostr::event_from_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().kind, c.kind) << c.json;
  }
  // Unknown members and an empty tag are accepted. The id "a" is no real hash, which shows that
  // parsing does not verify.
  EXPECT_TRUE(nostr::event_from_json("{" + base + R"(,"created_at":1,"kind":1,"tags":[[]],"extra":true})"));
}

}  // namespace
