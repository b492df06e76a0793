#pragma once
// One agent child process and its ACP connection (JSON-RPC 2.0, one JSON
// value per line on the agent's stdin and stdout): spawning with the agent
// environment, the transport (requests, notifications, permission answers,
// unknown methods), session updates and usage, the turn read loop with its
// idle and hard deadlines and steering, the prompt exchange and cancellation.
//
// A client is owned by one task at a time (a pool slot, or a prompt task for
// the length of a turn) and lives on the io thread. Destroying it kills the
// agent's process group; the process is always reaped.
#include "platform/rt/rt.hpp"
#include "tw_harness/acp/error.hpp"
#include "tw_harness/acp/messages.hpp"
#include "tw_harness/observer/observer.hpp"
#include "tw_harness/observer/usage.hpp"
#include "tw_harness/prompt/steer.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::jsonrpc {
class ByteSource;
class ByteSink;
}  // namespace platform::jsonrpc

namespace tw_harness::acp {

using Duration = std::chrono::nanoseconds;
using TimePoint = platform::rt::Clock::time_point;
template <typename T>
using Result = std::expected<T, AcpError>;

// The transport's limits (the defaults are the protocol's; tests scale them).
struct AcpLimits {
  std::size_t line_limit = 10'000'000;
  Duration write_timeout = std::chrono::seconds(30);
  Duration request_timeout = std::chrono::seconds(60);
  Duration shutdown_wait = std::chrono::seconds(5);
  // Clean-up after session/cancel: fallback deadline and idle limit.
  Duration cancel_grace = std::chrono::seconds(30);
  // The wait for the answer to session/close (its write has the write timeout).
  Duration close_timeout = std::chrono::seconds(10);
};

struct ClientOptions {
  platform::rt::Clock* clock = &platform::rt::real_clock();
  AcpLimits limits;
};

// The CODEX_CONFIG value given to a Codex agent: the configured values merged
// in order, then the harness's own, with sandbox_workspace_write.network_access
// set; nullopt when not enabled or nothing is configured.
Result<std::optional<std::string>> build_codex_config_env(
    const std::vector<std::pair<std::string, std::string>>& env, const std::optional<std::string>& parent,
    bool enabled);

// The usage-reading family of an agent command, from its identity.
std::optional<usage::StandardAdapterKind> adapter_kind_for(std::string_view command);

class AcpClient {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Starts the agent (own process group, piped stdin and stdout, inherited
  // working directory; its stderr copied line by line, masked, to the
  // harness's stderr) with the harness's environment changed by `env` as
  // agents need it. Returns once the process runs.
  static Result<AcpClient> spawn(const platform::rt::asio::any_io_executor& executor, const std::string& command,
                                 const std::vector<std::string>& args, const Env& env, bool inject_codex_network,
                                 ClientOptions options = {});
  // A client over given streams, without a process (tests).
  static AcpClient from_streams(const platform::rt::asio::any_io_executor& executor,
                                std::unique_ptr<platform::jsonrpc::ByteSource> agent_stdout,
                                std::unique_ptr<platform::jsonrpc::ByteSink> agent_stdin,
                                ClientOptions options = {},
                                std::optional<usage::StandardAdapterKind> adapter_kind = std::nullopt);

  AcpClient(AcpClient&&) noexcept;
  AcpClient& operator=(AcpClient&&) noexcept;
  ~AcpClient();

  // Kills the process group and waits for the agent at most 5 s. The
  // agent's last stderr lines are copied on beside whatever follows, at most
  // 5 s (a process outside the group may hold the pipe); drain_stderr waits
  // for them.
  platform::rt::Task<void> shutdown();
  // Waits, at most `limit` for all together, for the last stderr lines of
  // every agent shut down so far on `executor`'s context; what is still
  // open then is abandoned.
  static platform::rt::Task<void> drain_stderr(const platform::rt::asio::any_io_executor& executor,
                                               platform::rt::Clock& clock, Duration limit);

  // ---- transport
  platform::rt::Task<Result<void>> write_ndjson(const json& message);
  platform::rt::Task<Result<json>> send_request(std::string method, json params);
  platform::rt::Task<Result<void>> send_notification(std::string method, json params);
  platform::rt::Task<Result<json>> read_until_response(std::uint64_t id);
  // Also sets steering_supported from /_meta/steering/supported and
  // close_supported from the agent's session capabilities.
  platform::rt::Task<Result<json>> initialize();
  // The answer is awaited up to `answer_limit` (a login may take minutes).
  platform::rt::Task<Result<json>> authenticate(std::string method_id,
                                                Duration answer_limit = std::chrono::seconds(600));
  platform::rt::Task<Result<json>> session_set_config_option(std::string session_id, std::string config_id,
                                                             std::string value);
  platform::rt::Task<Result<void>> handle_permission_request(const json& request);
  // session/close {sessionId}: the answer is awaited up to the close timeout.
  // An agent's "not found" (-32002) counts as closed. Only for an agent that
  // advertised close, and never for a session whose prompt is still running.
  platform::rt::Task<Result<void>> close_session(std::string session_id);

  // ---- session updates and usage
  // True only for a tool_call update.
  bool handle_session_update(const json& notification);
  void handle_goose_usage_update(const json& notification);
  std::optional<usage::TurnUsage> take_turn_usage();
  void notify_session_spawned(const std::string& session_id);
  // The usage trackers, for whoever learns when a session ends.
  const std::shared_ptr<usage::Trackers>& usage_trackers() const;
  void set_observer_context(observer::ObserverContext context);
  void observe(std::string_view kind, json payload) const;

  // ---- turns
  platform::rt::Task<Result<json>> read_until_response_with_idle_timeout(std::uint64_t id, std::string session_id,
                                                                         Duration idle_timeout,
                                                                         TimePoint hard_deadline,
                                                                         Duration hard_window);
  platform::rt::Task<Result<StopReason>> session_prompt_blocks_with_idle_timeout(std::string session_id,
                                                                                 std::vector<std::string> texts,
                                                                                 Duration idle_timeout,
                                                                                 Duration hard_timeout);
  Result<StopReason> parse_prompt_response(const std::string& session_id, const json& result);
  platform::rt::Task<Result<StopReason>> cancel_with_cleanup(std::string session_id);
  platform::rt::Task<Result<StopReason>> cancel_with_cleanup_until(std::string session_id, TimePoint deadline);

  // ---- fields
  std::uint64_t next_id() const;
  std::optional<std::uint64_t> in_flight_prompt() const;
  std::optional<TimePoint> current_hard_deadline() const;
  // Forgets the running prompt's hard deadline (a cancel then drains under
  // its own deadline).
  void clear_hard_deadline();
  const std::optional<json>& pending_permission_id() const;
  bool permission_answered() const;
  bool steering_supported() const;
  // Whether the agent's initialize advertised session/close.
  bool close_supported() const;
  const std::optional<std::string>& active_run_id() const;
  std::optional<usage::StandardAdapterKind> adapter_kind() const;
  // Installed before a turn; taken by the turn read loop.
  void install_steer_rx(platform::rt::Receiver<pool::SteerRequest> rx);
  bool has_steer_rx() const;
  // Closes and drops the turn's steer receiver (queued steers are discarded,
  // a steer left unanswered is released) so that the next turn can install
  // its own.
  void remove_steer_rx();
  std::optional<std::uint32_t> agent_index() const;
  void set_agent_index(std::optional<std::uint32_t> index);
  void set_observer(std::optional<observer::ObserverHandle> observer);
  const std::optional<observer::ObserverHandle>& observer() const;
  const observer::ObserverContext& observer_context() const;
  platform::rt::Clock& clock() const;
  // The agent's process id (0 without a process).
  int pid() const;

 private:
  struct State;
  friend struct ClientInternals;
  explicit AcpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> st_;
};

}  // namespace tw_harness::acp
