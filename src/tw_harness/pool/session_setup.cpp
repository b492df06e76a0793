/*
 * Opens a session on an agent and applies the configured settings before the first prompt. The
 * standing prompt is built first and goes out with session/new or just after it; then come the
 * model, the startup effort and the permission mode, in that order. Those three share one rule: a
 * refusal leaves the agent's default in place and set-up goes on, while a timeout or a broken
 * connection ends it and leaves the new session to be closed. The answer to session/new feeds the
 * later steps, and a model switch's answer takes its place for the effort and the reported
 * options.
 */
#include "tw_harness/pool/session_setup.hpp"

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/acp/messages.hpp"
#include "tw_harness/prompt/standing.hpp"

namespace tw_harness::pool {

namespace log = platform::log;
namespace rt = platform::rt;
using acp::AcpError;
using nlohmann::json;

namespace {

// Sorts the errors of a setting request: after these kinds the connection or process cannot be
// relied on, so set-up ends. Anything else, such as an error the agent itself reported, costs only
// that one setting.
bool is_fatal(const AcpError& e) {
  using K = AcpError::Kind;
  switch (e.kind()) {
    case K::Io:
    case K::ProcessExited:
    case K::RequestTimeout:
    case K::WriteTimeout:
    case K::Protocol: return true;
    default: return false;
  }
}

const std::string kLimitText = platform::time::format_duration(kSettingLimit);

// Used in log lines only. A method that is not ConfigOption is sent as session/set_model, which is
// why it is the fallback here.
std::string switch_label(const acp::ModelSwitchMethod& method) {
  if (const auto* c = std::get_if<acp::model_switch::ConfigOption>(&method))
    return "configOption (configId=" + c->config_id + ")";
  return "set_model";
}

// Returns a copy. A missing member, an explicit null and a parent that is no object all give null,
// so lookups can be chained without a check at each level.
json member_or_null(const json& object, const char* key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) return *it;
  }
  return nullptr;
}

// A setting request under the 5 s limit: the answer, the agent's error, or
// the limit's RequestTimeout marked as reached.
struct Limited {
  // Two layers: the optional tells whether an answer came in time, the Result inside it whether
  // that answer was a success or an error.
  std::optional<acp::Result<json>> answer;  // nullopt: the limit was reached
};

rt::Task<Limited> limited(rt::Clock& clock, rt::Task<acp::Result<json>> op) {
  auto r = co_await rt::with_timeout(clock, kSettingLimit, std::move(op));
  Limited out;
  if (r) out.answer = std::move(*r);
  co_return out;
}

// Needs desired_model to be set. There are three outcomes: the agent's answer when the switch
// worked, nullopt when the session stays on the agent's default, and an error when set-up must
// end.
rt::Task<std::expected<std::optional<json>, AcpError>> apply_model_switch(OwnedAgent& agent,
                                                                          const std::string& session_id,
                                                                          const json& new_result) {
  constexpr std::string_view kTarget = "pool::model";
  const std::string model = *agent.desired_model;
  // Taken and cleared before the first await, so the waiting request is claimed by this session
  // alone and a later one does not answer it again.
  const bool report = agent.report_session_config;
  agent.report_session_config = false;
  const json request_id = agent.switch_request_id ? json(*agent.switch_request_id) : json(nullptr);
  // A refusal answers the owner's request that still waits for its answer,
  // or tells of a `--model` the agent does not take; a request already
  // answered (an idle switch's "switched") is never answered again.
  auto refusal = [&](const char* status) {
    if (!report && agent.model_overridden) return;
    agent.client.observe("control_result",
                         json{{"modelId", model}, {"requestId", request_id}, {"status", status}, {"type", "switch_model"}});
  };
  // The agent's own session/new answer decides how the model is set. If no method comes out of it,
  // nothing is sent.
  auto method = acp::resolve_model_switch_method(new_result, model);
  if (!method) {
    log::warn(kTarget, "desired model " + model + " not found in agent's available models: proceeding with agent default");
    refusal("unsupported_model");
    co_return std::optional<json>();
  }
  const std::string label = switch_label(*method);
  // This lambda is not a coroutine: it only picks the request and returns its task, so its
  // reference captures are not needed once it has returned.
  rt::Task<acp::Result<json>> op = [&]() -> rt::Task<acp::Result<json>> {
    if (const auto* c = std::get_if<acp::model_switch::ConfigOption>(&*method))
      return agent.client.session_set_config_option(session_id, c->config_id, model);
    json params{{"modelId", model}, {"sessionId", session_id}};
    return agent.client.send_request("session/set_model", std::move(params));
  }();
  auto r = co_await limited(agent.client.clock(), std::move(op));
  // Without an answer it is unknown whether the agent took the model, so the session cannot go on
  // as if it had kept the default.
  if (!r.answer) {
    log::error(kTarget, "model set via " + label + " timed out (" + kLimitText + "): treating as fatal");
    co_return std::unexpected(AcpError::request_timeout(kSettingLimit));
  }
  if (!*r.answer) {
    const AcpError& e = r.answer->error();
    if (is_fatal(e)) {
      log::error(kTarget, "fatal error setting model " + model + " via " + label + ": " + log::peer_text(e.message()));
      co_return std::unexpected(e);
    }
    log::warn(kTarget, "failed to set model " + model + " via " + label + ": " + log::peer_text(e.message()) +
                           ": proceeding with agent default");
    refusal("failure");
    co_return std::optional<json>();
  }
  json response = std::move(**r.answer);
  log::info(kTarget, "applied model " + model + " via " + label + " on session " + session_id);
  // An answer that carries no configOptions says nothing of the catalog:
  // what the agent said last stays known.
  if (response.is_object() && response.contains("configOptions") && !response["configOptions"].is_null()) {
    // Replaced as a whole, so the options, the model state and the thought-level id come from the
    // same answer.
    agent.model_capabilities = AgentModelCapabilities{acp::extract_model_config_options(response),
                                                      acp::extract_model_state(response),
                                                      acp::extract_thought_level_config_id(response)};
  }
  // Success is told only to a request that still waits. Unlike a refusal, a model applied without
  // one raises no control_result.
  if (report)
    agent.client.observe("control_result", json{{"modelId", model},
                                                {"requestId", request_id},
                                                {"status", "switched"},
                                                {"type", "switch_model"}});
  co_return std::optional<json>(std::move(response));
}

// The option and value the agent accepted, kept so that the configuration reported later can show
// them.
struct EffortApplied {
  std::string config_id;
  std::string value;
};

// Needs effort_level to be set. `current` is the model switch's answer when there was one, because
// the options on offer can depend on the model. The result is nullopt both when no such option
// exists and when the agent refused it; a pair means it was accepted.
rt::Task<std::expected<std::optional<EffortApplied>, AcpError>> apply_startup_effort(OwnedAgent& agent,
                                                                                     const std::string& session_id,
                                                                                     const json& current) {
  constexpr std::string_view kTarget = "pool::effort";
  const std::string effort = *agent.effort_level;
  auto config_id = acp::extract_thought_level_config_id(current);
  if (!config_id) {
    log::info(kTarget, "startup effort " + effort +
                           " configured but model advertises no thought_level option: leaving agent default");
    co_return std::optional<EffortApplied>();
  }
  const std::string via = " via configId=" + *config_id;
  auto r = co_await limited(agent.client.clock(), agent.client.session_set_config_option(session_id, *config_id, effort));
  if (!r.answer) {
    log::error(kTarget, "startup effort " + effort + via + " timed out (" + kLimitText + "): treating as fatal");
    co_return std::unexpected(AcpError::request_timeout(kSettingLimit));
  }
  if (!*r.answer) {
    const AcpError& e = r.answer->error();
    if (is_fatal(e)) {
      log::error(kTarget, "fatal error applying startup effort " + effort + via + ": " + log::peer_text(e.message()));
      co_return std::unexpected(e);
    }
    log::warn(kTarget, "adapter rejected startup effort " + effort + via + ": " + log::peer_text(e.message()) +
                           ": proceeding with agent default");
    co_return std::optional<EffortApplied>();
  }
  log::info(kTarget, "applied startup effort " + effort + via + " on session " + session_id);
  co_return std::optional<EffortApplied>(EffortApplied{*config_id, effort});
}

// Succeeds when there is nothing to set, when the agent does not list the mode and when it refuses
// it. Only a timeout or a fatal error is returned as a failure.
rt::Task<std::expected<void, AcpError>> apply_permission_mode(OwnedAgent& agent, const std::string& session_id,
                                                              const json& new_result, config::PermissionMode mode) {
  constexpr std::string_view kTarget = "pool::permission";
  auto value = permission_mode_value(mode);
  // The value test comes first, since the mode check dereferences it. A mode missing from the
  // session/new answer is never requested.
  if (!value || !agent_supports_mode(new_result, *value)) co_return std::expected<void, AcpError>();
  const std::string mode_id(*value);
  auto r = co_await limited(agent.client.clock(), agent.client.session_set_config_option(session_id, "mode", *value));
  if (!r.answer) {
    log::error(kTarget, "permission mode set timed out (" + kLimitText + "): treating as fatal");
    co_return std::unexpected(AcpError::request_timeout(kSettingLimit));
  }
  if (!*r.answer) {
    const AcpError& e = r.answer->error();
    if (is_fatal(e)) {
      log::error(kTarget, "fatal error setting permission mode " + mode_id + ": " + log::peer_text(e.message()));
      co_return std::unexpected(e);
    }
    log::warn(kTarget, "failed to set permission mode " + mode_id + ": " + log::peer_text(e.message()) +
                           ": falling back to per-tool auto-approval");
    co_return std::expected<void, AcpError>();
  }
  log::info(kTarget, "applied permission mode " + mode_id + " on session " + session_id);
  co_return std::expected<void, AcpError>();
}

}  // namespace

// Works on a copy and adds at most one variable per server: the channel id in a stream channel,
// otherwise the trimmed session title. A title of "  Ada  " gives "Ada"; a blank title or a
// missing channel leaves the servers unchanged.
std::vector<acp::McpServer> mcp_servers_with_git_origin(const std::vector<acp::McpServer>& servers,
                                                        const std::optional<platform::uuid::Uuid>& channel,
                                                        const std::optional<std::string>& channel_type,
                                                        const std::optional<std::string>& session_title) {
  std::vector<acp::McpServer> out = servers;
  if (!channel) return out;
  acp::EnvVar var;
  // An unset channel_type compares unequal to "stream" and so takes the title branch.
  if (channel_type == "stream") {
    var = {"TW_GIT_ORIGIN_CHANNEL_ID", channel->to_string()};
  } else if (session_title && !platform::utf8::trim(*session_title).empty()) {
    var = {"TW_GIT_ORIGIN_AGENT_NAME", std::string(platform::utf8::trim(*session_title))};
  } else {
    return out;
  }
  for (auto& server : out) server.env.push_back(var);
  return out;
}

// Anything of an unexpected shape, such as missing modes or an entry without a string id, counts
// as not supported instead of throwing.
bool agent_supports_mode(const json& session_new_result, std::string_view mode_id) {
  const json modes = member_or_null(session_new_result, "modes");
  const json available = member_or_null(modes, "availableModes");
  if (!available.is_array()) return false;
  for (const auto& m : available) {
    const json id = member_or_null(m, "id");
    if (id.is_string() && id.get_ref<const std::string&>() == mode_id) return true;
  }
  return false;
}

// Changes the first matching option in place and stops. When nothing matches, or the value is no
// array, it does nothing.
void patch_config_option_current_value(json& config_options, std::string_view config_id, std::string_view value) {
  if (!config_options.is_array()) return;
  for (auto& option : config_options) {
    if (!option.is_object()) continue;
    auto key = option.find("configId");
    // "id" is tried only when "configId" is absent. The string test must come before get_ref,
    // which throws on any other type.
    if (key == option.end()) key = option.find("id");
    if (key == option.end() || !key->is_string() || key->get_ref<const std::string&>() != config_id) continue;
    option["currentValue"] = std::string(value);
    return;
  }
}

// nullopt means that no mode is requested and the agent keeps its own. Other modes are sent under
// their configuration name.
std::optional<std::string> permission_mode_value(config::PermissionMode mode) {
  if (mode == config::PermissionMode::Default) return std::nullopt;
  return std::string(config::to_string(mode));
}

// `agent` and `context` are references and must outlive the coroutine. `scope` serves only for the
// title and the channel: on success the id is returned and recording it under the scope is left to
// the caller. On failure after session/new, the session is already queued to be closed.
rt::Task<std::expected<std::string, AcpError>> create_session_and_apply_model(
    OwnedAgent& agent, const PromptContext& context, std::optional<std::string> core_section,
    std::optional<std::string> huddle_section, std::optional<std::string> canvas_section,
    std::optional<std::string> channel_name, std::optional<std::string> channel_type,
    std::optional<SessionScope> scope) {
  // This agent takes its prompt through a separate request that needs a session id, so it is left
  // out of session/new below.
  const bool goose = agent.name == "goose";
  // Reads from the inside out: the framed base and agent instructions, then team, core, huddle and
  // canvas. The result can be empty, hence the tests on `prompt` below.
  auto prompt = with_canvas(
      with_huddle_instructions(
          with_core(with_team(framed_system_prompt(context.cwd, context.base_section, context.agent_instructions),
                              context.team_instructions),
                    core_section),
          huddle_section),
      canvas_section);

  json meta = json::object();
  if (context.session_title) {
    std::optional<std::string_view> name;
    if (channel_name) name = *channel_name;
    std::optional<std::string_view> root;
    if (scope && scope->root_event_id()) root = *scope->root_event_id();
    meta["sessionTitle"] = config::compose_scoped_session_title(*context.session_title, name, root);
  }
  std::optional<platform::uuid::Uuid> channel;
  if (scope) channel = scope->channel_id();
  json params = json::object();
  params["cwd"] = context.cwd;
  params["mcpServers"] =
      acp::to_json(mcp_servers_with_git_origin(context.mcp_servers, channel, channel_type, context.session_title));
  // The prompt travels by one of two routes here: as an append value in _meta for the adapter
  // named below, or as a top-level field from protocol version 2 on. Another agent on an older
  // version gets no prompt in this request.
  if (prompt && !goose) {
    if (agent.name == "@agentclientprotocol/claude-agent-acp") {
      meta["systemPrompt"] = json{{"append", *prompt}};
    } else if (agent.protocol_version >= 2) {
      params["systemPrompt"] = *prompt;
    }
  }
  // Comes after both places that fill `meta`, since it is moved away here. An empty _meta is left
  // out.
  if (!meta.empty()) params["_meta"] = std::move(meta);

  auto created = co_await agent.client.send_request("session/new", std::move(params));
  // No session is known yet, so these first two failures return plainly, with nothing to abandon.
  if (!created) co_return std::unexpected(created.error());
  json new_result = std::move(*created);
  const json sid = member_or_null(new_result, "sessionId");
  if (!sid.is_string()) co_return std::unexpected(AcpError::protocol("session/new response missing sessionId"));
  const std::string session_id = sid.get<std::string>();
  log::info("acp::session", "session created: " + session_id);
  // Its usage is measured from here on: what the agent reports for it while
  // the session is set up moves its baseline, like usage between turns.
  agent.client.notify_session_spawned(session_id);
  // A set-up that fails from here on leaves the session open in the agent
  // with no scope to record it: it is closed like any dropped session.
  auto abandon = [&](AcpError e) {
    agent.session_state.drop_unrecorded(session_id);
    return std::unexpected(std::move(e));
  };

  // Tried while support is unknown or confirmed; skipped once the agent has been marked as lacking
  // it.
  if (goose && prompt && agent.goose_system_prompt != GooseSystemPrompt::No) {
    json goose_params{{"key", "tw"}, {"mode", "set"}, {"sessionId", session_id}, {"text", *prompt}};
    auto r = co_await agent.client.send_request(std::string(kGooseSystemPromptMethod), std::move(goose_params));
    if (r) {
      agent.goose_system_prompt = GooseSystemPrompt::Yes;
    } else if (r.error().kind() == AcpError::Kind::AgentReported && r.error().code() == -32601) {
      // -32601 is JSON-RPC's "method not found". The mark stays on the agent, so later sessions do
      // not ask again, and this session goes on. Any other error, even one the agent reported,
      // ends the set-up.
      agent.goose_system_prompt = GooseSystemPrompt::No;
      log::warn("pool::session", "Goose does not support its system-prompt extension; using user-message framing");
    } else {
      co_return abandon(r.error());
    }
  }

  // Filled from the first session only; later sessions keep what is known. It runs before the
  // model switch, whose answer may then replace it.
  if (!agent.model_capabilities) {
    AgentModelCapabilities caps;
    const json options = member_or_null(new_result, "configOptions");
    if (options.is_array()) caps.config_options.assign(options.begin(), options.end());
    caps.model_state = acp::extract_model_state(new_result);
    caps.thought_level_config_id = acp::extract_thought_level_config_id(new_result);
    agent.model_capabilities = std::move(caps);
  }

  std::optional<json> switched;
  if (agent.desired_model) {
    auto r = co_await apply_model_switch(agent, session_id, new_result);
    if (!r) co_return abandon(r.error());
    switched = std::move(*r);
  }
  // A reference into `switched` or `new_result`: neither may be moved from or reset while it is in
  // use below.
  const json& current = switched ? *switched : new_result;

  std::optional<EffortApplied> effort;
  if (agent.effort_level) {
    auto r = co_await apply_startup_effort(agent, session_id, current);
    if (!r) co_return abandon(r.error());
    effort = std::move(*r);
  }

  json config_options = member_or_null(current, "configOptions");
  // The options were read before the effort was set, so its new value is written into this copy;
  // otherwise the report would show the old one.
  if (effort) patch_config_option_current_value(config_options, effort->config_id, effort->value);
  json captured = json::object();
  captured["configOptions"] = std::move(config_options);
  // True only when an override was really applied: one the agent refused leaves `switched` empty
  // and is reported as false.
  captured["modelOverridden"] = agent.model_overridden && switched.has_value();
  captured["models"] = member_or_null(current, "models");
  // Taken from session/new even after a model switch, the same source apply_permission_mode
  // checks.
  captured["modes"] = member_or_null(new_result, "modes");
  captured["relayUrl"] = context.relay_url;
  // Sent before the permission mode is requested, so the modes shown are those the session opened
  // with, and the report goes out even if that last step fails.
  agent.client.observe("session_config_captured", std::move(captured));

  auto mode = co_await apply_permission_mode(agent, session_id, new_result, context.permission_mode);
  if (!mode) co_return abandon(mode.error());
  co_return session_id;
}

}  // namespace tw_harness::pool
