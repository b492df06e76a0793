/*
 * Checks the crypto functions: SHA-256, HMAC, HKDF and ChaCha20 against known answers, and random
 * bytes and wiping by their effects. ChaCha20 is also run over a series of messages and compared
 * with direct OpenSSL calls that use a new context for each, which would show state carried from
 * one message into the next. Results are mostly compared as hex text, so that a failure prints
 * something readable.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "platform/hex.hpp"

namespace {

namespace crypto = platform::crypto;

// Dereferences the decoded value unchecked, so it is fit only for literals known to be valid hex.
std::vector<std::uint8_t> unhex(std::string_view text) { return *platform::hex::decode(text); }
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Crypto, Sha256KnownDigestsOneShotAndStreaming) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  crypto::Sha256 stream;
  // Eight updates of 7 bytes make up the 56-byte message. With the marker byte and the 8-byte
  // length that SHA-256 appends, it no longer fits one 64-byte block, so finish() has to process a
  // second.
  for (std::size_t i = 0; i < message.size(); i += 7) stream.update(std::string_view(message).substr(i, 7));
  auto digest = stream.finish();
  EXPECT_EQ(platform::hex::encode(digest), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // finish() resets the object for the next message.
  stream.update("abc");
  EXPECT_EQ(platform::hex::encode(stream.finish()), crypto::sha256_hex("abc"));
}

TEST(Crypto, HmacSha256Rfc4231) {
  struct Case { std::vector<std::uint8_t> key; std::string data; const char* mac; };
  // The keys lie on both sides of the 64-byte block: the 4-byte one is filled up with zeros, the
  // 131-byte one is hashed first.
  const Case cases[] = {
      {bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    auto mac = crypto::hmac_sha256(c.key, bytes(c.data));
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(platform::hex::encode(*mac), c.mac);
    // Split input gives the same MAC.
    auto data = bytes(c.data);
    // The two parts count as one message, with no separator between them. The spans only point
    // into data, which therefore has to be a named variable that outlives the call.
    auto split = crypto::hmac_sha256(c.key, std::span(data).first(5), std::span(data).subspan(5));
    EXPECT_EQ(*split, *mac);
  }
}

TEST(Crypto, HkdfRfc5869Case1) {
  // The salt comes first and the input key material second; swapped, they would give another key.
  auto prk = crypto::hkdf_extract(unhex("000102030405060708090a0b0c"), std::vector<std::uint8_t>(22, 0x0b));
  ASSERT_TRUE(prk.has_value());
  EXPECT_EQ(platform::hex::encode(*prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // The size of the buffer tells hkdf_expand how much to produce: 42 bytes are one whole 32-byte
  // block and 10 bytes of the next.
  std::vector<std::uint8_t> okm(42);
  ASSERT_TRUE(crypto::hkdf_expand(*prk, unhex("f0f1f2f3f4f5f6f7f8f9"), okm).has_value());
  EXPECT_EQ(platform::hex::encode(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // HKDF numbers its blocks with a single byte, so 255 * 32 = 8160 bytes is the most it can give,
  // and this asks for one more.
  std::vector<std::uint8_t> too_long(255 * 32 + 1);
  EXPECT_FALSE(crypto::hkdf_expand(*prk, {}, too_long).has_value());
}

TEST(Crypto, ChaCha20Rfc8439) {
  auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = unhex("000000000000004a00000000");
  auto plain = bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  // The cipher's output is as long as its input, with no tag added.
  std::vector<std::uint8_t> out(plain.size());
  ASSERT_TRUE(crypto::chacha20(std::span<const std::uint8_t, 32>(key.data(), 32),
                               std::span<const std::uint8_t, 12>(nonce.data(), 12), 1, plain, out)
                  .has_value());
  EXPECT_EQ(platform::hex::encode(out),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
            "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
            "5af90bbf74a35be6b40b8eedf2785e42874d");
  // In place, and the inverse.
  ASSERT_TRUE(crypto::chacha20(std::span<const std::uint8_t, 32>(key.data(), 32),
                               std::span<const std::uint8_t, 12>(nonce.data(), 12), 1, out, out)
                  .has_value());
  // ChaCha20 XORs the data with a keystream, so a second pass with the same key, nonce and counter
  // restores the text. That pass had out as both input and output.
  EXPECT_EQ(out, plain);
  // 3 bytes of room for a 114-byte message must be refused.
  std::vector<std::uint8_t> short_out(3);
  EXPECT_FALSE(crypto::chacha20(std::span<const std::uint8_t, 32>(key.data(), 32),
                                std::span<const std::uint8_t, 12>(nonce.data(), 12), 0, plain, short_out)
                   .has_value());
}

// Messages one after another on the same thread, of lengths that leave a
// block partly used and under keys and counters that change: each one is
// what a context of its own gives.
TEST(Crypto, ChaCha20MessagesInTurnAreEachTheirOwn) {
  struct Case { std::size_t length; std::uint8_t key_byte; std::uint32_t counter; };
  // 63, 64 and 65 surround the 64-byte block. The second and third rows share key, nonce and
  // counter, so the third must start the keystream afresh and not go on from byte 63. The row of
  // length 5 returns to the first row's key after others were used.
  const Case cases[] = {{1, 1, 0}, {63, 2, 7}, {64, 2, 7}, {65, 3, 0}, {1000, 4, 1}, {5, 1, 0}, {130, 5, 16}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> key(32, c.key_byte), nonce(12, static_cast<std::uint8_t>(c.key_byte + 1));
    std::vector<std::uint8_t> plain(c.length);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + c.key_byte);
    std::vector<std::uint8_t> ours(c.length);
    ASSERT_TRUE(crypto::chacha20(std::span<const std::uint8_t, 32>(key.data(), 32),
                                 std::span<const std::uint8_t, 12>(nonce.data(), 12), c.counter, plain, ours)
                    .has_value());
    std::uint8_t iv[16];
    // OpenSSL takes the counter and nonce as one 16-byte value: four counter bytes, lowest first,
    // then the 12 of the nonce. Counter 7 becomes 07 00 00 00.
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(c.counter >> (8 * i));
    std::memcpy(iv + 4, nonce.data(), 12);
    std::vector<std::uint8_t> fresh(c.length);
    // A new context for each message, so nothing from an earlier one can affect the expected
    // bytes.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, fresh.data(), &written, plain.data(), static_cast<int>(plain.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(platform::hex::encode(ours), platform::hex::encode(fresh)) << c.length;
  }
}

TEST(Crypto, RandomBytesAndWipe) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(crypto::random_bytes(a).has_value());
  ASSERT_TRUE(crypto::random_bytes(b).has_value());
  // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so equality means the buffers
  // were not filled at random.
  EXPECT_NE(a, b);
  // Asking for no bytes is a success, not an error.
  EXPECT_TRUE(crypto::random_bytes(std::span<std::uint8_t>()).has_value());

  crypto::secure_wipe(a);
  EXPECT_EQ(a, (std::array<std::uint8_t, 32>{}));
  std::string secret = "a secret that is longer than the small-string buffer";
  // Taken before the wipe, because the test has to look at the old storage once the string is
  // empty. The text is long enough to live on the heap and not inside the string object.
  const char* buffer = secret.data();
  crypto::secure_wipe(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), buffer);  // same storage, now zeroed
  for (std::size_t i = 0; i < secret.capacity(); ++i) EXPECT_EQ(buffer[i], '\0');
}

}  // namespace
