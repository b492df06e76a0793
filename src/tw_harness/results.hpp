#pragma once
// What a finished turn leaves behind, settled on the main loop in one pass:
// the task record, the events steered into the turn, the batch (requeued,
// held for a merged re-prompt, dropped, or dead-lettered with a notice in
// the channel), the scope's in-flight mark, and the agent (back into its
// slot, or replaced in the background under its slot's crash circuit).
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tw_harness/config.hpp"
#include "tw_harness/event_queue.hpp"
#include "tw_harness/observer.hpp"
#include "tw_harness/pool/pool.hpp"
#include "tw_harness/pool/respawn.hpp"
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

}  // namespace tw_harness
