#pragma once
// The JSON of every ACP message the harness writes, and the readers of the
// parts of the agent's answers it cares about. Pure functions.
//
// Includes nlohmann/json.hpp: for the ACP modules and their direct users.
#include "platform/scrub.hpp"
#include "tw_harness/acp/error.hpp"
#include "tw_harness/acp/mcp_server.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw_harness::acp {

using nlohmann::json;

enum class StopReason { EndTurn, Cancelled, MaxTokens, MaxTurnRequests, Refusal };

// ASCII case-insensitive match of the five wire texts; nullopt otherwise.
std::optional<StopReason> stop_reason_from_str(std::string_view text);
std::string_view wire_text(StopReason reason);
// The variant name ("EndTurn", ...), for logs.
std::string_view debug_name(StopReason reason);

namespace model_switch {
struct ConfigOption {
  std::string config_id;
  std::string value;
  friend bool operator==(const ConfigOption&, const ConfigOption&) = default;
};
struct SetModel {
  std::string model_id;
  friend bool operator==(const SetModel&, const SetModel&) = default;
};
}  // namespace model_switch
using ModelSwitchMethod = std::variant<model_switch::ConfigOption, model_switch::SetModel>;

enum class SteerTransport { Goose, SessionSteering };

inline constexpr std::string_view kGooseSteerMethod = "_goose/unstable/session/steer";
inline constexpr std::string_view kSessionSteeringMethod = "_session/steering";
inline constexpr std::string_view kSessionCloseMethod = "session/close";
// tw-agent's sign of life while its model call is pending. Like every line
// read during a turn it pushes the idle deadline back; nothing else is done
// with it and nothing is logged. Older agents send it as a session/update of
// kind "keepalive", read as quietly.
inline constexpr std::string_view kKeepaliveMethod = "_tarnwick/keepalive";
// An agent's answer to a close of a session it does not know (or no longer
// has): the session is closed all the same.
inline constexpr std::int64_t kResourceNotFound = -32002;
// ACP's "Authentication required" (its SDK's RequestError.authRequired()):
// the agent's login is missing or was refused, whichever agent says so.
inline constexpr std::int64_t kAuthRequired = -32000;
// JSON-RPC's internal error: also the code of an error object whose own
// code is missing or unusable, which says nothing about a login.
inline constexpr std::int64_t kInternalError = -32603;

// Whether an initialize result advertises session/close: its
// agentCapabilities.sessionCapabilities.close is an object ({} or with
// members); absent, null or any other value does not.
bool advertises_session_close(const json& initialize_result);

json build_initialize_params();
json build_prompt_params(std::string_view session_id, const std::vector<std::string>& texts);
json build_acp_steer_params(std::string_view session_id, const std::vector<std::string>& texts);
json build_goose_steer_params(std::string_view session_id, std::string_view expected_run_id,
                              const std::vector<std::string>& texts);

// {"jsonrpc":"2.0","id":id,"result":{"outcome":{"outcome":"selected","optionId":option}}}
json permission_response_selected(const json& request_id, std::string_view option_id);
// {"jsonrpc":"2.0","id":id,"result":{"outcome":{"outcome":"cancelled"}}}
json permission_response_cancelled(const json& request_id);

// The option a permission request is answered with: the first allow_once,
// else the first reject_once (its optionId, or "reject"); Protocol errors for
// a missing id, missing options, an allow_once without optionId, or neither kind.
struct PermissionChoice {
  json id;
  std::size_t option_count = 0;
  std::string option_id;
  bool allow_once = false;
};
std::expected<PermissionChoice, AcpError> choose_permission_option(const json& request);

// The AgentReported error of a JSON-RPC "error" member.
AcpError agent_error_from_json(const json& error);

// JSON values as McpServer entries of session/new ({"args","command","env","name"}).
json to_json(const McpServer& server);
json to_json(const std::vector<McpServer>& servers);

std::optional<json> extract_model_state(const json& session_new_result);
std::vector<json> extract_model_config_options(const json& session_new_result);
std::optional<std::string> extract_thought_level_config_id(const json& session_new_result);
std::optional<ModelSwitchMethod> resolve_model_switch_method(const json& session_new_result,
                                                             std::string_view model_id);
bool model_in_catalog(const std::vector<json>& model_config_options,
                      const std::optional<json>& models_state, std::string_view model_id);

// Merges `source` into `target` member by member: objects recursively, any
// other value replaces (arrays are not concatenated). Both must be objects.
void deep_merge(json& target, json source);

// A copy of a message with every "value" of the "env" entries of
// params.mcpServers masked (they carry the agent's key and attestation), for
// log lines and observer payloads.
json mask_mcp_env(const json& message);
// The compact text of mask_mcp_env(message), for the "→ {}" log line.
std::string masked_wire_text(const json& message);
inline constexpr std::string_view kMaskedValue = platform::scrub::kMask;

}  // namespace tw_harness::acp
