#include "support/fake_llm_rules.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <set>
#include <vector>

namespace tw_test::llm_rules {

using nlohmann::json;

namespace {

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

std::string type_of(const json& block) {
  if (!block.is_object()) return "";
  auto it = block.find("type");
  return it != block.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string string_member(const json& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A message's content, or null when it has none.
const json& content_of(const json& message) {
  static const json none;
  if (!message.is_object()) return none;
  auto it = message.find("content");
  return it != message.end() ? *it : none;
}

std::uint64_t unsigned_member(const json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() || it->get<std::int64_t>() >= 0 ? it->get<std::uint64_t>() : 0;
}

Refusal refuse(Flavor flavor, std::string message, std::string_view code = "", std::string_view param = "") {
  if (flavor == Flavor::Chat || flavor == Flavor::Responses) {
    json error{{"message", message}, {"type", "invalid_request_error"}};
    error["param"] = param.empty() ? json(nullptr) : json(param);
    error["code"] = code.empty() ? json(nullptr) : json(code);
    return Refusal{400, json{{"error", std::move(error)}}.dump()};
  }
  return Refusal{400, error_body(flavor, message, code)};
}

// ---- Anthropic Messages ----------------------------------------------------

// Text blocks (also those inside tool results) must hold text, and a cache
// marker on an empty one is refused on its own terms.
std::optional<std::string> anthropic_text_rule(const json& block, const std::string& where) {
  if (type_of(block) != "text") return std::nullopt;
  if (!string_member(block, "text").empty()) return std::nullopt;
  if (block.contains("cache_control")) return where + ".text: cache_control cannot be set for empty text blocks";
  return where + ".text: text content blocks must be non-empty";
}

std::size_t cache_markers(const json& value) {
  std::size_t n = 0;
  if (value.is_object()) {
    if (value.contains("cache_control")) ++n;
    for (const auto& [key, member] : value.items()) {
      if (key != "cache_control") n += cache_markers(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) n += cache_markers(element);
  }
  return n;
}

std::optional<Refusal> check_anthropic(const json& body, std::uint64_t tokens, const Limits& limits) {
  const Flavor f = Flavor::Anthropic;
  // Bodies without messages are not what these rules look at.
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
  const json& messages = body["messages"];
  if (messages.empty()) return refuse(f, "messages: at least one message is required");

  bool tool_blocks = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string where = fmt::format("messages.{}", i);
    const std::string role = string_member(m, "role");
    if (role != "user" && role != "assistant") return refuse(f, where + ".role: Input should be 'user' or 'assistant'");
    const bool final_assistant = role == "assistant" && i + 1 == messages.size();
    const json& content = content_of(m);
    const bool empty = content.is_null() || (content.is_string() && content.get<std::string>().empty()) ||
                       (content.is_array() && content.empty());
    if (empty && !final_assistant) {
      return refuse(f, where + ": all messages must have non-empty content except for the optional final assistant message");
    }
    if (!content.is_array()) continue;
    for (std::size_t j = 0; j < content.size(); ++j) {
      const json& block = content[j];
      const std::string at = fmt::format("{}.content.{}", where, j);
      if (auto broken = anthropic_text_rule(block, at)) return refuse(f, *broken);
      const std::string type = type_of(block);
      if (type == "tool_use" || type == "tool_result") tool_blocks = true;
      if (type == "tool_result" && block.contains("content") && block["content"].is_array()) {
        const json& inner = block["content"];
        for (std::size_t k = 0; k < inner.size(); ++k) {
          if (auto broken = anthropic_text_rule(inner[k], fmt::format("{}.content.{}", at, k))) return refuse(f, *broken);
        }
      }
    }
  }
  if (body.contains("system") && body.at("system").is_array()) {
    for (std::size_t j = 0; j < body["system"].size(); ++j) {
      if (auto broken = anthropic_text_rule(body["system"][j], fmt::format("system.{}", j))) return refuse(f, *broken);
    }
  }

  const std::size_t markers = cache_markers(body);
  if (markers > 4) {
    return refuse(f, fmt::format("A maximum of 4 blocks with cache_control may be provided. Found {}.", markers));
  }
  const bool tools_defined = body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
  if (tool_blocks && !tools_defined) {
    return refuse(f, "Requests which include `tool_use` or `tool_result` blocks must define tools.");
  }

  // Every tool_use is answered in the very next message, and every
  // tool_result answers a tool_use of the message just before it.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (!content_of(m).is_array()) continue;
    if (string_member(m, "role") == "assistant") {
      std::vector<std::string> open;
      for (const auto& block : content_of(m)) {
        if (type_of(block) == "tool_use") open.push_back(string_member(block, "id"));
      }
      if (open.empty()) continue;
      std::set<std::string> answered;
      if (i + 1 < messages.size() && string_member(messages[i + 1], "role") == "user" &&
          content_of(messages[i + 1]).is_array()) {
        for (const auto& block : content_of(messages[i + 1])) {
          if (type_of(block) == "tool_result") answered.insert(string_member(block, "tool_use_id"));
        }
      }
      std::vector<std::string> missing;
      for (const auto& id : open) {
        if (!answered.contains(id)) missing.push_back(id);
      }
      if (!missing.empty()) {
        return refuse(f, fmt::format("messages.{}: `tool_use` ids were found without `tool_result` blocks immediately "
                                     "after: {}. Each `tool_use` block must have a corresponding `tool_result` "
                                     "block in the next message.",
                                     i + 1, joined(missing)));
      }
    } else {
      std::set<std::string> asked;
      if (i > 0 && string_member(messages[i - 1], "role") == "assistant" && content_of(messages[i - 1]).is_array()) {
        for (const auto& block : content_of(messages[i - 1])) {
          if (type_of(block) == "tool_use") asked.insert(string_member(block, "id"));
        }
      }
      const json& content = content_of(m);
      for (std::size_t j = 0; j < content.size(); ++j) {
        if (type_of(content[j]) != "tool_result") continue;
        const std::string id = string_member(content[j], "tool_use_id");
        if (!asked.contains(id)) {
          return refuse(f, fmt::format("messages.{}.content.{}: unexpected `tool_use_id` found in `tool_result` "
                                       "blocks: {}. Each `tool_result` block must have a corresponding `tool_use` "
                                       "block in the previous message.",
                                       i, j, id));
        }
      }
    }
  }

  if (limits.context_window != 0) {
    const std::uint64_t max_tokens = unsigned_member(body, "max_tokens");
    if (tokens > limits.context_window) {
      return refuse(f, fmt::format("prompt is too long: {} tokens > {} maximum", tokens, limits.context_window));
    }
    if (tokens + max_tokens > limits.context_window) {
      return refuse(f, fmt::format("input length and `max_tokens` exceed context limit: {} + {} > {}, decrease input "
                                   "length or `max_tokens` and try again",
                                   tokens, max_tokens, limits.context_window));
    }
  }
  return std::nullopt;
}

// ---- Chat Completions (OpenAI, OpenRouter, Databricks serving) -------------

std::optional<Refusal> check_chat(Flavor f, const json& body, std::uint64_t tokens, const Limits& limits) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
  const json& messages = body["messages"];
  // The tool messages of a group answer the assistant message that opens it.
  std::set<std::string> group;
  bool in_group = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string role = string_member(m, "role");
    const std::string param = fmt::format("messages.[{}].role", i);
    if (role == "tool") {
      const std::string id = string_member(m, "tool_call_id");
      if (!in_group || !group.contains(id)) {
        return refuse(f,
                      "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
                      "'tool_calls'.",
                      "", param);
      }
      group.erase(id);
      continue;
    }
    in_group = false;
    if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty()) {
      group.clear();
      std::vector<std::string> ids;
      for (const auto& call : m["tool_calls"]) {
        ids.push_back(string_member(call, "id"));
        group.insert(ids.back());
      }
      std::set<std::string> answered;
      for (std::size_t j = i + 1; j < messages.size() && string_member(messages[j], "role") == "tool"; ++j) {
        answered.insert(string_member(messages[j], "tool_call_id"));
      }
      std::vector<std::string> missing;
      for (const auto& id : ids) {
        if (!answered.contains(id)) missing.push_back(id);
      }
      if (!missing.empty()) {
        return refuse(f,
                      "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                      "'tool_call_id'. The following tool_call_ids did not have response messages: " +
                          joined(missing),
                      "", param);
      }
      in_group = true;
    }
  }
  if (limits.context_window != 0) {
    const std::uint64_t out = f == Flavor::OpenRouter ? unsigned_member(body, "max_tokens")
                                                      : unsigned_member(body, "max_completion_tokens");
    if (tokens + out > limits.context_window) {
      if (f == Flavor::OpenRouter) {
        return refuse(f, fmt::format("This endpoint's maximum context length is {} tokens. However, you requested "
                                     "about {} tokens ({} of text input, {} in the output). Please reduce the length "
                                     "of either one, or use the \"middle-out\" transform to compress your prompt "
                                     "automatically.",
                                     limits.context_window, tokens + out, tokens, out));
      }
      return refuse(f,
                    fmt::format("This model's maximum context length is {} tokens. However, you requested {} tokens "
                                "({} in the messages, {} in the completion). Please reduce the length of the messages "
                                "or completion.",
                                limits.context_window, tokens + out, tokens, out),
                    "context_length_exceeded", "messages");
    }
  }
  return std::nullopt;
}

// ---- Responses -------------------------------------------------------------

std::optional<Refusal> check_responses(const json& body, std::uint64_t tokens, const Limits& limits) {
  const Flavor f = Flavor::Responses;
  if (!body.is_object()) return std::nullopt;
  if (body.contains("input") && body["input"].is_array()) {
    const json& input = body["input"];
    std::set<std::string> calls;
    std::set<std::string> outputs;
    for (const auto& item : input) {
      const std::string type = type_of(item);
      if (type == "function_call") {
        calls.insert(string_member(item, "call_id"));
      } else if (type == "function_call_output") {
        const std::string id = string_member(item, "call_id");
        if (!calls.contains(id)) {
          return refuse(f, fmt::format("No tool call found for function call output with call_id {}.", id), "",
                        "input");
        }
        outputs.insert(id);
      }
    }
    for (const auto& id : calls) {
      if (!outputs.contains(id)) return refuse(f, fmt::format("No tool output found for function call {}.", id), "", "input");
    }
  }
  if (limits.context_window != 0 && tokens + unsigned_member(body, "max_output_tokens") > limits.context_window) {
    return refuse(f, "Your input exceeds the context window of this model. Please adjust your input and try again.",
                  "context_length_exceeded", "input");
  }
  return std::nullopt;
}

}  // namespace

Flavor flavor_of(std::string_view path) {
  if (path.ends_with("/v1/messages")) return Flavor::Anthropic;
  if (path.starts_with("/serving-endpoints/") && path.ends_with("/invocations")) return Flavor::DatabricksServing;
  if (path.ends_with("/chat/completions")) return path.starts_with("/api/v1/") ? Flavor::OpenRouter : Flavor::Chat;
  if (path.ends_with("/responses")) return Flavor::Responses;
  return Flavor::None;
}

std::uint64_t estimated_tokens(std::string_view body) { return (body.size() + 3) / 4; }

std::optional<Refusal> check(Flavor flavor, const json& body, std::string_view raw_body, const Limits& limits) {
  const std::uint64_t tokens = estimated_tokens(raw_body);
  switch (flavor) {
    case Flavor::Anthropic: return check_anthropic(body, tokens, limits);
    case Flavor::Chat:
    case Flavor::OpenRouter:
    case Flavor::DatabricksServing: return check_chat(flavor, body, tokens, limits);
    case Flavor::Responses: return check_responses(body, tokens, limits);
    case Flavor::None: break;
  }
  return std::nullopt;
}

std::string error_body(Flavor flavor, std::string_view message, std::string_view code) {
  switch (flavor) {
    case Flavor::Anthropic:
      return json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}}.dump();
    case Flavor::OpenRouter: return json{{"error", {{"code", 400}, {"message", message}}}}.dump();
    case Flavor::DatabricksServing: return json{{"error_code", "BAD_REQUEST"}, {"message", message}}.dump();
    case Flavor::Chat:
    case Flavor::Responses:
    case Flavor::None: break;
  }
  json error{{"message", message}, {"type", "invalid_request_error"}, {"param", nullptr}};
  error["code"] = code.empty() ? json(nullptr) : json(code);
  return json{{"error", std::move(error)}}.dump();
}

}  // namespace tw_test::llm_rules
