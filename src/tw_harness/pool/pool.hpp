#pragma once
// The agent pool: numbered slots of idle agents, the running prompt tasks with
// the channels that reach them, and which agent owns which conversation's
// provider session. Owned by the main loop; every operation is synchronous
// except shutdown.
#include "tw_harness/pool/startup.hpp"
#include "tw_harness/prompt/event_queue.hpp"
#include "tw_harness/prompt/steer.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw_harness::pool {

using Instant = platform::rt::Clock::time_point;

struct PromptOutcome {
  enum class Kind { Completed, Failed, ProjectContextIndeterminate, Exited, TimedOut, Cancelled, CancelDrainTimeout };
  enum class Timeout { Hard, Idle };
  Kind kind = Kind::Completed;
  acp::StopReason stop_reason = acp::StopReason::EndTurn;  // Completed
  std::optional<acp::AcpError> error;                      // Failed
  std::string text;                                        // ProjectContextIndeterminate
  Timeout timeout = Timeout::Idle;                         // TimedOut
  bool recently_active = false;                            // TimedOut Hard
  std::chrono::nanoseconds drain{0};                       // CancelDrainTimeout
};

struct PromptResult {
  OwnedAgent agent;
  std::string turn_id;
  std::optional<queue::FlushBatch> batch;
  PromptSource source;
  PromptOutcome outcome;
};

struct SuccessfulSteerDelivery {
  std::string event_id;
  std::string session_id;
  friend auto operator<=>(const SuccessfulSteerDelivery&, const SuccessfulSteerDelivery&) = default;
};

struct TaskMeta {
  std::optional<platform::rt::OneshotSender<ControlSignal>> control_tx;
  std::optional<SessionScope> scope;
  std::set<SuccessfulSteerDelivery> successful_steers;
  std::uint32_t slot = 0;
  std::optional<platform::rt::Sender<SteerRequest>> steer_tx;
  std::optional<platform::uuid::Uuid> channel;
  std::optional<queue::FlushBatch> batch;
  std::string channel_id_text;
  std::string turn_id;
  // The task only closes the dropped sessions of an idle agent (no turn).
  bool closes_sessions = false;
  // The signal the turn took, once it took one.
  std::optional<ControlSignal::Kind> signalled;
  // When the work of the turn began: its dispatch, or the dispatch of the
  // turn it continues (a re-prompt merged after an interrupt). The end of
  // the scope's turn before that work, when it ended shortly before.
  std::chrono::system_clock::time_point work_started{};
  std::optional<std::chrono::system_clock::time_point> previous_end;
  // Events that asked to join this turn's work while it ran (an interrupt,
  // a steer): they belong to its merged re-prompt.
  std::set<std::string> merging;
  // The owner cancelled the turn while it was ending for a merge: its batch
  // and the merge are dropped when it returns.
  bool owner_cancelled = false;
  // The scope's previous turn was ended by the owner's cancel or rotation.
  bool previous_ended_by_owner = false;
  // A rotation meant for the turn before this one, which ended on its own
  // and left its session to this turn: the session goes when this turn ends.
  bool rotate_after = false;
};

// The work of a turn cancelled for a merge, until its merged re-prompt starts.
struct MergeRecord {
  std::chrono::system_clock::time_point work_started{};
  std::optional<std::chrono::system_clock::time_point> previous_end;
  std::set<std::string> merging;
  bool owner_cancelled = false;  // the owner cancelled it: dropped before any dispatch
};

struct HoldDecision {
  enum class Kind { NotHeld, Hold, HoldExpired };
  Kind kind = Kind::NotHeld;
  std::uint32_t owner = 0;
  std::chrono::nanoseconds waited{0};
  // This decision began the hold (the scope was not held before): what is
  // said once per hold is said now.
  bool began = false;
};

struct SendSteerResult {
  enum class Kind { Sent, NoInFlightTurn, Failed };
  Kind kind = Kind::Sent;
  std::string failure;  // "steer_tx not installed", "no available capacity", "channel closed"
};

enum class ModelSwitchOutcome { Ambiguous, Switched, UnsupportedModel, NoIdleSession };

// The model the owner asked for one channel: its next sessions open on it,
// whichever agent serves them. `report`: the request still waits for its
// answer (a switch sent into a running turn is answered by the session that
// applies it); once answered it is never answered again.
struct ChannelModel {
  std::string model_id;
  std::optional<std::string> request_id;
  bool report = false;
};

// What the owner's cancel or rotation did.
enum class OwnerSignalOutcome {
  Signalled,         // the running turn it was aimed at took it
  WorkCancelled,     // a turn ending for a merge, or its waiting merged re-prompt, was cancelled
  TurnAnswered,      // the turn it was aimed at has its answer and no longer listens
  AlreadySignalled,  // that turn already took a signal: nothing changes
  NotAimed,          // the running turn is not the one it was sent for
  RotateAfter,       // a rotation meant for the turn before: the session goes after the running turn
  NoTurn,            // nothing of the scope runs or waits for a merge
};

// Whether an owner's signal sent at `sent_at` (Unix seconds) is aimed at
// work that began at `work_started`, after the scope's previous turn ended
// at `previous_end`. Work that began in a later second than the signal was
// not seen by it; nor was work that began within a second of the previous
// turn's end: a signal from then was meant for that turn (a second click, a
// slow relay).
bool owner_signal_aims_at(std::uint64_t sent_at, std::chrono::system_clock::time_point work_started,
                          std::optional<std::chrono::system_clock::time_point> previous_end);

class AgentPool {
 public:
  static AgentPool from_slots(const platform::rt::asio::any_io_executor& executor,
                              std::vector<std::optional<OwnedAgent>> slots);

  std::vector<std::optional<OwnedAgent>> slots;
  platform::rt::Sender<PromptResult> result_tx;
  platform::rt::Receiver<PromptResult> result_rx;
  std::unique_ptr<platform::rt::TaskSet<void>> tasks;
  std::map<platform::rt::TaskId, TaskMeta> task_meta;
  std::map<SessionScope, Instant> held_scopes;
  std::uint64_t next_owner_generation = 1;
  std::map<platform::uuid::Uuid, ChannelModel> channel_models;
  // Per scope: the work of a turn cancelled for a merge until its merged
  // re-prompt starts, and when the scope's last turn ended (kept a few
  // seconds: a signal of the owner sent before then was meant for it).
  std::map<SessionScope, MergeRecord> merges;
  std::map<SessionScope, std::chrono::system_clock::time_point> turn_ends;
  std::set<SessionScope> ended_by_owner;  // of turn_ends: ended by the owner's cancel or rotation
  // Events dropped with work the owner cancelled: their seen marks go.
  std::vector<std::string> dropped_unanswered;

  // Which agent owns each scope's session. Shared with the agents given a
  // scope, so an entry goes as soon as its owner lets the session go, also
  // while the owner is out on a turn.
  ScopeOwners& scope_owners() { return *owners_; }
  const ScopeOwners& scope_owners() const { return *owners_; }
  // Makes the agent the scope's owner under a new generation (a counter at
  // its end starts over at 1 with no owners left from before).
  void claim_scope(OwnedAgent& agent, const SessionScope& scope);

  // Starts a prompt task and records what reaches it.
  platform::rt::TaskId spawn_task(platform::rt::Task<void> body, TaskMeta meta);

  // Puts a turn's agent back into its slot, dropping sessions whose ownership moved.
  void return_agent(OwnedAgent agent);
  bool agent_owns_scope(const OwnedAgent& agent, const SessionScope& scope) const;
  bool should_hold_for_busy_owner(const SessionScope& scope) const;
  HoldDecision hold_decision(const SessionScope& scope, Instant now, std::chrono::nanoseconds hold_timeout);
  std::optional<Instant> next_hold_deadline(std::chrono::nanoseconds hold_timeout) const;
  std::expected<PromptResult, platform::rt::TryRecvError> result_rx_try_recv();
  SendSteerResult send_steer(const SessionScope& scope, SteerRequest request);
  bool record_successful_steer(const SessionScope& scope, const std::string& event_id, const std::string& session_id);
  std::size_t invalidate_scope_session(const SessionScope& scope);
  std::size_t invalidate_channel_sessions(const platform::uuid::Uuid& channel);
  bool channel_control_is_ambiguous(const platform::uuid::Uuid& channel) const;
  ModelSwitchOutcome switch_idle_agent_model(const platform::uuid::Uuid& channel, const std::string& model_id,
                                             std::optional<std::string> request_id);
  // A switch handed to the channel's running turn: the channel's next
  // session applies it and answers the request.
  void record_switch_in_flight(const platform::uuid::Uuid& channel, const std::string& model_id,
                               std::optional<std::string> request_id);
  // Sets the agent's model for a turn of the channel (none: a heartbeat):
  // the channel's switched model, else `--model`. A request still waiting
  // for its answer goes with the turn.
  void prepare_agent_model(OwnedAgent& agent, const std::optional<platform::uuid::Uuid>& channel);
  // After the turn of the channel: a request it took and did not answer (no
  // session was set up) waits for the channel's next turn again.
  void settle_agent_model(const OwnedAgent& agent, const std::optional<platform::uuid::Uuid>& channel);

  // A dispatched turn's work: new, or the merged work it continues.
  void stamp_dispatch(TaskMeta& meta, const queue::FlushBatch& batch, std::chrono::system_clock::time_point now);
  // A channel turn of `scope` ended now; `meta` is its record, and
  // `merged` says whether its batch went back for a merged re-prompt.
  void note_turn_end(const SessionScope& scope, const TaskMeta& meta, bool merged,
                     std::chrono::system_clock::time_point now);
  // Drops the merges the owner cancelled from the queue (the cancelled
  // events and the events that asked to join them), before any dispatch.
  void drop_cancelled_work(queue::EventQueue& queue);

 private:
  std::shared_ptr<ScopeOwners> owners_ = std::make_shared<ScopeOwners>();
};

// ---- turn control and shutdown

bool signal_in_flight_task(AgentPool& pool, const platform::uuid::Uuid& channel, ControlSignal signal);
bool signal_in_flight_task_for_scope(AgentPool& pool, const SessionScope& scope, ControlSignal signal);

// The owner's cancel or rotation (`signal`), sent at `sent_at`, for the
// scope: it reaches only the work that ran when it was sent. A cancel for
// a turn that is ending for a merge, or whose merged re-prompt waits,
// cancels that work.
OwnerSignalOutcome signal_owner_control(AgentPool& pool, const SessionScope& scope, ControlSignal signal,
                                        std::uint64_t sent_at);
// The same for a channel (its one scope; the caller checks ambiguity).
OwnerSignalOutcome signal_owner_control(AgentPool& pool, const platform::uuid::Uuid& channel, ControlSignal signal,
                                        std::uint64_t sent_at);
// An event that asks to join the scope's running turn (an interrupt or a
// steer): it goes with that turn's merged re-prompt.
void note_merging_event(AgentPool& pool, const SessionScope& scope, const std::string& event_id);

// What the native-steer task reports: the turn's acknowledgement, or nullopt
// when the turn ended without answering ("dropped").
struct SteerAckEvent {
  std::string event_id;
  SessionScope scope;
  platform::uuid::Uuid channel;
  std::optional<SteerAck> ack;
};

platform::rt::Task<void> try_native_steer(std::string event_id, SessionScope scope, platform::uuid::Uuid channel,
                                          platform::rt::OneshotReceiver<SteerAck> ack,
                                          platform::rt::Sender<SteerAckEvent> events);

// Aborts the running turns, shuts down the agents of queued results and of
// every slot (5 s each at most).
platform::rt::Task<void> shutdown_agent_pool(AgentPool& pool);

// ---- start-up and wake

// The pool of initialize_agent_slots.
platform::rt::Task<std::expected<AgentPool, std::string>> initialize_agent_pool(
    const PoolStartup& startup, platform::rt::WatchReceiver<bool>* shutdown = nullptr);

struct WakeResult {
  std::uint32_t attempt = 0;
  std::expected<AgentPool, std::string> result;
};

// Builds a pool and reports it; a pool nobody receives any more is shut down.
platform::rt::Task<void> wake_task(std::uint32_t attempt, PoolStartup startup,
                                   platform::rt::WatchReceiver<bool> shutdown,
                                   platform::rt::Sender<WakeResult> wake_tx);

}  // namespace tw_harness::pool
