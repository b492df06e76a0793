/*
 * Builds keys, signed events and authorization headers for tests by filling in the library's
 * structures and signing them with the secret of a KeyPair. Where a time is optional, leaving it
 * out means the current time from unix_now, and passing it makes the timestamp repeatable. Signing
 * or key errors that the library reports as a result become exceptions, so a test stops at the bad
 * input.
 */
#include "support/factories.hpp"

#include <array>
#include <chrono>
#include <stdexcept>

#include "nostr/blossom.hpp"
#include "nostr/nip42.hpp"
#include "nostr/nip98.hpp"
#include "platform/hex.hpp"
#include "tw_core/nip_oa.hpp"

namespace tw_test {

namespace {
// The public key is derived before the secret is moved; braced initialisers run left to right, so
// deriving it inside the braces would read a moved-from key.
KeyPair pair_of(nostr::SecretKey key) {
  std::string pub = key.public_key_hex();
  return KeyPair{std::move(key), std::move(pub)};
}
}  // namespace

std::string KeyPair::secret_hex() const { return platform::hex::encode(secret.bytes()); }

KeyPair agent_keys() { return pair_of(nostr::SecretKey::generate()); }
KeyPair owner_keys() { return pair_of(nostr::SecretKey::generate()); }

// Seed 1 gives the bytes 01 repeated 32 times, and the same seed gives the same pair on each run.
// A seed that from_bytes rejects throws.
KeyPair seeded_keys(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(seed);
  auto key = nostr::SecretKey::from_bytes(bytes);
  if (!key) throw std::invalid_argument("seeded_keys: seed gives no valid key");
  return pair_of(std::move(*key));
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Attestation make_attestation(const KeyPair& owner, const KeyPair& agent, std::string_view conditions) {
  // Only the agent's public key goes in; the owner's secret signs. Both returned forms come from
  // this one tag, so they agree.
  auto tag = tw_sdk::nip_oa::sign_auth_tag(owner.secret, agent.secret.public_key(), conditions);
  if (!tag) throw std::invalid_argument("make_attestation: " + tag.error().message());
  return Attestation{tag->to_tag(), tag->to_json()};
}

nostr::Event make_event(const KeyPair& keys, std::uint16_t kind, std::string content, nostr::Tags tags,
                        std::optional<std::uint64_t> created_at) {
  nostr::UnsignedEvent u;
  u.created_at = created_at.value_or(unix_now());
  u.kind = kind;
  u.tags = std::move(tags);
  u.content = std::move(content);
  // Signing comes last because the event id and signature cover the fields set above.
  return nostr::sign_event(u, keys.secret);
}

nostr::Event make_auth_event(const KeyPair& keys, std::string_view relay_url, std::string_view challenge,
                             const std::optional<Attestation>& attestation,
                             std::optional<std::uint64_t> created_at) {
  nostr::Tags tags{nostr::nip42::relay_tag(relay_url), nostr::nip42::challenge_tag(challenge)};
  if (attestation) tags.push_back(attestation->tag);
  return nostr::nip42::sign_auth(keys.secret, created_at.value_or(unix_now()), std::move(tags));
}

std::string nip98_header(const KeyPair& keys, std::string_view url, std::string_view method,
                         std::optional<std::string_view> body, std::optional<std::uint64_t> now) {
  nostr::nip98::Request r{url, method, body, true, {}};
  auto header = nostr::nip98::sign_header(keys.secret, r, now.value_or(unix_now()));
  if (!header) throw std::runtime_error("nip98_header: " + header.error().message());
  return *header;
}

std::string blossom_upload_header(const KeyPair& keys, std::string_view sha256_hex, std::optional<std::uint64_t> now) {
  // The time is read once, so the expiry is exactly 600 seconds after signing: 1000 gives 1600.
  // Passing a time 601 seconds in the past gives a header that expired one second ago.
  const auto t = now.value_or(unix_now());
  nostr::blossom::Authorization a{"Upload file", "upload", std::string(sha256_hex), t + 600, std::nullopt};
  return nostr::blossom::sign_header(keys.secret, a, t);
}

std::string blossom_get_header(const KeyPair& keys, std::string_view server, std::optional<std::uint64_t> now) {
  const auto t = now.value_or(unix_now());
  nostr::blossom::Authorization a{"Get media", "get", std::nullopt, t + 600, std::string(server)};
  return nostr::blossom::sign_header(keys.secret, a, t);
}

}  // namespace tw_test
