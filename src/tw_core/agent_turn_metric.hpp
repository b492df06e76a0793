#pragma once
// The content of an agent turn metric (kind 44200): token and cost counts of
// one prompt turn, written as compact JSON in a fixed member order and
// NIP-44 encrypted to the agent's owner.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "nostr/keys.hpp"
#include "tw_core/observer.hpp"

namespace tw_core::agent_turn_metric {

struct TokenCounts {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<double> cost_usd;  // US dollars; a value that is not finite is written as null
  std::optional<std::uint64_t> cache_read_tokens;   // left out when absent
  std::optional<std::uint64_t> cache_write_tokens;  // left out when absent
  bool operator==(const TokenCounts&) const = default;
};

struct PricingIdentity {
  std::string authority;
  std::string model;
  std::optional<std::string> cache_class;  // left out when absent
  bool operator==(const PricingIdentity&) const = default;
};

enum class StopReason { EndTurn, MaxTokens, Cancelled, Error, Unknown };
// "end_turn", "max_tokens", "cancelled", "error", "unknown".
const char* stop_reason_text(StopReason reason);

struct AgentTurnMetricPayload {
  std::string harness;
  std::optional<std::string> model;
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::uint64_t> turn_seq;
  std::string timestamp;
  std::optional<TokenCounts> turn;
  std::optional<TokenCounts> cumulative;
  bool delta_reliable = false;
  std::optional<StopReason> stop_reason;
  std::optional<PricingIdentity> pricing_identity;  // left out when absent

  // Both costs, when present, must be finite and not negative ("turn.costUsd"
  // is checked first).
  std::expected<void, observer::ObserverPayloadError> validate() const;
  // Compact JSON with the members in their declared order.
  std::string to_json() const;
  bool operator==(const AgentTurnMetricPayload&) const = default;
};

// Validates, then encrypts the payload from the agent to the owner.
std::expected<std::string, observer::ObserverPayloadError> encrypt_agent_turn_metric(
    const nostr::SecretKey& agent, const nostr::PublicKey& owner, const AgentTurnMetricPayload& payload);

}  // namespace tw_core::agent_turn_metric
