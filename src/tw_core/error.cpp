/*
 * Words a failed event check by testing which alternative the variant holds; the final std::get
 * relies on Secp256k1 being the only one left.
 */
#include "tw_core/error.hpp"

namespace tw_core::error {

std::string VerificationError::message() const {
  if (const auto* id = std::get_if<InvalidEventId>(&value_))
    return "invalid event id: computed " + id->computed + ", got " + id->received;
  if (std::holds_alternative<InvalidSignature>(value_)) return "invalid schnorr signature";
  return "secp256k1 error: " + std::get<Secp256k1>(value_).detail;
}

}  // namespace tw_core::error
