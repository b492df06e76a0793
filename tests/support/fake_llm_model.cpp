#include "support/fake_llm_model.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>
#include <vector>

namespace tw_test::llm_model {

using llm_rules::Flavor;
using nlohmann::json;

namespace {

constexpr std::string_view kSummaryMark = "context handoff summary";
constexpr std::uint64_t kOutputTokens = 12;

bool text_has(const json& value, std::string_view needle) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(needle) != std::string::npos;
  if (value.is_array()) {
    for (const auto& element : value) {
      if (element.is_object() && element.contains("text") && text_has(element["text"], needle)) return true;
    }
  }
  return false;
}

std::string member(const json& object, const char* name) {
  if (!object.is_object() || !object.contains(name) || !object[name].is_string()) return "";
  return object[name].get<std::string>();
}

bool summary_request(Flavor flavor, const json& body) {
  if (flavor == Flavor::Anthropic) return body.contains("system") && text_has(body["system"], kSummaryMark);
  if (flavor == Flavor::Responses) return text_has(body.value("instructions", json()), kSummaryMark);
  const json& messages = body.value("messages", json::array());
  return !messages.empty() && member(messages[0], "role") == "system" &&
         text_has(messages[0].value("content", json()), kSummaryMark);
}

// The last item of the request is a tool's result (or the images that
// travel right after one).
bool after_tool(Flavor flavor, const json& body) {
  if (flavor == Flavor::Responses) {
    const json input = body.value("input", json::array());
    if (!input.is_array() || input.empty()) return false;
    const json& last = input.back();
    if (member(last, "type") == "function_call_output") return true;
    return input.size() >= 2 && member(input[input.size() - 2], "type") == "function_call_output" &&
           member(last, "role") == "user";
  }
  const json messages = body.value("messages", json::array());
  if (!messages.is_array() || messages.empty()) return false;
  const json& last = messages.back();
  if (flavor == Flavor::Anthropic) {
    const json content = last.value("content", json());
    if (member(last, "role") != "user" || !content.is_array()) return false;
    for (const auto& block : content) {
      if (member(block, "type") == "tool_result") return true;
    }
    return false;
  }
  if (member(last, "role") == "tool") return true;
  return messages.size() >= 2 && member(messages[messages.size() - 2], "role") == "tool" &&
         last.value("content", json()).is_array();
}

std::string shell_tool(Flavor flavor, const json& body) {
  const json tools = body.value("tools", json::array());
  if (!tools.is_array()) return "";
  for (const auto& tool : tools) {
    std::string name = member(flavor == Flavor::Chat || flavor == Flavor::OpenRouter ||
                                      flavor == Flavor::DatabricksServing
                                  ? tool.value("function", json::object())
                                  : tool,
                              "name");
    if (name.ends_with("__shell")) return name;
  }
  return "";
}

// The usage member of a reply in the Responses or the Chat shape.
json usage(Flavor flavor, std::uint64_t input_tokens) {
  if (flavor == Flavor::Responses)
    return {{"input_tokens", input_tokens}, {"output_tokens", kOutputTokens}, {"total_tokens", input_tokens + kOutputTokens}};
  return {{"prompt_tokens", input_tokens}, {"completion_tokens", kOutputTokens}, {"total_tokens", input_tokens + kOutputTokens}};
}

std::string text_reply(Flavor flavor, std::string_view text, std::uint64_t input_tokens) {
  if (flavor == Flavor::Anthropic) {
    return json{{"id", "msg-model"},
                {"type", "message"},
                {"role", "assistant"},
                {"content", json::array({json{{"type", "text"}, {"text", text}}})},
                {"stop_reason", "end_turn"},
                {"usage", {{"input_tokens", input_tokens}, {"output_tokens", kOutputTokens}}}}
        .dump();
  }
  if (flavor == Flavor::Responses) {
    return json{{"id", "resp-model"},
                {"status", "completed"},
                {"output", json::array({json{{"type", "message"},
                                             {"role", "assistant"},
                                             {"content", json::array({json{{"type", "output_text"}, {"text", text}}})}}})},
                {"usage", usage(Flavor::Responses, input_tokens)}}
        .dump();
  }
  return json{{"id", "chatcmpl-model"},
              {"object", "chat.completion"},
              {"choices", json::array({json{{"index", 0},
                                            {"finish_reason", "stop"},
                                            {"message", {{"role", "assistant"}, {"content", text}}}}})},
              {"usage", usage(Flavor::Chat, input_tokens)}}
      .dump();
}

std::string calls_reply(Flavor flavor, const std::string& tool, const std::vector<std::string>& commands,
                        std::uint64_t input_tokens, std::uint64_t& serial) {
  json calls = json::array();
  for (const auto& command : commands) {
    const std::string n = std::to_string(++serial);
    const json arguments{{"command", command}};
    if (flavor == Flavor::Anthropic) {
      calls.push_back(json{{"type", "tool_use"}, {"id", "toolu_model_" + n}, {"name", tool}, {"input", arguments}});
    } else if (flavor == Flavor::Responses) {
      calls.push_back(json{{"type", "function_call"},
                           {"id", "fc_model_" + n},
                           {"call_id", "call_model_" + n},
                           {"name", tool},
                           {"arguments", arguments.dump()}});
    } else {
      calls.push_back(json{{"id", "call_model_" + n},
                           {"type", "function"},
                           {"function", {{"name", tool}, {"arguments", arguments.dump()}}}});
    }
  }
  if (flavor == Flavor::Anthropic) {
    return json{{"id", "msg-model"},
                {"type", "message"},
                {"role", "assistant"},
                {"content", std::move(calls)},
                {"stop_reason", "tool_use"},
                {"usage", {{"input_tokens", input_tokens}, {"output_tokens", kOutputTokens}}}}
        .dump();
  }
  if (flavor == Flavor::Responses) {
    return json{{"id", "resp-model"},
                {"status", "completed"},
                {"output", std::move(calls)},
                {"usage", usage(Flavor::Responses, input_tokens)}}
        .dump();
  }
  return json{{"id", "chatcmpl-model"},
              {"object", "chat.completion"},
              {"choices", json::array({json{{"index", 0},
                                            {"finish_reason", "tool_calls"},
                                            {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}}}}})},
              {"usage", usage(Flavor::Chat, input_tokens)}}
      .dump();
}

}  // namespace

std::string reply(Flavor flavor, const json& body, std::uint64_t input_tokens, std::uint64_t& serial) {
  if (!body.is_object()) return text_reply(flavor, "ok", input_tokens);
  if (summary_request(flavor, body)) {
    return text_reply(flavor, "Summary: the work so far ran shell commands; next step: answer the latest request.",
                      input_tokens);
  }
  if (after_tool(flavor, body)) return text_reply(flavor, "done with this step", input_tokens);
  const std::string tool = shell_tool(flavor, body);
  if (tool.empty()) return text_reply(flavor, "ok", input_tokens);
  return calls_reply(flavor, tool, {"seq 1 300", "echo parallel"}, input_tokens, serial);
}

}  // namespace tw_test::llm_model
