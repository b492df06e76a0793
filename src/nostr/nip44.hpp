#pragma once
// NIP-44 version 2 encryption (secp256k1 ECDH, HKDF-SHA256, ChaCha20, HMAC-SHA256).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "nostr/keys.hpp"

namespace nostr::nip44 {

using ConversationKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMinPlaintext = 1;
inline constexpr std::size_t kMaxPlaintext = 65535;

struct Nip44Error {
  enum class Kind {
    PlaintextLength,     // plaintext outside 1..65535 bytes
    UnknownVersion,      // payload is not version 2 (or starts with '#')
    InvalidPayloadSize,  // base64 or decoded length out of range
    InvalidBase64,
    InvalidMac,
    InvalidPadding,
    Crypto,              // OpenSSL or randomness failure
  };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// HKDF-extract(salt "nip44-v2", unhashed x coordinate of the shared point).
// Symmetric: conversation_key(a, B) == conversation_key(b, A).
ConversationKey conversation_key(const SecretKey& secret, const PublicKey& peer);

std::expected<std::string, Nip44Error> encrypt(const ConversationKey& key, std::string_view plaintext);
// Deterministic form with a caller-chosen nonce (for test vectors only).
std::expected<std::string, Nip44Error> encrypt(const ConversationKey& key, std::string_view plaintext,
                                               std::span<const std::uint8_t, 32> nonce);
std::expected<std::string, Nip44Error> decrypt(const ConversationKey& key, std::string_view payload);

std::expected<std::string, Nip44Error> encrypt(const SecretKey& secret, const PublicKey& peer,
                                               std::string_view plaintext);
std::expected<std::string, Nip44Error> decrypt(const SecretKey& secret, const PublicKey& peer,
                                               std::string_view payload);

// Building blocks, exposed for the published vectors.
struct MessageKeys {
  std::array<std::uint8_t, 32> chacha_key;
  std::array<std::uint8_t, 12> chacha_nonce;
  std::array<std::uint8_t, 32> hmac_key;
};
std::expected<MessageKeys, Nip44Error> message_keys(const ConversationKey& key,
                                                    std::span<const std::uint8_t, 32> nonce);
std::size_t padded_length(std::size_t unpadded);  // unpadded in 1..65535

}  // namespace nostr::nip44
