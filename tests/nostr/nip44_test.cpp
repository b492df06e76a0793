/*
 * Checks NIP-44 encryption against a JSON file of vectors and, at the end, with freshly generated
 * keys. The file is read once from the directory TW_TEST_DATA_DIR names, and each vector test
 * walks its own list under "valid" or "invalid", turns hex fields into keys or 32-byte arrays and
 * compares results with the recorded ones. Where payloads are compared, the recorded nonce is
 * passed in so that the output is reproducible; the last test leaves it out and expects two
 * payloads of one message to differ.
 */
#include "nostr/nip44.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"

namespace {

namespace nip44 = nostr::nip44;
using nlohmann::json;

const json& vectors() {
  // The lambda runs on the first call and later calls share its result. It returns by value, so
  // the "v2" part is copied out before the parsed document is destroyed. A file that can't be
  // opened makes json::parse throw. Callers get a const object, whose operator[] can't add a key,
  // so the keys they ask for must exist.
  static const json v = [] {
    std::ifstream in(std::string(TW_TEST_DATA_DIR) + "/nip44.vectors.json");
    return json::parse(in)["v2"];
  }();
  return v;
}

std::array<std::uint8_t, 32> bytes32(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A bad hex string
  // therefore fails the test but the run goes on with whatever is in out.
  EXPECT_TRUE(platform::hex::decode_into(hex, out)) << hex;
  return out;
}

TEST(Nip44Vectors, ConversationKeys) {
  const auto& cases = vectors()["valid"]["get_conversation_key"];
  // With an empty list the loop below would pass without checking anything.
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    auto sec = nostr::SecretKey::parse(c["sec1"].get<std::string>());
    auto pub = nostr::PublicKey::from_hex(c["pub2"].get<std::string>());
    ASSERT_TRUE(sec && pub) << c.dump();
    EXPECT_EQ(platform::hex::encode(nip44::conversation_key(*sec, *pub)), c["conversation_key"].get<std::string>());
  }
}

TEST(Nip44Vectors, InvalidConversationKeyInputsAreRejectedAtParse) {
  for (const auto& c : vectors()["invalid"]["get_conversation_key"]) {
    auto sec = nostr::SecretKey::parse(c["sec1"].get<std::string>());
    auto pub = nostr::PublicKey::from_hex(c["pub2"].get<std::string>());
    // Either key of a case may be the bad one, so it is enough that one of the two parses fails.
    EXPECT_FALSE(sec && pub) << c["note"];
  }
}

TEST(Nip44Vectors, MessageKeys) {
  const auto& keys = vectors()["valid"]["get_message_keys"];
  // One conversation key serves the whole list; only the nonce changes from case to case.
  auto ck = bytes32(keys["conversation_key"].get<std::string>());
  for (const auto& c : keys["keys"]) {
    auto mk = nip44::message_keys(ck, bytes32(c["nonce"].get<std::string>()));
    ASSERT_TRUE(mk.has_value());
    EXPECT_EQ(platform::hex::encode(mk->chacha_key), c["chacha_key"].get<std::string>());
    EXPECT_EQ(platform::hex::encode(mk->chacha_nonce), c["chacha_nonce"].get<std::string>());
    EXPECT_EQ(platform::hex::encode(mk->hmac_key), c["hmac_key"].get<std::string>());
  }
}

TEST(Nip44Vectors, PaddedLengths) {
  for (const auto& c : vectors()["valid"]["calc_padded_len"]) {
    // An entry is a pair: the plaintext length, then the padded length expected for it.
    EXPECT_EQ(nip44::padded_length(c[0].get<std::size_t>()), c[1].get<std::size_t>()) << c.dump();
  }
}

TEST(Nip44Vectors, EncryptDecrypt) {
  for (const auto& c : vectors()["valid"]["encrypt_decrypt"]) {
    auto sec1 = *nostr::SecretKey::parse(c["sec1"].get<std::string>());
    auto sec2 = *nostr::SecretKey::parse(c["sec2"].get<std::string>());
    auto ck = nip44::conversation_key(sec1, sec2.public_key());
    EXPECT_EQ(platform::hex::encode(ck), c["conversation_key"].get<std::string>());
    // Both sides must reach the same key from their own secret and the other's public key.
    EXPECT_EQ(nip44::conversation_key(sec2, sec1.public_key()), ck);
    const auto plaintext = c["plaintext"].get<std::string>();
    auto payload = nip44::encrypt(ck, plaintext, bytes32(c["nonce"].get<std::string>()));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(*payload, c["payload"].get<std::string>());
    // Decrypts as the second party, from keys instead of ck, so the key derivation is covered on
    // the way back too.
    auto back = nip44::decrypt(sec2, sec1.public_key(), *payload);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, plaintext);
  }
}

TEST(Nip44Vectors, LongMessages) {
  for (const auto& c : vectors()["valid"]["encrypt_decrypt_long_msg"]) {
    auto ck = bytes32(c["conversation_key"].get<std::string>());
    std::string plaintext;
    for (int i = 0; i < c["repeat"].get<int>(); ++i) plaintext += c["pattern"].get<std::string>();
    // The file stores hashes in place of the long texts. Checking the plaintext first separates a
    // fault in building it from a fault in encrypting it.
    EXPECT_EQ(platform::crypto::sha256_hex(plaintext), c["plaintext_sha256"].get<std::string>());
    auto payload = nip44::encrypt(ck, plaintext, bytes32(c["nonce"].get<std::string>()));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(platform::crypto::sha256_hex(*payload), c["payload_sha256"].get<std::string>());
    EXPECT_EQ(nip44::decrypt(ck, *payload).value(), plaintext);
  }
}

TEST(Nip44Vectors, InvalidMessageLengths) {
  std::array<std::uint8_t, 32> ck{};
  ck[0] = 1;
  for (const auto& len : vectors()["invalid"]["encrypt_msg_lengths"]) {
    auto r = nip44::encrypt(ck, std::string(len.get<std::size_t>(), 'a'));
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().kind, nip44::Nip44Error::Kind::PlaintextLength);
  }
}

TEST(Nip44Vectors, InvalidPayloads) {
  using Kind = nip44::Nip44Error::Kind;
  const auto& cases = vectors()["invalid"]["decrypt"];
  // A list of another size stops here, before a note unknown to the chain below could fall through
  // to InvalidPayloadSize.
  ASSERT_EQ(cases.size(), 12u);
  for (const auto& c : cases) {
    const auto note = c["note"].get<std::string>();
    auto r = nip44::decrypt(bytes32(c["conversation_key"].get<std::string>()), c["payload"].get<std::string>());
    ASSERT_FALSE(r.has_value()) << note;
    // The version note carries further text after this prefix, hence starts_with; the other notes
    // are matched whole.
    Kind want = note.starts_with("unknown encryption version") ? Kind::UnknownVersion
                : note == "invalid base64"                     ? Kind::InvalidBase64
                : note == "invalid MAC"                        ? Kind::InvalidMac
                : note == "invalid padding"                    ? Kind::InvalidPadding
                                                               : Kind::InvalidPayloadSize;
    EXPECT_EQ(r.error().kind, want) << note << ": " << r.error().message();
  }
}

TEST(Nip44, RandomNonceRoundTripAndTampering) {
  auto alice = nostr::SecretKey::generate();
  auto bob = nostr::SecretKey::generate();
  auto a = nip44::encrypt(alice, bob.public_key(), "hi bob");
  auto b = nip44::encrypt(alice, bob.public_key(), "hi bob");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(nip44::decrypt(bob, alice.public_key(), *a).value(), "hi bob");
  std::string tampered = *a;
  // Swaps in a different character that is still valid base64, so decoding succeeds and the change
  // reaches the decrypted data. Character 60 begins at byte 60 * 6 / 8 = 45, past the version byte
  // and the 32-byte nonce, so it lies in the ciphertext.
  tampered[60] = tampered[60] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(nip44::decrypt(bob, alice.public_key(), tampered).has_value());
  auto eve = nostr::SecretKey::generate();
  // Another secret gives another conversation key and so another MAC key; the failure must show as
  // a MAC error.
  EXPECT_EQ(nip44::decrypt(eve, alice.public_key(), *a).error().kind, nip44::Nip44Error::Kind::InvalidMac);
}

}  // namespace
