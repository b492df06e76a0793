/*
 * Keeps the agents, decides which of them owns a conversation's session, and aims control signals
 * at running turns. An idle agent sits in its slot; task_meta describes the running turns, and
 * return_agent puts an agent back after one. Ownership is recorded twice, in the shared owners_
 * map and in the agent's session state, and counts only while both agree. Owner signals, turn ends
 * and later dispatches are tied together by turn_ends, ended_by_owner and merges, so note_turn_end
 * has to run for a turn before stamp_dispatch of the next one on that scope.
 */
#include "tw_harness/pool/pool.hpp"

#include "platform/log.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tw_harness::pool {

namespace rt = platform::rt;
namespace log = platform::log;

namespace {

constexpr std::string_view kPoolLogTarget = "tw_harness::pool";

bool in_channel(const SessionScope& scope, const platform::uuid::Uuid& channel) { return scope.channel_id() == channel; }

using SystemTime = std::chrono::system_clock::time_point;

std::int64_t unix_second(SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// How long the end of a scope's turn is remembered: far longer than the
// second within which a signal is still taken as meant for that turn.
constexpr std::chrono::seconds kTurnEndMemory{30};

// Signals that hand a turn's batch back for a merged re-prompt.
bool ends_for_merge(ControlSignal::Kind kind) {
  return kind == ControlSignal::Kind::Interrupt || kind == ControlSignal::Kind::Steer ||
         kind == ControlSignal::Kind::SwitchModel;
}

}  // namespace

AgentPool AgentPool::from_slots(const rt::asio::any_io_executor& executor, std::vector<std::optional<OwnedAgent>> slots) {
  AgentPool pool;
  pool.slots = std::move(slots);
  auto [tx, rx] = rt::unbounded_channel<PromptResult>();
  pool.result_tx = std::move(tx);
  pool.result_rx = std::move(rx);
  pool.tasks = std::make_unique<rt::TaskSet<void>>(executor);
  return pool;
}

rt::TaskId AgentPool::spawn_task(rt::Task<void> body, TaskMeta meta) {
  const rt::TaskId id = tasks->spawn(std::move(body));
  task_meta.emplace(id, std::move(meta));
  return id;
}

// Gives the scope to the agent under a fresh generation number, written both to owners_ and to the
// agent. A later claim by another agent overwrites the owners_ entry only, so the earlier agent's
// number no longer matches and its session for the scope is found stale.
void AgentPool::claim_scope(OwnedAgent& agent, const SessionScope& scope) {
  // Before the counter can wrap, all entries are dropped and numbering restarts at 1. Agents with
  // old numbers then own nothing until they claim again, since owners_ has no entry for them.
  if (next_owner_generation == std::numeric_limits<std::uint64_t>::max() || next_owner_generation == 0) {
    owners_->clear();
    next_owner_generation = 1;
  }
  const std::uint64_t generation = next_owner_generation++;
  (*owners_)[scope] = {agent.index, generation};
  agent.session_state.owner_generations[scope] = generation;
  agent.session_state.owners = owners_;
}

// All three must hold: the entry names this agent's slot, the generations match, and a session
// exists. The generation check tells a replaced agent from its successor in the same slot.
bool AgentPool::agent_owns_scope(const OwnedAgent& agent, const SessionScope& scope) const {
  auto owner = owners_->find(scope);
  if (owner == owners_->end() || owner->second.first != agent.index) return false;
  auto generation = agent.session_state.owner_generations.find(scope);
  if (generation == agent.session_state.owner_generations.end() || generation->second != owner->second.second) {
    return false;
  }
  return agent.session_state.sessions.contains(scope);
}

void AgentPool::return_agent(OwnedAgent agent) {
  std::vector<SessionScope> stale;
  // Stale scopes are collected first because invalidating them changes the map being walked.
  for (const auto& [scope, session] : agent.session_state.sessions) {
    if (!agent_owns_scope(agent, scope)) stale.push_back(scope);
  }
  for (const auto& scope : stale) {
    log::info(kPoolLogTarget, "discarding stale session after ownership changed",
              {{"agent", std::to_string(agent.index)}, {"scope", scope.telemetry_label()}});
    agent.session_state.invalidate_scope(scope);
  }
  // A scope given to the agent whose turn opened no session for it has no
  // owner now.
  std::vector<SessionScope> sessionless;
  for (const auto& [scope, generation] : agent.session_state.owner_generations) {
    if (!agent.session_state.sessions.contains(scope)) sessionless.push_back(scope);
  }
  for (const auto& scope : sessionless) agent.session_state.release_owner(scope);
  // Back in its slot the agent is all there is of it: an entry naming the
  // slot that it does not back (a replaced agent's, or one whose state went
  // with an aborted turn) would hold the scope's next mention for nothing.
  std::erase_if(*owners_, [&](const auto& entry) {
    return entry.second.first == agent.index && !agent_owns_scope(agent, entry.first);
  });
  const std::uint32_t index = agent.index;
  if (index >= slots.size()) slots.resize(index + 1);
  if (slots[index]) {
    log::error(kPoolLogTarget, "BUG: return_agent called for slot " + std::to_string(index) +
                            " which is already occupied: overwriting",
               {{"idx", std::to_string(index)}});
    slots[index].reset();  // the occupant's process is killed with its client
  }
  slots[index].emplace(std::move(agent));
}

// True only when the owner is out on a turn: an idle agent that owns the scope can take it at
// once, a scope without an entry has no one to wait for, and an owner slot without a running task
// has no turn whose end could be awaited.
bool AgentPool::should_hold_for_busy_owner(const SessionScope& scope) const {
  for (const auto& slot : slots) {
    if (slot && agent_owns_scope(*slot, scope)) return false;
  }
  auto owner = owners_->find(scope);
  if (owner == owners_->end()) return false;
  for (const auto& [id, meta] : task_meta) {
    if (meta.slot == owner->second.first) return true;
  }
  return false;
}

HoldDecision AgentPool::hold_decision(const SessionScope& scope, Instant now, std::chrono::nanoseconds hold_timeout) {
  // Only a thread scope with a busy owner is held. Otherwise the hold start is forgotten, so a
  // later hold on the scope begins its wait at zero.
  if (!scope.is_thread() || !should_hold_for_busy_owner(scope)) {
    held_scopes.erase(scope);
    return {};
  }
  const std::uint32_t owner = owners_->at(scope).first;
  // try_emplace keeps the first start across repeated calls, and began is true just for the call
  // that started the hold. With a start at 10 s and a timeout of 5 s, a call at 12 s has waited 2
  // s and holds, and one at 15 s has waited 5 s and reports HoldExpired.
  const auto [held, began] = held_scopes.try_emplace(scope, now);
  const Instant start = held->second;
  const auto waited = now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                                  : std::chrono::nanoseconds(0);
  return {waited < hold_timeout ? HoldDecision::Kind::Hold : HoldDecision::Kind::HoldExpired, owner, waited, began};
}

std::optional<Instant> AgentPool::next_hold_deadline(std::chrono::nanoseconds hold_timeout) const {
  const bool any_idle = std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
  // With no idle agent, an expired hold could not be served by anyone, so there is no reason to
  // wake up for it.
  if (!any_idle || held_scopes.empty()) return std::nullopt;
  std::optional<Instant> earliest;
  for (const auto& [scope, start] : held_scopes) {
    const Instant due = start + hold_timeout;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

std::expected<PromptResult, rt::TryRecvError> AgentPool::result_rx_try_recv() { return result_rx.try_recv(); }

SendSteerResult AgentPool::send_steer(const SessionScope& scope, SteerRequest request) {
  for (auto& [id, meta] : task_meta) {
    if (!meta.scope || *meta.scope != scope) continue;
    if (!meta.steer_tx) return {SendSteerResult::Kind::Failed, "steer_tx not installed"};
    auto sent = meta.steer_tx->try_send(std::move(request));
    if (!sent) return {SendSteerResult::Kind::Failed, sent.error().message()};
    return {SendSteerResult::Kind::Sent, {}};
  }
  return {SendSteerResult::Kind::NoInFlightTurn, {}};
}

// A running turn collects the event in its meta. Without one, the event goes into the delivered
// ids of the idle agent that has the scope, but only if its session still has the id that was
// steered; a replaced session has not seen the event. False means that neither place was found.
bool AgentPool::record_successful_steer(const SessionScope& scope, const std::string& event_id,
                                        const std::string& session_id) {
  for (auto& [id, meta] : task_meta) {
    if (meta.scope && *meta.scope == scope) {
      meta.successful_steers.insert({event_id, session_id});
      return true;
    }
  }
  for (auto& slot : slots) {
    if (!slot) continue;
    auto session = slot->session_state.sessions.find(scope);
    if (session == slot->session_state.sessions.end() || session->second != session_id) continue;
    slot->session_state.delivery[scope].delivered.insert(event_id);
    return true;
  }
  return false;
}

std::size_t AgentPool::invalidate_scope_session(const SessionScope& scope) {
  std::size_t count = 0;
  for (auto& slot : slots) {
    if (slot && slot->session_state.invalidate_scope(scope)) ++count;
  }
  // The entry goes even when no idle agent had a session, so a busy owner's copy fails the
  // ownership check when it returns.
  owners_->erase(scope);
  held_scopes.erase(scope);
  return count;
}

std::size_t AgentPool::invalidate_channel_sessions(const platform::uuid::Uuid& channel) {
  std::size_t count = 0;
  for (auto& slot : slots) {
    if (slot) count += slot->session_state.invalidate_channel(channel);
  }
  std::erase_if(*owners_, [&](const auto& e) { return in_channel(e.first, channel); });
  std::erase_if(held_scopes, [&](const auto& e) { return in_channel(e.first, channel); });
  std::erase_if(merges, [&](const auto& e) { return in_channel(e.first, channel); });
  return count;
}

// Looks for two different scopes of the channel among owners, idle sessions and running turns. A
// thread that appears in all three is still one scope; two threads of one channel make the answer
// true.
bool AgentPool::channel_control_is_ambiguous(const platform::uuid::Uuid& channel) const {
  std::optional<SessionScope> seen;
  bool ambiguous = false;
  auto consider = [&](const SessionScope& scope) {
    if (!in_channel(scope, channel)) return;
    if (!seen) {
      seen = scope;
    } else if (*seen != scope) {
      ambiguous = true;
    }
  };
  for (const auto& [scope, owner] : *owners_) consider(scope);
  for (const auto& slot : slots) {
    if (!slot) continue;
    for (const auto& [scope, session] : slot->session_state.sessions) consider(scope);
  }
  for (const auto& [id, meta] : task_meta) {
    if (meta.scope) consider(*meta.scope);
  }
  return ambiguous;
}

ModelSwitchOutcome AgentPool::switch_idle_agent_model(const platform::uuid::Uuid& channel, const std::string& model_id,
                                                      std::optional<std::string> request_id) {
  if (channel_control_is_ambiguous(channel)) return ModelSwitchOutcome::Ambiguous;
  for (auto& slot : slots) {
    if (!slot) continue;
    for (const auto& [scope, session] : slot->session_state.sessions) {
      if (!in_channel(scope, channel)) continue;
      const bool accepted =
          !slot->model_capabilities || acp::model_in_catalog(slot->model_capabilities->config_options,
                                                             slot->model_capabilities->model_state, model_id);
      if (!accepted) return ModelSwitchOutcome::UnsupportedModel;
      // The model belongs to the channel, not to the agent that held its
      // session: the answer given here is the request's only one.
      const SessionScope target = scope;
      channel_models[channel] = ChannelModel{model_id, std::move(request_id), false};
      // target is a copy, because scope refers to a key in the map this call erases from.
      // Returning right after keeps the loop from stepping on the changed map.
      invalidate_scope_session(target);
      return ModelSwitchOutcome::Switched;
    }
  }
  return ModelSwitchOutcome::NoIdleSession;
}

void AgentPool::record_switch_in_flight(const platform::uuid::Uuid& channel, const std::string& model_id,
                                        std::optional<std::string> request_id) {
  // The true marks the switch as still to be reported, where the idle switch sets false because
  // its answer was given at once.
  channel_models[channel] = ChannelModel{model_id, std::move(request_id), true};
  // No session of the channel opened on the old model is taken up again: a
  // copy an idle agent kept goes now, and without its owner entry the turn's
  // own goes when its agent comes back, also when the turn had already
  // ended as the signal came (and so never took it).
  (void)invalidate_channel_sessions(channel);
}

void AgentPool::prepare_agent_model(OwnedAgent& agent, const std::optional<platform::uuid::Uuid>& channel) {
  auto it = channel ? channel_models.find(*channel) : channel_models.end();
  if (it == channel_models.end()) {
    // A channel without a switch, and a turn without a channel, go back to the configured model.
    // The reset matters because the agent may still carry the settings of its previous turn's
    // channel.
    agent.desired_model = agent.configured_model;
    agent.model_overridden = false;
    agent.switch_request_id.reset();
    agent.report_session_config = false;
    return;
  }
  ChannelModel& wanted = it->second;
  agent.desired_model = wanted.model_id;
  agent.model_overridden = true;
  agent.switch_request_id = wanted.request_id;
  agent.report_session_config = wanted.report;
  wanted.report = false;  // this turn's session answers it
}

// Gives an open report back to the channel. prepare_agent_model moved the flag to the agent; if it
// is still set there, the channel's entry gets it again, so the next agent prepared for the
// channel carries it.
void AgentPool::settle_agent_model(const OwnedAgent& agent, const std::optional<platform::uuid::Uuid>& channel) {
  if (!channel || !agent.report_session_config) return;
  auto it = channel_models.find(*channel);
  if (it == channel_models.end() || it->second.request_id != agent.switch_request_id ||
      it->second.model_id != agent.desired_model)
    return;  // a newer request took its place
  it->second.report = true;
}

// The signal must be sent no earlier than the second the work began and at least two seconds after
// the second the previous turn ended. With sent_at 100, work started at 100.9 counts as 100 and
// passes. A previous end at 98.7 gives 98 + 2 = 100 and passes too, while one at 99.2 gives 101
// and the signal is taken as not meant for this turn.
bool owner_signal_aims_at(std::uint64_t sent_at, SystemTime work_started, std::optional<SystemTime> previous_end) {
  // Capping the unsigned time first keeps a huge value from turning negative in the cast.
  const auto sent = static_cast<std::int64_t>(std::min<std::uint64_t>(sent_at, std::numeric_limits<std::int64_t>::max()));
  if (unix_second(work_started) > sent) return false;
  if (previous_end && sent < unix_second(*previous_end) + 2) return false;
  return true;
}

void AgentPool::stamp_dispatch(TaskMeta& meta, const queue::FlushBatch& batch, SystemTime now) {
  meta.work_started = now;
  if (auto end = turn_ends.find(batch.scope); end != turn_ends.end()) meta.previous_end = end->second;
  meta.previous_ended_by_owner = ended_by_owner.contains(batch.scope);
  auto merge = merges.find(batch.scope);
  if (merge == merges.end()) return;
  // A batch that carries a cancelled turn's events continues that work.
  if (!batch.cancelled_events.empty() || batch.cancel_mode) {
    // The original start and previous end are carried over, so an owner signal sent while the
    // cancelled turn ran can still aim at the re-prompt that continues it.
    meta.work_started = merge->second.work_started;
    meta.previous_end = merge->second.previous_end;
    meta.previous_ended_by_owner = false;
  }
  merges.erase(merge);
}

void AgentPool::note_turn_end(const SessionScope& scope, const TaskMeta& meta, bool merged, SystemTime now) {
  // Old ends are pruned before this one is added, and ended_by_owner right after them, because it
  // keeps just the scopes that still have an end.
  std::erase_if(turn_ends, [&](const auto& e) { return e.second + kTurnEndMemory < now; });
  std::erase_if(ended_by_owner, [&](const SessionScope& s) { return !turn_ends.contains(s); });
  turn_ends[scope] = now;
  const bool by_owner = meta.signalled && (*meta.signalled == ControlSignal::Kind::Cancel ||
                                           *meta.signalled == ControlSignal::Kind::Rotate);
  if (by_owner) {
    ended_by_owner.insert(scope);
  } else {
    ended_by_owner.erase(scope);
  }
  if (meta.owner_cancelled) {
    MergeRecord& record = merges[scope];
    record.owner_cancelled = true;
    record.merging.insert(meta.merging.begin(), meta.merging.end());
    return;
  }
  if (!merged) return;
  auto [record, fresh] = merges.try_emplace(scope);
  // The earliest start wins when several turns feed one merge: with a record at 50 and a turn that
  // began at 40, the record moves to 40 together with that turn's previous end.
  if (fresh || meta.work_started < record->second.work_started) {
    record->second.work_started = meta.work_started;
    record->second.previous_end = meta.previous_end;
  }
  record->second.merging.insert(meta.merging.begin(), meta.merging.end());
}

void AgentPool::drop_cancelled_work(queue::EventQueue& queue) {
  for (auto it = merges.begin(); it != merges.end();) {
    if (!it->second.owner_cancelled) {
      ++it;
      continue;
    }
    const SessionScope& scope = it->first;
    const std::size_t cancelled = queue.drop_cancelled(scope);
    // The merging events leave the queue and are listed in dropped_unanswered, so their ids
    // outlive the merge record that is erased below.
    for (const auto& id : it->second.merging) {
      queue.remove_event(scope, id);
      dropped_unanswered.push_back(id);
    }
    log::info(kPoolLogTarget, "owner cancelled the interrupted work: merged re-prompt dropped",
              {{"channel_id", scope.channel_id().to_string()},
               {"scope", scope.telemetry_label()},
               {"cancelled_events", std::to_string(cancelled)},
               {"merging_events", std::to_string(it->second.merging.size())}});
    // scope refers into the record, so the erase waits until the log line has been written.
    it = merges.erase(it);
  }
}

// ---------------------------------------------------------------- control

namespace {

enum class Delivery { Sent, Taken, Answered };

// Hands the signal to the turn. A turn whose prompt was answered no longer
// listens (it is publishing its metric): the signal would be lost, so it
// is not counted as sent.
Delivery deliver(TaskMeta& meta, ControlSignal signal, bool channel_level) {
  if (!meta.control_tx) return Delivery::Taken;
  // The sender is taken out for good, so a second signal to the same turn finds none and gets
  // Taken, even if this send fails.
  rt::OneshotSender<ControlSignal> tx = std::move(*meta.control_tx);
  meta.control_tx.reset();
  const ControlSignal::Kind kind = signal.kind;
  const std::string mode = signal.debug_string();
  std::vector<log::Field> fields{{"channel", meta.channel ? meta.channel->to_string() : std::string()}};
  if (!channel_level && meta.scope) fields.push_back({"scope", meta.scope->telemetry_label()});
  fields.push_back({"mode", mode});
  if (!tx.send(std::move(signal))) {
    log::info(kPoolLogTarget, "control signal not sent: the turn already has its answer", std::move(fields));
    return Delivery::Answered;
  }
  meta.signalled = kind;
  log::info(kPoolLogTarget,
            channel_level ? "control signal sent to in-flight task" : "control signal sent to in-flight task (scope-exact)",
            std::move(fields));
  return Delivery::Sent;
}

TaskMeta* task_of_scope(AgentPool& pool, const SessionScope& scope) {
  for (auto& [id, meta] : pool.task_meta)
    if (meta.scope && *meta.scope == scope) return &meta;
  return nullptr;
}

// Tries the running turn first and a waiting merge second. The time check comes before the sender
// check, so a signal for an earlier turn leaves the current one alone, apart from a late rotation,
// which is remembered in rotate_after. A cancel can also reach work that has no running turn, by
// marking its merge record.
OwnerSignalOutcome owner_control(AgentPool& pool, const SessionScope& scope, ControlSignal signal,
                                 std::uint64_t sent_at, bool channel_level) {
  const bool cancel = signal.kind == ControlSignal::Kind::Cancel;
  if (TaskMeta* meta = task_of_scope(pool, scope)) {
    if (!owner_signal_aims_at(sent_at, meta->work_started, meta->previous_end)) {
      // A rotation for the turn before, which ended on its own: the running
      // turn goes on in that session, and the session goes after it. One
      // that the owner ended had its session dropped already.
      if (signal.kind == ControlSignal::Kind::Rotate && !meta->previous_ended_by_owner) {
        meta->rotate_after = true;
        return OwnerSignalOutcome::RotateAfter;
      }
      return OwnerSignalOutcome::NotAimed;
    }
    if (!meta->control_tx) {
      // The turn is ending for a merge: the owner's cancel takes the merge too.
      if (cancel && meta->signalled && ends_for_merge(*meta->signalled) && !meta->owner_cancelled) {
        meta->owner_cancelled = true;
        return OwnerSignalOutcome::WorkCancelled;
      }
      return OwnerSignalOutcome::AlreadySignalled;
    }
    const ControlSignal::Kind kind = signal.kind;
    switch (deliver(*meta, std::move(signal), channel_level)) {
      case Delivery::Sent: return OwnerSignalOutcome::Signalled;
      case Delivery::Answered:
        // The caller drops the answered turn's session: the owner ended it.
        if (kind == ControlSignal::Kind::Rotate) meta->signalled = kind;
        return OwnerSignalOutcome::TurnAnswered;
      case Delivery::Taken: return OwnerSignalOutcome::AlreadySignalled;
    }
  }
  auto merge = pool.merges.find(scope);
  if (cancel && merge != pool.merges.end() && !merge->second.owner_cancelled) {
    if (!owner_signal_aims_at(sent_at, merge->second.work_started, merge->second.previous_end))
      return OwnerSignalOutcome::NotAimed;
    merge->second.owner_cancelled = true;
    return OwnerSignalOutcome::WorkCancelled;
  }
  return OwnerSignalOutcome::NoTurn;
}

}  // namespace

bool signal_in_flight_task(AgentPool& pool, const platform::uuid::Uuid& channel, ControlSignal signal) {
  if (pool.channel_control_is_ambiguous(channel)) return false;
  for (auto& [id, meta] : pool.task_meta) {
    if (!meta.channel || *meta.channel != channel) continue;
    return deliver(meta, std::move(signal), true) == Delivery::Sent;
  }
  return false;
}

bool signal_in_flight_task_for_scope(AgentPool& pool, const SessionScope& scope, ControlSignal signal) {
  TaskMeta* meta = task_of_scope(pool, scope);
  return meta && deliver(*meta, std::move(signal), false) == Delivery::Sent;
}

OwnerSignalOutcome signal_owner_control(AgentPool& pool, const SessionScope& scope, ControlSignal signal,
                                        std::uint64_t sent_at) {
  return owner_control(pool, scope, std::move(signal), sent_at, false);
}

OwnerSignalOutcome signal_owner_control(AgentPool& pool, const platform::uuid::Uuid& channel, ControlSignal signal,
                                        std::uint64_t sent_at) {
  // A running turn takes precedence over a merge; the scope found this way is then handled as in
  // the scope overload, with the log line worded for a channel.
  for (const auto& [id, meta] : pool.task_meta) {
    if (meta.channel && *meta.channel == channel && meta.scope)
      return owner_control(pool, *meta.scope, std::move(signal), sent_at, true);
  }
  for (const auto& [scope, merge] : pool.merges) {
    if (in_channel(scope, channel)) return owner_control(pool, scope, std::move(signal), sent_at, true);
  }
  return OwnerSignalOutcome::NoTurn;
}

void note_merging_event(AgentPool& pool, const SessionScope& scope, const std::string& event_id) {
  TaskMeta* meta = task_of_scope(pool, scope);
  if (!meta || meta->owner_cancelled) return;
  // After the owner's own cancel or rotation nothing merges: the event waits.
  if (meta->signalled && !ends_for_merge(*meta->signalled)) return;
  meta->merging.insert(event_id);
}

rt::Task<void> try_native_steer(std::string event_id, SessionScope scope, platform::uuid::Uuid channel,
                                rt::OneshotReceiver<SteerAck> ack, rt::Sender<SteerAckEvent> events) {
  // When the sender goes away without an answer, an event is still sent off with an empty outcome,
  // so the receiver can tell the two cases apart.
  auto received = co_await ack.recv();
  std::optional<SteerAck> outcome;
  if (received) outcome = std::move(*received);
  SteerAckEvent event{std::move(event_id), std::move(scope), channel, std::move(outcome)};
  (void)events.try_send(std::move(event));
}

rt::Task<void> shutdown_agent_pool(AgentPool& pool) {
  // The tasks are stopped first so that none can queue another result; then the agents in queued
  // results are shut down, and last those in the slots. A different order could leave an agent
  // behind in a result queued late.
  if (pool.tasks) co_await pool.tasks->shutdown();
  pool.task_meta.clear();
  for (;;) {
    auto queued = pool.result_rx.try_recv();
    if (!queued) break;
    co_await queued->agent.client.shutdown();
  }
  for (auto& slot : pool.slots) {
    if (!slot) continue;
    OwnedAgent agent = std::move(*slot);
    slot.reset();
    co_await agent.client.shutdown();
  }
}

// ---------------------------------------------------------------- start-up

rt::Task<std::expected<AgentPool, std::string>> initialize_agent_pool(const PoolStartup& startup,
                                                                      rt::WatchReceiver<bool>* shutdown) {
  auto executor = co_await rt::asio::this_coro::executor;
  auto slots = co_await initialize_agent_slots(startup, shutdown);
  if (!slots) co_return std::unexpected(slots.error());
  co_return AgentPool::from_slots(executor, std::move(*slots));
}

rt::Task<void> wake_task(std::uint32_t attempt, PoolStartup startup, rt::WatchReceiver<bool> shutdown,
                         rt::Sender<WakeResult> wake_tx) {
  auto pool = co_await initialize_agent_pool(startup, &shutdown);
  WakeResult result{attempt, std::move(pool)};
  auto sent = co_await wake_tx.send(std::move(result));
  // A failed send hands the value back. If it holds a pool, its agents are shut down here, as no
  // one else has them.
  if (!sent && sent.error().value.result) co_await shutdown_agent_pool(*sent.error().value.result);
}

}  // namespace tw_harness::pool
