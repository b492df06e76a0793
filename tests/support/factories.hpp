#pragma once
// Test data factories: key pairs, owner attestations, signed events and the
// authorization headers a client sends to the relay.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"

namespace tw_test {

struct KeyPair {
  nostr::SecretKey secret;
  std::string pubkey;  // 64 lower-case hex
  std::string secret_hex() const;
};

// Fresh random keys. The two names only say which role a test gives them.
KeyPair agent_keys();
KeyPair owner_keys();
// Deterministic keys from a one-byte seed (secret = 32 bytes of `seed`,
// 1..255), for tests that need stable pubkeys.
KeyPair seeded_keys(std::uint8_t seed);

// An owner attestation of `agent` by `owner` under `conditions`
// (e.g. "kind=1&created_at<1900000000"; "" for none).
struct Attestation {
  std::vector<std::string> tag;  // ["auth", owner hex, conditions, signature hex]
  std::string json;              // the tag as compact JSON (the x-auth-tag header / TW_AUTH_TAG value)
};
Attestation make_attestation(const KeyPair& owner, const KeyPair& agent, std::string_view conditions = "");

// A signed event of any kind.
nostr::Event make_event(const KeyPair& keys, std::uint16_t kind, std::string content = {},
                        nostr::Tags tags = {}, std::optional<std::uint64_t> created_at = std::nullopt);

// A NIP-42 answer: tags relay and challenge, plus the attestation when given.
nostr::Event make_auth_event(const KeyPair& keys, std::string_view relay_url, std::string_view challenge,
                             const std::optional<Attestation>& attestation = std::nullopt,
                             std::optional<std::uint64_t> created_at = std::nullopt);

// "Nostr <base64>" NIP-98 header for (url, method, body).
std::string nip98_header(const KeyPair& keys, std::string_view url, std::string_view method,
                         std::optional<std::string_view> body, std::optional<std::uint64_t> now = std::nullopt);

// Blossom headers: upload of content with `sha256_hex`, and read for `server`.
std::string blossom_upload_header(const KeyPair& keys, std::string_view sha256_hex,
                                  std::optional<std::uint64_t> now = std::nullopt);
std::string blossom_get_header(const KeyPair& keys, std::string_view server,
                               std::optional<std::uint64_t> now = std::nullopt);

std::uint64_t unix_now();

}  // namespace tw_test
