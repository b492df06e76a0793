#pragma once
// Token and cost accounting of prompt turns. Agents report usage in two ways:
// goose sends session-cumulative counters in "_goose/unstable/session/update"
// notifications (UsageTracker turns them into per-turn deltas against a
// per-session baseline); the Claude and Codex adapters put the turn's counts
// into the `usage` of the session/prompt result, and Claude also sends the
// session's cumulative cost (StandardUsageTracker).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tw_core/agent_turn_metric.hpp"

namespace tw_harness::usage {

using tw_core::agent_turn_metric::PricingIdentity;
using tw_core::agent_turn_metric::TokenCounts;

struct TurnUsage {
  TokenCounts turn;
  TokenCounts cumulative;
  std::string session_id;
  std::optional<std::string> model;
  std::optional<PricingIdentity> pricing_identity;
  std::uint64_t turn_number = 0;  // measured turns of the session, this one included
  bool delta_reliable = false;
  bool operator==(const TurnUsage&) const = default;
};

// The `update` of a goose usage notification (members not listed are ignored).
struct UsageUpdatePayload {
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> context_limit;
  std::optional<std::uint64_t> accumulated_input_tokens;
  std::optional<std::uint64_t> accumulated_output_tokens;
  std::optional<std::uint64_t> accumulated_cached_input_tokens;
  std::optional<std::uint64_t> accumulated_cache_write_tokens;
  std::optional<double> accumulated_cost;
  std::optional<std::uint64_t> accumulated_total_tokens;
  std::optional<std::string> model;
  std::optional<PricingIdentity> pricing_identity;

  static std::expected<UsageUpdatePayload, std::string> from_json(const nlohmann::json& update);
};

// The params of "_goose/unstable/session/update"; `usage` is set only for
// the "usage_update" variant (every other variant is ignored).
struct GooseSessionUpdateNotification {
  std::string session_id;
  std::optional<UsageUpdatePayload> usage;

  static std::expected<GooseSessionUpdateNotification, std::string> from_json(const nlohmann::json& params);
};

// The `usage` of a session/prompt result; the three counts are required.
struct PromptResponseUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<std::uint64_t> cached_read_tokens;
  std::optional<std::uint64_t> cached_write_tokens;
  bool operator==(const PromptResponseUsage&) const = default;

  static std::expected<PromptResponseUsage, std::string> from_json(const nlohmann::json& usage);
};

enum class StandardAdapterKind { Claude, Codex };

// From a normalized agent command identity: "claudecode", "claude-code",
// "claude-agent-acp", "claude-code-acp" are Claude; "codex", "codex-acp"
// Codex; anything else none.
std::optional<StandardAdapterKind> standard_adapter_kind(std::string_view identity);

struct SessionUsageBaseline {
  TokenCounts counters;  // the six cumulative counters last accepted
  std::uint64_t turns = 0;
  bool input_unreliable = false;
  bool output_unreliable = false;
  bool operator==(const SessionUsageBaseline&) const = default;
};

class UsageTracker {
 public:
  void seed_zero_baseline(const std::string& session_id);
  void begin_turn(const std::string& session_id);
  void record(const std::string& session_id, const UsageUpdatePayload& payload);
  std::optional<TurnUsage> take();
  // The session has ended: its baseline goes (once its running turn, if
  // any, has been taken), and later notifications for it are ignored.
  void forget(const std::string& session_id);

  const SessionUsageBaseline* baseline(const std::string& session_id) const;
  std::size_t baseline_count() const { return baselines_.size(); }

 private:
  enum class Pricing { Unset, Cleared, Set };
  void forget_if_ended();
  std::optional<std::string> current_;
  bool current_ended_ = false;
  std::optional<TurnUsage> result_;
  Pricing pricing_state_ = Pricing::Unset;
  std::optional<PricingIdentity> pricing_;
  bool input_missing_ = false;
  bool output_missing_ = false;
  std::map<std::string, SessionUsageBaseline> baselines_;
};

struct SessionCostBaseline {
  std::optional<double> cost;
  std::uint64_t turns = 0;
  bool cost_unreliable = false;
  bool operator==(const SessionCostBaseline&) const = default;
};

class StandardUsageTracker {
 public:
  void seed_zero_baseline(const std::string& session_id);
  void begin_turn(const std::string& session_id);
  void record_prompt_usage(const std::string& session_id, const PromptResponseUsage& usage,
                           StandardAdapterKind kind);
  // The session's cumulative cost in US dollars.
  void record_cost(const std::string& session_id, double amount);
  std::optional<TurnUsage> take();
  // The session has ended: its baseline goes (once its running turn, if
  // any, has been taken).
  void forget(const std::string& session_id);

  const SessionCostBaseline* baseline(const std::string& session_id) const;
  std::size_t baseline_count() const { return baselines_.size(); }

 private:
  struct RecordedUsage {
    PromptResponseUsage usage;
    std::string session_id;
    StandardAdapterKind kind;
  };
  struct RecordedCost {
    std::string session_id;
    double amount;
  };
  bool running_on(const std::string& session_id) const { return current_ && *current_ == session_id; }
  // take() but for the bookkeeping of the current session.
  std::optional<TurnUsage> measure();
  void forget_if_ended();
  std::optional<std::string> current_;
  bool current_ended_ = false;
  std::optional<RecordedUsage> usage_;
  std::optional<RecordedCost> cost_;
  std::map<std::string, SessionCostBaseline> baselines_;
};

// The two trackers of one agent's client. The client records into them; the
// harness's record of the agent's sessions holds them too and tells them when
// a session ends, wherever the agent is then, so that what they keep is
// bounded by the sessions in use, not by every session the agent ever had.
struct Trackers {
  UsageTracker goose;
  StandardUsageTracker standard;

  void forget(const std::string& session_id) {
    goose.forget(session_id);
    standard.forget(session_id);
  }
};

}  // namespace tw_harness::usage
