#pragma once
// The MCP server list every session/new names: the configured tool server,
// with the agent's identity, the relay URL and the managed git environment
// in its environment.
#include "tw_harness/acp/mcp_server.hpp"
#include "tw_harness/config/config.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_harness {

// Empty without an MCP command; otherwise one server named after the
// command's file stem ("mcp" when it has none). Reads TW_AUTH_TAG and
// TW_ACP_DISPLAY_NAME through `env`.
std::vector<acp::McpServer> build_mcp_servers(const config::Config& config,
                                              const config::EnvLookup& env = config::process_env());

// The file stem of a command path: the last component without its last
// extension; nullopt for "", "/", "." and "..".
std::optional<std::string> command_file_stem(std::string_view command);

}  // namespace tw_harness
