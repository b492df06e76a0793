#pragma once
// JSON-RPC 2.0 messages as the ACP and MCP layers exchange them: the error
// codes, the classification of an incoming value, and the builders of
// outgoing messages. Line framing and the writer are in jsonrpc_io.hpp.
//
// Includes nlohmann/json.hpp: meant for the protocol modules only.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::jsonrpc {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

struct Request {
  nlohmann::json id;  // any JSON value, null included
  std::string method;
  nlohmann::json params;  // null when absent
};

struct Notification {
  std::string method;
  nlohmann::json params;  // null when absent
};

struct Response {
  nlohmann::json id;
  // The "result" member of a plain success response, else null (an error
  // response, no result, or a "method" member that is not a string).
  nlohmann::json result;
  // The "error" member when the message has one.
  std::optional<nlohmann::json> error;
};

struct Invalid {
  nlohmann::json id;  // null when unknown
  std::int32_t code = kInvalidRequest;
  std::string message;
};

using Message = std::variant<Request, Notification, Response, Invalid>;

// What can be told of a message whose text the reader refused (too deep, too
// many values for its size): its top-level members are skimmed without
// building values. `id` is a scalar "id" member (the last one given), and
// `method` whether a string "method" stands beside it, so that a refused
// request can still be answered and a refused response still end the
// request it answers.
struct SkimmedEnvelope {
  std::optional<nlohmann::json> id;
  bool method = false;
};
SkimmedEnvelope skim_envelope(std::string_view line);

// Classification of one parsed value, in this order:
// an object whose "jsonrpc" is exactly the string "2.0": a string "method"
// with an "id" member (any value) is a Request, without one a Notification;
// no string "method" but an "id" is a Response; neither is Invalid -32600
// "jsonrpc: missing method and id" with id null. Anything else is Invalid
// -32600 "jsonrpc: missing or invalid version" with the object's "id" (or null).
Message classify(const nlohmann::json& value);
Message classify(nlohmann::json&& value);

// Parses one line's content (white space around the value allowed) and
// classifies it; a line that is not one JSON value is Invalid -32700
// "jsonrpc: parse: " + the reader's text, id null.
Message read_message(std::string_view line);

// {"id":id,"jsonrpc":"2.0","result":result}
nlohmann::json ok(nlohmann::json id, nlohmann::json result);
// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}; never a "data" member.
nlohmann::json err(nlohmann::json id, std::int32_t code, std::string_view message);
// {"id":id,"jsonrpc":"2.0","method":method,"params":params}
nlohmann::json request(nlohmann::json id, std::string_view method, nlohmann::json params);
// {"jsonrpc":"2.0","method":method,"params":params}
nlohmann::json notification(std::string_view method, nlohmann::json params);

// The compact one-line text of a message (members in ascending byte order,
// UTF-8 as is); nullopt with `error` set when a string is not valid UTF-8.
std::optional<std::string> serialize(const nlohmann::json& message, std::string* error = nullptr);

// True for a line that is empty or only white space (such lines carry no message).
bool is_blank(std::string_view line);

}  // namespace platform::jsonrpc
