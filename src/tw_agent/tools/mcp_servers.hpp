#pragma once
// The MCP servers of one session: each runs as a child process in its own
// process group, speaking MCP over its stdin and stdout. The registry starts
// them, registers their tools under qualified names (server "__" tool), calls
// tools and hooks, kills servers that misbehave and restarts dead ones on
// demand with a growing, jittered delay. Everything runs on the io thread, so
// a server's state is replaced as a whole and read through snapshots.
#include "platform/rt/process.hpp"
#include "platform/rt/rt.hpp"
#include "tw_agent/config.hpp"
#include "tw_agent/tools/mcp_peer.hpp"
#include "tw_agent/types.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw_agent::mcp {

using types::AgentError;
using types::ToolDef;
using types::ToolResult;
using types::ToolResultContent;

inline constexpr std::size_t kMaxServers = 16;
inline constexpr std::size_t kMaxTools = 128;
inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxQualifiedNameBytes = 64;
inline constexpr std::size_t kMaxDescriptionBytes = 1024;
inline constexpr std::size_t kMaxSchemaBytes = 4096;
inline constexpr std::size_t kHookBudgetBytes = 16384;

// The variables of our own environment a server inherits, in this order.
// The agent's key and owner attestation are not among them: a server gets
// those only through its own `env` entries.
const std::vector<std::string_view>& inherited_env_names();

// Random bytes for restart jitter; false when the source failed.
using Entropy = std::function<bool(std::span<std::uint8_t>)>;
Entropy system_entropy();

// What the registry takes from its surroundings; tests replace them.
struct Deps {
  platform::rt::Clock* clock = &platform::rt::real_clock();
  Entropy entropy = system_entropy();
  // Our own environment, read for the inherited variables.
  config::Env environment = config::Env::process();
};

// How to launch one server.
struct ServerLaunch {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<types::EnvVar> env;
  std::filesystem::path cwd;
};

struct Alive {
  std::optional<std::uint32_t> pgid;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<const std::vector<std::string>> tool_names;
  // The process itself: kills go through it, and releasing it reaps it.
  std::shared_ptr<platform::process::Child> child;
  // Where, and on which clock, the grace of ending its group runs.
  boost::asio::any_io_executor executor;
  platform::rt::Clock* clock = nullptr;
};

struct Dead {
  std::string last_error;
  platform::rt::Clock::time_point next_retry_at;
  std::shared_ptr<const std::vector<std::string>> tool_names;
  std::uint32_t attempts = 0;
};

using ClientState = std::variant<Alive, Dead>;

class Server {
 public:
  Server(std::string name, ServerLaunch launch, ClientState state);
  // Ends the process group of a server still alive (reason "drop").
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string name;
  const ServerLaunch launch;

  std::shared_ptr<const ClientState> snapshot() const { return state_; }
  void replace(ClientState next) { state_ = std::make_shared<const ClientState>(std::move(next)); }
  // Replaces the state only when it is still `expected`; true when it did.
  bool compare_and_swap(const std::shared_ptr<const ClientState>& expected, ClientState next);

  platform::rt::Mutex restart_lock;

 private:
  std::shared_ptr<const ClientState> state_;
};

// Started server: what spawn_one hands over.
struct Started {
  std::optional<std::uint32_t> pgid;
  std::shared_ptr<Peer> peer;
  std::vector<ListedTool> tools;
  std::shared_ptr<platform::process::Child> child;
  boost::asio::any_io_executor executor;
};

// Coroutines here take their arguments by value: a task may start after the
// caller's temporaries are gone.
//
// Launches one server and runs the handshake and the tool listing, each
// under its own deadline of `init_timeout`. A server that lists more than
// `max_tools` tools fails with "too many tools (>128)" as soon as it does.
// On failure (or when abandoned) the process group is ended (reason
// "spawn_dropped").
platform::rt::Task<std::expected<Started, AgentError>> spawn_one(ServerLaunch launch,
                                                                 std::chrono::seconds init_timeout, Deps deps,
                                                                 std::size_t max_tools = kMaxTools);

// Restart delay of attempt n: min(base * 2^(n-1), max) with ±20 % jitter,
// in whole milliseconds (attempt 0 counts as 1, the exponent stops at 20).
std::chrono::milliseconds backoff(std::uint32_t attempt, std::chrono::milliseconds base,
                                  std::chrono::milliseconds max, const Entropy& entropy);

// "{step} {server}: timeout after {seconds}s"
std::string timeout_msg(std::string_view step, std::string_view server, std::uint64_t seconds);

// The schema, or an empty object when its compact form exceeds 4096 bytes
// (with a warning naming the tool).
nlohmann::json cap_schema(std::string_view qualified_name, nlohmann::json schema);

// MCP result content to result parts under a total budget (text, image data
// and media types) and a text budget.
std::vector<ToolResultContent> tool_result_content(const nlohmann::json& items, std::size_t total_budget,
                                                   std::size_t text_budget);

// Validates a server name: 1..128 bytes of ASCII letters, digits, "_" and
// "-", without "__".
bool valid_name(std::string_view name);
// A tool name as MCP allows it: 1..128 bytes of ASCII letters, digits, "_",
// "-" and ".".
bool listed_name(std::string_view name);
// A name every provider takes for a tool: 1..64 bytes of ASCII letters,
// digits, "_" and "-".
bool offered_name(std::string_view name);
// The name a tool is offered under when "server__tool" is not one a
// provider takes or is taken: the tool's other bytes as "_", and when too
// long (or `tagged`) cut to make room for "_" and 8 hex digits of a hash of
// its own name.
std::string mapped_name(std::string_view server, std::string_view own, bool tagged);

struct RestartTicket {
  std::uint32_t attempt = 0;
  std::shared_ptr<const std::vector<std::string>> tool_names;
};
// Nothing (alive), a ticket for a due restart, or why the server cannot be
// used now (exhausted or recovering).
std::expected<std::optional<RestartTicket>, AgentError> check_restart_state(const Server& server,
                                                                           std::uint32_t max_attempts,
                                                                           platform::rt::Clock::time_point now);
// When a dead server that may still be restarted is not due yet: the
// instant it is; nothing otherwise (alive, exhausted, or due now).
std::optional<platform::rt::Clock::time_point> restart_due_later(const Server& server, std::uint32_t max_attempts,
                                                                 platform::rt::Clock::time_point now);

class McpRegistry : public std::enable_shared_from_this<McpRegistry> {
 public:
  struct ToolEntry {
    std::string own_name;
    std::size_t server_index = 0;
  };

  // Starts the servers one after another and registers their tools. On
  // failure every server already started is killed.
  static platform::rt::Task<std::expected<std::shared_ptr<McpRegistry>, AgentError>> spawn_all(
      std::vector<types::McpServerStdio> entries, std::filesystem::path cwd, config::Config config,
      Deps deps = {});

  // An empty registry with the restart settings of `config`.
  McpRegistry(const config::Config& config, Deps deps);

  const std::vector<ToolDef>& tool_defs() const { return tool_defs_; }
  const std::vector<std::shared_ptr<Server>>& servers() const { return servers_; }
  const std::map<std::string, ToolEntry>& tools() const { return tools_; }
  std::chrono::milliseconds restart_base() const { return restart_base_; }
  std::chrono::milliseconds restart_max() const { return restart_max_; }
  std::uint32_t restart_max_attempts() const { return restart_max_attempts_; }
  std::chrono::seconds init_timeout() const { return init_timeout_; }

  // The tools to offer the model now, in registration order.
  bool is_offered(const ToolDef& def) const;
  std::vector<ToolDef> offered_tools() const;
  bool is_hook(std::string_view qualified_name) const;
  std::optional<std::string> server_of(std::string_view qualified_name) const;

  // One tool call; callers bound it with their own deadline. Cancellation
  // through `cancel` (true = cancelled) sends the server a cancellation
  // notification and fails with Cancelled. The agent's key is masked in the
  // result's texts and in the error.
  platform::rt::Task<std::expected<ToolResult, AgentError>> call(std::string qualified_name, std::string call_id,
                                                                 nlohmann::json arguments, std::size_t total_budget,
                                                                 std::size_t text_budget,
                                                                 platform::rt::WatchReceiver<bool> cancel);

  // Runs the hook tool `hook_name` on the selected servers that have it,
  // concurrently, each under `timeout`; the non-blank successful outputs
  // as (server name, text), in server order.
  platform::rt::Task<std::vector<std::pair<std::string, std::string>>> call_hooks(
      std::string hook_name, nlohmann::json arguments, std::chrono::milliseconds timeout,
      config::HookServers hook_servers);

  // Marks the named server dead and ends its process group (SIGTERM, then
  // SIGKILL after at most kServerTermGrace), when it is alive.
  void kill_server(std::string_view name, std::string_view reason);
  // The same for a server whose connection `peer` failed, when that is
  // still its current connection.
  void kill_and_mark_dead_if_current(Server& server, const std::shared_ptr<Peer>& peer, std::string_view reason);

  // Restarts a dead server (the step of a call that finds it dead): at once
  // when due, else once due, waiting meanwhile (a cancellation through
  // `cancel` ends the wait with Cancelled; the caller's deadline bounds it).
  platform::rt::Task<std::expected<void, AgentError>> maybe_restart(std::shared_ptr<Server> server,
                                                                    platform::rt::WatchReceiver<bool> cancel);

  std::uint32_t hook_timeout_count(std::string_view server_name) const;

 private:
  friend platform::rt::Task<void> shutdown_servers(std::vector<std::shared_ptr<McpRegistry>>,
                                                   std::chrono::milliseconds, std::chrono::milliseconds);
  std::expected<void, AgentError> register_tools(std::size_t server_index, const std::vector<ListedTool>& listed);
  platform::rt::Task<std::expected<ToolResult, AgentError>> call_server(std::string qualified_name,
                                                                        std::string call_id, nlohmann::json arguments,
                                                                        std::size_t total_budget,
                                                                        std::size_t text_budget,
                                                                        platform::rt::WatchReceiver<bool> cancel);
  platform::rt::Task<std::expected<ToolResult, AgentError>> do_call(std::shared_ptr<Server> server, Alive alive,
                                                                    std::string qualified_name, std::string own_name,
                                                                    std::string call_id, nlohmann::json arguments,
                                                                    std::size_t total_budget, std::size_t text_budget,
                                                                    platform::rt::WatchReceiver<bool> cancel);
  Dead dead_after_kill(std::string_view reason, std::shared_ptr<const std::vector<std::string>> tool_names) const;
  // Follows the connection of the alive `server`: when it is lost by itself
  // (its output ended, or the server exited while something it started
  // still holds the pipe), the server is killed with its group and marked
  // dead at once, so the next call restarts it instead of failing.
  void watch_connection(const std::shared_ptr<Server>& server);
  // One restart of a server whose ticket was taken under its restart lock.
  platform::rt::Task<std::expected<void, AgentError>> restart(std::shared_ptr<Server> server, RestartTicket ticket);

  Deps deps_;
  std::vector<ToolDef> tool_defs_;
  std::vector<std::shared_ptr<Server>> servers_;
  std::chrono::milliseconds restart_base_;
  std::chrono::milliseconds restart_max_;
  std::chrono::seconds init_timeout_;
  std::map<std::string, ToolEntry> tools_;
  std::map<std::string, std::uint32_t, std::less<>> hook_timeouts_;
  std::uint32_t restart_max_attempts_;
};

// How long a server whose input was closed at shutdown may take to exit by
// itself (it removes its temporary files then) before its group is ended.
inline constexpr std::chrono::milliseconds kServerExitGrace{2000};
// How long a server may take to exit after SIGTERM before its group gets
// SIGKILL. Every path that ends a server goes through SIGTERM first: a
// server that runs commands in process groups of their own (tw-dev-mcp's
// shell does) ends them on SIGTERM, while a SIGKILL to the server's group
// never reaches them. tw-dev-mcp gives its commands 200 ms between their
// SIGTERM and SIGKILL, so this grace is longer; a server that exits sooner
// is not waited for.
inline constexpr std::chrono::milliseconds kServerTermGrace{1000};

// Ends the servers of `registries` that are still alive: closes their input,
// waits up to `grace` (one deadline for all) for them to exit by themselves,
// then ends the group of each that is still running as every path ends a
// server (SIGTERM, then SIGKILL once it exited or `term_grace` passed); every
// process is reaped and what a server left in its group is killed.
// Afterwards every server is dead for good (nothing restarts it). Bounded: a
// server that ignores the closed input and SIGTERM costs grace + term_grace
// (and at most term_grace more to be reaped after its SIGKILL).
platform::rt::Task<void> shutdown_servers(std::vector<std::shared_ptr<McpRegistry>> registries,
                                          std::chrono::milliseconds grace = kServerExitGrace,
                                          std::chrono::milliseconds term_grace = kServerTermGrace);

// Sends "notifications/cancelled" for request `request_id` in a detached
// task and returns at once; a failure is only logged.
void fire_and_forget_cancel(const boost::asio::any_io_executor& ex, std::shared_ptr<Peer> peer,
                            std::int64_t request_id, std::string qualified_name);

}  // namespace tw_agent::mcp
