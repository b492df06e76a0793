#pragma once
// The NIP-01 check of a received event: its id must be the SHA-256 of its
// canonical serialisation and its signature a BIP-340 signature of that id by
// its author.
#include <expected>

#include "nostr/event.hpp"
#include "tw_core/error.hpp"

namespace tw_core::verification {

std::expected<void, error::VerificationError> verify_event(const nostr::Event& event);

}  // namespace tw_core::verification
