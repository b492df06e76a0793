#pragma once
// JSON-RPC 2.0 messages as the ACP and MCP layers exchange them: the error
// codes, the classification of an incoming value, and the builders of
// outgoing messages. Line framing and the writer are in jsonrpc_io.hpp.
//
// Includes nlohmann/json.hpp: meant for the protocol modules only.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/json/json_decode.hpp"

namespace platform::jsonrpc {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

// The params or result of a message: a member of the tree its line was read
// into, kept with that tree so that a large one (a page of tools, a long
// prompt) is decoded from the tree and never rebuilt as generic values;
// or a value, for messages classified from values.
class Payload {
 public:
  Payload() = default;  // absent: reads as null
  Payload(nlohmann::json value);  // NOLINT(google-explicit-constructor)
  // The member `member` of the root of `document` (the last one given), or
  // the root itself when `member` is empty.
  Payload(std::shared_ptr<const platform::json::Document> document, std::string member);

  // Calls f(node, document) with the payload's node (a null node when
  // absent) and the document its positions come from (null without).
  template <class F>
  decltype(auto) with_node(F&& f) const {
    if (!document_) {
      if (!value_tree_) value_tree_ = std::make_shared<const platform::json::Document>(
                             platform::json::Document::from_value(value_));
      const auto& root = value_tree_->root();
      return std::forward<F>(f)(root, static_cast<const platform::json::Document*>(nullptr));
    }
    const auto& root = document_->root();
    if (member_.empty()) return std::forward<F>(f)(root, document_.get());
    if (auto found = root.find(member_)) return std::forward<F>(f)(*found, document_.get());
    const auto& none = null_document().root();
    return std::forward<F>(f)(none, static_cast<const platform::json::Document*>(nullptr));
  }

  bool is_null() const;
  // The generic value (for bounded parts only: an error, one tool's schema).
  nlohmann::json value() const;

 private:
  static const platform::json::Document& null_document();
  std::shared_ptr<const platform::json::Document> document_;
  std::string member_;
  nlohmann::json value_;
  // The tree of a value payload, built when a decoder first asks for it.
  mutable std::shared_ptr<const platform::json::Document> value_tree_;
};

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
  // response or no result).
  Payload result;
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
// `method` whether a "method" member of any value stands beside it (a
// message with one is never a response), so that a refused request can
// still be answered and a refused response still end the request it answers.
struct SkimmedEnvelope {
  std::optional<nlohmann::json> id;
  bool method = false;
};
SkimmedEnvelope skim_envelope(std::string_view line);

// Classification of one parsed value, in this order:
// an object whose "jsonrpc" is exactly the string "2.0": a "method" that is
// not a string is Invalid -32600 "jsonrpc: method must be a string" with the
// object's "id" (or null), so that the sender is answered, not left waiting;
// a string "method" with an "id" member (any value) is a Request, without one
// a Notification; no "method" but an "id" is a Response; neither is Invalid
// -32600 "jsonrpc: missing method and id" with id null. Anything else is
// Invalid -32600 "jsonrpc: missing or invalid version" with the object's "id"
// (or null).
Message classify(const nlohmann::json& value);
Message classify(nlohmann::json&& value);

// The same classification of a line's tree. A request's or notification's
// params are handed back apart, as a payload of the tree (the message's own
// "params" is left null); a response's result stays in the tree. Only the
// envelope (id, and an error object) becomes values.
struct Classified {
  Message message;
  Payload params;
};
Classified classify(std::shared_ptr<const platform::json::Document> document);

// Parses one line's content (white space around the value allowed) and
// classifies it; a line that is not one JSON value is Invalid -32700
// "jsonrpc: parse: " + the reader's text, id null. A request's or
// notification's params become a value here; read_classified keeps them in
// the tree.
Message read_message(std::string_view line);
Classified read_classified(std::string_view line);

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
// Appends the characters of a string as serialize writes them (its escapes,
// without the quotes around them); `text` must be valid UTF-8.
void append_escaped(std::string& out, std::string_view text);
// The bytes append_escaped appends for `text`.
std::size_t escaped_size(std::string_view text);

// True for a line that is empty or only white space (such lines carry no message).
bool is_blank(std::string_view line);

}  // namespace platform::jsonrpc
