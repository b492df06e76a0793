// The git signature format: the signed message, the compact JSON envelope
// that carries the signature, the three-line armour around it, and the
// checks on the owner attestation that may ride inside. Pure computation:
// the signing program supplies key, time, payload and status output.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace git_sign_nostr {

inline constexpr std::string_view kDomainPrefix = "nostr:git:v1:";
inline constexpr std::string_view kBeginMarker = "-----BEGIN SIGNED MESSAGE-----";
inline constexpr std::string_view kEndMarker = "-----END SIGNED MESSAGE-----";
inline constexpr std::size_t kMaxBase64Line = 4096;
inline constexpr std::size_t kMaxDecodedJson = 2048;

// The owner attestation: owner key, conditions, owner signature.
struct Attestation {
  std::string owner;
  std::string conditions;
  std::string signature;
  bool operator==(const Attestation&) const = default;
};

struct Envelope {
  std::string pk;
  std::string sig;
  std::uint64_t t = 0;
  std::optional<Attestation> oa;
};

// SHA-256 of "nostr:git:v1:" + t + ":" [+ owner ":" conditions ":" signature ":"] + payload.
std::array<std::uint8_t, 32> compute_signing_hash(std::uint64_t t, const std::optional<Attestation>& oa,
                                                  std::string_view payload);
// The compact JSON text, keys v, pk, sig, t, oa in this order.
std::string build_envelope(std::string_view pk, std::string_view sig, std::uint64_t t,
                           const std::optional<Attestation>& oa);
// BEGIN marker, base64 of the JSON, END marker, each followed by a line feed.
std::string armor(std::string_view envelope_json);
// The envelope JSON text inside an armour, or the error text.
std::expected<std::string, std::string> dearmor(std::string_view armored);

bool has_non_string_whitespace(std::string_view json);
std::expected<Envelope, std::string> parse_envelope(std::string_view json);
// The first "pk":" followed by 64 lower-case hex characters, if so.
std::optional<std::string> extract_pk_best_effort(std::string_view json);

// A failed envelope decoding: the text, and the key id for the ERRSIG line.
struct DecodeFailure {
  std::string error;
  std::optional<std::string> key_id;
};
// Whitespace check, parsing, then the canonical-form comparison.
std::expected<Envelope, DecodeFailure> decode_envelope(std::string_view json);

std::expected<void, std::string> validate_hex_field(std::string_view value, std::size_t length,
                                                    std::string_view name);
// The conditions grammar ("" or kind=/created_at</created_at> clauses joined by "&").
bool validate_conditions(std::string_view conditions);
bool has_kind_clause(std::string_view conditions);
// The created_at bounds against t (strict comparisons).
std::expected<void, std::string> enforce_conditions(std::string_view conditions, std::uint64_t t);
// The owner's signature over "nostr:agent-auth:" + pk + ":" + conditions;
// prints its warnings on stderr and answers false on any fault.
bool verify_oa(std::string_view pk, const Attestation& oa);

}  // namespace git_sign_nostr
