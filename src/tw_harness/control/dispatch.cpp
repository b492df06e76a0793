/*
 * Hands queued batches to idle agents as prompt tasks, and starts a heartbeat turn when nothing is
 * queued. An agent is moved out of its pool slot into the task, so an empty slot means a busy
 * agent; the task is given pool.result_tx to report on. A thread prefers the agent that owns its
 * session and waits a limited time for it when it is busy. Each batch taken from the queue is
 * either started or put back with its scope marked complete.
 */
#include "tw_harness/control/dispatch.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "platform/log.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/pool/prompt_task.hpp"

namespace tw_harness {

namespace {

using nlohmann::json;
namespace rt = platform::rt;
constexpr std::string_view kDispatchLogTarget = "tw_harness";

// Whole seconds and the rest are converted separately and added: 2.5 s becomes 2 plus 500000000 /
// 1e9. Rounding down keeps the rest from being negative.
double seconds_of(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// The JSON writer gives the short form, "2.5", where std::to_string would give "2.500000".
std::string number_text(double v) { return json(v).dump(); }

std::vector<platform::log::Field> hold_fields(const scope::SessionScope& scope, const pool::HoldDecision& d) {
  return {{"channel", scope.channel_id().to_string()},
          {"scope", scope.telemetry_label()},
          {"owner_index", std::to_string(d.owner)},
          {"held_for_secs", number_text(seconds_of(d.waited))}};
}

// The lowest filled slot wins, so low-numbered agents get work first when no ownership decides.
std::optional<std::size_t> first_idle(const pool::AgentPool& pool) {
  for (std::size_t i = 0; i < pool.slots.size(); ++i)
    if (pool.slots[i]) return i;
  return std::nullopt;
}

}  // namespace

// Serves when the context has no heartbeat prompt of its own. Only the time varies, and it is
// passed in so that the text follows the caller's clock.
std::string builtin_heartbeat_prompt(std::chrono::system_clock::time_point now) {
  return "[System: Heartbeat]\n"
         "Time: " +
         observer::observer_timestamp(now) +
         "\n"
         "\n"
         "You have been awakened for a routine heartbeat. You have NO incoming messages or\n"
         "active channel context for this turn.\n"
         "\n"
         "Your tasks:\n"
         "1. Run `tw feed get --types needs_action` to check for pending workflow approvals or\n"
         "high-priority requests addressed to you.\n"
         "2. Run `tw feed get --types mentions` to check for unanswered @mentions.\n"
         "3. If you find actionable items, address them using the appropriate CLI commands\n"
         "(e.g., `tw workflows approve --token <UUID>`, `tw messages send`,\n"
         "`tw messages send --reply-to <event-id>`).\n"
         "4. If there are no pending actions or mentions, end your turn immediately.\n"
         "\n"
         "Do not run `tw channels list` or `tw messages search` unless you have a specific reason.\n"
         "Do not invent work: only act on items surfaced by the feed commands.";
}

// Runs until the queue has nothing more to flush or no agent is idle, and returns the scope and
// thread of each turn it started.
std::vector<TypingEntry> dispatch_pending(pool::AgentPool& pool, queue::EventQueue& queue,
                                          const std::shared_ptr<const pool::PromptContext>& context,
                                          pool::Instant& last_activity,
                                          const std::optional<observer::ObserverHandle>& observer) {
  rt::Clock& clock = *context->clock;
  // Read once, so that all hold decisions of this pass are measured against the same moment.
  const pool::Instant now = clock.now();
  // Held batches stay here until the loop is over. Put back at once, they could be flushed again
  // in the same pass.
  std::vector<queue::FlushBatch> held;
  std::vector<TypingEntry> started;
  // Work the owner cancelled before its merged re-prompt started goes first.
  pool.drop_cancelled_work(queue);
  while (auto next = queue.flush_next()) {
    queue::FlushBatch batch = std::move(*next);
    const scope::SessionScope scope = batch.scope;
    const platform::uuid::Uuid channel = scope.channel_id();
    // Decided before a slot is looked for; otherwise an idle agent would take over the thread
    // while its owner is merely busy.
    const pool::HoldDecision decision = pool.hold_decision(scope, now, kBusyOwnerHoldTimeout);
    if (decision.kind == pool::HoldDecision::Kind::Hold) {
      // Every dispatch pass meets the hold again until it ends: the line is
      // said when it begins, the passes after it only at DEBUG.
      platform::log::write(kDispatchLogTarget, decision.began ? platform::log::Level::info : platform::log::Level::debug,
                           "busy-owner hold: thread session owner busy; awaiting its return",
                           hold_fields(scope, decision));
      if (observer) {
        observer->emit("busy_owner_hold", std::nullopt, observer::context_for(channel, std::nullopt, std::nullopt),
                       json{{"scope", scope.telemetry_label()},
                            {"ownerIndex", decision.owner},
                            {"heldForSecs", seconds_of(decision.waited)},
                            {"timeoutSecs", 10.0}});
      }
      held.push_back(std::move(batch));
      continue;
    }
    queue::ThreadTags thread;
    // The last event decides the thread. This has to be read before the batch is moved into its
    // task; an empty batch leaves the tags at their defaults.
    if (!batch.events.empty()) thread = queue::parse_thread_tags(batch.events.back().event);

    std::optional<std::size_t> chosen;
    // Looks for an idle agent that already owns the scope, so the thread continues in its existing
    // session.
    for (std::size_t i = 0; i < pool.slots.size() && !chosen; ++i)
      if (pool.slots[i] && pool.agent_owns_scope(*pool.slots[i], scope)) chosen = i;
    const bool affinity_hit = chosen.has_value();
    if (!chosen) chosen = first_idle(pool);
    if (!chosen) {
      platform::log::debug(kDispatchLogTarget, "pool_exhausted",
                           {{"pending_channels", std::to_string(queue.pending_scope_count())}});
      // The batch goes back with its old timestamps, so it does not lose its age by having been
      // taken out. The scope is marked complete here because no task will run that could finish
      // it. The loop then ends, since any other batch would need an idle agent too.
      queue.requeue_preserve_timestamps(std::move(batch));
      queue.mark_complete(scope);
      break;
    }
    const auto slot = static_cast<std::uint32_t>(*chosen);
    pool::OwnedAgent agent = std::move(*pool.slots[slot]);
    // Moving from an optional leaves it engaged. Without the reset the slot would still look idle
    // and the emptied agent could be handed out again.
    pool.slots[slot].reset();
    // The wait is over for this scope; the decision above still holds the owner and duration for
    // the log below.
    pool.held_scopes.erase(scope);
    pool.prepare_agent_model(agent, channel);

    // Reported only after an agent was claimed, so an expired hold that finds the pool exhausted
    // does not claim a fork that did not happen.
    if (decision.kind == pool::HoldDecision::Kind::HoldExpired) {
      platform::log::warn(kDispatchLogTarget, "busy-owner hold expired: forking fresh session on an idle worker",
                          hold_fields(scope, decision));
      if (observer) {
        observer->emit("busy_owner_hold_forked", std::nullopt,
                       observer::context_for(channel, std::nullopt, std::nullopt),
                       json{{"scope", scope.telemetry_label()},
                            {"ownerIndex", decision.owner},
                            {"heldForSecs", seconds_of(decision.waited)}});
      }
    }
    platform::log::debug(kDispatchLogTarget, "agent_claimed",
                         {{"agent", std::to_string(slot)},
                          {"channel", channel.to_string()},
                          {"scope", scope.telemetry_label()},
                          {"affinity_hit", affinity_hit ? "true" : "false"}});

    // Kept in either dedup mode: a turn that dies without a result still
    // has its batch retried.
    std::optional<queue::FlushBatch> copy = batch;
    if (agent.client.has_steer_rx()) {
      // A finished turn always gives its receiver up; two receivers would
      // hand one turn's steers to another.
      const std::string message =
          "install_steer_rx: previous turn's receiver was not consumed: stacking receivers would misroute steer "
          "requests across turns";
      platform::log::error(kDispatchLogTarget, message);
      throw std::logic_error(message);
    }
    // The receiver travels with the agent and the sender stays in the task's metadata, which is
    // how a running turn is reached from outside. The control pair below is split the same way,
    // but carries a single signal.
    auto [steer_tx, steer_rx] = rt::channel<pool::SteerRequest>(1);
    agent.client.install_steer_rx(std::move(steer_rx));
    auto [control_tx, control_rx] = rt::oneshot<pool::ControlSignal>();
    std::string turn_id = platform::uuid::new_v4_string();
    // Must precede the move of the agent into the task. From here on, later batches of this scope
    // are tied to this agent.
    pool.claim_scope(agent, scope);

    pool::TaskMeta meta;
    meta.scope = scope;
    meta.channel = channel;
    meta.channel_id_text = channel.to_string();
    meta.slot = slot;
    meta.turn_id = turn_id;
    meta.control_tx = std::move(control_tx);
    meta.steer_tx = std::move(steer_tx);
    meta.batch = std::move(copy);
    // Reads the batch, so it has to run before the batch is moved away in the next call.
    pool.stamp_dispatch(meta, batch, clock.system_now());
    pool.spawn_task(pool::run_prompt_task(std::move(agent), std::move(control_rx), std::move(turn_id),
                                          std::move(batch), std::nullopt, context, pool.result_tx),
                    std::move(meta));
    // Uses the copied scope, because the batch it came from has been moved.
    started.push_back({scope, std::move(thread)});
    last_activity = clock.now();
  }
  for (auto& batch : held) {
    // Copied first, since requeueing consumes the batch and mark_complete still needs its scope.
    const scope::SessionScope scope = batch.scope;
    queue.requeue_preserve_timestamps(std::move(batch));
    queue.mark_complete(scope);
  }
  platform::log::debug(kDispatchLogTarget, "dispatch_pending",
                       {{"dispatched", std::to_string(started.size())},
                        {"queue_depth", std::to_string(queue.pending_scope_count())}});
  return started;
}

void dispatch_heartbeat(pool::AgentPool& pool, const std::shared_ptr<const pool::PromptContext>& context,
                        bool& heartbeat_in_flight) {
  // One heartbeat at a time. The flag is set below once the task is spawned and is not cleared
  // here; that is up to its owner.
  if (heartbeat_in_flight) return;
  auto idle = first_idle(pool);
  if (!idle) return;
  const auto slot = static_cast<std::uint32_t>(*idle);
  pool::OwnedAgent agent = std::move(*pool.slots[slot]);
  pool.slots[slot].reset();
  pool.prepare_agent_model(agent, std::nullopt);
  std::string prompt = context->heartbeat_prompt ? *context->heartbeat_prompt
                                                 : builtin_heartbeat_prompt(context->clock->system_now());
  std::string turn_id = platform::uuid::new_v4_string();
  // A heartbeat has no scope, channel, batch or senders in its metadata, so there is nothing to
  // retry and no control or steer path into it.
  pool::TaskMeta meta;
  meta.slot = slot;
  meta.turn_id = turn_id;
  pool.spawn_task(pool::run_prompt_task(std::move(agent), std::nullopt, std::move(turn_id), std::nullopt,
                                        std::move(prompt), context, pool.result_tx),
                  std::move(meta));
  heartbeat_in_flight = true;
  platform::log::info(kDispatchLogTarget, "heartbeat_fired", {{"agent", std::to_string(slot)}});
}

// Queued work goes before a heartbeat. When there is some, this tick fires no heartbeat, even if
// the dispatch could start nothing.
std::vector<TypingEntry> heartbeat_tick(bool pool_ready, pool::AgentPool* pool, queue::EventQueue& queue,
                                        const std::shared_ptr<const pool::PromptContext>& context,
                                        pool::Instant& last_activity,
                                        const std::optional<observer::ObserverHandle>& observer,
                                        bool& heartbeat_in_flight) {
  if (!pool_ready || !pool) {
    platform::log::debug(kDispatchLogTarget, "heartbeat_skipped_pool_not_ready");
    return {};
  }
  if (queue.has_flushable_work()) {
    platform::log::debug(kDispatchLogTarget, "heartbeat_skipped_events");
    return dispatch_pending(*pool, queue, context, last_activity, observer);
  }
  // dispatch_heartbeat would return quietly in this case; testing here gives the skip its own log
  // line.
  if (!first_idle(*pool)) {
    platform::log::debug(kDispatchLogTarget, "heartbeat_skipped_busy");
    return {};
  }
  dispatch_heartbeat(*pool, context, heartbeat_in_flight);
  return {};
}

}  // namespace tw_harness
