#pragma once
// What a finished turn leaves behind, settled on the main loop in one pass:
// the task record, the events steered into the turn, the batch (requeued,
// held for a merged re-prompt, dropped, or dead-lettered with a notice in
// the channel), the scope's in-flight mark, and the agent (back into its
// slot, or replaced in the background under its slot's crash circuit).
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tw_harness/config/config.hpp"
#include "tw_harness/config/queue.hpp"
#include "tw_harness/config/scope.hpp"
#include "tw_harness/observer/observer.hpp"
#include "tw_harness/pool/pool.hpp"
#include "tw_harness/pool/respawn.hpp"
#include "tw_harness/prompt/event_queue.hpp"
#include "tw_harness/relay/rest.hpp"

namespace tw_harness {

// The main loop's state the result handling reads and changes.
struct ResultHandling {
  platform::rt::asio::any_io_executor executor;  // where notices run
  bool& heartbeat_in_flight;
  const std::set<platform::uuid::Uuid>& removed_channels;
  std::vector<pool::SlotCircuit>& circuits;  // one per slot
  const platform::rt::Sender<pool::RespawnResult>& respawn_tx;
  platform::rt::TaskSet<void>& respawn_tasks;
  const std::optional<observer::ObserverHandle>& observer;
  const std::optional<relay::RestClient>& rest;
  platform::rt::Clock* clock = &platform::rt::real_clock();  // notice time limits
  // How replacements start; from the configuration when null.
  const pool::RespawnSettings* respawn = nullptr;
};

// "ok", "error", "project_context_indeterminate", "exited", "idle_timeout",
// "hard_timeout", "cancelled" or "cancel_drain_timeout".
std::string_view outcome_label(const pool::PromptOutcome& outcome);

// Settles one result; true when no agent is left and the main loop must stop.
bool handle_prompt_result(pool::AgentPool& pool, queue::EventQueue& queue, const config::Config& config,
                          pool::PromptResult result, ResultHandling& state);

// No agent in any slot, no prompt task recorded, no respawn under way.
bool all_agents_dead(const pool::AgentPool& pool, const std::vector<pool::SlotCircuit>& circuits);

// The scopes of dispatched turns, with the thread tags their typing
// indicators carry.
using TypingScopes = std::map<scope::SessionScope, queue::ThreadTags>;

// A prompt task that ended without a result (it panicked or was cancelled):
// its batch goes back to the queue (or is dropped; a dead letter gets the
// after-retries notice), its in-flight marks are cleared, "agent_panic" is
// emitted and the slot is respawned under its crash circuit.
void recover_panicked_agent(pool::AgentPool& pool, queue::EventQueue& queue, const config::Config& config,
                            const platform::rt::JoinError& error, TypingScopes& typing_scopes, ResultHandling& state);

// Recovers every prompt task that has already ended with an error; true as
// soon as no agent is left.
bool drain_ready_join_results(pool::AgentPool& pool, queue::EventQueue& queue, const config::Config& config,
                              TypingScopes& typing_scopes, ResultHandling& state);

}  // namespace tw_harness
