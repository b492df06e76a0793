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

 private:
  std::shared_ptr<ScopeOwners> owners_ = std::make_shared<ScopeOwners>();
};

// ---- turn control and shutdown

bool signal_in_flight_task(AgentPool& pool, const platform::uuid::Uuid& channel, ControlSignal signal);
bool signal_in_flight_task_for_scope(AgentPool& pool, const SessionScope& scope, ControlSignal signal);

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
