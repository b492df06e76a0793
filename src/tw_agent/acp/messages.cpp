/*
 * Builds the JSON-RPC messages the agent sends and decodes the params of those it receives. An
 * incoming line is classified by read_incoming, and its params then go through decode_params,
 * which accepts a record as an object or as an array of members in declared order. For that, each
 * record pairs a decoder with a name list, and the two must agree. Lists of servers and
 * environment variables accept both forms for their entries too. The builders only return
 * messages; queueing them is left to send and send_checked.
 */
#include "tw_agent/acp/messages.hpp"

#include "platform/json/json_positional.hpp"

#include <limits>

namespace tw_agent::wire {

namespace jr = platform::jsonrpc;
namespace pj = platform::json;
using nlohmann::json;

// The queue's result is discarded, so a caller that must know whether the message went out needs
// send_checked. Both parameters are taken by value because the coroutine may still be suspended
// when the caller's own objects are gone.
boost::asio::awaitable<void> send(Sender tx, WireMsg msg) { (void)co_await tx.send(std::move(msg)); }

boost::asio::awaitable<bool> send_checked(Sender tx, WireMsg msg) { co_return co_await tx.send_confirmed(std::move(msg)); }

WireMsg ok(json id, json result) { return jr::ok(std::move(id), std::move(result)); }

WireMsg err(json id, std::int32_t code, std::string_view message) { return jr::err(std::move(id), code, message); }

// A kind without its own case reaches the default, so a newly added AgentError kind is reported as
// kAgentFailure until it is listed here.
std::int32_t error_code(const AgentError& error) {
  switch (error.kind()) {
    case AgentError::Kind::InvalidParams:
      return jr::kInvalidParams;
    case AgentError::Kind::LlmAuth:
      return kAuthRequired;
    case AgentError::Kind::LlmModelNotFound:
      return kModelNotFound;
    default:
      return kAgentFailure;
  }
}

// ---- params ---------------------------------------------------------------

const pj::Struct<InitializeParams>& InitializeParams::json_decoder() {
  // Built once, on the first call, and shared from then on; returning a reference is sound because
  // a function-local static lives until the program ends. The other decoders and name lists here
  // follow the same pattern.
  static const auto d = pj::Struct<InitializeParams>("InitializeParams")
                            .field("protocolVersion", &InitializeParams::protocol_version)
                            .field("clientCapabilities", &InitializeParams::client_capabilities);
  return d;
}
const std::vector<std::string_view>& InitializeParams::member_names() {
  // The order is part of the wire format: item i of an array-form record takes name i. [1, {}] is
  // read as protocolVersion 1 and clientCapabilities {}. Each name must also match a field of
  // json_decoder, or the positional value would not reach its member.
  static const std::vector<std::string_view> names{"protocolVersion", "clientCapabilities"};
  return names;
}

const pj::Struct<SetModelParams>& SetModelParams::json_decoder() {
  static const auto d = pj::Struct<SetModelParams>("SetSessionModelRequest")
                            .field("sessionId", &SetModelParams::session_id)
                            .field("modelId", &SetModelParams::model_id);
  return d;
}
const std::vector<std::string_view>& SetModelParams::member_names() {
  static const std::vector<std::string_view> names{"sessionId", "modelId"};
  return names;
}

const pj::Struct<SessionCancelParams>& SessionCancelParams::json_decoder() {
  static const auto d =
      pj::Struct<SessionCancelParams>("SessionCancelParams").field("sessionId", &SessionCancelParams::session_id);
  return d;
}
const std::vector<std::string_view>& SessionCancelParams::member_names() {
  static const std::vector<std::string_view> names{"sessionId"};
  return names;
}

const pj::Struct<SessionCloseParams>& SessionCloseParams::json_decoder() {
  static const auto d =
      pj::Struct<SessionCloseParams>("CloseSessionRequest").field("sessionId", &SessionCloseParams::session_id);
  return d;
}
const std::vector<std::string_view>& SessionCloseParams::member_names() {
  static const std::vector<std::string_view> names{"sessionId"};
  return names;
}

const pj::Struct<SessionSteerParams>& SessionSteerParams::json_decoder() {
  // A missing prompt leaves an empty vector instead of failing. In the array form it cannot be
  // skipped, though, because expectedRunId is the third item.
  static const auto d = pj::Struct<SessionSteerParams>("SessionSteerParams")
                            .field("sessionId", &SessionSteerParams::session_id)
                            .field_or_default("prompt", &SessionSteerParams::prompt)
                            .field("expectedRunId", &SessionSteerParams::expected_run_id);
  return d;
}
const std::vector<std::string_view>& SessionSteerParams::member_names() {
  static const std::vector<std::string_view> names{"sessionId", "prompt", "expectedRunId"};
  return names;
}

const pj::Struct<SessionPromptParams>& SessionPromptParams::json_decoder() {
  static const auto d = pj::Struct<SessionPromptParams>("PromptRequest")
                            .field("sessionId", &SessionPromptParams::session_id)
                            .field("prompt", &SessionPromptParams::prompt);
  return d;
}
const std::vector<std::string_view>& SessionPromptParams::member_names() {
  static const std::vector<std::string_view> names{"sessionId", "prompt"};
  return names;
}

Incoming read_incoming(std::string_view line) {
  // The envelope is classified from the tree; the params, which may be
  // large, stay in it.
  jr::Classified in = jr::read_classified(line);
  return Incoming{std::move(in.message), std::move(in.params)};
}

namespace {

// The object form of a record given as an array of its members in declared
// order, or the node itself when it is not an array.
pj::Result<const pj::Node*> positional(const pj::Node& node, const std::vector<std::string_view>& names,
                                       const std::string& expecting, std::optional<pj::Node>& storage) {
  // Anything but an array passes through untouched, even a string or null, so that the struct
  // decoder refuses it in its own words.
  if (!node.is_array()) return &node;
  // Only a surplus is refused here: three items for the two names of an environment variable are
  // an invalid length. A shorter array becomes an object without its last members, and the
  // decoder's rules for missing members then apply.
  if (node.items().size() > names.size()) {
    return std::unexpected(pj::DecodeError(pj::text::invalid_length(
        node.items().size(), expecting + " with " + std::to_string(names.size()) + " elements")));
  }
  // The new object is kept in the caller's storage because the returned pointer has to outlive
  // this function.
  storage = pj::object_of_items(node, names);
  return &*storage;
}

// Decodes a record that may come in either form.
template <class T>
pj::Result<T> decode_record(const pj::Node& node, const pj::Context& context, const pj::Struct<T>& decoder,
                            const std::vector<std::string_view>& names) {
  // Must stay alive until decode returns, since object may point into it. It stays empty when the
  // node is not an array, and then nothing is copied.
  std::optional<pj::Node> storage;
  auto object = positional(node, names, decoder.expecting(), storage);
  if (!object) return std::unexpected(object.error());
  return decoder.decode(**object, context);
}

// With the names below, ["LANG", "C"] and {"name": "LANG", "value": "C"} decode to the same entry.
const pj::Struct<types::EnvVar>& env_var_decoder() {
  static const auto d =
      pj::Struct<types::EnvVar>("EnvVariable").field("name", &types::EnvVar::name).field("value", &types::EnvVar::value);
  return d;
}
const std::vector<std::string_view>& env_var_names() {
  static const std::vector<std::string_view> names{"name", "value"};
  return names;
}

// The first entry that fails ends the decoding with its error, and the entries read so far are
// dropped. An empty array gives an empty list.
pj::Result<std::vector<types::EnvVar>> decode_env_list(const pj::Node& node, const pj::Context& context) {
  if (!node.is_array()) return std::unexpected(context.invalid_type(node, "a sequence"));
  std::vector<types::EnvVar> out;
  for (const auto& item : node.items()) {
    auto v = decode_record(item, context, env_var_decoder(), env_var_names());
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// env gets decode_env_list explicitly so that its entries may be arrays as well as objects. In the
// array form, ["files", "serve"] sets name and command and leaves args and env empty.
const pj::Struct<types::McpServerStdio>& server_decoder() {
  static const auto d = pj::Struct<types::McpServerStdio>("McpServerStdio")
                            .field("name", &types::McpServerStdio::name)
                            .field("command", &types::McpServerStdio::command)
                            .field_or_default("args", &types::McpServerStdio::args)
                            .field_or_default("env", &types::McpServerStdio::env, decode_env_list);
  return d;
}
const std::vector<std::string_view>& server_names() {
  static const std::vector<std::string_view> names{"name", "command", "args", "env"};
  return names;
}

// One bad server refuses the whole list, so a session never starts from part of what was asked.
pj::Result<std::vector<types::McpServerStdio>> decode_server_list(const pj::Node& node, const pj::Context& context) {
  if (!node.is_array()) return std::unexpected(context.invalid_type(node, "a sequence"));
  std::vector<types::McpServerStdio> out;
  for (const auto& item : node.items()) {
    auto v = decode_record(item, context, server_decoder(), server_names());
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

const pj::Struct<SessionNewParams>& SessionNewParams::json_decoder() {
  // mcpServers is read through decode_server_list, which lets each server come in either form,
  // independent of the form of the enclosing record.
  static const auto d = pj::Struct<SessionNewParams>("NewSessionRequest")
                            .field("cwd", &SessionNewParams::cwd)
                            .field_or_default("mcpServers", &SessionNewParams::mcp_servers, decode_server_list)
                            .field("systemPrompt", &SessionNewParams::system_prompt);
  return d;
}
const std::vector<std::string_view>& SessionNewParams::member_names() {
  static const std::vector<std::string_view> names{"cwd", "mcpServers", "systemPrompt"};
  return names;
}

// The callback chooses between object and array form for the outermost record; nested lists make
// that choice in their own decoders. A failure is reduced to its message text, so callers have no
// decoder error type to handle.
template <class T>
std::expected<T, std::string> decode_params(const pj::Node& params) {
  auto r = pj::decode_node(
      params, [](const pj::Node& n, const pj::Context& c) { return decode_record(n, c, T::json_decoder(), T::member_names()); },
      nullptr);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// The template's body is in this source file alone, so each params record needs an instantiation
// here. A new record without one compiles at its call sites but fails to link.
template std::expected<InitializeParams, std::string> decode_params<InitializeParams>(const pj::Node&);
template std::expected<SetModelParams, std::string> decode_params<SetModelParams>(const pj::Node&);
template std::expected<SessionCancelParams, std::string> decode_params<SessionCancelParams>(const pj::Node&);
template std::expected<SessionCloseParams, std::string> decode_params<SessionCloseParams>(const pj::Node&);
template std::expected<SessionNewParams, std::string> decode_params<SessionNewParams>(const pj::Node&);
template std::expected<SessionSteerParams, std::string> decode_params<SessionSteerParams>(const pj::Node&);
template std::expected<SessionPromptParams, std::string> decode_params<SessionPromptParams>(const pj::Node&);

// ---- builders ---------------------------------------------------------------

WireMsg session_update(std::string_view session_id, json update) {
  return jr::notification("session/update",
                          json{{"sessionId", std::string(session_id)}, {"update", std::move(update)}});
}

// Carries the same params as session_update; only the method differs, its leading underscore
// marking an extension.
WireMsg goose_session_update(std::string_view session_id, json update) {
  return jr::notification("_goose/unstable/session/update",
                          json{{"sessionId", std::string(session_id)}, {"update", std::move(update)}});
}

WireMsg keepalive(std::string_view session_id) {
  return jr::notification(kKeepaliveMethod, json{{"sessionId", std::string(session_id)}});
}

WireMsg session_update_with_goose_meta(std::string_view session_id, json update, json meta) {
  // Setting a named member on an array or a string would throw, so an update that is not an object
  // is replaced by an empty one and its content is lost. A "_meta" already present is overwritten,
  // not merged.
  if (!update.is_object()) update = json::object();
  update["_meta"] = json{{"goose", std::move(meta)}};
  return session_update(session_id, std::move(update));
}

json usage_update_payload(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
                          std::optional<std::uint64_t> cached_input, std::optional<std::uint64_t> cache_write,
                          std::optional<std::uint64_t> total, std::string_view model,
                          const std::optional<PricingIdentity>& pricing) {
  // An input of 1200 and an output of 300 give 1500, and an unknown input counts as 0. The test
  // subtracts from the maximum instead of adding first, because an unsigned sum would wrap round
  // to a small number before it could be compared. The total argument plays no part in this sum.
  std::uint64_t used = input.value_or(0);
  if (output) {
    used = *output > std::numeric_limits<std::uint64_t>::max() - used ? std::numeric_limits<std::uint64_t>::max()
                                                                       : used + *output;
  }
  json p = json::object();
  p["sessionUpdate"] = "usage_update";
  p["used"] = used;
  p["contextLimit"] = 0;
  p["model"] = std::string(model);
  // An unknown count leaves its member out, while a known zero is sent as 0, so the receiver can
  // tell them apart. "used" does not make that distinction.
  if (input) p["accumulatedInputTokens"] = *input;
  if (output) p["accumulatedOutputTokens"] = *output;
  if (cached_input) p["accumulatedCachedInputTokens"] = *cached_input;
  if (cache_write) p["accumulatedCacheWriteTokens"] = *cache_write;
  if (total) p["accumulatedTotalTokens"] = *total;
  if (pricing) p["pricingIdentity"] = pricing->to_json();
  return p;
}

// Unlike the notifications above, this is a request: the client's reply carries the same id, so
// the caller must choose one it can match later.
WireMsg request_permission(json id, json params) {
  return jr::request(std::move(id), "session/request_permission", std::move(params));
}

// The client's answer names the optionId it picked, so code that reads the answer depends on these
// exact strings.
json permission_options() {
  return json::array({json{{"optionId", "allow_once"}, {"name", "Allow"}, {"kind", "allow_once"}},
                      json{{"optionId", "reject_once"}, {"name", "Deny"}, {"kind", "reject_once"}}});
}

json request_permission_params(std::uint32_t protocol_version, std::string_view session_id,
                               std::string_view tool_call_id, std::string_view title, json arguments) {
  json p = json::object();
  p["sessionId"] = std::string(session_id);
  p["options"] = permission_options();
  // Version 1 puts the title inside toolCall only, with a fixed kind.
  if (protocol_version < 2) {
    p["toolCall"] = json{{"toolCallId", std::string(tool_call_id)},
                         {"title", std::string(title)},
                         {"kind", "other"},
                         {"rawInput", std::move(arguments)}};
  } else {
    // From version 2 the title stands both at the top level and inside the subject's toolCall, and
    // "kind" is not sent. The arguments can be moved in both branches because only one of them
    // runs.
    p["title"] = std::string(title);
    p["subject"] = json{{"type", "tool_call"},
                        {"toolCall", json{{"toolCallId", std::string(tool_call_id)},
                                          {"title", std::string(title)},
                                          {"rawInput", std::move(arguments)}}}};
  }
  return p;
}

}  // namespace tw_agent::wire
