#pragma once
// secp256k1 key pairs in the Nostr forms: 32-byte secret keys (64 hex
// characters or NIP-19 nsec) and BIP-340 x-only public keys.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nostr {

// Never carries the offending input: key texts are secrets.
struct KeyError {
  enum class Kind { InvalidLength, InvalidCharacter, InvalidChecksum, InvalidPrefix, InvalidKey };
  Kind kind;
  std::string message() const;
};

class PublicKey {
 public:
  // 64 hex characters (either case) naming a point on the curve.
  static std::expected<PublicKey, KeyError> from_hex(std::string_view hex);
  // 64 hex characters or a NIP-19 npub.
  static std::expected<PublicKey, KeyError> parse(std::string_view hex_or_npub);
  static std::expected<PublicKey, KeyError> from_bytes(std::span<const std::uint8_t, 32> bytes);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::string to_hex() const;  // 64 lower-case hex
  bool operator==(const PublicKey&) const = default;

 private:
  PublicKey() = default;
  std::array<std::uint8_t, 32> bytes_{};
};

class SecretKey {
 public:
  // 64 hex characters (either case) or a NIP-19 nsec (either case). No trimming.
  static std::expected<SecretKey, KeyError> parse(std::string_view hex_or_nsec);
  static std::expected<SecretKey, KeyError> from_bytes(std::span<const std::uint8_t, 32> bytes);
  // Fresh key from the OS random generator; aborts the program only if the OS
  // has no randomness at all.
  static SecretKey generate();

  PublicKey public_key() const { return public_; }
  std::string public_key_hex() const { return public_.to_hex(); }
  const std::array<std::uint8_t, 32>& bytes() const { return secret_; }

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey& other);
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();  // wipes the secret bytes

 private:
  SecretKey(const std::array<std::uint8_t, 32>& secret, const PublicKey& pub)
      : secret_(secret), public_(pub) {}
  std::array<std::uint8_t, 32> secret_{};
  PublicKey public_;
};

using Signature = std::array<std::uint8_t, 64>;

// BIP-340 over a 32-byte message (usually a SHA-256 digest), with fresh
// auxiliary randomness.
Signature schnorr_sign(const SecretKey& key, std::span<const std::uint8_t, 32> message);
bool schnorr_verify(const PublicKey& key, std::span<const std::uint8_t, 32> message,
                    std::span<const std::uint8_t, 64> signature);
// The same for a key given as its 32 x-only bytes: the point is read once,
// by the check itself, and a key off the curve fails it.
bool schnorr_verify_xonly(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> message,
                          std::span<const std::uint8_t, 64> signature);

}  // namespace nostr
