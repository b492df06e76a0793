/*
 * Turns raw bytes, hex or NIP-19 text into secp256k1 key objects, and signs and verifies 32-byte
 * messages with them. Text enters through parse, which picks the bech32 or the hex route; both end
 * in from_bytes, where the library checks the value before an object exists. A secret key derives
 * its public key there once and carries it along. The library calls share one context, made on
 * first use. Local copies of secret bytes are wiped once the key object holds its own.
 */
#include "nostr/keys.hpp"

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdlib>

#include "nostr/nip19.hpp"
#include "nostr/secp.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"

namespace nostr {
namespace detail {

// The static initialiser runs once, even when several threads make the first call together.
// Randomizing changes the context, so it happens inside the initialiser, before another caller can
// hold the pointer. The context is never destroyed and can be used until the process ends.
const secp256k1_context* secp_context() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Blinding against side channels during signing; without randomness the
    // context stays valid, only unblinded.
    std::array<std::uint8_t, 32> seed{};
    if (platform::crypto::random_bytes(seed)) {
      if (!secp256k1_context_randomize(c, seed.data())) {
        // Still usable, only without blinding.
      }
      platform::crypto::secure_wipe(seed);
    }
    return c;
  }();
  return ctx;
}

}  // namespace detail

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Classifies a text that is not 64 hex characters without looking at more
// than its shape.
KeyError::Kind hex_fault(std::string_view text) {
  // The first non-hex character outranks the wrong length: "xyz" gives InvalidCharacter, while
  // "abc" and an empty text give InvalidLength. Callers must have ruled out a length of 64 first,
  // or a well-formed key would be reported as InvalidLength.
  for (char c : text) {
    if (!is_hex_digit(c)) return KeyError::Kind::InvalidCharacter;
  }
  return KeyError::Kind::InvalidLength;
}

KeyError::Kind from_nip19(nip19::Nip19Error::Kind kind) {
  using K = nip19::Nip19Error::Kind;
  // KeyError has fewer kinds, so MixedCase folds into InvalidCharacter, and InvalidData, which
  // covers bad padding as well as rejected key values, becomes InvalidKey.
  switch (kind) {
    case K::InvalidLength: return KeyError::Kind::InvalidLength;
    case K::InvalidCharacter:
    case K::MixedCase: return KeyError::Kind::InvalidCharacter;
    case K::InvalidChecksum: return KeyError::Kind::InvalidChecksum;
    case K::InvalidPrefix: return KeyError::Kind::InvalidPrefix;
    case K::InvalidData: return KeyError::Kind::InvalidKey;
  }
  return KeyError::Kind::InvalidKey;
}

// Only the text is lowered, so the prefix must be given in lower case: "NPUB1" matches "npub1",
// but a prefix of "NPUB1" would match nothing.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A bech32 text: has a separator '1' after a non-empty prefix and a
// non-hex character somewhere (hex keys never contain letters past 'f').
bool looks_like_bech32(std::string_view text) {
  // Catches bech32 texts with another prefix, so that the decoder can name the fault: an intact
  // nsec given to PublicKey::parse ends as InvalidPrefix. Texts of 64 characters stay on the hex
  // route; an npub or nsec has 63 (4 + 1 + 52 + 6).
  auto sep = text.rfind('1');
  return text.size() != 64 && sep != std::string_view::npos && sep > 0 &&
         hex_fault(text) == KeyError::Kind::InvalidCharacter;
}

}  // namespace

std::string KeyError::message() const {
  switch (kind) {
    case Kind::InvalidLength: return "invalid key length";
    case Kind::InvalidCharacter: return "invalid character in key";
    case Kind::InvalidChecksum: return "invalid key checksum";
    case Kind::InvalidPrefix: return "invalid key prefix";
    case Kind::InvalidKey: return "not a valid secp256k1 key";
  }
  return "invalid key";
}

// ---- PublicKey ----

std::expected<PublicKey, KeyError> PublicKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  // Parsing fails when the bytes are not the x coordinate of a curve point. The parsed form is
  // dropped and only the bytes are kept, so verification parses them again.
  secp256k1_xonly_pubkey parsed;
  if (!secp256k1_xonly_pubkey_parse(detail::secp_context(), &parsed, bytes.data())) {
    return std::unexpected(KeyError{KeyError::Kind::InvalidKey});
  }
  PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

std::expected<PublicKey, KeyError> PublicKey::from_hex(std::string_view hex) {
  // The length check comes first because 64 digits fill the 32-byte array exactly; after it, a
  // decoding failure can only mean a bad digit.
  if (hex.size() != 64) return std::unexpected(KeyError{hex_fault(hex)});
  std::array<std::uint8_t, 32> raw{};
  if (!platform::hex::decode_into(hex, raw)) return std::unexpected(KeyError{KeyError::Kind::InvalidCharacter});
  return from_bytes(raw);
}

std::expected<PublicKey, KeyError> PublicKey::parse(std::string_view text) {
  if (starts_with_ci(text, "npub1") || looks_like_bech32(text)) {
    auto decoded = nip19::decode_npub(text);
    if (!decoded) return std::unexpected(KeyError{from_nip19(decoded.error().kind)});
    return *decoded;
  }
  return from_hex(text);
}

std::string PublicKey::to_hex() const { return platform::hex::encode(bytes_); }

// ---- SecretKey ----

std::expected<SecretKey, KeyError> SecretKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  const auto* ctx = detail::secp_context();
  // Rejects zero and values not below the group order, which have no usable public key.
  if (!secp256k1_ec_seckey_verify(ctx, bytes.data())) {
    return std::unexpected(KeyError{KeyError::Kind::InvalidKey});
  }
  secp256k1_keypair keypair;
  secp256k1_xonly_pubkey xonly;
  std::array<std::uint8_t, 32> pub{};
  // The chain stops at the first failure. The null argument says that the parity of the point is
  // not wanted, since an x-only key leaves it out.
  bool ok = secp256k1_keypair_create(ctx, &keypair, bytes.data()) &&
            secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair) &&
            secp256k1_xonly_pubkey_serialize(ctx, pub.data(), &xonly);
  // The keypair contains the secret, so it is wiped before ok is tested and both exits are
  // covered.
  platform::crypto::secure_wipe(&keypair, sizeof keypair);
  if (!ok) return std::unexpected(KeyError{KeyError::Kind::InvalidKey});
  std::array<std::uint8_t, 32> secret{};
  std::copy(bytes.begin(), bytes.end(), secret.begin());
  // Dereferencing without a check relies on pub having just been serialized from a valid point.
  PublicKey pk = *PublicKey::from_bytes(pub);
  SecretKey key(secret, pk);
  platform::crypto::secure_wipe(secret);
  return key;
}

std::expected<SecretKey, KeyError> SecretKey::parse(std::string_view text) {
  if (starts_with_ci(text, "nsec1") || looks_like_bech32(text)) {
    auto decoded = nip19::decode_nsec(text);
    if (!decoded) return std::unexpected(KeyError{from_nip19(decoded.error().kind)});
    return std::move(*decoded);
  }
  if (text.size() != 64) return std::unexpected(KeyError{hex_fault(text)});
  std::array<std::uint8_t, 32> raw{};
  if (!platform::hex::decode_into(text, raw)) {
    platform::crypto::secure_wipe(raw);
    return std::unexpected(KeyError{KeyError::Kind::InvalidCharacter});
  }
  auto key = from_bytes(raw);
  // from_bytes has copied what it needs, so this wipe serves success and failure alike.
  platform::crypto::secure_wipe(raw);
  return key;
}

SecretKey SecretKey::generate() {
  std::array<std::uint8_t, 32> raw{};
  // Random bytes fail from_bytes only when they are zero or not below the group order, a chance of
  // about 1 in 2^128, so one pass nearly always suffices. A failing generator leaves the loop at
  // once and reaches the abort.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (!platform::crypto::random_bytes(raw)) break;
    auto key = from_bytes(raw);
    if (key) {
      platform::crypto::secure_wipe(raw);
      return std::move(*key);
    }
  }
  // No usable randomness: continuing would hand out a predictable key.
  std::abort();
}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  secret_ = other.secret_;
  public_ = other.public_;
  return *this;
}

// An array has no cheaper move than a copy, so the source is wiped explicitly. It keeps its public
// key but must not be used for signing afterwards.
SecretKey::SecretKey(SecretKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
  platform::crypto::secure_wipe(other.secret_);
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test, moving a key onto itself would wipe its only secret.
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    platform::crypto::secure_wipe(other.secret_);
  }
  return *this;
}

SecretKey::~SecretKey() { platform::crypto::secure_wipe(secret_); }

// ---- Schnorr ----

Signature schnorr_sign(const SecretKey& key, std::span<const std::uint8_t, 32> message) {
  // Fresh auxiliary bytes go into the nonce, so signing one message twice normally gives two
  // different signatures, both valid. Without them a null pointer is passed and the signature
  // repeats.
  const auto* ctx = detail::secp_context();
  secp256k1_keypair keypair;
  Signature sig{};
  std::array<std::uint8_t, 32> aux{};
  // Without fresh randomness BIP-340 signing is still sound (deterministic nonce).
  bool have_aux = platform::crypto::random_bytes(aux).has_value();
  if (!secp256k1_keypair_create(ctx, &keypair, key.bytes().data()) ||
      !secp256k1_schnorrsig_sign32(ctx, sig.data(), message.data(), &keypair, have_aux ? aux.data() : nullptr)) {
    // Only reachable with a corrupted key object: a SecretKey is valid by construction.
    std::abort();
  }
  platform::crypto::secure_wipe(&keypair, sizeof keypair);
  return sig;
}

bool schnorr_verify(const PublicKey& key, std::span<const std::uint8_t, 32> message,
                    std::span<const std::uint8_t, 64> signature) {
  return schnorr_verify_xonly(key.bytes(), message, signature);
}

bool schnorr_verify_xonly(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> message,
                          std::span<const std::uint8_t, 64> signature) {
  const auto* ctx = detail::secp_context();
  secp256k1_xonly_pubkey xonly;
  // A key off the curve gives plain false, so the caller cannot tell it from a wrong signature.
  if (!secp256k1_xonly_pubkey_parse(ctx, &xonly, key.data())) return false;
  return secp256k1_schnorrsig_verify(ctx, signature.data(), message.data(), 32, &xonly) == 1;
}

}  // namespace nostr
