/*
 * Builds the description of one tool server from the configuration. command_file_stem supplies its
 * name, and build_mcp_servers fills its environment in two passes: defaults first, then the
 * managed entries of agent_env, which take precedence.
 */
#include "tw_harness/environment/mcp_servers.hpp"

#include "nostr/keys.hpp"
#include "nostr/nip19.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/environment/git.hpp"

#include <algorithm>

namespace tw_harness {

// "/opt/tool.v2/./" loses its slash, skips ".", finds "tool.v2" and gives "tool".
std::optional<std::string> command_file_stem(std::string_view command) {
  // The last component that is not "." (trailing slashes and "." are skipped).
  std::string_view rest = command;
  std::string_view name;
  while (!rest.empty()) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::size_t slash = rest.rfind('/');
    name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name != ".") break;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    name = {};
  }
  if (name.empty() || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A leading dot starts no extension, so ".hidden" stays whole.
  if (dot == 0 || dot == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::vector<acp::McpServer> build_mcp_servers(const config::Config& config, const config::EnvLookup& env) {
  if (config.mcp_command.empty()) return {};
  acp::McpServer server;
  auto stem = command_file_stem(config.mcp_command);
  server.name = stem && platform::utf8::is_valid(*stem) ? *stem : "mcp";
  server.command = config.mcp_command;

  std::vector<acp::EnvVar>& vars = server.env;
  vars.push_back({"TW_SERVER_URL", config.relay_url});
  // Written in nsec form; a TW_PRIVATE_KEY in agent_env replaces it as it stands.
  vars.push_back({"TW_PRIVATE_KEY", nostr::nip19::encode_nsec(config.keys)});
  for (const char* name : {"TW_AUTH_TAG", "TW_ACP_DISPLAY_NAME"}) {
    // An empty or invalid value is left out, not passed on.
    auto value = env(name);
    if (value && !value->empty() && platform::utf8::is_valid(*value)) vars.push_back({name, *value});
  }
  // Managed entries of the agent environment replace what was built so far.
  for (const auto& [name, value] : config.agent_env) {
    if (!git::is_managed_env(name)) continue;
    // Erasing first keeps each name single; if agent_env repeats a managed name, its last value
    // stays.
    std::erase_if(vars, [&](const acp::EnvVar& v) { return v.name == name; });
    vars.push_back({name, value});
  }
  return {std::move(server)};
}

}  // namespace tw_harness
