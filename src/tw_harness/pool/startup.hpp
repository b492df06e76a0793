#pragma once
// Turning the configuration into running, initialised agents: the settings
// every spawn needs, the pool's slots started one after another, a single
// replacement agent, and the helpers of the auth subcommands.
#include "tw_harness/config/config.hpp"
#include "tw_harness/pool/agent.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tw_harness::pool {

struct PoolStartup {
  std::string agent_command;
  std::vector<std::string> agent_args;
  std::vector<std::pair<std::string, std::string>> agent_env;
  std::optional<std::string> model;
  std::optional<std::string> effort_level;
  std::optional<observer::ObserverHandle> observer;
  std::uint32_t agents = 1;
  bool inject_codex_network = false;
  // How clients time their requests (tests scale them).
  acp::ClientOptions client_options;
  // The limit of one agent's initialize in the pool.
  std::chrono::nanoseconds init_timeout = std::chrono::seconds(60);

  static PoolStartup from_config(const config::Config& config, std::optional<observer::ObserverHandle> observer);
};

// A started and initialised agent, before it becomes an OwnedAgent.
struct SpawnedAgent {
  acp::AcpClient client;
  std::uint32_t protocol_version = 1;
  std::string name;  // normalised
};

// Starts the agents in slot order; a slot whose agent fails to start stays
// empty. Fails with "all {} agents failed to start: cannot continue", or with
// "pool initialization cancelled by shutdown" when `shutdown` changes during
// an initialize (every agent started so far is shut down).
platform::rt::Task<std::expected<std::vector<std::optional<OwnedAgent>>, std::string>> initialize_agent_slots(
    const PoolStartup& startup, platform::rt::WatchReceiver<bool>* shutdown = nullptr);

// One replacement agent: "failed to spawn agent: {}" or "agent initialize failed: {}".
platform::rt::Task<std::expected<SpawnedAgent, std::string>> spawn_and_init(
    std::string command, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
    std::uint32_t index, std::optional<observer::ObserverHandle> observer, bool inject_codex_network,
    acp::ClientOptions options = {});

// The short-lived client of the auth subcommands: no environment, no observer.
acp::Result<acp::AcpClient> spawn_auth_client(const platform::rt::asio::any_io_executor& executor,
                                              const std::string& command, std::vector<std::string> args,
                                              acp::ClientOptions options = {});

// The agent's name from its initialize result, trimmed and ASCII lower-cased;
// "unknown" without one.
std::string normalized_agent_name(const acp::json& initialize_result);
// A copy of authMethods when it is an array, else empty.
std::vector<acp::json> extract_auth_methods(const acp::json& initialize_result);
// protocolVersion when it is a non-negative integer (its low 32 bits), else 1.
std::uint32_t protocol_version_of(const acp::json& initialize_result);

// The OwnedAgent of a started agent in slot `index`.
OwnedAgent make_owned_agent(SpawnedAgent spawned, std::uint32_t index, const std::optional<std::string>& model,
                            const std::optional<std::string>& effort_level);

}  // namespace tw_harness::pool
