#pragma once
// Observer frames (kind 24200): the length check for their NIP-44 content
// and the error of observer payload handling.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"

namespace tw_core::observer {

// Base64 lengths of the smallest and largest NIP-44 version 2 payloads.
inline constexpr std::size_t kMinNip44PayloadLen = 132;
inline constexpr std::size_t kMaxNip44PayloadLen = 87472;

// Only the length is looked at.
bool content_looks_like_nip44(std::string_view content);

class ObserverPayloadError {
 public:
  enum class Kind { Nip44, Json, InvalidCiphertextLength, PlaintextTooLarge, InvalidPayloadField };

  static ObserverPayloadError nip44(std::string text);
  static ObserverPayloadError json(std::string text);
  static ObserverPayloadError invalid_ciphertext_length(std::uint64_t length);
  static ObserverPayloadError plaintext_too_large(std::uint64_t limit, std::uint64_t got);
  static ObserverPayloadError invalid_payload_field(std::string field);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // PlaintextTooLarge: the limit.
  std::uint64_t limit() const { return a_; }
  // InvalidCiphertextLength: the length; PlaintextTooLarge: the plaintext size.
  std::uint64_t got() const { return b_; }
  std::string message() const;

  bool operator==(const ObserverPayloadError&) const = default;

 private:
  ObserverPayloadError(Kind kind, std::string text, std::uint64_t a, std::uint64_t b)
      : kind_(kind), text_(std::move(text)), a_(a), b_(b) {}
  Kind kind_;
  std::string text_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

// The largest plaintext NIP-44 v2 carries.
inline constexpr std::size_t kMaxObserverPlaintext = 65535;

// Encrypts already written compact JSON to the recipient (fresh nonce); the
// text must be shorter than 65536 bytes.
std::expected<std::string, ObserverPayloadError> encrypt_observer_json(const nostr::SecretKey& sender,
                                                                       const nostr::PublicKey& recipient,
                                                                       std::string_view json);
// Writes the value as compact JSON (keys ascending) and encrypts it.
std::expected<std::string, ObserverPayloadError> encrypt_observer_payload(const nostr::SecretKey& sender,
                                                                          const nostr::PublicKey& recipient,
                                                                          const nlohmann::json& value);
// Decrypts a frame addressed to `keys` from its author and reads the JSON.
std::expected<nlohmann::json, ObserverPayloadError> decrypt_observer_payload(const nostr::SecretKey& keys,
                                                                             const nostr::Event& event);

}  // namespace tw_core::observer
