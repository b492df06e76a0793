#pragma once
// Opening a provider session on an agent and shaping it before the first
// prompt: the system prompt where the agent takes one, the session's MCP
// servers with its git origin, the model, the startup effort, the captured
// configuration and the permission mode.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tw_harness/pool/agent.hpp"
#include "tw_harness/pool/turn.hpp"

namespace tw_harness::pool {

inline constexpr std::chrono::seconds kSettingLimit{5};
inline constexpr std::string_view kGooseSystemPromptMethod = "_goose/unstable/session/system-prompt/set";

// A copy of the servers with the session's git origin appended to every
// server's environment: the channel id for a "stream" channel, else the
// trimmed session title when there is one; unchanged without a channel.
std::vector<acp::McpServer> mcp_servers_with_git_origin(const std::vector<acp::McpServer>& servers,
                                                        const std::optional<platform::uuid::Uuid>& channel,
                                                        const std::optional<std::string>& channel_type,
                                                        const std::optional<std::string>& session_title);
// Whether the session/new result lists the mode id among modes.availableModes.
bool agent_supports_mode(const nlohmann::json& session_new_result, std::string_view mode_id);
// Sets "currentValue" of the first option whose "configId" (else "id") is the id.
void patch_config_option_current_value(nlohmann::json& config_options, std::string_view config_id,
                                       std::string_view value);
// The "mode" value a permission setting sends; nullopt for the default.
std::optional<std::string> permission_mode_value(config::PermissionMode mode);

// Opens a session with session/new and applies model, effort and permission
// mode; the new session id, or the error that ended the creation.
platform::rt::Task<std::expected<std::string, acp::AcpError>> create_session_and_apply_model(
    OwnedAgent& agent, const PromptContext& context, std::optional<std::string> core_section,
    std::optional<std::string> huddle_section, std::optional<std::string> canvas_section,
    std::optional<std::string> channel_name, std::optional<std::string> channel_type,
    std::optional<SessionScope> scope);

}  // namespace tw_harness::pool
