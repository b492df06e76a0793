#pragma once
// The process-wide libsecp256k1 context (created and randomised once; all
// later use is read-only and therefore thread-safe). Internal to nostr.
#include <secp256k1.h>

namespace nostr::detail {
const secp256k1_context* secp_context();
}
