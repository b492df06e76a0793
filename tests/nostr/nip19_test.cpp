/*
 * Tests the bech32 texts for keys, notes and addresses, together with the masking of secret keys
 * in output. Known encodings are compared with fixed strings, and the rest are encoded and decoded
 * again, also in upper case and, for notes and addresses, with the nostr: prefix. The masking test
 * works on process-wide state, so it clears the registered secrets before each form and again
 * before its final checks.
 */
#include "nostr/nip19.hpp"

#include <gtest/gtest.h>

#include "platform/scrub.hpp"

namespace {

namespace nip19 = nostr::nip19;
using nip19::Nip19Error;

// One key pair in both forms, so each text can be checked against its hex.
constexpr const char* kNip19PubHex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
constexpr const char* kNip19Npub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
constexpr const char* kNip19SecretHex = "67d3c9d11118bf9c15eb5a18290db7239a217fd28552cd2de8a8a0332cdef733";
constexpr const char* kNip19Nsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";

std::string upper_cased(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Nip19, KnownKeyEncodings) {
  auto pub = *nostr::PublicKey::from_hex(kNip19PubHex);
  auto sec = *nostr::SecretKey::parse(kNip19SecretHex);
  EXPECT_EQ(nip19::encode_npub(pub), kNip19Npub);
  EXPECT_EQ(nip19::encode_nsec(sec), kNip19Nsec);
  EXPECT_EQ(nip19::decode_npub(kNip19Npub)->to_hex(), kNip19PubHex);
  EXPECT_EQ(nip19::decode_npub(upper_cased(kNip19Npub))->to_hex(), kNip19PubHex);
  EXPECT_EQ(nip19::decode_nsec(upper_cased(kNip19Nsec))->public_key_hex(), kNip19PubHex);
}

// A key registered once, from either form, is masked in both forms and in
// any case; text that is no key registers nothing.
TEST(Nip19, ScrubbingAKeyCoversEveryForm) {
  for (const char* given : {kNip19SecretHex, kNip19Nsec}) {
    // Without this, the secret registered for the previous form would still mask the text and hide
    // a gap in the current one.
    platform::scrub::clear_secrets();
    ASSERT_TRUE(nip19::scrub_secret_key_text(given)) << given;
    // The public key is put at the end to show that masking leaves it readable.
    const std::string text = std::string("hex=") + kNip19SecretHex + " HEX=" + upper_cased(kNip19SecretHex) + " nsec=" + kNip19Nsec +
                             " NSEC=" + upper_cased(kNip19Nsec) + " pub=" + kNip19PubHex;
    EXPECT_EQ(platform::scrub::scrubbed(text),
              std::string("hex=*** HEX=*** nsec=*** NSEC=*** pub=") + kNip19PubHex);
  }
  platform::scrub::clear_secrets();
  EXPECT_FALSE(nip19::scrub_secret_key_text(kNip19PubHex + std::string("zz")));
  EXPECT_FALSE(nip19::scrub_secret_key_text(""));
  // Holds only if neither refused text was registered, as the list was emptied just before.
  EXPECT_FALSE(platform::scrub::active());
}

TEST(Nip19, NoteWithOptionalUriPrefix) {
  const std::string id = "d94a3f4dd87b9a3b0bed183b32e916fa29c8020107845d1752d72697fe5309a5";
  std::string note = nip19::encode_note(id);
  ASSERT_TRUE(note.starts_with("note1"));
  // The prefix is optional, and an all upper-case note is valid bech32.
  for (const std::string& text : {note, "nostr:" + note, upper_cased(note)}) {
    auto decoded = nip19::decode_note(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, id);
  }
  // An id of the wrong form gives an empty string here, whereas encode_naddr returns an error.
  EXPECT_EQ(nip19::encode_note("abc"), "");
  EXPECT_EQ(nip19::decode_note(nip19::encode_npub(*nostr::PublicKey::from_hex(kNip19PubHex))).error().kind,
            Nip19Error::Kind::InvalidPrefix);
}

TEST(Nip19, NaddrRoundTripBeyondNinetyCharacters) {
  // The identifier is 200 + 17 = 217 bytes, below the 255 that the one-byte length of a TLV record
  // can hold. The resulting text goes far beyond the 90 characters of plain bech32, a limit that
  // must not be applied here.
  nip19::AddressPointer addr{std::string(200, 'd') + "/path with spaces", kNip19PubHex, 30174,
                             {"wss://relay.example.com", "wss://other.example"}};
  auto text = nip19::encode_naddr(addr);
  ASSERT_TRUE(text.has_value());
  EXPECT_GT(text->size(), 90u);
  for (const std::string& t : {*text, "nostr:" + *text, upper_cased(*text)}) {
    auto back = nip19::decode_naddr(t);
    ASSERT_TRUE(back.has_value()) << t;
    EXPECT_EQ(*back, addr);
  }
  // Empty identifier and no relays.
  nip19::AddressPointer bare{"", kNip19PubHex, 1, {}};
  EXPECT_EQ(*nip19::decode_naddr(*nip19::encode_naddr(bare)), bare);
  // At 256 bytes the identifier no longer fits its one-byte length and must be refused, not cut
  // short.
  EXPECT_EQ(nip19::encode_naddr({std::string(256, 'x'), kNip19PubHex, 1, {}}).error().kind, Nip19Error::Kind::InvalidData);
  EXPECT_EQ(nip19::encode_naddr({"x", "nothex", 1, {}}).error().kind, Nip19Error::Kind::InvalidData);
}

TEST(Nip19, DecodingErrors) {
  std::string bad_checksum = kNip19Npub;
  bad_checksum.back() = 'q';
  std::string mixed = kNip19Npub;
  // Index 6 is the letter e. A digit there would have no upper case and leave the text unchanged.
  mixed[6] = static_cast<char>(std::toupper(mixed[6]));
  std::string bad_char = kNip19Npub;
  bad_char[10] = 'b';  // 'b' is not in the bech32 alphabet
  // Valid checksum, missing TLV records.
  std::string empty_naddr = nip19::bech32_encode("naddr", std::vector<std::uint8_t>{0, 0});
  struct Case { std::string text; Nip19Error::Kind kind; };
  // The four characters in npub1qqqq are fewer than the six of a checksum. The 31-byte entry has a
  // correct checksum, so its length is refused only after decoding.
  const Case cases[] = {
      {bad_checksum, Nip19Error::Kind::InvalidChecksum},
      {mixed, Nip19Error::Kind::MixedCase},
      {bad_char, Nip19Error::Kind::InvalidCharacter},
      {"npub", Nip19Error::Kind::InvalidLength},
      {"npub1qqqq", Nip19Error::Kind::InvalidLength},
      {nip19::bech32_encode("npub", std::vector<std::uint8_t>(31, 1)), Nip19Error::Kind::InvalidLength},
      {kNip19Nsec, Nip19Error::Kind::InvalidPrefix},
      {"npub1 " + std::string(kNip19Npub).substr(5), Nip19Error::Kind::InvalidCharacter},
  };
  for (const auto& c : cases) {
    auto r = nip19::decode_npub(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    // The error text must not repeat the input, which may be a secret key pasted in the wrong
    // place, as in the nsec entry.
    EXPECT_EQ(r.error().message().find(c.text), std::string::npos);
  }
  EXPECT_EQ(nip19::decode_naddr(empty_naddr).error().kind, Nip19Error::Kind::InvalidData);
}

}  // namespace
