#pragma once
// Owner attestation (the "auth" tag): ["auth", owner pubkey hex, conditions,
// owner signature hex]. The owner signs SHA-256("nostr:agent-auth:" + agent
// pubkey hex + ":" + conditions) with BIP-340. This module reads the text
// form, checks the conditions grammar and verifies the signature.
//
// The conditions clause reader here is the only one in the system: every
// other reader of attestations (the git signer, condition matching against
// an event) goes through parse_conditions so that they all accept exactly
// the same texts.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/keys.hpp"
#include "tw_core/sdk_error.hpp"

namespace tw_sdk::nip_oa {

inline constexpr std::uint64_t kMaxKind = 65535;
inline constexpr std::uint64_t kMaxCreatedAt = 4294967295ULL;

struct ParsedAuthTag {
  std::string owner_pubkey;  // 64 lower-case hex
  std::string conditions;    // unchanged, possibly empty
  std::string signature;     // 128 lower-case hex

  // ["auth", owner_pubkey, conditions, signature]
  std::vector<std::string> to_tag() const;
  // The compact JSON array text of to_tag().
  std::string to_json() const;
  bool operator==(const ParsedAuthTag&) const = default;
};

// One condition clause.
struct Clause {
  enum class Kind {
    Kind,             // "kind=N": event kind equals N
    CreatedAtBefore,  // "created_at<N": event created_at < N
    CreatedAtAfter,   // "created_at>N": event created_at > N
  };
  Kind kind;
  std::uint64_t value;
  bool operator==(const Clause&) const = default;
};

// Reads the whole conditions text into its clauses ("" gives none). Every
// error is InvalidInput with the texts of validate_conditions.
std::expected<std::vector<Clause>, SdkError> parse_conditions(std::string_view conditions);

// The conditions grammar: "" or clauses joined by "&", no white space.
std::expected<void, SdkError> validate_conditions(std::string_view conditions);

// Canonical decimal in [0, max]; `label` names the clause in messages.
std::expected<void, SdkError> validate_canonical_decimal(std::string_view value, std::uint64_t max,
                                                         std::string_view label);

// Reads the JSON text form and checks every field (no signature check).
std::expected<ParsedAuthTag, SdkError> parse_auth_tag_fields(std::string_view text);
// Same checks; returns the tag ready to be appended to an event.
std::expected<std::vector<std::string>, SdkError> parse_auth_tag(std::string_view text);

// "nostr:agent-auth:" + agent hex + ":" + conditions, and its SHA-256.
std::string signed_message(std::string_view agent_pubkey_hex, std::string_view conditions);
std::array<std::uint8_t, 32> signed_digest(std::string_view agent_pubkey_hex, std::string_view conditions);

// Verifies the owner's signature for `agent`; returns the owner's key.
std::expected<nostr::PublicKey, SdkError> verify_parsed_auth_tag(const ParsedAuthTag& tag,
                                                                 const nostr::PublicKey& agent);
// parse_auth_tag_fields then verify_parsed_auth_tag; the first error wins.
std::expected<nostr::PublicKey, SdkError> verify_auth_tag(std::string_view text,
                                                          const nostr::PublicKey& agent);

// The owner side: signs an attestation for `agent` under `conditions`
// (checked with validate_conditions). Refuses self-attestation.
std::expected<ParsedAuthTag, SdkError> sign_auth_tag(const nostr::SecretKey& owner,
                                                     const nostr::PublicKey& agent,
                                                     std::string_view conditions);

}  // namespace tw_sdk::nip_oa
