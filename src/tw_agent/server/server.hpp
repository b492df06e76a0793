#pragma once
// tw-agent's server: the shared App record with its session table, the
// request dispatch, the stdin read loop, start-up and shutdown, and the
// program entry with its `auth` mode.
#include "platform/json/jsonrpc_io.hpp"
#include "platform/rt/rt.hpp"
#include "tw_agent/acp/messages.hpp"
#include "tw_agent/acp/permission.hpp"
#include "tw_agent/config.hpp"
#include "tw_agent/provider/client.hpp"
#include "tw_agent/provider/model_discovery.hpp"
#include "tw_agent/tools/guidance.hpp"
#include "tw_agent/tools/mcp_servers.hpp"
#include "tw_agent/turn/prompt_run.hpp"
#include "tw_agent/types.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_agent {

inline constexpr std::string_view kLogTarget = "tw_agent";

using catalog::ModelEntry;

inline constexpr std::size_t kMaxSystemPromptBytes = 524288;

struct Session {
  std::string id;
  std::shared_ptr<const std::string> system_prompt;
  std::vector<hints::SkillEntry> skills;
  std::shared_ptr<mcp::McpRegistry> mcp;
  std::vector<HistoryItem> history;
  std::optional<std::string> model_override;
  std::optional<std::string> active_run_id;
  bool running = false;
  platform::rt::WatchSender<bool> cancel;
  std::optional<platform::rt::Sender<std::vector<ContentBlock>>> steer;
  // Ready once the latest run has given the session back and sent its
  // answer (unset before the first run): a close waits for it.
  platform::rt::OneshotReceiver<bool> run_end;
  // The request being answered: the latest prompt or steered prompt with text.
  std::optional<std::string> task;
  UsageTotal input_tokens, output_tokens, cached_input_tokens, cache_write_tokens, total_tokens;
  std::optional<std::uint64_t> last_input_tokens;
  std::optional<std::uint64_t> history_bytes_at_report;
  std::uint64_t handoffs = 0;
};

struct App {
  App(Config c, llm::Llm l, std::shared_ptr<permission::PermissionBroker> b)
      : config(std::move(c)), llm(std::move(l)), broker(std::move(b)) {}

  const Config config;
  llm::Llm llm;
  std::shared_ptr<permission::PermissionBroker> broker;
  platform::rt::Mutex sessions_lock;
  std::map<std::string, Session> sessions;  // read and written under sessions_lock
  // Sessions taken out of the table by session/close whose close has not
  // finished (their run ending, their MCP servers stopping): they still
  // count against max_sessions. Under sessions_lock.
  std::size_t closing_sessions = 0;
  // Told whenever the last close in flight has finished.
  platform::rt::Notify closes_done;
  // The Databricks model list, filled by the first discovery that succeeds;
  // models_lock is held across a discovery so that concurrent requests wait
  // for its outcome.
  platform::rt::Mutex models_lock;
  std::optional<std::vector<ModelEntry>> models;
  // The outcome of the latest discovery and how many have finished (written
  // under models_lock): a request that waited for a discovery under way
  // takes its outcome.
  std::optional<std::expected<std::vector<ModelEntry>, AgentError>> last_discovery;
  std::uint64_t discoveries_finished = 0;
  std::atomic<std::uint32_t> protocol_version{2};
  // What session/new gives the MCP registry (tests replace the clock).
  mcp::Deps mcp_deps;
  // Keepalives, tool timeouts and cancel drains of the runs.
  platform::rt::Clock* clock = &platform::rt::real_clock();
  // What session/new gives model discovery; without a token source of its
  // own it asks the LLM client's.
  catalog::DiscoveryOptions discovery;
};

// 16 lower-case hex characters from 8 bytes of the system's entropy source,
// or "rng: getrandom failed: {}".
std::expected<std::string, std::string> session_token();

// Typed params of `method` (object by name, array by position; a member
// given twice is refused), or "{method}: {reader text}".
template <class T>
std::expected<T, std::string> decode(const wire::Params& params, std::string_view method) {
  auto r = wire::decode_params<T>(params);
  if (!r) return std::unexpected(std::string(method) + ": " + r.error());
  return std::move(*r);
}

boost::asio::awaitable<void> reject(wire::Sender tx, nlohmann::json id, std::int32_t code, std::string message);

// The Databricks model list when discovery failed: empty under a model
// filter, else the configured model (trimmed) with its registry label.
std::vector<ModelEntry> discovery_error_fallback(const Config& config);

// session/prompt: the run of one prompt within a session (session_prompt.cpp).
// The session is claimed before the read loop goes on (so a session/cancel
// right behind the prompt cancels this run); the run itself is a task of its
// own. Decodes the params and claims the session, answering -32602 itself
// when either fails; otherwise announces the run and starts its task.
boost::asio::awaitable<void> spawn_prompt(std::shared_ptr<App> app, wire::Sender tx, nlohmann::json id,
                                          wire::Params params);

// session/new: answers the request itself.
boost::asio::awaitable<void> session_new(std::shared_ptr<App> app, wire::Sender tx, nlohmann::json id,
                                         wire::Params params);

// Answers one request, or hands it to a task of its own.
boost::asio::awaitable<void> handle_request(std::shared_ptr<App> app, wire::Sender tx, nlohmann::json id,
                                            std::string method, wire::Params params);
boost::asio::awaitable<void> initialize(std::shared_ptr<App> app, wire::Sender tx, nlohmann::json id,
                                        wire::Params params);
boost::asio::awaitable<void> set_model_session(std::shared_ptr<App> app, wire::Sender tx, nlohmann::json id,
                                               wire::Params params);
boost::asio::awaitable<void> steer_session(std::shared_ptr<App> app, wire::Sender tx, nlohmann::json id,
                                           wire::Params params);
boost::asio::awaitable<void> cancel_session(std::shared_ptr<App> app, wire::Params params);
// session/close: takes the session out of the table at once (whatever comes
// for it later finds it unknown) and cancels its run; a task of its own then
// waits for that run to answer, ends the session's MCP servers, frees its
// slot and answers {}. An unknown session is answered {} at once.
boost::asio::awaitable<void> close_session(std::shared_ptr<App> app, wire::Sender tx, nlohmann::json id,
                                           wire::Params params);
boost::asio::awaitable<void> cancel_all_sessions(std::shared_ptr<App> app);
// Ends the MCP servers of every session, each given the chance to exit by
// itself after its input closes (mcp::shutdown_servers), and waits for the
// closes in flight to have ended theirs.
boost::asio::awaitable<void> shutdown_all_mcp_servers(std::shared_ptr<App> app);
boost::asio::awaitable<void> handle_notification(std::shared_ptr<App> app, std::string method,
                                                 wire::Params params);

// Handles one line's content completely before returning.
boost::asio::awaitable<void> dispatch(std::shared_ptr<App> app, wire::Sender tx, std::string line);

// Reads and dispatches lines until the input ends (success) or fails.
boost::asio::awaitable<std::expected<void, platform::jsonrpc::LineError>> read_loop(
    platform::jsonrpc::LineReader& reader, std::shared_ptr<App> app, wire::Sender tx);

// How the server stopped.
enum class ServeEnd { InputEnded, InputFailed, WriterEnded };

// The server on the given streams with a built App, through the orderly
// shutdown. The caller owns the streams.
boost::asio::awaitable<ServeEnd> serve(std::shared_ptr<App> app, platform::jsonrpc::ByteSource& input,
                                       platform::jsonrpc::ByteSink& output);

// The whole ACP server on stdin/stdout: logger, configuration, LLM client,
// broker, App, writer, read loop, shutdown. Exit status it asks for: 0, or
// 1 when the input failed (an over-long line, invalid UTF-8, a read error).
boost::asio::awaitable<int> async_main();

// `text` as a double-quoted literal with backslash escapes for quotes,
// backslashes and control characters.
std::string quoted_literal(std::string_view text);

// Logs `message` at ERROR and exits with status 2 at once.
[[noreturn]] void die(std::string_view message);

// `tw-agent auth <provider>`: the Databricks browser login; the token is
// cached for later server runs.
boost::asio::awaitable<std::expected<void, std::string>> auth_subcommand(std::vector<std::string> args);

// The exit status of the process for its arguments (argument 0 the program).
std::expected<int, std::string> run(const std::vector<std::string>& args);

int main(int argc, char** argv);

}  // namespace tw_agent
