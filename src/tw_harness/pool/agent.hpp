#pragma once
// One pooled agent and its provider sessions per conversation scope, and the
// signals a running turn can receive.
#include "tw_harness/acp/client.hpp"
#include "tw_harness/config/scope.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tw_harness::pool {

using scope::SessionScope;

// What an agent advertised in its last session/new (or model switch) answer.
struct AgentModelCapabilities {
  std::vector<acp::json> config_options;
  std::optional<acp::json> model_state;
  std::optional<std::string> thought_level_config_id;
};

// What a scope's session has already been shown.
struct ChannelDeliveryState {
  std::deque<std::string> delivered_order;
  std::set<std::string> delivered;
  bool standing_delivered = false;
};

// A turn's target: a channel scope or the heartbeat; or, for a task that
// only closes an idle agent's dropped sessions, neither.
struct HeartbeatSource {
  friend bool operator==(const HeartbeatSource&, const HeartbeatSource&) = default;
};
struct SessionClosesSource {
  friend bool operator==(const SessionClosesSource&, const SessionClosesSource&) = default;
};
using PromptSource = std::variant<SessionScope, HeartbeatSource, SessionClosesSource>;

// The pool's record of which agent owns each scope's session: the owner's
// slot and the generation it was given the scope under.
using ScopeOwners = std::map<SessionScope, std::pair<std::uint32_t, std::uint64_t>>;
// "Channel(<scope>)", "Heartbeat" or "SessionCloses".
std::string to_string(const PromptSource& source);

struct SessionState {
  std::optional<std::string> heartbeat_session;
  std::map<SessionScope, std::string> sessions;
  std::map<SessionScope, std::uint32_t> turn_counts;
  std::map<SessionScope, std::string> core_sections;
  std::map<SessionScope, std::string> canvas_sections;
  std::map<SessionScope, ChannelDeliveryState> delivery;
  std::map<SessionScope, std::uint64_t> owner_generations;
  std::uint32_t heartbeat_turns = 0;
  bool heartbeat_standing_delivered = false;
  // When each scope's session last ended a turn (the main loop's clock): the
  // least recently used session is the one closed to make room.
  std::map<SessionScope, platform::rt::Clock::time_point> last_used;
  // Whether the agent advertised session/close: then every session dropped
  // here is kept in `dropped` until a task that owns the agent closes it.
  bool close_dropped = false;
  std::vector<std::string> dropped;
  // What is kept elsewhere per session and has to go with it, wherever the
  // agent is when it lets a session go (idle in its slot or out on a turn):
  // the pool's owner entries of the scopes this agent holds (linked when the
  // pool gives it a scope) and the client's usage baselines.
  std::shared_ptr<ScopeOwners> owners;
  std::shared_ptr<usage::Trackers> usage;

  // Drops the source's session (a SessionCloses source has none).
  void invalidate(const PromptSource& source);
  // The agent is gone: its sessions go with it, none is closed.
  void invalidate_all();
  // True when `sessions` held the scope.
  bool invalidate_scope(const SessionScope& scope);
  // A session the agent opened that no scope records (its set-up failed).
  void drop_unrecorded(std::string session_id);
  // How many of the channel's scopes had a session.
  std::size_t invalidate_channel(const platform::uuid::Uuid& channel);
  // Gives up the agent's ownership of the scope: the pool's entry goes too
  // when it still names this agent's generation.
  void release_owner(const SessionScope& scope);
  ChannelDeliveryState& mark_scope_delivery_success(const SessionScope& scope, bool standing);
  void mark_scope_delivery_success(const SessionScope& scope, bool standing,
                                   const std::vector<std::string>& event_ids);
};

enum class GooseSystemPrompt { NotLearnt, No, Yes };

struct OwnedAgent {
  acp::AcpClient client;
  std::string name;
  SessionState session_state;
  std::optional<AgentModelCapabilities> model_capabilities;
  std::optional<std::string> desired_model;
  std::optional<std::string> switch_request_id;
  std::optional<std::string> effort_level;
  std::uint32_t index = 0;
  std::uint32_t protocol_version = 1;
  bool model_overridden = false;
  bool report_session_config = false;
  GooseSystemPrompt goose_system_prompt = GooseSystemPrompt::NotLearnt;
  // `--model`: what a session of a channel nobody switched opens on (the
  // model fields above are set for each turn from the channel it serves).
  std::optional<std::string> configured_model;

  // Whether the system prompt can be given at session creation.
  bool has_system_prompt_support() const;
};

// A signal into a running turn (at most one per turn).
struct ControlSignal {
  enum class Kind { Cancel, Interrupt, Steer, Rotate, SwitchModel };
  Kind kind = Kind::Cancel;
  std::string model_id;                   // SwitchModel
  std::optional<std::string> request_id;  // SwitchModel

  static ControlSignal switch_model(std::string model, std::optional<std::string> request) {
    return {Kind::SwitchModel, std::move(model), std::move(request)};
  }
  // The log form: "Cancel", ..., or SwitchModel { model_id: "m", request_id: Some("r") }.
  std::string debug_string() const;
  friend bool operator==(const ControlSignal&, const ControlSignal&) = default;
};

}  // namespace tw_harness::pool
