/*
 * Keeps an agent's per-scope session records consistent when sessions are dropped, and renders
 * turn sources and control signals as text. Dropping a single session goes through
 * drop_unrecorded, which clears its usage baselines and may queue its id for closing, while
 * release_owner gives up the matching entry in the shared owner map. invalidate_all does the same
 * clean-up but queues nothing.
 */
#include "tw_harness/pool/agent.hpp"

namespace tw_harness::pool {

std::string to_string(const PromptSource& source) {
  if (const auto* scope = std::get_if<SessionScope>(&source)) return "Channel(" + scope->debug_string() + ")";
  if (std::holds_alternative<SessionClosesSource>(source)) return "SessionCloses";
  return "Heartbeat";
}

void SessionState::invalidate(const PromptSource& source) {
  if (const auto* scope = std::get_if<SessionScope>(&source)) {
    invalidate_scope(*scope);
    return;
  }
  // Only the heartbeat is left to handle; its counters are reset even if it had no session.
  if (!std::holds_alternative<HeartbeatSource>(source)) return;
  if (heartbeat_session) drop_unrecorded(std::move(*heartbeat_session));
  heartbeat_session.reset();
  heartbeat_turns = 0;
  heartbeat_standing_delivered = false;
}

void SessionState::invalidate_all() {
  // The ids are read from `sessions` and `heartbeat_session`, so this must precede the clearing
  // below.
  if (usage) {
    for (const auto& [scope, session] : sessions) usage->forget(session);
    if (heartbeat_session) usage->forget(*heartbeat_session);
  }
  while (!owner_generations.empty()) release_owner(owner_generations.begin()->first);
  sessions.clear();
  turn_counts.clear();
  core_sections.clear();
  canvas_sections.clear();
  delivery.clear();
  last_used.clear();
  dropped.clear();
  heartbeat_session.reset();
  heartbeat_turns = 0;
  heartbeat_standing_delivered = false;
}

bool SessionState::invalidate_scope(const SessionScope& scope) {
  // Side records go even when the scope has no session, since they can exist without one.
  turn_counts.erase(scope);
  core_sections.erase(scope);
  canvas_sections.erase(scope);
  delivery.erase(scope);
  release_owner(scope);
  last_used.erase(scope);
  auto session = sessions.find(scope);
  if (session == sessions.end()) return false;
  drop_unrecorded(std::move(session->second));
  sessions.erase(session);
  return true;
}

void SessionState::drop_unrecorded(std::string session_id) {
  // Runs before the id is moved into `dropped`.
  if (usage) usage->forget(session_id);
  if (close_dropped) dropped.push_back(std::move(session_id));
}

void SessionState::release_owner(const SessionScope& scope) {
  auto generation = owner_generations.find(scope);
  if (generation == owner_generations.end()) return;
  if (owners) {
    auto owner = owners->find(scope);
    // The generation guards a newer owner: if this agent holds 3 and the pool's entry says 5, that
    // entry stays and only the agent's own record goes.
    if (owner != owners->end() && owner->second.second == generation->second) owners->erase(owner);
  }
  // Erased last, because invalidate_all passes this entry's own key as `scope`.
  owner_generations.erase(generation);
}

std::size_t SessionState::invalidate_channel(const platform::uuid::Uuid& channel) {
  // Scopes are collected first because invalidate_scope erases from the very maps being walked;
  // the set also visits a scope found in several maps once.
  std::set<SessionScope> scopes;
  auto gather = [&](const auto& map) {
    for (const auto& entry : map) {
      if (entry.first.channel_id() == channel) scopes.insert(entry.first);
    }
  };
  gather(sessions);
  gather(turn_counts);
  gather(core_sections);
  gather(canvas_sections);
  gather(delivery);
  gather(owner_generations);
  gather(last_used);
  std::size_t had_session = 0;
  for (const auto& scope : scopes) had_session += invalidate_scope(scope) ? 1 : 0;
  return had_session;
}

ChannelDeliveryState& SessionState::mark_scope_delivery_success(const SessionScope& scope, bool standing) {
  ChannelDeliveryState& state = delivery[scope];
  // Once true it stays true until the scope is invalidated, whatever later calls pass.
  state.standing_delivered = state.standing_delivered || standing;
  return state;
}

void SessionState::mark_scope_delivery_success(const SessionScope& scope, bool standing,
                                               const std::vector<std::string>& event_ids) {
  ChannelDeliveryState& state = mark_scope_delivery_success(scope, standing);
  state.delivered.insert(event_ids.begin(), event_ids.end());
}

bool OwnedAgent::has_system_prompt_support() const {
  if (name == "@agentclientprotocol/claude-agent-acp") return true;
  // NotLearnt counts as no, and the protocol version is not consulted for this name.
  if (name == "goose") return goose_system_prompt == GooseSystemPrompt::Yes;
  return protocol_version > 1;
}

std::string ControlSignal::debug_string() const {
  switch (kind) {
    case Kind::Cancel: return "Cancel";
    case Kind::Interrupt: return "Interrupt";
    case Kind::Steer: return "Steer";
    case Kind::Rotate: return "Rotate";
    case Kind::SwitchModel: {
      std::string request = request_id ? "Some(" + acp::json(*request_id).dump() + ")" : "None";
      return "SwitchModel { model_id: " + acp::json(model_id).dump() + ", request_id: " + request + " }";
    }
  }
  // Reached only if `kind` holds none of the listed values.
  return {};
}

}  // namespace tw_harness::pool
