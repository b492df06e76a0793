#pragma once
// Hashing, MACs, key derivation and stream cipher on OpenSSL 3; randomness
// from the kernel.
// Operations that can fail inside OpenSSL (MAC, KDF, cipher, OS randomness)
// return their failure as a value; plain SHA-256 over memory cannot fail short
// of memory exhaustion, which surfaces as std::bad_alloc.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

struct CryptoError {
  std::string detail;  // what failed, with OpenSSL's reason when it gave one
  std::string message() const;
};

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // Returns the digest and resets the object for a new message.
  Sha256Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// Lower-case hex of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

// HMAC-SHA256 over the concatenation of the parts.
std::expected<Sha256Digest, CryptoError> hmac_sha256(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data);
std::expected<Sha256Digest, CryptoError> hmac_sha256(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> part1,
                                                     std::span<const std::uint8_t> part2);

// HKDF with SHA-256 (RFC 5869).
std::expected<Sha256Digest, CryptoError> hkdf_extract(std::span<const std::uint8_t> salt,
                                                      std::span<const std::uint8_t> ikm);
// Fills `out` (at most 255 * 32 bytes).
std::expected<void, CryptoError> hkdf_expand(std::span<const std::uint8_t> prk,
                                             std::span<const std::uint8_t> info,
                                             std::span<std::uint8_t> out);

// ChaCha20 (RFC 8439 layout: 32-bit block counter, 96-bit nonce). `out` must be
// as long as `in`; they may be the same buffer.
std::expected<void, CryptoError> chacha20(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, 12> nonce,
                                          std::uint32_t counter,
                                          std::span<const std::uint8_t> in,
                                          std::span<std::uint8_t> out);

// Cryptographically secure random bytes from the kernel's generator (getrandom).
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);

// Overwrites memory in a way the compiler may not optimise away.
void secure_wipe(void* data, std::size_t size);
void secure_wipe(std::span<std::uint8_t> data);
void secure_wipe(std::string& text);  // wipes the buffer, then clears the string

}  // namespace platform::crypto
