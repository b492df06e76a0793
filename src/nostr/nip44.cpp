/*
 * Encrypts and decrypts NIP-44 version 2 payloads. A secret key and the peer's public key yield a
 * conversation key; that key and a 32-byte nonce yield the keys for ChaCha20 and for the HMAC.
 * encrypt pads, enciphers and then authenticates, while decrypt checks sizes, version and MAC
 * before it deciphers, and the padding last. Failures come back as Nip44Error, except in
 * conversation_key, which aborts.
 */
#include "nostr/nip44.hpp"

#include <openssl/crypto.h>
#include <secp256k1_ecdh.h>

#include <cstdlib>
#include <cstring>

#include "nostr/secp.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"

namespace nostr::nip44 {
namespace {

constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kMinPayload = 132;    // base64 length of the smallest payload
constexpr std::size_t kMaxPayload = 87472;  // ... and of the largest
// Smallest: 1 version + 32 nonce + 2 length + 32 padded text + 32 MAC = 99 bytes, or 132 base64
// characters. Largest: the padded text is 65536 bytes, so 65603 in all, or 87472 characters.
constexpr std::size_t kMinData = 99;
constexpr std::size_t kMaxData = 65603;

Nip44Error error(Nip44Error::Kind kind, std::string detail = {}) { return Nip44Error{kind, std::move(detail)}; }

Nip44Error crypto_error(const platform::crypto::CryptoError& e) {
  return Nip44Error{Nip44Error::Kind::Crypto, e.detail};
}

// The ECDH "hash": the unhashed x coordinate of the shared point.
int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
  // With no hash function given, secp256k1_ecdh would return a SHA-256 of the point. This one
  // hands back x alone and ignores y.
  std::memcpy(output, x32, 32);
  // A nonzero result tells secp256k1_ecdh that the hash succeeded.
  return 1;
}

}  // namespace

std::string Nip44Error::message() const {
  std::string text;
  switch (kind) {
    case Kind::PlaintextLength: text = "invalid plaintext size: must be between 1 and 65535 bytes"; break;
    case Kind::UnknownVersion: text = "unknown encryption version"; break;
    case Kind::InvalidPayloadSize: text = "invalid payload length"; break;
    case Kind::InvalidBase64: text = "invalid base64"; break;
    case Kind::InvalidMac: text = "invalid MAC"; break;
    case Kind::InvalidPadding: text = "invalid padding"; break;
    case Kind::Crypto: text = "encryption failure"; break;
  }
  // A 10-character payload, for example, reads "invalid payload length: 10".
  if (!detail.empty()) text += ": " + detail;
  return text;
}

ConversationKey conversation_key(const SecretKey& secret, const PublicKey& peer) {
  const auto* ctx = detail::secp_context();
  std::uint8_t compressed[33];
  // Guessing the parity does no harm: negating a point changes only y, and copy_x keeps only x, so
  // both sides still reach the same secret.
  compressed[0] = 0x02;  // x-only keys stand for the point with even y
  std::memcpy(compressed + 1, peer.bytes().data(), 32);
  secp256k1_pubkey point;
  std::array<std::uint8_t, 32> shared_x{};
  if (!secp256k1_ec_pubkey_parse(ctx, &point, compressed, sizeof compressed) ||
      !secp256k1_ecdh(ctx, shared_x.data(), &point, secret.bytes().data(), copy_x, nullptr)) {
    // Both keys are valid by construction, so this cannot happen.
    std::abort();
  }
  static constexpr std::uint8_t kSalt[] = {'n', 'i', 'p', '4', '4', '-', 'v', '2'};
  auto prk = platform::crypto::hkdf_extract(kSalt, shared_x);
  platform::crypto::secure_wipe(shared_x);
  if (!prk) std::abort();  // HMAC over memory only fails on allocation failure
  return *prk;
}

std::expected<MessageKeys, Nip44Error> message_keys(const ConversationKey& key,
                                                    std::span<const std::uint8_t, 32> nonce) {
  // 76 bytes = 32 for the cipher key + 12 for the cipher nonce + 32 for the HMAC key, cut in that
  // order below. Both sides must cut alike.
  std::array<std::uint8_t, 76> okm{};
  // The message nonce is the HKDF info input, so a new nonce gives new cipher and MAC keys under
  // the same conversation key.
  if (auto r = platform::crypto::hkdf_expand(key, nonce, okm); !r) return std::unexpected(crypto_error(r.error()));
  MessageKeys keys;
  std::memcpy(keys.chacha_key.data(), okm.data(), 32);
  std::memcpy(keys.chacha_nonce.data(), okm.data() + 32, 12);
  std::memcpy(keys.hmac_key.data(), okm.data() + 44, 32);
  platform::crypto::secure_wipe(okm);
  return keys;
}

std::size_t padded_length(std::size_t unpadded) {
  // Returning early also keeps unpadded - 1 below from wrapping when the length is 0.
  if (unpadded <= 32) return 32;
  std::size_t next_power = 1;
  while (next_power < unpadded) next_power <<= 1;  // 1 << (floor(log2(unpadded - 1)) + 1)
  // Rounds up to a multiple of chunk. For 33, next_power is 64 and chunk 32, giving 64; for 257,
  // they are 512 and 64, giving 320.
  std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((unpadded - 1) / chunk + 1);
}

std::expected<std::string, Nip44Error> encrypt(const ConversationKey& key, std::string_view plaintext,
                                               std::span<const std::uint8_t, 32> nonce) {
  // The upper bound also lets the length fit the two-byte prefix.
  if (plaintext.size() < kMinPlaintext || plaintext.size() > kMaxPlaintext) {
    return std::unexpected(error(Nip44Error::Kind::PlaintextLength));
  }
  auto keys = message_keys(key, nonce);
  if (!keys) return std::unexpected(keys.error());
  // version | nonce | ciphertext(u16 length | plaintext | zeros) | mac
  const std::size_t padded = 2 + padded_length(plaintext.size());
  // The zero fill is the padding itself; only the bytes before it are overwritten.
  std::vector<std::uint8_t> data(1 + 32 + padded + 32, 0);
  data[0] = kVersion;
  std::memcpy(data.data() + 1, nonce.data(), 32);
  std::uint8_t* body = data.data() + 33;
  // Big-endian length: 300 is stored as 0x01 0x2c.
  body[0] = static_cast<std::uint8_t>(plaintext.size() >> 8);
  body[1] = static_cast<std::uint8_t>(plaintext.size());
  std::memcpy(body + 2, plaintext.data(), plaintext.size());
  std::span<std::uint8_t> ciphertext(body, padded);
  // Enciphers in place, so the length prefix and padding are hidden along with the text.
  auto result = platform::crypto::chacha20(keys->chacha_key, keys->chacha_nonce, 0, ciphertext, ciphertext);
  if (!result) {
    // The buffer may still hold plaintext when the cipher fails.
    platform::crypto::secure_wipe(data);
    platform::crypto::secure_wipe(&*keys, sizeof *keys);
    return std::unexpected(crypto_error(result.error()));
  }
  // Computed over the nonce and the finished ciphertext, so it must follow the cipher step.
  auto mac = platform::crypto::hmac_sha256(keys->hmac_key, nonce, ciphertext);
  platform::crypto::secure_wipe(&*keys, sizeof *keys);
  if (!mac) return std::unexpected(crypto_error(mac.error()));
  std::memcpy(data.data() + 33 + padded, mac->data(), 32);
  return platform::base64::encode(data);
}

std::expected<std::string, Nip44Error> encrypt(const ConversationKey& key, std::string_view plaintext) {
  std::array<std::uint8_t, 32> nonce{};
  // Each message needs a fresh nonce: repeating one under the same key would repeat the ChaCha20
  // keystream.
  if (auto r = platform::crypto::random_bytes(nonce); !r) return std::unexpected(crypto_error(r.error()));
  return encrypt(key, plaintext, nonce);
}

std::expected<std::string, Nip44Error> decrypt(const ConversationKey& key, std::string_view payload) {
  if (payload.size() < kMinPayload || payload.size() > kMaxPayload) {
    return std::unexpected(error(Nip44Error::Kind::InvalidPayloadSize, std::to_string(payload.size())));
  }
  // '#' marks a future, non-base64 encoding.
  if (payload[0] == '#') return std::unexpected(error(Nip44Error::Kind::UnknownVersion));
  auto decoded = platform::base64::decode(payload);
  if (!decoded) return std::unexpected(error(Nip44Error::Kind::InvalidBase64, decoded.error().text));
  std::vector<std::uint8_t>& data = *decoded;
  // Every offset below relies on the lower bound: 99 bytes leave a 34-byte ciphertext between
  // nonce and MAC.
  if (data.size() < kMinData || data.size() > kMaxData) {
    return std::unexpected(error(Nip44Error::Kind::InvalidPayloadSize, "data length " + std::to_string(data.size())));
  }
  if (data[0] != kVersion) {
    return std::unexpected(error(Nip44Error::Kind::UnknownVersion, std::to_string(data[0])));
  }
  std::span<const std::uint8_t, 32> nonce(data.data() + 1, 32);
  std::span<std::uint8_t> ciphertext(data.data() + 33, data.size() - 33 - 32);
  const std::uint8_t* mac = data.data() + data.size() - 32;
  auto keys = message_keys(key, nonce);
  if (!keys) return std::unexpected(keys.error());
  auto expected_mac = platform::crypto::hmac_sha256(keys->hmac_key, nonce, ciphertext);
  if (!expected_mac) {
    platform::crypto::secure_wipe(&*keys, sizeof *keys);
    return std::unexpected(crypto_error(expected_mac.error()));
  }
  // Compares in constant time, so timing does not show how many bytes matched. It comes before the
  // cipher, so unauthenticated data is never deciphered.
  if (CRYPTO_memcmp(expected_mac->data(), mac, 32) != 0) {
    platform::crypto::secure_wipe(&*keys, sizeof *keys);
    return std::unexpected(error(Nip44Error::Kind::InvalidMac));
  }
  auto result = platform::crypto::chacha20(keys->chacha_key, keys->chacha_nonce, 0, ciphertext, ciphertext);
  platform::crypto::secure_wipe(&*keys, sizeof *keys);
  if (!result) return std::unexpected(crypto_error(result.error()));
  const std::size_t length = (std::size_t{ciphertext[0]} << 8) | ciphertext[1];
  // The length must lead back to exactly this padded size: a 34-byte ciphertext admits lengths 1
  // to 32. As padded_length is never below its input in this range, the copy below stays inside
  // the buffer.
  if (length < kMinPlaintext || ciphertext.size() != 2 + padded_length(length)) {
    platform::crypto::secure_wipe(ciphertext);
    return std::unexpected(error(Nip44Error::Kind::InvalidPadding));
  }
  std::string plaintext(reinterpret_cast<const char*>(ciphertext.data() + 2), length);
  // The text was deciphered in place, so the buffer holds a second copy of it.
  platform::crypto::secure_wipe(ciphertext);
  return plaintext;
}

std::expected<std::string, Nip44Error> encrypt(const SecretKey& secret, const PublicKey& peer,
                                               std::string_view plaintext) {
  // Derives the conversation key anew on each call; a caller with many messages for one peer can
  // keep the key and use the other overload.
  auto key = conversation_key(secret, peer);
  auto result = encrypt(key, plaintext);
  platform::crypto::secure_wipe(key);
  return result;
}

std::expected<std::string, Nip44Error> decrypt(const SecretKey& secret, const PublicKey& peer,
                                               std::string_view payload) {
  auto key = conversation_key(secret, peer);
  auto result = decrypt(key, payload);
  platform::crypto::secure_wipe(key);
  return result;
}

}  // namespace nostr::nip44
