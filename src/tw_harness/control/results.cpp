/*
 * Settles what a finished or panicked agent task leaves behind. handle_prompt_result sends the
 * turn's batch through dispose_batch (back to the queue, dead-lettered or dropped), updates the
 * scope's sessions and in-flight mark, then returns the agent to the pool or has it replaced. A
 * panicked task brings no result and no agent, so recover_panicked_agent, called from
 * drain_ready_join_results, works from the record in pool.task_meta alone. Both paths share
 * ResultHandling, with its circuits, removed channels and heartbeat flag. A true result from
 * handle_prompt_result or drain_ready_join_results means that no agent is left and none is coming.
 */
#include "tw_harness/control/results.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "tw_harness/acp/messages.hpp"
#include "tw_harness/pool/failure_notice.hpp"
#include "tw_harness/pool/session_close.hpp"

namespace tw_harness {

namespace {

using nlohmann::json;
using Kind = pool::PromptOutcome::Kind;
using ErrorKind = acp::AcpError::Kind;
constexpr std::string_view kResultsLogTarget = "tw_harness";

bool is_hard_timeout(const pool::PromptOutcome& o) {
  return o.kind == Kind::TimedOut && o.timeout == pool::PromptOutcome::Timeout::Hard;
}

// The pointer goes into the outcome and lives no longer than it does; it is null unless the agent
// itself reported the error.
const acp::AcpError* agent_reported(const pool::PromptOutcome& o) {
  if (o.kind != Kind::Failed || !o.error || o.error->kind() != ErrorKind::AgentReported) return nullptr;
  return &*o.error;
}

// After these the agent's pipe cannot be trusted any more.
bool is_transport_error(const acp::AcpError& e) {
  switch (e.kind()) {
    case ErrorKind::Io:
    case ErrorKind::RequestTimeout:
    case ErrorKind::WriteTimeout:
    case ErrorKind::Protocol:
      return true;
    // Kinds left over here are either caught by is_dead_agent_error or count as application
    // errors, after which the agent is kept.
    default:
      return false;
  }
}

// An agent that exited or stopped answering is as good as gone, whatever
// case carried the news.
bool is_dead_agent_error(const acp::AcpError& e) {
  switch (e.kind()) {
    case ErrorKind::ProcessExited:
    case ErrorKind::IdleTimeout:
    case ErrorKind::HardTimeout:
    case ErrorKind::CancelTimeout:
      return true;
    default:
      return false;
  }
}

// What became of the batch, as a suffix for the owner's error text; empty where that text does not
// need it.
struct Disposition {
  std::optional<std::string> note;  // for the hard-timeout error text
};

// Consumes the batch; the first case that matches decides, so the order matters. A removed channel
// comes before all else, then a recycled agent, a cancel, the two hard timeouts and the errors no
// retry can cure. What remains goes through the ordinary retry.
Disposition dispose_batch(queue::FlushBatch batch, const pool::PromptOutcome& outcome, bool recycled,
                          queue::EventQueue& queue, const config::Config& config, ResultHandling& state) {
  // Built up front, because several branches log after or while they move the batch away.
  const std::vector<platform::log::Field> fields{{"channel_id", batch.channel_id.to_string()},
                                                 {"events", std::to_string(batch.events.size())}};
  auto notice = [&](const queue::FlushBatch& b, std::string text) {
    spawn_failure_notice(state.executor, state.rest, config.keys, b, std::move(text), *state.clock);
  };
  // Tested before anything that requeues or posts, so that a channel the agent has left gets
  // neither a retry nor a notice.
  if (state.removed_channels.contains(batch.channel_id)) {
    platform::log::debug(kResultsLogTarget, "dropping failed batch for removed channel", fields);
    return {": batch dropped (channel removed)"};
  }
  if (recycled) {
    // The agent had no room for the batch's session; a fresh one has: the
    // batch was never shown to an agent and waits for it as it was.
    queue.requeue_preserve_timestamps(std::move(batch));
    return {};
  }
  if (outcome.kind == Kind::Cancelled || outcome.kind == Kind::CancelDrainTimeout) {
    // Read before the batch is moved from. A batch without a mode of its own is treated as a
    // steer.
    const queue::CancelMode mode = batch.cancel_mode.value_or(queue::CancelMode::Steer);
    queue.requeue_as_cancelled(std::move(batch), mode);
    return {};
  }
  // A turn that ran to the cap without recent activity gets no second try: its events are
  // discarded and the notice tells the channel. With recent activity the next branch retries
  // instead.
  if (is_hard_timeout(outcome) && !outcome.recently_active) {
    platform::log::error(kResultsLogTarget,
                         "dead-lettering batch after hard-cap timeout (no recent activity): discarding " +
                             std::to_string(batch.events.size()) + " events",
                         fields);
    notice(batch, max_duration_notice(config.max_turn_duration));
    return {": dead-lettered (no recent activity)"};
  }
  if (is_hard_timeout(outcome)) {
    platform::log::warn(kResultsLogTarget, "hard-cap timeout with recent activity: requeueing for retry", fields);
    // requeue hands the batch back when its retries are used up; the notice then works on that
    // returned batch, as the local one has been moved from.
    if (auto dead = queue.requeue(std::move(batch))) {
      notice(*dead, retries_max_duration_notice(config.max_turn_duration));
      return {": dead-lettered (retry budget exhausted)"};
    }
    return {": requeued for retry (recently active)"};
  }
  if (const acp::AcpError* e = agent_reported(outcome)) {
    // Code and text must both match: the code alone does not end the batch, and the text search is
    // case-sensitive.
    if (e->code() == -32002 && e->text().find("model not found") != std::string::npos) {
      platform::log::warn(kResultsLogTarget, "dead-lettering batch immediately: model not found", fields);
      notice(batch, std::string(kModelNotFoundNotice));
      return {};
    }
    // Any one of the three signs is enough, since an authentication failure can arrive under
    // another code with only the text to tell it. A retry would meet the same refusal.
    if (e->code() == acp::kAuthRequired || e->text().find("Re-authenticate") != std::string::npos ||
        e->text().find("API Error: 401") != std::string::npos) {
      platform::log::warn(kResultsLogTarget, "dead-lettering batch immediately: non-retryable auth error", fields);
      notice(batch, std::string(kAuthenticationFailedNotice));
      return {};
    }
  }
  // Everything else lands here, such as an agent that exited, an idle timeout or a transport
  // error, and is retried until the queue gives the batch back.
  if (auto dead = queue.requeue(std::move(batch))) notice(*dead, retries_notice(failure_notice_reason(outcome)));
  return {};
}

// Reports to the observer, if there is one. A heartbeat has no scope and so no channel in its
// context, and `code` is left out of the payload rather than sent as null.
void emit_turn_error(const ResultHandling& state, std::uint32_t slot, const std::optional<scope::SessionScope>& scope,
                     const std::string& turn_id, std::string_view label, const std::string& text,
                     std::optional<std::int64_t> code) {
  if (!state.observer) return;
  std::optional<platform::uuid::Uuid> channel;
  if (scope) channel = scope->channel_id();
  json payload{{"outcome", label}, {"error", platform::log::peer_text(text)}};
  if (code) payload["code"] = *code;
  state.observer->emit("turn_error", slot, observer::context_for(channel, std::nullopt, turn_id), std::move(payload));
}

}  // namespace

// The labels go into the log fields and into the observer's "outcome", so changing one changes
// what readers of those events see.
std::string_view outcome_label(const pool::PromptOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::Completed: return "ok";
    case Kind::Failed: return "error";
    case Kind::ProjectContextIndeterminate: return "project_context_indeterminate";
    case Kind::Exited: return "exited";
    case Kind::TimedOut:
      return outcome.timeout == pool::PromptOutcome::Timeout::Idle ? "idle_timeout" : "hard_timeout";
    case Kind::Cancelled: return "cancelled";
    case Kind::CancelDrainTimeout: return "cancel_drain_timeout";
  }
  // Reached when the kind matches no case above.
  return "error";
}

// True when no slot holds an idle agent, no task is recorded and no respawn is pending. An agent
// at work is absent from its slot, so empty slots alone prove nothing: with one task still
// recorded the answer is false, as that task may bring its agent back.
bool all_agents_dead(const pool::AgentPool& pool, const std::vector<pool::SlotCircuit>& circuits) {
  for (const auto& slot : pool.slots)
    if (slot) return false;
  if (!pool.task_meta.empty()) return false;
  for (const auto& c : circuits)
    if (c.respawn_pending) return false;
  return true;
}

// The steps are numbered in the body and their order matters: the batch is settled before the
// scope's mark is cleared, and the sessions are brought up to date before the agent is handed on.
// True tells the caller to exit.
bool handle_prompt_result(pool::AgentPool& pool, queue::EventQueue& queue, const config::Config& config,
                          pool::PromptResult result, ResultHandling& state) {
  pool::OwnedAgent agent = std::move(result.agent);
  // Kept apart because the slot is still needed after the agent has been moved to the pool or to a
  // respawn.
  const std::uint32_t slot = agent.index;
  const pool::PromptOutcome& outcome = result.outcome;
  const auto* scope_ptr = std::get_if<scope::SessionScope>(&result.source);
  // Empty for a heartbeat and for a task that closes sessions; the scope steps below are then
  // skipped.
  const std::optional<scope::SessionScope> scope = scope_ptr ? std::optional(*scope_ptr) : std::nullopt;

  // 1. Task records of the slot; the first one's steered events.
  std::optional<std::set<pool::SuccessfulSteerDelivery>> steered;
  std::optional<pool::TaskMeta> record;
  // All records of the slot are erased, but only the first found is kept. A record left behind
  // would make all_agents_dead believe that a task is still running.
  for (auto it = pool.task_meta.begin(); it != pool.task_meta.end();) {
    if (it->second.slot != slot) {
      ++it;
      continue;
    }
    if (!steered) {
      // The steers are moved out before the record itself, so `record` no longer holds them
      // afterwards; read them from `steered`.
      steered = std::move(it->second.successful_steers);
      record = std::move(it->second);
    }
    it = pool.task_meta.erase(it);
  }
  const bool closing = std::holds_alternative<pool::SessionClosesSource>(result.source);
  // The scope's session ended a turn now: the least recently used goes first.
  if (scope && agent.session_state.sessions.contains(*scope)) {
    agent.session_state.last_used[*scope] = state.clock->now();
  }
  // An agent at its session limit is replaced; when it holds sessions of
  // ours, that frees them (no crash), else it refuses even a first one.
  const bool session_limit =
      outcome.kind == Kind::Failed && outcome.error && pool::is_session_limit_error(*outcome.error);
  // Decided here, before the later steps can drop sessions and make a full agent look empty. It
  // spares the batch a retry and starts the replacement without delay.
  const bool recycled =
      session_limit && (!agent.session_state.sessions.empty() || agent.session_state.heartbeat_session.has_value());
  // 2. Steered events delivered into the scope's session.
  if (scope && steered) {
    // Only steers that went into the session the scope has now are marked as delivered. If one
    // went into session A and the scope has since moved to session B, its event id is left out.
    if (auto session = agent.session_state.sessions.find(*scope); session != agent.session_state.sessions.end()) {
      std::vector<std::string> ids;
      for (const auto& s : *steered)
        if (s.session_id == session->second) ids.push_back(s.event_id);
      agent.session_state.mark_scope_delivery_success(*scope, false, ids);
    }
  }
  // 3. The batch. Events the turn took as steers were answered with it,
  // unless it hands its batch back (cancelled, failed, timed out): they
  // were not answered either, and go with it (to the merged prompt, a
  // retry, or a failure notice).
  if (scope) {
    // Called even when no batch came back: the steered events then leave the queue as answered
    // instead of staying there.
    auto taken = queue.take_steered(*scope);
    if (result.batch)
      result.batch->events.insert(result.batch->events.end(), std::make_move_iterator(taken.begin()),
                                  std::make_move_iterator(taken.end()));
  }
  Disposition disposition;
  if (result.batch && record && record->owner_cancelled) {
    // The owner cancelled the turn while it was ending for a merge: what it
    // held goes, as with any turn the owner cancels.
    platform::log::info(kResultsLogTarget, "dropping the batch of a turn the owner cancelled during its interrupt",
                        {{"channel_id", result.batch->channel_id.to_string()},
                         {"events", std::to_string(result.batch->events.size() + result.batch->cancelled_events.size())}});
    // With the batch gone, dispose_batch is not called, so nothing is requeued and no notice is
    // posted; `merged` becomes false as well.
    result.batch.reset();
  }
  // Worked out before the batch is moved into dispose_batch. The conditions mirror the path to its
  // cancel branch, so a change to the order there has to be made here too.
  const bool merged = result.batch && !recycled && !state.removed_channels.contains(result.batch->channel_id) &&
                      (outcome.kind == Kind::Cancelled || outcome.kind == Kind::CancelDrainTimeout);
  if (result.batch) disposition = dispose_batch(std::move(*result.batch), outcome, recycled, queue, config, state);
  if (scope && record) pool.note_turn_end(*scope, *record, merged, state.clock->system_now());
  // 4. The scope's in-flight mark, or the heartbeat's.
  if (scope) {
    // Cleared after the batch was requeued or given up, so the scope is not free while its old
    // batch is still in hand.
    queue.mark_complete(*scope);
  } else if (std::holds_alternative<pool::HeartbeatSource>(result.source)) {
    state.heartbeat_in_flight = false;
  }
  // A model switch the turn was to answer and did not (no session set up)
  // waits for the channel's next turn.
  if (scope) pool.settle_agent_model(agent, scope->channel_id());
  // A rotation meant for the turn before this one, whose session this turn
  // went on in: the session goes now.
  if (scope && record && record->rotate_after && agent.session_state.invalidate_scope(*scope)) {
    platform::log::info(kResultsLogTarget, "rotating the session a late \"!rotate\" was meant for",
                        {{"agent", std::to_string(slot)}, {"scope", scope->telemetry_label()}});
  }
  // 5. Sessions of channels the agent was removed from.
  for (const auto& channel : state.removed_channels) agent.session_state.invalidate_channel(channel);
  // 6. Labels.
  const std::string_view label = outcome_label(outcome);
  const std::string configured_model = agent.desired_model.value_or("<none>");
  const std::string pid = std::to_string(::getpid());
  std::vector<platform::log::Field> fields{{"agent", std::to_string(slot)}, {"outcome", std::string(label)}};
  // Appends to a copy, so the shared base fields stay as they are for the next log line.
  auto with = [&](std::vector<platform::log::Field> extra) {
    auto all = fields;
    for (auto& f : extra) all.push_back(std::move(f));
    return all;
  };
  // 7. The agent.
  bool respawn = false;
  std::optional<std::string> error_text;
  std::optional<std::int64_t> code;
  // The cases only set `respawn`, `error_text` and `code`; the code after the switch acts on them.
  // Completed and Cancelled leave the text empty, so no turn_error goes out for them.
  switch (outcome.kind) {
    case Kind::Completed:
      platform::log::debug(kResultsLogTarget, closing ? "agent back after closing sessions" : "agent_returned", fields);
      break;
    case Kind::Cancelled:
      platform::log::debug(kResultsLogTarget, "agent_returned (cancelled)",
                           with({{"configured_model", configured_model}, {"pid", pid}}));
      break;
    case Kind::ProjectContextIndeterminate:
      platform::log::warn(kResultsLogTarget, "agent_returned (local project context indeterminate: pipe intact)",
                          with({{"reason", outcome.text}}));
      // The turn failed, but the agent itself is sound: the error is reported and the agent still
      // returns to the pool.
      error_text = outcome.text;
      break;
    case Kind::Failed: {
      const std::string message = outcome.error ? outcome.error->message() : std::string("unknown error");
      error_text = message;
      // The tests run from the specific to the general. Only an error that is neither of the
      // transport, nor a session limit, nor a sign of a dead agent leaves the process in place.
      if (outcome.error && is_transport_error(*outcome.error)) {
        platform::log::warn(kResultsLogTarget, "transport/protocol error: respawning agent",
                            with({{"configured_model", configured_model}, {"pid", pid}, {"error", message}}));
        respawn = true;
      } else if (session_limit) {
        platform::log::warn(kResultsLogTarget, "agent at its session limit: respawning agent",
                            with({{"configured_model", configured_model}, {"pid", pid}, {"error", message}}));
        respawn = true;
        code = outcome.error->code();
      } else if (outcome.error && is_dead_agent_error(*outcome.error)) {
        platform::log::warn(kResultsLogTarget, "agent_returned: respawning",
                            with({{"configured_model", configured_model}, {"pid", pid}}));
        respawn = true;
      } else {
        platform::log::warn(kResultsLogTarget, "agent_returned (application error: pipe intact)",
                            with({{"configured_model", configured_model}, {"pid", pid}, {"error", message}}));
        // Other kinds are reported without a code, since theirs would not come from the agent.
        if (outcome.error && outcome.error->kind() == ErrorKind::AgentReported) code = outcome.error->code();
      }
      break;
    }
    case Kind::Exited:
    case Kind::TimedOut:
      platform::log::warn(kResultsLogTarget,
                          closing ? "agent exited while closing sessions: respawning" : "agent_returned: respawning",
                          with({{"configured_model", configured_model}, {"pid", pid}}));
      respawn = true;
      // A closing task belongs to no turn, so the agent is replaced but `error_text` stays empty.
      if (closing) {
        // No turn failed: nothing to report to the owner.
      } else if (outcome.kind == Kind::Exited) {
        error_text = "Agent process exited unexpectedly";
      } else if (outcome.timeout == pool::PromptOutcome::Timeout::Idle) {
        error_text = "Agent session timed out due to inactivity";
      } else {
        // The note continues the sentence. With a limit of 600 and an inactive turn this reads
        // "... maximum duration (600s): dead-lettered (no recent activity)"; with no batch, or no
        // note, it ends in "(no batch to retry)".
        error_text = "Agent turn exceeded the maximum duration (" + std::to_string(config.max_turn_duration) + "s)" +
                     disposition.note.value_or(" (no batch to retry)");
      }
      break;
    case Kind::CancelDrainTimeout: {
      const std::string grace = platform::time::format_duration(outcome.drain);
      platform::log::warn(kResultsLogTarget, "agent_returned: respawning (cancel-drain timeout)",
                          with({{"configured_model", configured_model}, {"pid", pid}, {"grace", grace}}));
      error_text = "Agent did not stop within " + grace + " after cancellation; the agent process is being replaced.";
      respawn = true;
      break;
    }
  }
  if (error_text) emit_turn_error(state, slot, scope, result.turn_id, label, *error_text, code);
  if (!respawn) {
    // The agent is usable again, so there is no need to ask whether all are dead.
    pool.return_agent(std::move(agent));
    return false;
  }
  // Circuits are indexed by slot and grow on demand: slot 3 with two circuits resizes to four.
  if (slot >= state.circuits.size()) state.circuits.resize(slot + 1);
  const pool::RespawnSettings settings = state.respawn ? *state.respawn : pool::RespawnSettings::from_config(config);
  if (recycled) {
    platform::log::info(kResultsLogTarget, "respawning agent to free its sessions", {{"agent", std::to_string(slot)}});
    // Starts directly with a delay of zero instead of through spawn_respawn_task, because a full
    // agent is not a crash. A replacement is then on its way, hence the plain false.
    pool::start_background_respawn(settings, slot, std::chrono::nanoseconds(0), *settings.client_options.clock,
                                   state.circuits[slot], state.respawn_tx, state.respawn_tasks, state.observer,
                                   std::move(agent));
    return false;
  }
  const bool started = pool::spawn_respawn_task(std::move(agent), settings, state.circuits[slot], state.respawn_tx, state.respawn_tasks,
                                                state.observer);
  // With no respawn started, the slot stays empty; only then can this have been the last agent.
  if (started || !all_agents_dead(pool, state.circuits)) return false;
  platform::log::error(kResultsLogTarget, "all agents dead: exiting");
  return true;
}

void recover_panicked_agent(pool::AgentPool& pool, queue::EventQueue& queue, const config::Config& config,
                            const platform::rt::JoinError& error, TypingScopes& typing_scopes, ResultHandling& state) {
  // The join error carries nothing but the task's id and message. Slot, batch, scope and turn id
  // all come from the record stored under that id.
  auto it = pool.task_meta.find(error.task_id);
  if (it == pool.task_meta.end()) {
    platform::log::error(kResultsLogTarget, "panic for unknown task " + std::to_string(error.task_id) + ": bug");
    // Without a record there is no slot or scope to repair, so nothing is changed.
    return;
  }
  pool::TaskMeta meta = std::move(it->second);
  // Erased before anything else is settled: all_agents_dead counts records, and a stale one would
  // keep it from ever returning true.
  pool.task_meta.erase(it);
  const std::string slot = std::to_string(meta.slot);
  // The steers the turn took were not answered either: they go with its batch.
  if (meta.batch && meta.scope) {
    auto taken = queue.take_steered(*meta.scope);
    meta.batch->events.insert(meta.batch->events.end(), std::make_move_iterator(taken.begin()),
                              std::make_move_iterator(taken.end()));
  }
  if (meta.batch) {
    if (meta.channel && state.removed_channels.contains(*meta.channel)) {
      platform::log::debug(kResultsLogTarget, "dropping panicked batch for removed channel",
                           {{"channel_id", meta.channel->to_string()}});
    } else if (meta.channel) {
      // A panic goes through the same retry as a failed turn, so a batch that makes its task panic
      // again and again ends in a notice instead of looping.
      if (auto dead = queue.requeue(std::move(*meta.batch))) {
        // A panic carries no outcome of its own to explain the failure.
        spawn_failure_notice(state.executor, state.rest, config.keys, *dead, retries_notice("repeated failures"),
                             *state.clock);
      } else {
        platform::log::warn(kResultsLogTarget, "requeued batch for panicked agent " + slot);
      }
    }
  }
  // Tested before the channel, since a closing task without one would be taken for a heartbeat
  // below and clear a flag that is not its own.
  if (meta.closes_sessions) {
    platform::log::warn(kResultsLogTarget, "session closing task of agent " + slot + " panicked");
  } else if (!meta.channel) {
    state.heartbeat_in_flight = false;
    platform::log::warn(kResultsLogTarget, "cleared wedged heartbeat_in_flight from panicked agent " + slot);
  } else {
    // With a scope only that scope is released. With just a channel, typing entries of all its
    // scopes go and the mark is cleared by channel.
    if (meta.scope) {
      typing_scopes.erase(*meta.scope);
      queue.mark_complete(*meta.scope);
    } else {
      std::erase_if(typing_scopes, [&](const auto& e) { return e.first.channel_id() == *meta.channel; });
      queue.mark_complete(*meta.channel);
    }
    platform::log::warn(kResultsLogTarget,
                        "cleared wedged in-flight channel " + meta.channel->to_string() + " from panicked agent " + slot);
  }
  if (state.observer) {
    state.observer->emit("agent_panic", meta.slot, observer::context_for(meta.channel, std::nullopt, meta.turn_id),
                         json{{"outcome", "panic"}, {"error", "Agent task panicked: " + platform::log::peer_text(error.message())}});
  }
  if (meta.slot >= state.circuits.size()) state.circuits.resize(meta.slot + 1);
  auto& circuit = state.circuits[meta.slot];
  // Counts the panic against the slot's circuit, which then decides whether and when the slot gets
  // a new agent.
  const auto decision = circuit.record_crash(*state.clock);
  std::chrono::nanoseconds delay{0};
  switch (decision.kind) {
    case pool::RespawnDecision::Kind::Open:
      platform::log::error(kResultsLogTarget, "circuit open after panic: not respawning", {{"agent", slot}});
      // The slot stays empty. drain_ready_join_results asks all_agents_dead right after this
      // returns, so the loss of the last agent is noticed there.
      return;
    case pool::RespawnDecision::Kind::HalfOpenProbe:
      platform::log::info(kResultsLogTarget, "circuit half-open: probe respawn after panic", {{"agent", slot}});
      // The probe starts at once, as `delay` is still zero.
      break;
    case pool::RespawnDecision::Kind::Backoff:
      delay = decision.delay;
      platform::log::info(
          kResultsLogTarget, "respawn backoff after panic",
          {{"agent", slot},
           {"delay_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())}});
      break;
  }
  const pool::RespawnSettings settings = state.respawn ? *state.respawn : pool::RespawnSettings::from_config(config);
  pool::start_background_respawn(settings, meta.slot, delay, *state.clock, circuit, state.respawn_tx,
                                 state.respawn_tasks, state.observer);
}

bool drain_ready_join_results(pool::AgentPool& pool, queue::EventQueue& queue, const config::Config& config,
                              TypingScopes& typing_scopes, ResultHandling& state) {
  // Before a task set exists there is nothing to join.
  if (!pool.tasks) return false;
  // Takes only tasks that have already ended, so the main loop is not held up by running ones.
  while (auto joined = pool.tasks->try_join_next()) {
    // A task that ended without a panic needs no repair here.
    if (joined->result) continue;
    platform::log::error(kResultsLogTarget, "agent task panicked: " + platform::log::peer_text(joined->result.error().message()));
    recover_panicked_agent(pool, queue, config, joined->result.error(), typing_scopes, state);
    // Asked after each recovery, since that returns no verdict of its own. A true answer ends the
    // drain at once, with any further ended tasks left unjoined.
    if (all_agents_dead(pool, state.circuits)) return true;
  }
  return false;
}

}  // namespace tw_harness
