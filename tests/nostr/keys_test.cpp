/*
 * Tests key parsing, public key derivation, wiping on move and Schnorr signatures over secp256k1.
 * Most tests start from one known key pair, held below as hex and as bech32, so that each form can
 * be checked against the other. Parsing returns either a key or an error whose kind and text are
 * both compared exactly.
 */
#include "nostr/keys.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace {

using nostr::KeyError;
using nostr::PublicKey;
using nostr::SecretKey;

// These four constants describe one key pair. Change them together, because the tests derive one
// from another.
constexpr const char* kSecretHex = "67d3c9d11118bf9c15eb5a18290db7239a217fd28552cd2de8a8a0332cdef733";
constexpr const char* kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
constexpr const char* kPubHex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
constexpr const char* kNpub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";

std::string upper(std::string s) {
  // The cast to unsigned char is required, as toupper is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Keys, SecretKeyFromHexOrNsecInEitherCase) {
  for (std::string text : {std::string(kSecretHex), upper(kSecretHex), std::string(kNsec), upper(kNsec)}) {
    auto key = SecretKey::parse(text);
    ASSERT_TRUE(key.has_value()) << text;
    // Compares digests of the 32 bytes, so a failure prints hashes instead of the key itself.
    EXPECT_EQ(platform::crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(key->bytes().data()), 32)),
              platform::crypto::sha256_hex(std::string_view(
                  reinterpret_cast<const char*>(SecretKey::parse(kSecretHex)->bytes().data()), 32)));
  }
}

TEST(Keys, DerivesXOnlyPublicKey) {
  // Secret key 1 gives the generator's x coordinate.
  std::array<std::uint8_t, 32> one{};
  // The bytes are big-endian, so setting the last one makes the whole number 1.
  one[31] = 1;
  auto key = SecretKey::from_bytes(one);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->public_key_hex(), "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  EXPECT_EQ(SecretKey::parse(kSecretHex)->public_key_hex(), kPubHex);
}

TEST(Keys, PublicKeyFromHexOrNpub) {
  auto a = PublicKey::from_hex(kPubHex);
  auto b = PublicKey::parse(kNpub);
  // Upper-case hex is accepted on input, but to_hex returns lower case.
  auto c = PublicKey::parse(upper(kPubHex));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(c->to_hex(), kPubHex);
}

TEST(Keys, ErrorsNameTheFaultWithoutQuotingTheInput) {
  struct Case { std::string text; KeyError::Kind kind; std::string message; };
  std::string bad_checksum = kNsec;
  // The replacement is another letter of the bech32 alphabet and always differs from the original,
  // so only the checksum can fail.
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
  std::string bad_char = kSecretHex;
  // Keeps the length at 64, so the fault is the non-hex letter and not the size.
  bad_char[10] = 'x';
  // A leading space is reported as a bad character although it also makes the text 65 long. A
  // valid secret lies between 1 and the group order less one, so zero and the order itself are the
  // nearest values outside.
  const Case cases[] = {
      {"", KeyError::Kind::InvalidLength, "invalid key length"},
      {std::string(kSecretHex).substr(2), KeyError::Kind::InvalidLength, "invalid key length"},
      {bad_char, KeyError::Kind::InvalidCharacter, "invalid character in key"},
      {" " + std::string(kSecretHex), KeyError::Kind::InvalidCharacter, "invalid character in key"},
      {bad_checksum, KeyError::Kind::InvalidChecksum, "invalid key checksum"},
      {kNpub, KeyError::Kind::InvalidPrefix, "invalid key prefix"},
      {std::string(64, '0'), KeyError::Kind::InvalidKey, "not a valid secp256k1 key"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", KeyError::Kind::InvalidKey,
       "not a valid secp256k1 key"},  // the group order
  };
  for (const auto& c : cases) {
    auto key = SecretKey::parse(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error().kind, c.kind) << c.text;
    EXPECT_EQ(key.error().message(), c.message);
  }
  // A public key that is not on the curve.
  auto pub = PublicKey::from_hex(std::string(64, 'f'));
  // The curve check happens when the key is built, so a PublicKey that exists has passed it.
  ASSERT_FALSE(pub.has_value());
  EXPECT_EQ(pub.error().kind, KeyError::Kind::InvalidKey);
  EXPECT_EQ(PublicKey::parse(kNsec).error().kind, KeyError::Kind::InvalidPrefix);
}

TEST(Keys, MovedFromKeysAreWipedAndCopiesIndependent) {
  auto key = *SecretKey::parse(kSecretHex);
  SecretKey copy = key;
  EXPECT_EQ(copy.bytes(), key.bytes());
  SecretKey moved = std::move(key);
  // The move must leave 32 zero bytes behind, so the secret does not linger in the old object.
  EXPECT_EQ(key.bytes(), (std::array<std::uint8_t, 32>{}));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.bytes(), copy.bytes());
  EXPECT_EQ(moved.public_key_hex(), kPubHex);
}

TEST(Keys, GenerateGivesDistinctValidKeys) {
  auto a = SecretKey::generate();
  auto b = SecretKey::generate();
  EXPECT_NE(a.bytes(), b.bytes());
  // from_hex refuses points off the curve, so this also checks the generated key's public half.
  EXPECT_TRUE(PublicKey::from_hex(a.public_key_hex()).has_value());
}

TEST(Keys, SchnorrSignAndVerifyDigest) {
  auto key = *SecretKey::parse(kSecretHex);
  // Signing takes the 32-byte digest, so hashing the message is the caller's task.
  auto digest = platform::crypto::sha256("message");
  auto sig = nostr::schnorr_sign(key, digest);
  EXPECT_TRUE(nostr::schnorr_verify(key.public_key(), digest, sig));
  auto other = platform::crypto::sha256("other");
  EXPECT_FALSE(nostr::schnorr_verify(key.public_key(), other, sig));
  // Fresh auxiliary randomness: two signatures of the same message differ.
  EXPECT_NE(nostr::schnorr_sign(key, digest), sig);
}

}  // namespace
