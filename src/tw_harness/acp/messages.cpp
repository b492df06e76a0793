/*
 * Turns ACP traffic into typed values and back, and holds no state and does no I/O: the functions
 * build request parameters and permission answers, read the agent's JSON, and give errors and stop
 * reasons their text. Input from the agent is read through member and is_text, so a missing field
 * or a wrong type becomes a null pointer or false, and each reader picks its own fallback or
 * protocol error. A permission request goes through choose_permission_option, whose id and option
 * id fit the permission_response builders. The model functions read a session result in the same
 * way, and the masking functions at the end produce text without the MCP servers' environment
 * values.
 */
#include "tw_harness/acp/messages.hpp"

#include "platform/time.hpp"

#include <limits>

namespace tw_harness::acp {
namespace {

json text_blocks(const std::vector<std::string>& texts) {
  json blocks = json::array();
  for (const auto& t : texts) blocks.push_back(json{{"type", "text"}, {"text", t}});
  return blocks;
}

// The pointer refers into `value`, so it must not outlive it or a change to it, and must not be
// taken from a temporary. A key that is present with JSON null gives a pointer to that null, not
// nullptr.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Takes the null pointer that member returns for an absent key, so the two can be nested without a
// check between them. The type test must come first, since get_ref throws on a value that is not a
// string.
bool is_text(const json* v, std::string_view text) { return v && v->is_string() && v->get_ref<const std::string&>() == text; }

// With the replace handler, invalid UTF-8 in a string becomes the replacement character; the
// default handler would throw from dump.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// ---------------------------------------------------------------- errors

std::string AcpError::message() const {
  auto d = [&] { return platform::time::format_duration(duration_); };
  switch (kind_) {
    case Kind::Io: return "IO error: " + text_;
    case Kind::Json: return "JSON error: " + text_;
    case Kind::ProcessExited: return "Agent process exited unexpectedly";
    case Kind::IdleTimeout: return "Idle timeout: no agent activity for " + d();
    case Kind::HardTimeout: return "Hard turn timeout exceeded (silence " + d() + ")";
    case Kind::CancelTimeout: return "Agent did not stop within " + d() + " after cancellation";
    case Kind::RequestTimeout: return "Request timeout: agent did not respond within " + d();
    case Kind::WriteTimeout: return "Write timeout: agent stopped reading stdin (blocked for " + d() + ")";
    case Kind::Protocol: return "Protocol error: " + text_;
    case Kind::AgentReported:
      return "Agent reported error (code " + std::to_string(code_) + "): " + text_;
  }
  return {};
}

std::string_view AcpError::kind_name() const {
  switch (kind_) {
    case Kind::Io: return "Io";
    case Kind::Json: return "Json";
    case Kind::ProcessExited: return "ProcessExited";
    case Kind::IdleTimeout: return "IdleTimeout";
    case Kind::HardTimeout: return "HardTimeout";
    case Kind::CancelTimeout: return "CancelTimeout";
    case Kind::RequestTimeout: return "RequestTimeout";
    case Kind::WriteTimeout: return "WriteTimeout";
    case Kind::Protocol: return "Protocol";
    case Kind::AgentReported: return "AgentReported";
  }
  return {};
}

// ---------------------------------------------------------------- stop reasons

std::optional<StopReason> stop_reason_from_str(std::string_view text) {
  // Case is folded for ASCII letters only, independent of the locale: "End_Turn" matches end_turn.
  // Nothing is trimmed, so " end_turn" gives nullopt.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A new StopReason must be added to this list as well as to wire_text, or its text is never
  // recognised here.
  for (StopReason r : {StopReason::EndTurn, StopReason::Cancelled, StopReason::MaxTokens,
                       StopReason::MaxTurnRequests, StopReason::Refusal}) {
    if (lower == wire_text(r)) return r;
  }
  return std::nullopt;
}

// stop_reason_from_str compares its lower-cased input with these texts, so they must stay lower
// case to be matched.
std::string_view wire_text(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::Cancelled: return "cancelled";
    case StopReason::MaxTokens: return "max_tokens";
    case StopReason::MaxTurnRequests: return "max_turn_requests";
    case StopReason::Refusal: return "refusal";
  }
  return {};
}

std::string_view debug_name(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn: return "EndTurn";
    case StopReason::Cancelled: return "Cancelled";
    case StopReason::MaxTokens: return "MaxTokens";
    case StopReason::MaxTurnRequests: return "MaxTurnRequests";
    case StopReason::Refusal: return "Refusal";
  }
  return {};
}

// ---------------------------------------------------------------- builders

json build_initialize_params() {
  // The doubled braces matter: a list of key and value pairs becomes an object, while a single
  // {"customNotifications", true} would become a two-element array.
  return json{
      {"protocolVersion", 2},
      {"clientCapabilities",
       {{"_meta", {{"goose", {{"customNotifications", true}}}, {"terminal-auth", true}}},
        {"auth", {{"terminal", true}}}}},
      {"clientInfo", {{"name", "tw-harness"}, {"version", "0.1.0"}}},
  };
}

bool advertises_session_close(const json& initialize_result) {
  // The pointer is parsed once, on the first call. The capability counts only when its value is an
  // object: an empty {} is enough, while true or null is not. contains goes before at, which
  // throws when the path is absent.
  static const json::json_pointer pointer("/agentCapabilities/sessionCapabilities/close");
  return initialize_result.is_object() && initialize_result.contains(pointer) &&
         initialize_result.at(pointer).is_object();
}

json build_prompt_params(std::string_view session_id, const std::vector<std::string>& texts) {
  return json{{"sessionId", session_id}, {"prompt", text_blocks(texts)}};
}

json build_acp_steer_params(std::string_view session_id, const std::vector<std::string>& texts) {
  return build_prompt_params(session_id, texts);
}

json build_goose_steer_params(std::string_view session_id, std::string_view expected_run_id,
                              const std::vector<std::string>& texts) {
  return json{{"sessionId", session_id}, {"expectedRunId", expected_run_id}, {"prompt", text_blocks(texts)}};
}

// The id is echoed as the JSON value received, so a string id stays a string and a number stays a
// number.
json permission_response_selected(const json& request_id, std::string_view option_id) {
  return json{{"jsonrpc", "2.0"},
              {"id", request_id},
              {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", option_id}}}}}};
}

json permission_response_cancelled(const json& request_id) {
  return json{{"jsonrpc", "2.0"}, {"id", request_id}, {"result", {{"outcome", {{"outcome", "cancelled"}}}}}};
}

// Takes the first allow_once option, wherever it stands, and looks for reject_once only if there
// is none: for [reject_once "r", allow_once "a"] the choice is "a". Options of any other kind are
// never chosen, and an empty list ends in the final protocol error.
std::expected<PermissionChoice, AcpError> choose_permission_option(const json& request) {
  const json* id = member(request, "id");
  if (!id) return std::unexpected(AcpError::protocol("permission request missing id"));
  PermissionChoice choice;
  choice.id = *id;
  const json* params = member(request, "params");
  const json* options = params ? member(*params, "options") : nullptr;
  if (!options || !options->is_array()) {
    return std::unexpected(AcpError::protocol("permission request missing options"));
  }
  choice.option_count = options->size();
  for (const json& option : *options) {
    if (!is_text(member(option, "kind"), "allow_once")) continue;
    const json* option_id = member(option, "optionId");
    if (!option_id || !option_id->is_string()) {
      // An allow_once without a string optionId fails the whole request; neither a later
      // allow_once nor a reject_once is tried.
      return std::unexpected(AcpError::protocol("allow_once option missing optionId"));
    }
    choice.option_id = option_id->get<std::string>();
    choice.allow_once = true;
    return choice;
  }
  for (const json& option : *options) {
    if (!is_text(member(option, "kind"), "reject_once")) continue;
    const json* option_id = member(option, "optionId");
    // A rejection is still given when the option has no usable id: the literal "reject" takes its
    // place.
    choice.option_id = option_id && option_id->is_string() ? option_id->get<std::string>() : "reject";
    return choice;
  }
  return std::unexpected(
      AcpError::protocol("no suitable permission option found (neither allow_once nor reject_once)"));
}

AcpError agent_error_from_json(const json& error) {
  std::int64_t code = kInternalError;
  if (const json* c = member(error, "code")) {
    // The JSON library also reports unsigned values as integers, hence the second test. A code of
    // -32002 takes this branch and a parsed 5 takes the next one; a code above the int64 maximum,
    // a fraction or a string leaves kInternalError in place.
    if (c->is_number_integer() && !c->is_number_unsigned()) {
      code = c->get<std::int64_t>();
    } else if (c->is_number_unsigned() &&
               c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      code = static_cast<std::int64_t>(c->get<std::uint64_t>());
    }
  }
  const json* m = member(error, "message");
  // Without a string "message" the whole error value is used as text, so no detail from the agent
  // is lost.
  std::string message = m && m->is_string() ? m->get<std::string>() : compact(error);
  return AcpError::agent_reported(std::move(message), code);
}

// Environment values go in unmasked, as the agent needs them; mask_mcp_env hides them in a copy.
// An empty environment is sent as [], not left out.
json to_json(const McpServer& server) {
  json env = json::array();
  for (const auto& var : server.env) env.push_back(json{{"name", var.name}, {"value", var.value}});
  return json{{"name", server.name}, {"command", server.command}, {"args", server.args}, {"env", std::move(env)}};
}

json to_json(const std::vector<McpServer>& servers) {
  json list = json::array();
  for (const auto& s : servers) list.push_back(to_json(s));
  return list;
}

// ---------------------------------------------------------------- models

std::optional<json> extract_model_state(const json& result) {
  if (const json* models = member(result, "models")) return *models;
  return std::nullopt;
}

std::vector<json> extract_model_config_options(const json& result) {
  std::vector<json> out;
  const json* options = member(result, "configOptions");
  if (!options || !options->is_array()) return out;
  for (const json& option : *options) {
    if (is_text(member(option, "category"), "model")) out.push_back(option);
  }
  return out;
}

// The first thought_level option decides: if its id is unusable the result is nullopt, even when a
// later one has a good id. "id" is consulted only when "configId" is absent, not when it has the
// wrong type.
std::optional<std::string> extract_thought_level_config_id(const json& result) {
  const json* options = member(result, "configOptions");
  if (!options || !options->is_array()) return std::nullopt;
  for (const json& option : *options) {
    if (!is_text(member(option, "category"), "thought_level")) continue;
    const json* id = member(option, "configId");
    if (!id) id = member(option, "id");
    if (id && id->is_string()) return id->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

bool options_offer(const json& option, std::string_view model_id) {
  const json* values = member(option, "options");
  if (!values || !values->is_array()) return false;
  for (const json& v : *values) {
    if (is_text(member(v, "value"), model_id)) return true;
  }
  return false;
}

bool models_offer(const json* models, std::string_view model_id) {
  const json* available = models ? member(*models, "availableModels") : nullptr;
  if (!available || !available->is_array()) return false;
  for (const json& m : *available) {
    if (is_text(member(m, "modelId"), model_id)) return true;
  }
  return false;
}

}  // namespace

// A config option offering the model wins over the "models" list, so a model found in both gives
// ConfigOption. Options without a string id are passed over, because the switch has to name the
// option.
std::optional<ModelSwitchMethod> resolve_model_switch_method(const json& result, std::string_view model_id) {
  for (const json& option : extract_model_config_options(result)) {
    const json* id = member(option, "configId");
    if (!id) id = member(option, "id");
    if (!id || !id->is_string()) continue;
    const json* values = member(option, "options");
    if (!values || !values->is_array() || values->empty()) continue;
    if (options_offer(option, model_id)) {
      return model_switch::ConfigOption{id->get<std::string>(), std::string(model_id)};
    }
  }
  if (models_offer(member(result, "models"), model_id)) return model_switch::SetModel{std::string(model_id)};
  return std::nullopt;
}

// Unlike resolve_model_switch_method, this needs no option id: it tells only whether the model is
// listed, not how to switch to it.
bool model_in_catalog(const std::vector<json>& model_config_options, const std::optional<json>& models_state,
                      std::string_view model_id) {
  for (const json& option : model_config_options) {
    if (options_offer(option, model_id)) return true;
  }
  return models_state && models_offer(&*models_state, model_id);
}

// Values from `source` win, except that two objects under the same key are merged:
// {"a":{"x":1,"y":2}} with {"a":{"y":3},"b":4} gives {"a":{"x":1,"y":3},"b":4}. Arrays are
// replaced whole, and a null overwrites rather than removes. Both arguments should be objects,
// since key() and indexing by name throw on other filled types.
void deep_merge(json& target, json source) {
  for (auto src = source.begin(); src != source.end(); ++src) {
    auto it = target.find(src.key());
    if (it != target.end() && it->is_object() && src->is_object()) {
      deep_merge(*it, std::move(*src));
    } else {
      target[src.key()] = std::move(*src);
    }
  }
}

json mask_mcp_env(const json& message) {
  json copy = message;
  const json* params = member(message, "params");
  const json* servers = params ? member(*params, "mcpServers") : nullptr;
  if (!servers || !servers->is_array()) return copy;
  // The checks above ran on `message`, so both keys exist in the copy and indexing inserts
  // nothing. Only each "value" is replaced; variable names, command and args remain, and an entry
  // without "value" gains none.
  for (json& server : copy["params"]["mcpServers"]) {
    if (!server.is_object()) continue;
    auto env = server.find("env");
    if (env == server.end() || !env->is_array()) continue;
    for (json& entry : *env) {
      if (entry.is_object() && entry.contains("value")) entry["value"] = kMaskedValue;
    }
  }
  return copy;
}

std::string masked_wire_text(const json& message) {
  const json* params = member(message, "params");
  // Messages without mcpServers are serialised directly, which spares them the deep copy that
  // masking makes.
  if (!params || !member(*params, "mcpServers")) return compact(message);
  return compact(mask_mcp_env(message));
}

}  // namespace tw_harness::acp
