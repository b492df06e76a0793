// Agent memory records: slugs, body JSON, d tags, building and reading.
#include <gtest/gtest.h>

#include <functional>

#include "nostr/nip44.hpp"
#include "tw_core/engram.hpp"

using namespace tw_core::engram;

namespace {

// Turns a check that returns no value into a string, so one table column can hold both "<ok>" and
// error texts.
std::string err(const std::expected<void, EngramError>& r) { return r ? "<ok>" : r.error().message(); }

}  // namespace

// Segments are numbered from 1 after "mem/", so in "mem/a//b" the empty one is segment 2, and a
// trailing slash counts as an empty last segment. A segment has 1 to 64 bytes and starts with a
// lower-case letter or digit; '_' and '-' are allowed only after that. A bad value is quoted with
// escapes, so a tab or newline stays visible in the message.
TEST(EngramSlugTest, ValidateTable) {
  struct Case {
    std::string slug, text;
  } cases[] = {
      {"core", "<ok>"},
      {"mem/a-b_c", "<ok>"},
      {"mem/0", "<ok>"},
      {"mem/a/b/c", "<ok>"},
      {"mem/" + std::string(64, 'a'), "<ok>"},
      {"mem/a//b", "invalid slug: segment 2 (\"\"): empty"},
      {"mem/a/", "invalid slug: segment 2 (\"\"): empty"},
      {"mem/-a", "invalid slug: segment 1 (\"-a\"): first byte must be [a-z0-9]"},
      {"mem/Notes", "invalid slug: segment 1 (\"Notes\"): first byte must be [a-z0-9]"},
      {"mem/aB", "invalid slug: segment 1 (\"aB\"): only [a-z0-9_-] allowed after the first byte"},
      {"mem/" + std::string(65, 'a'),
       "invalid slug: segment 1 (\"" + std::string(65, 'a') + "\"): longer than 64 bytes"},
      {"mem/", "invalid slug: empty after `mem/`"},
      {"mem", "invalid slug: expected `core` or `mem/\xe2\x80\xa6`, got \"mem\""},
      {"Core", "invalid slug: expected `core` or `mem/\xe2\x80\xa6`, got \"Core\""},
      {"notes\t", "invalid slug: expected `core` or `mem/\xe2\x80\xa6`, got \"notes\\t\""},
      {"mem/a\n", "invalid slug: segment 1 (\"a\\n\"): only [a-z0-9_-] allowed after the first byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(validate_slug(c.slug)), c.text) << c.slug;

  // 256 bytes of valid segments still fail on length.
  std::string slug = "mem/";
  while (slug.size() < 256) slug += "a/";
  slug.resize(256);
  // The loop ends at exactly 256 bytes (4 for "mem/" plus 126 times 2), so the slug ends in a
  // slash. Replacing it avoids an empty last segment and leaves the length as the only fault.
  if (slug.back() == '/') slug.back() = 'b';
  EXPECT_EQ(err(validate_slug(slug)), "invalid slug: length 256 exceeds 255");
  // Dropping one byte gives 255, the longest legal slug. It now ends in 'a', so no repair is
  // needed before the check.
  slug.pop_back();
  if (slug.back() == '/') slug.back() = 'c';
  EXPECT_EQ(err(validate_slug(slug)), "<ok>");
}

// "core" and text that starts with "mem/" are kept; other input gets "mem/" in front and is then
// validated. So "memx", which has no slash, becomes "mem/memx", and an empty string becomes "mem/"
// and fails as empty. Case is not changed: "Notes" is refused, not put in lower case.
TEST(EngramSlugTest, Normalize) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"core", "core"},
      {"mem/x", "mem/x"},
      {"notes", "mem/notes"},
      {"Notes", "invalid slug: segment 1 (\"Notes\"): first byte must be [a-z0-9]"},
      {"", "invalid slug: empty after `mem/`"},
      {"mem/", "invalid slug: empty after `mem/`"},
      {"memx", "mem/memx"},
  };
  for (const auto& c : cases) {
    auto r = normalize_slug(c.in);
    EXPECT_EQ(r ? *r : r.error().message(), c.out) << c.in;
  }
}

TEST(EngramBodyTest, JsonForms) {
  EXPECT_EQ(Body::core("ab").to_json_bytes(), "{\"slug\":\"core\",\"profile\":\"ab\"}");
  // 28 bytes of fixed JSON plus the 2 of "ab". There is no white space, and the size limit on
  // records is measured on these bytes.
  EXPECT_EQ(Body::core("ab").to_json_bytes().size(), 30u);
  // A memory without a value is written as an explicit null. Leaving the member out would make the
  // record unreadable, since the reader requires `value`.
  EXPECT_EQ(Body::memory("mem/x", std::nullopt).to_json_bytes(), "{\"slug\":\"mem/x\",\"value\":null}");
  EXPECT_EQ(Body::memory("mem/x", std::string("a\n\"\x01/\xc3\xa9\x7f\b\f\r\t\\")).to_json_bytes(),
            "{\"slug\":\"mem/x\",\"value\":\"a\\n\\\"\\u0001/\xc3\xa9\x7f\\b\\f\\r\\t\\\\\"}");
  std::string out;
  // The lengths are given explicitly because a NUL would end an ordinary C string and never reach
  // the writer.
  write_json_string(out, std::string("\x1f", 1) + std::string(1, '\0'));
  EXPECT_EQ(out, "\"\\u001f\\u0000\"");
}

// The slug decides which other member is needed: `profile` for core, `value` for a memory. Unknown
// members are ignored, but a repeated name is refused even inside an ignored one, as the "k" row
// shows. White space around the object is allowed; other trailing data is not.
TEST(EngramBodyTest, ReaderTable) {
  struct Case {
    std::string json;
    std::string text;  // "<ok>" or the display text (prefix match when ending in '*')
  } cases[] = {
      {"{\"slug\":\"mem/a\",\"value\":5}", "invalid body: `value` is not a string"},
      {"{\"slug\":\"mem/a\"}", "invalid body: memory missing `value`"},
      {"{\"slug\":\"core\",\"value\":\"x\"}", "invalid body: core missing `profile`"},
      {"{\"slug\":\"core\",\"profile\":1}", "invalid body: `profile` is not a string"},
      {"{\"slug\":1}", "invalid body: `slug` is not a string"},
      {"{\"value\":\"x\"}", "invalid body: missing `slug`"},
      {"[1]", "invalid body: top-level not an object"},
      {"{\"slug\":\"mem/A\",\"value\":null}", "invalid slug: segment 1 (\"A\"): first byte must be [a-z0-9]"},
      {"{\"slug\":\"mem/a\",\"slug\":\"mem/a\",\"value\":null}",
       "invalid body: invalid JSON body: duplicate object member name: \"slug\"*"},
      {"{\"slug\":\"mem/a\",\"value\":null,\"x\":{\"k\":1,\"k\":2}}",
       "invalid body: invalid JSON body: duplicate object member name: \"k\"*"},
      {"{\"slug\":\"mem/a\",\"value\":null} x", "invalid body: trailing data after JSON body: *"},
      {"{\"slug\":", "invalid body: invalid JSON body: *"},
      {" {\"slug\":\"mem/a\",\"value\":null,\"extra\":[1]}\r\n\t ", "<ok>"},
  };
  for (const auto& c : cases) {
    auto r = Body::from_json_bytes(c.json);
    std::string got = r ? "<ok>" : r.error().message();
    // A star leaves the end of the message open, so the test does not depend on the detail that
    // follows the fixed part.
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.text.substr(0, c.text.size() - 1))) << c.json << " -> " << got;
    } else {
      EXPECT_EQ(got, c.text) << c.json;
    }
  }
  // The value comes before the slug here, so the reader must not rely on the order that the writer
  // uses.
  auto mem = Body::from_json_bytes("{\"value\":\"v\",\"slug\":\"mem/a\"}");
  ASSERT_TRUE(mem);
  EXPECT_EQ(*mem, Body::memory("mem/a", std::string("v")));
  EXPECT_EQ(*Body::from_json_bytes("{\"slug\":\"core\",\"profile\":\"p\"}"), Body::core("p"));
}

// The result is the larger of the current time and the previous time plus one. With 100 as the
// current time, a previous 150 gives 151, while a previous 50 leaves 100. This puts a new record
// after the one it follows even when the clock lags.
TEST(EngramTimeTest, Monotonic) {
  EXPECT_EQ(monotonic_created_at(100, std::nullopt), 100u);
  EXPECT_EQ(monotonic_created_at(100, 100u), 101u);
  EXPECT_EQ(monotonic_created_at(100, 150u), 151u);
  EXPECT_EQ(monotonic_created_at(100, 50u), 100u);
  // At the maximum the result stays put. Adding one would wrap to 0, and the new record would look
  // older than the one before it.
  EXPECT_EQ(monotonic_created_at(5, UINT64_MAX), UINT64_MAX);
}

// One agent and one owner share each record. The two read helpers pass the same expected agent and
// owner and differ only in whose secret key does the decrypting.
class EngramRecordTest : public ::testing::Test {
 protected:
  nostr::SecretKey agent = nostr::SecretKey::generate();
  nostr::SecretKey owner = nostr::SecretKey::generate();

  std::expected<Body, EngramError> read_as_agent(const nostr::Event& ev) {
    // The second and third arguments are what the envelope must match. The last two are the
    // reader's secret key and the other party's public key, from which the shared key comes.
    return validate_and_decrypt(ev, agent.public_key(), owner.public_key(), agent, owner.public_key());
  }
  std::expected<Body, EngramError> read_as_owner(const nostr::Event& ev) {
    return validate_and_decrypt(ev, agent.public_key(), owner.public_key(), owner, agent.public_key());
  }
  nostr::Event build(const Body& body) {
    auto ev = build_event(agent, owner.public_key(), body, 1700000000);
    // The message operand is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(ev) << ev.error().message();
    return *ev;
  }
  static std::string msg(const std::expected<Body, EngramError>& r) { return r ? "<ok>" : r.error().message(); }
};

TEST_F(EngramRecordTest, BothPartiesReadTheSameRecord) {
  auto key_agent = conversation_key(agent, owner.public_key());
  auto key_owner = conversation_key(owner, agent.public_key());
  // Each side derives the key from its own secret and the other's public key. Reading by both
  // parties, and finding a record by its d tag, depend on the two results being equal.
  EXPECT_EQ(key_agent, key_owner);
  EXPECT_EQ(d_tag(key_agent, "core"), d_tag(key_owner, "core"));
  // The d tag is computed from the full slug, so the core record and a memory named "core" do not
  // collide.
  EXPECT_NE(d_tag(key_agent, "core"), d_tag(key_agent, "mem/core"));

  Body body = Body::memory("mem/project/notes", std::string("remember \"this\""));
  nostr::Event ev = build(body);
  EXPECT_EQ(ev.kind, 30174);
  EXPECT_EQ(ev.created_at, 1700000000u);
  EXPECT_EQ(ev.pubkey, agent.public_key_hex());
  EXPECT_EQ(ev.tags, (nostr::Tags{{"d", d_tag(key_agent, "mem/project/notes")}, {"p", owner.public_key_hex()}}));
  EXPECT_TRUE(nostr::verify_event(ev));
  EXPECT_EQ(*read_as_agent(ev), body);
  EXPECT_EQ(*read_as_owner(ev), body);
  EXPECT_EQ(*read_as_owner(build(Body::core("I am a helper"))), Body::core("I am a helper"));
}

TEST_F(EngramRecordTest, PlaintextLimit) {
  // {"slug":"mem/a","value":"..."} has 27 bytes around the value.
  std::string value(65535 - 27, 'v');
  Body at_limit = Body::memory("mem/a", value);
  // Guards the arithmetic above: if the JSON layout gained or lost a byte, the test would stop
  // here and not probe the wrong size.
  ASSERT_EQ(at_limit.to_json_bytes().size(), 65535u);
  nostr::Event ev = build(at_limit);
  EXPECT_EQ(*read_as_owner(ev), at_limit);
  // One more byte makes 65536, and the builder refuses it with its own error kind. The message
  // gives the size of the whole JSON body, not of the value.
  auto over = build_event(agent, owner.public_key(), Body::memory("mem/a", value + "v"), 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), EngramError::Kind::BodyTooLarge);
  EXPECT_EQ(over.error().message(), "body exceeds 65535-byte plaintext limit (65536 bytes)");
}

TEST_F(EngramRecordTest, EnvelopeChecks) {
  // The rows start from this valid event and rely on its tag order: index 0 is the d tag and index
  // 1 the p tag.
  const nostr::Event good = build(Body::memory("mem/a", std::string("x")));
  const std::string d = good.tags[0][1];
  const std::string p = owner.public_key_hex();
  std::string upper_p = p;
  // std::toupper needs a value that fits unsigned char, and plain char may be signed, hence the
  // inner cast.
  for (char& c : upper_p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_d = d;
  for (char& c : upper_d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The rows treat case differently: an upper-case d tag is refused, while an upper-case p tag is
  // accepted as the same key. The last row has a well-formed d tag and readable content, so it is
  // caught only after decryption, when the tag is derived again from the slug in the body.
  struct Case {
    std::string name;
    std::function<void(nostr::Event&)> change;
    std::string text;
  } cases[] = {
      {"kind", [](nostr::Event& e) { e.kind = 30175; }, "invalid envelope: wrong kind: 30175"},
      {"author", [&](nostr::Event& e) { e.pubkey = owner.public_key_hex(); }, "invalid envelope: pubkey != expected_agent"},
      {"no d", [](nostr::Event& e) { e.tags.erase(e.tags.begin()); }, "invalid envelope: missing d tag"},
      {"d without value", [](nostr::Event& e) { e.tags[0].resize(1); }, "invalid envelope: missing d tag"},
      {"two d", [&](nostr::Event& e) { e.tags.push_back({"d", d}); }, "invalid envelope: multiple d tags"},
      {"upper d", [&](nostr::Event& e) { e.tags[0][1] = upper_d; }, "invalid envelope: d tag must be 64 lowercase hex chars"},
      {"no p", [](nostr::Event& e) { e.tags.pop_back(); }, "invalid envelope: missing p tag"},
      {"two p", [&](nostr::Event& e) { e.tags.push_back({"p", p}); }, "invalid envelope: multiple p tags"},
      {"other p", [&](nostr::Event& e) { e.tags[1][1] = agent.public_key_hex(); }, "invalid envelope: p tag != expected_owner"},
      {"upper p", [&](nostr::Event& e) { e.tags[1][1] = upper_p; }, "<ok>"},
      {"bad ciphertext", [](nostr::Event& e) { e.content = "AgAA"; }, "decrypt failed"},
      {"other slug's d",
       [&](nostr::Event& e) { e.tags[0][1] = d_tag(conversation_key(agent, owner.public_key()), "mem/b"); },
       "invalid envelope: body slug does not re-derive to d tag"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so changes do not add up. The copies are not signed again,
    // yet "upper p" still reads: the signature is not part of this call's decision, and
    // nostr::verify_event is the separate check for it.
    nostr::Event ev = good;
    c.change(ev);
    EXPECT_EQ(msg(read_as_agent(ev)), c.text) << c.name;
  }
}

TEST_F(EngramRecordTest, BodyErrorsSurfaceAfterDecryption) {
  auto key = conversation_key(agent, owner.public_key());
  nostr::Event ev = build(Body::memory("mem/a", std::string("x")));
  // Encrypted with the right key, so decryption succeeds and the body parser sees the number. The
  // error must then name the body and not read "decrypt failed".
  ev.content = *nostr::nip44::encrypt(key, "{\"slug\":\"mem/a\",\"value\":1}");
  EXPECT_EQ(msg(read_as_owner(ev)), "invalid body: `value` is not a string");
}

TEST(EngramErrorTest, DisplayTexts) {
  // A decryption failure carries no detail, unlike the other three errors, which append the text
  // they are given.
  EXPECT_EQ(EngramError::decrypt_failed().message(), "decrypt failed");
  EXPECT_EQ(EngramError::encrypt_failed("x").message(), "encrypt failed: x");
  EXPECT_EQ(EngramError::sign_failed("y").message(), "sign failed: y");
  EXPECT_EQ(EngramError::invalid_envelope("multiple p tags").message(), "invalid envelope: multiple p tags");
}
