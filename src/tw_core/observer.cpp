/*
 * Carries JSON values inside NIP-44 encrypted event content. On the way out a value is written as
 * text, measured against the plaintext limit and encrypted; on the way in the content length is
 * checked first, then the text is decrypted, checked as UTF-8 and parsed. Each step that fails
 * yields an ObserverPayloadError whose kind names the stage. Plaintext strings owned by these
 * functions are wiped when their scope ends, on success and on error alike.
 */
#include "tw_core/observer.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "nostr/nip44.hpp"
#include "platform/crypto.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"

namespace tw_core::observer {

bool content_looks_like_nip44(std::string_view content) {
  return content.size() >= kMinNip44PayloadLen && content.size() <= kMaxNip44PayloadLen;
}

ObserverPayloadError ObserverPayloadError::nip44(std::string text) {
  return ObserverPayloadError(Kind::Nip44, std::move(text), 0, 0);
}
ObserverPayloadError ObserverPayloadError::json(std::string text) {
  return ObserverPayloadError(Kind::Json, std::move(text), 0, 0);
}
// The length goes into the second number, so got() reads the measured size for this kind and for
// PlaintextTooLarge.
ObserverPayloadError ObserverPayloadError::invalid_ciphertext_length(std::uint64_t length) {
  return ObserverPayloadError(Kind::InvalidCiphertextLength, {}, 0, length);
}
ObserverPayloadError ObserverPayloadError::plaintext_too_large(std::uint64_t limit, std::uint64_t got) {
  return ObserverPayloadError(Kind::PlaintextTooLarge, {}, limit, got);
}
ObserverPayloadError ObserverPayloadError::invalid_payload_field(std::string field) {
  return ObserverPayloadError(Kind::InvalidPayloadField, std::move(field), 0, 0);
}

std::string ObserverPayloadError::message() const {
  switch (kind_) {
    case Kind::Nip44: return "NIP-44 error: " + text_;
    case Kind::Json: return "JSON error: " + text_;
    case Kind::InvalidCiphertextLength:
      return "invalid NIP-44 ciphertext length: " + std::to_string(b_);
    case Kind::PlaintextTooLarge:
      return "observer plaintext exceeds " + std::to_string(a_) + " bytes (got " +
             std::to_string(b_) + ")";
    case Kind::InvalidPayloadField: return "invalid payload field: " + text_;
  }
  // Reached only if kind_ holds a value outside the enum; each named kind returns above.
  return {};
}

namespace {

// Wipes a plaintext buffer on every way out of its scope.
struct WipeOnExit {
  // A reference, so the wipe reaches the caller's own string and not a copy. The string must
  // outlive this object.
  std::string& text;
  ~WipeOnExit() { platform::crypto::secure_wipe(text); }
};

}  // namespace

std::expected<std::string, ObserverPayloadError> encrypt_observer_json(const nostr::SecretKey& sender,
                                                                       const nostr::PublicKey& recipient,
                                                                       std::string_view json) {
  // A size of exactly 65535 bytes passes; 65536 is refused before any encryption is tried.
  if (json.size() > kMaxObserverPlaintext)
    return std::unexpected(ObserverPayloadError::plaintext_too_large(kMaxObserverPlaintext, json.size()));
  auto cipher = nostr::nip44::encrypt(sender, recipient, json);
  if (!cipher) return std::unexpected(ObserverPayloadError::nip44(cipher.error().message()));
  return std::move(*cipher);
}

std::expected<std::string, ObserverPayloadError> encrypt_observer_payload(const nostr::SecretKey& sender,
                                                                          const nostr::PublicKey& recipient,
                                                                          const nlohmann::json& value) {
  std::string plain;
  plain.reserve(128);
  // Declared after plain, so it is destroyed first and wipes the string while that still exists.
  WipeOnExit wipe{plain};
  try {
    // Indent -1 gives compact text. The strict handler throws on a string that is not valid UTF-8,
    // and the catch turns that into a Json error instead of letting replaced characters through.
    plain = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ObserverPayloadError::json(e.what()));
  }
  return encrypt_observer_json(sender, recipient, plain);
}

std::expected<nlohmann::json, ObserverPayloadError> decrypt_observer_payload(const nostr::SecretKey& keys,
                                                                             const nostr::Event& event) {
  // A cheap test that spares key parsing and decryption for content that cannot be a payload.
  if (!content_looks_like_nip44(event.content))
    return std::unexpected(ObserverPayloadError::invalid_ciphertext_length(event.content.size()));
  auto author = nostr::PublicKey::from_hex(event.pubkey);
  if (!author) return std::unexpected(ObserverPayloadError::nip44("invalid sender public key: " + author.error().message()));
  auto plain = nostr::nip44::decrypt(keys, *author, event.content);
  if (!plain) return std::unexpected(ObserverPayloadError::nip44(plain.error().message()));
  WipeOnExit wipe{*plain};
  // Reported as a Nip44 error, so the Json kind is left for text that is valid UTF-8 but does not
  // parse.
  if (!platform::utf8::is_valid(*plain)) return std::unexpected(ObserverPayloadError::nip44("plaintext is not valid UTF-8"));
  if (plain->size() > kMaxObserverPlaintext)
    return std::unexpected(ObserverPayloadError::plaintext_too_large(kMaxObserverPlaintext, plain->size()));
  auto value = platform::json::parse(*plain);
  if (!value) return std::unexpected(ObserverPayloadError::json(value.error().message()));
  return std::move(*value);
}

}  // namespace tw_core::observer
