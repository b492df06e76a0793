#include "tw_core/verification.hpp"

#include <array>
#include <cstdint>

#include "nostr/keys.hpp"
#include "platform/hex.hpp"

namespace tw_core::verification {

std::expected<void, error::VerificationError> verify_event(const nostr::Event& event) {
  using error::VerificationError;
  const std::string computed = nostr::compute_id(event);
  std::array<std::uint8_t, 32> id_bytes{};
  std::array<std::uint8_t, 32> computed_bytes{};
  // The id is compared as bytes, so an upper-case rendering of the right id passes.
  const bool id_ok = event.id.size() == 64 && platform::hex::decode_into(event.id, id_bytes) &&
                     platform::hex::decode_into(computed, computed_bytes) && id_bytes == computed_bytes;
  if (!id_ok) return std::unexpected(VerificationError::invalid_event_id(computed, event.id));

  // The key's point is read once, by the signature check: a key off the
  // curve fails it as a bad signature does.
  std::array<std::uint8_t, 32> key{};
  if (event.pubkey.size() != 64 || !platform::hex::decode_into(event.pubkey, key))
    return std::unexpected(VerificationError::invalid_signature());
  std::array<std::uint8_t, 64> sig{};
  if (event.sig.size() != 128 || !platform::hex::decode_into(event.sig, sig))
    return std::unexpected(VerificationError::invalid_signature());
  if (!nostr::schnorr_verify_xonly(key, id_bytes, sig)) return std::unexpected(VerificationError::invalid_signature());
  return {};
}

}  // namespace tw_core::verification
