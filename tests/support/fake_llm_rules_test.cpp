// The strict fake provider's rules: each broken request is refused with the
// provider's own words, and the well-formed forms of the same requests pass.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_llm_rules.hpp"

namespace {

using nlohmann::json;
using tw_test::llm_rules::Flavor;

json user_text(std::string text) {
  return json{{"role", "user"}, {"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}};
}
json tool_use(std::string id) {
  return json{{"role", "assistant"},
              {"content", json::array({json{{"type", "tool_use"}, {"id", id}, {"name", "t"}, {"input", json::object()}}})}};
}
json tool_result(std::string id, std::string text = "out") {
  return json{{"role", "user"},
              {"content", json::array({json{{"type", "tool_result"},
                                            {"tool_use_id", id},
                                            {"content", json::array({json{{"type", "text"}, {"text", text}}})}}})}};
}
json anthropic(json messages, bool tools = true) {
  json body{{"model", "m"}, {"max_tokens", 100}, {"messages", std::move(messages)}};
  if (tools) body["tools"] = json::array({json{{"name", "t"}, {"input_schema", json::object()}}});
  return body;
}
json marked(json message) {
  message["content"].back()["cache_control"] = json{{"type", "ephemeral"}};
  return message;
}

json chat_call(std::vector<std::string> ids) {
  json calls = json::array();
  for (auto& id : ids) calls.push_back(json{{"id", id}, {"type", "function"}, {"function", {{"name", "t"}, {"arguments", "{}"}}}});
  return json{{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}};
}
json chat_tool(std::string id) { return json{{"role", "tool"}, {"tool_call_id", id}, {"content", "out"}}; }
json chat(json messages) {
  json all = json::array({json{{"role", "system"}, {"content", ""}}});
  for (auto& m : messages) all.push_back(m);
  return json{{"model", "m"}, {"max_completion_tokens", 100}, {"messages", all}};
}

json responses(json input) { return json{{"model", "m"}, {"max_output_tokens", 100}, {"input", std::move(input)}}; }
json fn_call(std::string id) { return json{{"type", "function_call"}, {"call_id", id}, {"name", "t"}, {"arguments", "{}"}}; }
json fn_output(std::string id) { return json{{"type", "function_call_output"}, {"call_id", id}, {"output", "x"}}; }
json input_text(std::string text) {
  return json{{"role", "user"}, {"content", json::array({json{{"type", "input_text"}, {"text", text}}})}};
}

}  // namespace

TEST(FakeLlmRules, RefusalsInTheProvidersWords) {
  struct Case {
    const char* name;
    Flavor flavor;
    json body;
    std::string refusal;  // a part of the refusal body; "" when accepted
    std::uint64_t window = 0;
  };
  const Case cases[] = {
      {"anthropic paired", Flavor::Anthropic, anthropic({user_text("a"), tool_use("x"), tool_result("x")}), ""},
      {"anthropic empty text", Flavor::Anthropic, anthropic({user_text("")}, false),
       "messages.0.content.0.text: text content blocks must be non-empty"},
      {"anthropic empty text in a tool result", Flavor::Anthropic,
       anthropic({user_text("a"), tool_use("x"), tool_result("x", "")}), "text content blocks must be non-empty"},
      {"anthropic marker on empty text", Flavor::Anthropic, anthropic({marked(user_text(""))}, false),
       "cache_control cannot be set for empty text blocks"},
      {"anthropic five markers", Flavor::Anthropic,
       anthropic({marked(user_text("a")), json{{"role", "assistant"}, {"content", json::array({json{{"type", "text"}, {"text", "b"}, {"cache_control", {{"type", "ephemeral"}}}}})}},
                  marked(user_text("c")), json{{"role", "assistant"}, {"content", json::array({json{{"type", "text"}, {"text", "d"}, {"cache_control", {{"type", "ephemeral"}}}}})}},
                  marked(user_text("e"))}),
       "A maximum of 4 blocks with cache_control may be provided. Found 5."},
      {"anthropic tool blocks without tools", Flavor::Anthropic,
       anthropic({user_text("a"), tool_use("x"), tool_result("x")}, false),
       "Requests which include `tool_use` or `tool_result` blocks must define tools."},
      {"anthropic tool_use unanswered", Flavor::Anthropic, anthropic({user_text("a"), tool_use("x"), user_text("b")}),
       "`tool_use` ids were found without `tool_result` blocks immediately after: x"},
      {"anthropic tool_use answered late", Flavor::Anthropic,
       anthropic({user_text("a"), tool_use("x"), user_text("b"), tool_result("x")}),
       "`tool_use` ids were found without `tool_result` blocks immediately after: x"},
      {"anthropic stray tool_result", Flavor::Anthropic, anthropic({user_text("a"), tool_result("y")}),
       "unexpected `tool_use_id` found in `tool_result` blocks: y"},
      {"anthropic input and max_tokens over the window", Flavor::Anthropic, anthropic({user_text(std::string(400, 'a'))}),
       "input length and `max_tokens` exceed context limit: ", 200},
      {"anthropic input over the window", Flavor::Anthropic, anthropic({user_text(std::string(1000, 'a'))}),
       "prompt is too long: ", 200},
      {"chat paired", Flavor::Chat, chat({json{{"role", "user"}, {"content", "a"}}, chat_call({"1", "2"}), chat_tool("2"), chat_tool("1")}), ""},
      {"chat one result missing", Flavor::Chat, chat({chat_call({"1", "2"}), chat_tool("1")}),
       "The following tool_call_ids did not have response messages: 2"},
      {"chat result after a user message", Flavor::Chat,
       chat({chat_call({"1"}), json{{"role", "user"}, {"content", "a"}}, chat_tool("1")}),
       "did not have response messages: 1"},
      {"openrouter stray tool message", Flavor::OpenRouter, chat({json{{"role", "user"}, {"content", "a"}}, chat_tool("9")}),
       "messages with role 'tool' must be a response to a preceeding message with 'tool_calls'"},
      {"databricks unanswered call", Flavor::DatabricksServing, chat({chat_call({"1"})}),
       R"("error_code":"BAD_REQUEST")"},
      {"chat over the window", Flavor::Chat, chat({json{{"role", "user"}, {"content", std::string(1000, 'a')}}}),
       "maximum context length is 200 tokens", 200},
      {"responses paired", Flavor::Responses, responses({input_text("a"), fn_call("c1"), fn_output("c1")}), ""},
      {"responses output without its call", Flavor::Responses, responses({input_text("a"), fn_output("c1")}),
       "No tool call found for function call output with call_id c1."},
      {"responses output before its call", Flavor::Responses, responses({fn_output("c1"), fn_call("c1")}),
       "No tool call found for function call output with call_id c1."},
      {"responses call without output", Flavor::Responses, responses({input_text("a"), fn_call("c1")}),
       "No tool output found for function call c1."},
      {"responses over the window", Flavor::Responses, responses({input_text(std::string(1000, 'a'))}),
       "exceeds the context window", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = c.body.dump();
    auto refusal = tw_test::llm_rules::check(c.flavor, c.body, raw, tw_test::llm_rules::Limits{c.window});
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal) << refusal->body;
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 400u);
    EXPECT_NE(refusal->body.find(c.refusal), std::string::npos) << refusal->body;
  }
}
