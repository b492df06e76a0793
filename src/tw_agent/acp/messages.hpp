#pragma once
// The ACP side of the JSON-RPC line transport: queueing outgoing messages,
// the reply builders, the error code of each AgentError kind, the params
// records of the requests tw-agent answers, and the builders of the
// notifications and permission requests it sends on its own.
//
// Includes nlohmann/json.hpp: for the server modules only.
#include "platform/json/jsonrpc.hpp"
#include "platform/json/jsonrpc_io.hpp"
#include "platform/json/json_decode.hpp"
#include "tw_agent/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_agent::wire {

using types::AgentError;
using types::ContentBlock;
using types::PricingIdentity;

// One outgoing JSON-RPC message.
using WireMsg = nlohmann::json;
// A sending end of the outbound queue (copies share it; the writer ends
// when the last one is released).
using Sender = platform::jsonrpc::FrameWriter::Sender;

inline constexpr std::size_t kOutboundCapacity = 64;
// ACP's codes: -32000 is "Authentication required" (a lost or refused
// login, what an ACP client answers with "sign in"), -32002 a resource the
// agent does not know (here the model); every other failure of the agent
// is JSON-RPC's internal error, so no client mistakes an outage for a login.
inline constexpr std::int32_t kAuthRequired = -32000;
inline constexpr std::int32_t kModelNotFound = -32002;
inline constexpr std::int32_t kAgentFailure = platform::jsonrpc::kInternalError;

// Waits for room and queues `msg`; dropped silently when the writer is gone.
boost::asio::awaitable<void> send(Sender tx, WireMsg msg);
// The same, but waits until the message was written: false when the writer
// is gone (or goes) before writing it, so the caller knows it was not delivered.
boost::asio::awaitable<bool> send_checked(Sender tx, WireMsg msg);

WireMsg ok(nlohmann::json id, nlohmann::json result);
WireMsg err(nlohmann::json id, std::int32_t code, std::string_view message);

// The code of an error reply for an AgentError: InvalidParams -32602,
// LlmAuth -32000, LlmModelNotFound -32002, every other kind -32603.
std::int32_t error_code(const AgentError& error);

// ---- incoming messages ----------------------------------------------------

// The params of one incoming message together with the tree they were read
// from: a member given twice is still there, so decoding can refuse it
// (the generic value keeps only the last one). A value (absent: null) makes
// a tree of its own, where no repeated members are possible.
using Params = platform::jsonrpc::Payload;

// One incoming line: its classification (platform::jsonrpc::classify) and,
// for a request or notification, its params ("params" of the message is
// left null there; `params` holds them).
struct Incoming {
  platform::jsonrpc::Message message;
  Params params;
};
// A line that is not one JSON value is Invalid -32700 "jsonrpc: parse: "
// with the reader's text, id null.
Incoming read_incoming(std::string_view line);

// ---- params of the requests answered here --------------------------------

// Each record lists its members in declared order for the array form.
struct InitializeParams {
  std::uint32_t protocol_version = 0;
  std::optional<nlohmann::json> client_capabilities;
  static const platform::json::Struct<InitializeParams>& json_decoder();
  static const std::vector<std::string_view>& member_names();
};

struct SetModelParams {
  std::string session_id;
  std::string model_id;
  static const platform::json::Struct<SetModelParams>& json_decoder();
  static const std::vector<std::string_view>& member_names();
};

struct SessionCancelParams {
  std::string session_id;
  static const platform::json::Struct<SessionCancelParams>& json_decoder();
  static const std::vector<std::string_view>& member_names();
};

// session/close: "sessionId" required.
struct SessionCloseParams {
  std::string session_id;
  static const platform::json::Struct<SessionCloseParams>& json_decoder();
  static const std::vector<std::string_view>& member_names();
};

struct SessionSteerParams {
  std::string session_id;
  std::vector<ContentBlock> prompt;
  std::string expected_run_id;
  static const platform::json::Struct<SessionSteerParams>& json_decoder();
  static const std::vector<std::string_view>& member_names();
};

// session/prompt: both members required.
struct SessionPromptParams {
  std::string session_id;
  std::vector<ContentBlock> prompt;
  static const platform::json::Struct<SessionPromptParams>& json_decoder();
  static const std::vector<std::string_view>& member_names();
};

// session/new: "cwd" required, "mcpServers" (missing = none), "systemPrompt".
struct SessionNewParams {
  std::string cwd;
  std::vector<types::McpServerStdio> mcp_servers;
  std::optional<std::string> system_prompt;
  static const platform::json::Struct<SessionNewParams>& json_decoder();
  static const std::vector<std::string_view>& member_names();
};

// Params that are an object are read by member name, an array by position
// (members in declared order); anything else, null included, is refused
// with the reader's invalid-type text, and a known member given twice with
// "duplicate field `name`". The error is the reader's text.
template <class T>
std::expected<T, std::string> decode_params(const platform::json::Node& params);
template <class T>
std::expected<T, std::string> decode_params(const Params& params) {
  return params.with_node(
      [](const platform::json::Node& node, const platform::json::Document*) { return decode_params<T>(node); });
}

// ---- notifications and permission requests ------------------------------

WireMsg session_update(std::string_view session_id, nlohmann::json update);
WireMsg goose_session_update(std::string_view session_id, nlohmann::json update);
// The sign of life sent while a model call is pending. It is an extension
// notification (a method name beginning with "_"), which ACP clients that do
// not know it ignore; no session update kind means "still working", and an
// unknown kind is refused by clients that check the update's schema.
inline constexpr std::string_view kKeepaliveMethod = "_tarnwick/keepalive";
WireMsg keepalive(std::string_view session_id);
// Sets update["_meta"] to {"goose": meta}, then wraps it as session_update.
WireMsg session_update_with_goose_meta(std::string_view session_id, nlohmann::json update, nlohmann::json meta);

// The "usage_update" object: "used" is input (0 when unknown) plus output
// when known, saturating; each known count as its "accumulated..." member.
nlohmann::json usage_update_payload(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
                                    std::optional<std::uint64_t> cached_input,
                                    std::optional<std::uint64_t> cache_write, std::optional<std::uint64_t> total,
                                    std::string_view model, const std::optional<PricingIdentity>& pricing);

WireMsg request_permission(nlohmann::json id, nlohmann::json params);
// Below version 2 the "toolCall" form with "kind": "other"; from 2 the
// "title" and "subject" form.
nlohmann::json request_permission_params(std::uint32_t protocol_version, std::string_view session_id,
                                         std::string_view tool_call_id, std::string_view title,
                                         nlohmann::json arguments);
nlohmann::json permission_options();

}  // namespace tw_agent::wire
