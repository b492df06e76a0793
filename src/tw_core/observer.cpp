#include "tw_core/observer.hpp"

#include <utility>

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
  return {};
}

}  // namespace tw_core::observer
