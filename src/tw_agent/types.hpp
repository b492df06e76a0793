#pragma once
// The values the agent server, the turn engine and the LLM client hand to
// each other: conversation history, tool calls and results, prompt content,
// parsed model replies, the pricing identity and the one error type of
// tw-agent. Plain owned values; JSON members are nlohmann::json, whose
// objects keep their members in ascending key order.
//
// Includes nlohmann/json.hpp: meant for tw-agent's own modules.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json_decode.hpp"

namespace tw_agent::types {

// One tool call the model asked for.
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();  // always an object
  // Further members of the provider's call record, replayed with the call.
  nlohmann::json extra = nlohmann::json::object();
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One tool offered to the model.
struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};

// One part of a tool result: a text, or an image given as base64 text.
struct ToolResultContent {
  enum class Kind { Text, Image };
  Kind kind = Kind::Text;
  std::string text;       // Text
  std::string data;       // Image: base64 text; only its header is ever decoded
  std::string mime_type;  // Image
  // Image: the width and height its header declares (read when the part is
  // made), 0 when unreadable. What a provider charges for it and whether a
  // many-picture request takes it depend on them.
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static ToolResultContent make_text(std::string text);
  static ToolResultContent make_image(std::string data, std::string mime_type);
  bool is_text() const { return kind == Kind::Text; }
  bool is_image() const { return kind == Kind::Image; }

  // Text: its bytes; image: data plus media type.
  std::uint64_t estimated_bytes() const;
  // Text: its bytes; image: media type plus a fixed 16384 (an image weighs
  // the same against the context whatever its size). The turn engine weighs
  // images by what the route's provider counts instead (provider/pictures).
  std::uint64_t context_pressure_bytes() const;
  // "[image: MIME, N base64 bytes]": what stands for an image that is not sent.
  std::string image_note() const;

  friend bool operator==(const ToolResultContent&, const ToolResultContent&) = default;
};

inline constexpr std::uint64_t kImageContextBytes = 16384;

// The width and height the header of base64 image data declares, decoding
// no more of it than the header needs; nothing when it cannot be read.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<PictureSize> declared_picture_size(std::string_view base64, std::string_view mime_type);

// A way of weighing one result part: &ToolResultContent::estimated_bytes or
// &ToolResultContent::context_pressure_bytes.
using PartMeasure = std::uint64_t (ToolResultContent::*)() const;

struct ToolResult {
  std::string call_id;
  std::vector<ToolResultContent> content;
  bool is_error = false;

  // One line per part: a text as is, an image as
  // "[image: MIME, N base64 bytes]".
  std::string text() const;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// One entry of a session's conversation.
struct HistoryItem {
  struct User {
    std::string text;
    friend bool operator==(const User&, const User&) = default;
  };
  struct Assistant {
    std::string text;
    std::vector<ToolCall> tool_calls;
    // The provider's opaque reasoning record, sent back with later requests.
    std::optional<nlohmann::json> reasoning_details;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };

  std::variant<User, Assistant, ToolResult> value;

  static HistoryItem user(std::string text);
  static HistoryItem assistant(std::string text, std::vector<ToolCall> calls = {},
                               std::optional<nlohmann::json> reasoning_details = std::nullopt);
  static HistoryItem tool_result(ToolResult result);

  const User* as_user() const { return std::get_if<User>(&value); }
  const Assistant* as_assistant() const { return std::get_if<Assistant>(&value); }
  const ToolResult* as_tool_result() const { return std::get_if<ToolResult>(&value); }

  // Byte estimate of the item, result parts weighed by `measure`.
  std::uint64_t size_with(PartMeasure measure) const;

  friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
};

// One environment entry of an MCP server launch.
struct EnvVar {
  std::string name;
  std::string value;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// One MCP server that a session asks for, run over stdio.
struct McpServerStdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVar> env;
  friend bool operator==(const McpServerStdio&, const McpServerStdio&) = default;
};

// One block of ACP prompt content, tagged by "type".
struct ContentBlock {
  enum class Kind { Text, ResourceLink, Unsupported };
  Kind kind = Kind::Unsupported;
  std::string text;  // Text
  std::string uri;   // ResourceLink

  static ContentBlock make_text(std::string text);
  static ContentBlock make_resource_link(std::string uri);
  static ContentBlock unsupported();

  // "text" needs "text", "resource_link" needs "uri", any other string type
  // is Unsupported; other members are ignored.
  struct Decoder {
    platform::json::Result<ContentBlock> decode(const platform::json::Node& n,
                                                const platform::json::Context& c) const;
  };
  static const Decoder& json_decoder();

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

enum class LlmStopReason { EndTurn, ToolUse, MaxTokens, Refusal, Other };
// "EndTurn", "ToolUse", "MaxTokens", "Refusal", "Other".
std::string_view to_string(LlmStopReason reason);

struct LlmResponse {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::string thinking;
  std::optional<std::string> model;
  std::optional<nlohmann::json> reasoning_details;
  bool input_overflow = false;
  LlmStopReason stop = LlmStopReason::Other;
  friend bool operator==(const LlmResponse&, const LlmResponse&) = default;
};

// Which price list a model's usage belongs to.
struct PricingIdentity {
  std::string authority;
  std::string model;
  std::optional<std::string> cache_class;  // "cacheClass"

  // Members "authority", "model", then "cacheClass" when present.
  nlohmann::ordered_json to_ordered_json() const;
  nlohmann::json to_json() const;
  static const platform::json::Struct<PricingIdentity>& json_decoder();
  static std::expected<PricingIdentity, std::string> from_json(const nlohmann::json& value);

  friend bool operator==(const PricingIdentity&, const PricingIdentity&) = default;
};

// The one error type of tw-agent. Every kind but Cancelled carries a detail.
class AgentError {
 public:
  enum class Kind {
    InvalidParams,
    Llm,
    LlmAuth,
    LlmModelNotFound,
    LlmContextExceeded,
    // The request broke a provider's limit on pictures or on its own size.
    LlmRequestTooLarge,
    UnsupportedImageInput,
    // The provider could not read a picture of the request (its bytes do
    // not decode though its header reads).
    UnreadableImage,
    Mcp,
    Cancelled,
  };

  AgentError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static AgentError invalid_params(std::string d) { return {Kind::InvalidParams, std::move(d)}; }
  static AgentError llm(std::string d) { return {Kind::Llm, std::move(d)}; }
  static AgentError llm_auth(std::string d) { return {Kind::LlmAuth, std::move(d)}; }
  static AgentError llm_model_not_found(std::string d) { return {Kind::LlmModelNotFound, std::move(d)}; }
  static AgentError llm_context_exceeded(std::string d) { return {Kind::LlmContextExceeded, std::move(d)}; }
  static AgentError llm_request_too_large(std::string d) { return {Kind::LlmRequestTooLarge, std::move(d)}; }
  static AgentError unsupported_image_input(std::string d) {
    return {Kind::UnsupportedImageInput, std::move(d)};
  }
  static AgentError unreadable_image(std::string d) { return {Kind::UnreadableImage, std::move(d)}; }
  static AgentError mcp(std::string d) { return {Kind::Mcp, std::move(d)}; }
  static AgentError cancelled() { return {Kind::Cancelled, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  void set_detail(std::string detail) { detail_ = std::move(detail); }

  // Display text, e.g. "llm auth: bad key", "cancelled".
  std::string message() const;
  // Kind name with the detail in parentheses, e.g. "Llm(boom)"; "Cancelled".
  std::string debug() const;

  friend bool operator==(const AgentError&, const AgentError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

std::string_view kind_name(AgentError::Kind kind);

inline constexpr std::string_view kTruncatedSuffix = "\n[truncated]";

// Cuts `text` to at most `max` bytes without splitting a UTF-8 character,
// ending it with "\n[truncated]" when there is room for it (below 12 bytes
// the result is empty).
std::string clamp(std::string text, std::uint64_t max);

}  // namespace tw_agent::types
