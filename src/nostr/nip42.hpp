#pragma once
// NIP-42 relay authentication events (kind 22242).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "nostr/event.hpp"

namespace nostr::nip42 {

inline constexpr std::uint16_t kKind = 22242;

inline Tag relay_tag(std::string_view url) { return {"relay", std::string(url)}; }
inline Tag challenge_tag(std::string_view challenge) { return {"challenge", std::string(challenge)}; }

// Empty content; the tags exactly in the order given (typically relay_tag and
// challenge_tag in the order the caller needs, plus any extra tags).
UnsignedEvent build_auth(std::uint64_t created_at, Tags tags);
Event sign_auth(const SecretKey& key, std::uint64_t created_at, Tags tags);

struct Nip42Error {
  enum class Kind { InvalidEvent, WrongKind, ChallengeMismatch, RelayMismatch, Stale };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// Checks id and signature, kind 22242, a "challenge" tag equal to `challenge`,
// a "relay" tag naming `relay_url` (trailing "/" and ASCII case ignored) and
// created_at within `max_skew_secs` of `now`. Tag order does not matter.
std::expected<void, Nip42Error> verify_auth(const Event& event, std::string_view challenge,
                                            std::string_view relay_url, std::uint64_t now,
                                            std::uint64_t max_skew_secs = 600);

}  // namespace nostr::nip42
