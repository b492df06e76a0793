#pragma once
// What every prompt turn shares and what it leaves behind: the turn context
// built once at start-up, the liveness ticker the owner's observer watches,
// the seen and working reactions on the triggering events, the guards that
// undo a turn's marks on every path out of it, and the turn metric sent to
// the owner.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/keys.hpp"
#include "platform/rt/rt_sync.hpp"
#include "platform/rt/rt_task.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/acp/mcp_server.hpp"
#include "tw_harness/config/config.hpp"
#include "tw_harness/observer/observer.hpp"
#include "tw_harness/observer/usage.hpp"
#include "tw_harness/prompt/prompt_context.hpp"
#include "tw_harness/relay/relay.hpp"
#include "tw_harness/relay/rest.hpp"

namespace tw_harness::pool {

inline constexpr std::string_view kSeenMark = "\U0001F440";     // 👀
inline constexpr std::string_view kWorkingMark = "\U0001F4AC";  // 💬
inline constexpr std::size_t kReactionBatch = 10;
// Each step of a reaction runs detached and holds nothing up; its limit
// leaves room for the REST client's retries (3.5 s of waits between four
// attempts) and for a round trip of seconds on a slow link, since a step
// cut short drops its connection and the next request must set up another.
inline constexpr std::chrono::seconds kReactionAddLimit{10};
inline constexpr std::chrono::seconds kReactionRemoveLimit{10};
// Waits before a mark's removal is tried again; the last one repeats.
inline constexpr std::array<std::chrono::seconds, 5> kMarkRemovalWaits = {
    std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(20),
    std::chrono::seconds(30)};
inline constexpr std::chrono::seconds kMetricPublishLimit{3};

// The start-up inputs every prompt turn reads; shared read-only.
struct PromptContext {
  std::vector<acp::McpServer> mcp_servers;
  relay::RestClient rest;
  // Made once at start-up; every turn's copy shares its two caches. A turn
  // of a context without one asks the relay with caches of its own.
  std::optional<ChannelInfoResolver> channel_info_resolver;
  // Shared by every copy, as the resolver's caches are.
  ProfileCache profiles;
  std::optional<std::string> base_section;
  std::optional<std::string> agent_instructions;
  std::optional<std::string> team_instructions;
  std::optional<std::string> initial_message;
  // --heartbeat-prompt, or the contents of --heartbeat-prompt-file.
  std::optional<std::string> heartbeat_prompt;
  std::chrono::seconds idle_timeout{0};
  std::chrono::seconds max_turn_duration{0};
  std::chrono::seconds turn_liveness{0};  // zero: no ticker frames
  nostr::SecretKey keys;
  config::DedupMode dedup_mode = config::DedupMode::Drop;
  std::optional<nostr::PublicKey> owner_pubkey;
  std::uint32_t context_message_limit = 0;
  std::uint32_t max_turns_per_session = 0;  // 0: no proactive rotation
  bool memory = false;
  std::string cwd;
  std::optional<std::string> session_title;
  config::PermissionMode permission_mode = config::PermissionMode::BypassPermissions;
  std::string relay_url;
  std::string agent_identity;
  platform::rt::Clock* clock = &platform::rt::real_clock();  // time limits and signing times
  // The relay's WebSocket, which carries the marks (see ReactionClient),
  // and the places of the marks it carries at once.
  std::optional<relay::RelayEventPublisher> marks_socket;
  std::shared_ptr<platform::rt::Semaphore> marks_in_flight;
};

// What the reaction walks need: the relay's REST client, the agent's key
// pair that signs the reactions and the clock of their time limits.
//
// With `socket`, a mark goes over the relay's WebSocket as an EVENT whose
// OK is awaited: a backlog's marks then never take the REST pool's places
// that turns' set-up reads wait for. A mark the socket could not deliver
// (refused, unanswered within its limit, its connection lost) goes once
// more through REST, as does one the relay's rate held back. Deletions go
// through REST.
struct ReactionClient {
  relay::RestClient rest;
  nostr::SecretKey keys;
  platform::rt::Clock* clock = &platform::rt::real_clock();
  std::optional<relay::RelayEventPublisher> socket = std::nullopt;
  // Marks over the socket awaiting their OK at once (unbounded when unset):
  // a relay reads one connection's messages in order, so a backlog's marks
  // all sent at once would hold its answers to the harness's reads (a
  // catch-up's pages) behind hundreds of events to check and store. A mark
  // waiting for a place is not yet sent: its limit has not begun.
  std::shared_ptr<platform::rt::Semaphore> in_flight = nullptr;
};
// Places for marks over the relay's WebSocket: enough that a backlog's
// marks at a far relay go out well within the turns they belong to.
inline constexpr std::size_t kMarksInFlight = 8;
ReactionClient reaction_client(const PromptContext& context);

// ---- liveness

// Shared between a turn and its ticker (both on the io thread).
struct LivenessState {
  std::optional<std::string> session_id;
  bool completed = false;
};

// Emits "turn_liveness" each period after the first, with the session id
// once known; nothing without an observer or with a zero period. Ends when
// it sees `completed`, or when aborted.
platform::rt::Task<void> run_turn_liveness(observer::ObserverContext context, std::optional<std::uint32_t> agent_index,
                                           std::chrono::nanoseconds period, std::shared_ptr<LivenessState> state,
                                           std::optional<observer::ObserverHandle> observer,
                                           platform::rt::Clock& clock);

// Marks the state completed and aborts the ticker when the turn ends.
class LivenessGuard {
 public:
  LivenessGuard(platform::rt::JoinHandle<void> ticker, std::shared_ptr<LivenessState> state);
  LivenessGuard(LivenessGuard&&) = default;
  LivenessGuard& operator=(LivenessGuard&&) = delete;
  ~LivenessGuard();
  void set_session_id(std::string session_id);

 private:
  platform::rt::JoinHandle<void> ticker_;
  std::shared_ptr<LivenessState> state_;
};

// Emits one "turn_completed" (payload {}, no session id) when the turn ends.
class TurnCompletionGuard {
 public:
  TurnCompletionGuard(std::optional<std::uint32_t> agent_index, std::string turn_id,
                      std::optional<observer::ObserverHandle> observer, std::optional<platform::uuid::Uuid> channel);
  TurnCompletionGuard(TurnCompletionGuard&&) = default;
  TurnCompletionGuard& operator=(TurnCompletionGuard&&) = delete;
  ~TurnCompletionGuard();

 private:
  std::optional<std::uint32_t> agent_index_;
  std::string turn_id_;
  std::optional<observer::ObserverHandle> observer_;
  std::optional<platform::uuid::Uuid> channel_;
};

// ---- reactions

// Adds the agent's reaction to one event (after any window the relay gave,
// then within kReactionAddLimit); failures are logged.
platform::rt::Task<void> reaction_add(ReactionClient client, std::string event_id, std::string emoji);
// Deletes the agent's reactions with that emoji on the event: by their own
// ids where this process signed them (a working mark not yet sent is not
// sent any more; a seen mark still waiting for a connection is sent, then
// deleted), else found by a lookup. Tried again until it succeeds.
platform::rt::Task<void> reaction_remove(ReactionClient client, std::string event_id, std::string emoji);
// The working mark on every id, ten at a time, each group after the previous.
platform::rt::Task<void> add_working_reactions(ReactionClient client, std::vector<std::string> event_ids);
// Removes both marks of the turn's events, as reaction_remove does, in
// deletions naming up to kSeenMarkGroup marks each. The working-mark task
// need not have ended: its marks not yet sent are dropped.
platform::rt::Task<void> clear_reactions(ReactionClient client, std::vector<std::string> event_ids,
                                         std::optional<platform::rt::JoinHandle<void>> working_marks = std::nullopt);
// Seen marks of events that will never be prompted (dropped by a queue cap,
// or queued in a channel the harness left) taken away in groups: one
// deletion naming up to kSeenMarkGroup marks.
inline constexpr std::size_t kSeenMarkGroup = 50;
platform::rt::Task<void> remove_seen_marks(ReactionClient client, std::vector<std::string> event_ids);

// The main loop's seen marks: each is signed when it is added, so a removal
// of the same mark knows it whether it has gone out or not. Removals go
// through one task at a time, in groups, so a flood of dropped events costs
// a few requests, not one per event at once. Used on the io thread only.
class SeenMarks {
 public:
  SeenMarks() = default;
  SeenMarks(platform::rt::asio::any_io_executor executor, ReactionClient client);
  // Starts adding the seen mark to the event; never waits.
  void add(const std::string& event_id);
  // Takes the events' seen marks away once their additions have ended; never waits.
  void remove(std::vector<std::string> event_ids);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Starts the clearing of a turn's marks when the turn ends. Disarmed when
// the turn has no event ids.
class ReactionGuard {
 public:
  ReactionGuard(platform::rt::asio::any_io_executor executor, std::vector<std::string> event_ids,
                std::optional<ReactionClient> client);
  ReactionGuard(ReactionGuard&&) = default;
  ReactionGuard& operator=(ReactionGuard&&) = delete;
  ~ReactionGuard();
  // Starts the working marks (nothing when disarmed); the clearing waits for them.
  void start_working_marks();
  bool armed() const { return client_.has_value(); }

 private:
  platform::rt::asio::any_io_executor executor_;
  std::vector<std::string> event_ids_;
  std::optional<ReactionClient> client_;
  std::optional<platform::rt::JoinHandle<void>> working_marks_;
};

// ---- turn metric

// Stop codes of a turn's metric: 0 end_turn, 1 max_tokens, 2 cancelled,
// 3 error, 4 unknown.
inline constexpr std::uint8_t kStopEndTurn = 0, kStopMaxTokens = 1, kStopCancelled = 2, kStopError = 3,
                              kStopUnknown = 4;

// The payload of a turn's metric; `now` is the signing time.
tw_core::agent_turn_metric::AgentTurnMetricPayload turn_metric_payload(
    const usage::TurnUsage& usage, std::string_view agent_identity, const std::string& turn_id,
    const std::optional<platform::uuid::Uuid>& channel, std::uint8_t stop_code,
    std::chrono::system_clock::time_point now);

// Encrypts the turn's usage to the owner and submits it as kind 44200
// (3 s limit). Nothing without usage or without an owner key; every failure
// is logged and swallowed.
platform::rt::Task<void> publish_agent_turn_metric(std::optional<usage::TurnUsage> usage, const PromptContext& context,
                                                   std::string turn_id, std::optional<platform::uuid::Uuid> channel,
                                                   std::uint8_t stop_code);

}  // namespace tw_harness::pool
