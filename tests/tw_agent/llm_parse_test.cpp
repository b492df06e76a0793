/*
 * Feeds hand-built JSON replies in three chat API shapes to parse_openai, parse_anthropic and
 * parse_responses, and checks the common result they return: text, thinking, tool calls, stop
 * reason and token counts. A reply goes in as a json value, so no network or client object is
 * involved. Failures come back as an error value inside the result, and tables of cases pin both
 * the accepted forms and the error texts. The tests share two builders for chat replies but no
 * state, so they can run in any order. The last test covers map_stop, which turns a stop text into
 * the common stop reason.
 */
#include <gtest/gtest.h>

#include <string>

#include "tw_agent/provider/client.hpp"

namespace {

using namespace tw_agent::llm;
using nlohmann::json;

// Wraps the calls in a reply with one choice and null content. The finish reason is a parameter
// because it decides whether the calls are read at all: "length" makes the parser skip them.
json chat_with_calls(json calls, std::string finish = "tool_calls") {
  return json{{"choices", json::array({json{{"finish_reason", finish},
                                            {"message", {{"content", nullptr}, {"tool_calls", std::move(calls)}}}}})}};
}

// The arguments are taken as json, not as a string, so that a test can also pass null or a plain
// object where the usual form is JSON text inside a string.
json chat_call(std::string id, json arguments, std::string name = "srv__t") {
  return json{{"id", std::move(id)}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// A repeated id gets the first free numeric suffix. The second "call_1" cannot become "call_1-2",
// since another call in the reply already has that id, so it becomes "call_1-3" and the next one
// "call_1-4". The first use of an id stays as it is.
TEST(ParseOpenai, DuplicateIdsGetSuffixes) {
  auto r = parse_openai(chat_with_calls(json::array({chat_call("call_1", "{}"), chat_call("call_1-2", "{}"),
                                                     chat_call("call_1", "{}"), chat_call("call_1", "{}")})));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::string> ids;
  for (const auto& c : r->tool_calls) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"call_1", "call_1-2", "call_1-3", "call_1-4"}));
  EXPECT_EQ(r->stop, LlmStopReason::ToolUse);
}

TEST(ParseOpenai, ArgumentsTable) {
  struct Case {
    // json(nullptr) is the JSON null value, while json("null") is a string of four characters that
    // has to be parsed first. The table needs both.
    json arguments;
    // Empty means that the parse must fail, and only then is the error field read.
    std::optional<json> want;
    // Compared as a prefix, so a row can stop before the part of the message that depends on where
    // the JSON text broke off.
    std::string error;
  };
  const Case cases[] = {
      {json(nullptr), json::object(), ""},       // no text: "{}"
      {json("null"), json::object(), ""},        // the text null: empty object
      {json(R"({"a":1})"), json{{"a", 1}}, ""},  // the usual form
      {json{{"a", 1}}, json{{"a", 1}}, ""},      // an object is used as that object
      {json("[1]"), std::nullopt, "tool_call arguments must be a JSON object"},
      {json(""), std::nullopt, "tool_call.arguments not valid JSON: EOF while parsing a value at line 1 column 0"},
      {json("{\"a\":"), std::nullopt, "tool_call.arguments not valid JSON: "},
  };
  for (const auto& c : cases) {
    auto r = parse_openai(chat_with_calls(json::array({chat_call("c", c.arguments)})));
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.arguments.dump() << ": " << r.error().message();
      EXPECT_EQ(r->tool_calls.at(0).arguments, *c.want) << c.arguments.dump();
    } else {
      ASSERT_FALSE(r.has_value()) << c.arguments.dump();
      EXPECT_EQ(r.error().kind(), AgentError::Kind::Llm);
      // detail() is the text without the "llm: " that message() puts in front.
      EXPECT_TRUE(r.error().detail().starts_with(c.error)) << r.error().detail();
    }
  }
}

TEST(ParseOpenai, LengthReplyReadsNoCalls) {
  // Either call would fail the parse under "tool_calls": the first has arguments cut off in the
  // middle, the second has no function. With "length" they are not looked at, so a reply cut by
  // the token limit is still a success with an empty call list.
  auto r = parse_openai(chat_with_calls(json::array({chat_call("c", "{\"a\":"), json{{"id", "x"}}}), "length"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->stop, LlmStopReason::MaxTokens);
  EXPECT_TRUE(r->tool_calls.empty());
}

TEST(ParseOpenai, FailuresAndErrorChoices) {
  struct Case {
    json reply;
    std::string error;
  };
  // The choice has no message, so these rows also show that the error finish is handled before the
  // check that would give "missing message".
  auto error_choice = [](json err) {
    return json{{"choices", json::array({json{{"finish_reason", "error"}, {"error", std::move(err)}}})}};
  };
  // The label in brackets is the code, then the error_type if there is one: 429 with "rate_limit"
  // gives "(429, rate_limit)". A code may be a number, negative too, or a string. Without a code
  // the label is "unknown", and without a message a fixed text stands in, even when the error
  // object is absent altogether.
  const Case cases[] = {
      {error_choice({{"code", 429}, {"message", "slow down"}, {"metadata", {{"error_type", "rate_limit"}}}}),
       "provider error (429, rate_limit): slow down"},
      {error_choice({{"message", "boom"}}), "provider error (unknown): boom"},
      {error_choice({{"code", "E1"}}), "provider error (E1): provider error in 200 response"},
      {error_choice({{"code", -3}, {"message", "neg"}}), "provider error (-3): neg"},
      {json{{"choices", json::array({json{{"finish_reason", "error"}}})}},
       "provider error (unknown): provider error in 200 response"},
      {json::object(), "response missing choices"},
      {json{{"choices", json::array()}}, "response missing choices"},
      {json{{"choices", json::array({json{{"finish_reason", "stop"}}})}}, "missing message"},
      {chat_with_calls(json::array({json{{"id", "x"}}})), "tool_call missing function"},
      {chat_with_calls(json::array({chat_call("", "{}")})), "tool_call missing id or name"},
      {chat_with_calls(json::array({chat_call("id", "{}", "")})), "tool_call missing id or name"},
  };
  for (const auto& c : cases) {
    auto r = parse_openai(c.reply);
    ASSERT_FALSE(r.has_value()) << c.reply.dump();
    // The whole message is compared here, not a prefix, so any change of wording breaks this test.
    EXPECT_EQ(r.error().message(), "llm: " + c.error);
  }
}

TEST(ParseOpenai, ContentThinkingAndCounts) {
  json reply{{"choices", json::array({json{
                             {"finish_reason", "stop"},
                             {"message",
                              {{"content", json::array({json{{"type", "text"}, {"text", "a"}},
                                                        json{{"type", "reasoning"}, {"text", "r1"}},
                                                        json{{"text", "b"}}})},
                               {"reasoning_content", ""},
                               {"reasoning", "why"}}}}})},
             {"usage",
              {{"prompt_tokens", 12.0},
               {"completion_tokens", 5},
               {"total_tokens", -1},
               {"cache_read_input_tokens", 7},
               {"prompt_tokens_details", {{"cached_tokens", 3}, {"cache_write_tokens", 2}}}}}};
  auto r = parse_openai(reply);
  ASSERT_TRUE(r.has_value());
  // The part without a type counts as text, the reasoning part "r1" does not, and the parts are
  // joined with a newline.
  EXPECT_EQ(r->text, "a\nb");
  EXPECT_EQ(r->thinking, "why");  // empty reasoning_content falls back to reasoning
  EXPECT_EQ(r->input_tokens, std::nullopt);  // 12.0 is no count
  EXPECT_EQ(r->output_tokens, 5u);
  // A negative number is dropped like the fractional form above; neither fails the reply.
  EXPECT_EQ(r->total_tokens, std::nullopt);
  EXPECT_EQ(r->cached_input_tokens, 7u);  // the top-level count wins
  EXPECT_EQ(r->cache_write_tokens, 2u);
  EXPECT_FALSE(r->model.has_value());

  // With no reasoning field on the message, thinking comes from the summaries of the reasoning
  // parts. The empty summary is skipped, otherwise the join would give "s1\n\ns2". The choice has
  // no finish_reason either, which maps to Other.
  json summaries{{"choices", json::array({json{{"message",
                                                {{"content", json::array({json{{"type", "reasoning"},
                                                                               {"summary", json::array({json{{"text", "s1"}},
                                                                                                        json{{"text", ""}},
                                                                                                        json{{"text", "s2"}}})}}})}}}}})}};
  auto s = parse_openai(summaries);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->thinking, "s1\ns2");
  EXPECT_EQ(s->stop, LlmStopReason::Other);
}

// An object or a string in reasoning_details is ignored without failing the reply. Plain
// parse_openai leaves the field unset even for a valid array; only the other entry point fills it.
TEST(ParseOpenai, ReasoningDetailsOnlyAsArray) {
  auto reply = [](json details) {
    return json{{"choices", json::array({json{{"finish_reason", "stop"},
                                              {"message", {{"content", "x"}, {"reasoning_details", details}}}}})}};
  };
  const json arr = json::array({json{{"type", "reasoning.encrypted"}, {"data", "zz"}}});
  EXPECT_EQ(parse_openai_with_reasoning_details(reply(arr))->reasoning_details, arr);
  EXPECT_FALSE(parse_openai_with_reasoning_details(reply(json{{"a", 1}}))->reasoning_details.has_value());
  EXPECT_FALSE(parse_openai_with_reasoning_details(reply("s"))->reasoning_details.has_value());
  EXPECT_FALSE(parse_openai(reply(arr))->reasoning_details.has_value());
}

TEST(ParseAnthropic, BlocksCountsAndOverflow) {
  json reply{{"stop_reason", "tool_use"},
             {"content", json::array({json{{"type", "thinking"}, {"thinking", "t1"}, {"signature", "sig"}},
                                      json{{"type", "text"}, {"text", "a"}},
                                      json{{"type", "redacted_thinking"}, {"data", "xx"}},
                                      json{{"type", "text"}, {"text", "b"}},
                                      json{{"type", "thinking"}, {"thinking", "t2"}, {"signature", "sig2"}},
                                      json{{"type", "tool_use"}, {"id", "tu1"}, {"name", "srv__x"}}})},
             {"usage",
              {{"input_tokens", 10}, {"cache_read_input_tokens", 5}, {"cache_creation_input_tokens", 2}, {"output_tokens", 4}}}};
  auto r = parse_anthropic(reply);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Text blocks are joined with nothing between them, although a redacted block sits between "a"
  // and "b" in the reply. Thinking blocks are joined with a newline.
  EXPECT_EQ(r->text, "ab");
  EXPECT_EQ(r->thinking, "t1\nt2");
  // The cached counts are reported apart from input_tokens in this format, so the total input is
  // their sum: 10 + 5 + 2 = 17.
  EXPECT_EQ(r->input_tokens, 17u);
  EXPECT_EQ(r->cached_input_tokens, 5u);
  EXPECT_EQ(r->cache_write_tokens, 2u);
  EXPECT_EQ(r->output_tokens, 4u);
  EXPECT_FALSE(r->total_tokens.has_value());
  EXPECT_FALSE(r->input_overflow);
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].arguments, json::object());  // missing input
  EXPECT_EQ(r->stop, LlmStopReason::ToolUse);
  // The reasoning of a tool round is kept whole, signatures included, in order.
  ASSERT_TRUE(r->reasoning_details.has_value());
  // nlohmann::json sorts object keys, so the expected text has "signature" before "thinking"
  // whatever order the reply was built in. The order of the array is that of the blocks.
  EXPECT_EQ(r->reasoning_details->dump(),
            R"([{"signature":"sig","thinking":"t1","type":"thinking"},{"data":"xx","type":"redacted_thinking"},)"
            R"({"signature":"sig2","thinking":"t2","type":"thinking"}])");

  // Without tool calls nothing is kept; cut replies read no calls.
  reply["stop_reason"] = "max_tokens";
  // The content still holds the tool_use block; only the stop reason has changed.
  auto cut = parse_anthropic(reply);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->tool_calls.empty());
  EXPECT_FALSE(cut->reasoning_details.has_value());
  EXPECT_EQ(cut->stop, LlmStopReason::MaxTokens);

  // The sum would wrap around to 0 in 64 bits. The flag is set and the count left empty, so a
  // caller can tell this from a reply without usage, where the count is empty and the flag is
  // false.
  json overflow{{"usage", {{"input_tokens", UINT64_MAX}, {"cache_read_input_tokens", 1}}}};
  auto o = parse_anthropic(overflow);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->input_overflow);
  EXPECT_FALSE(o->input_tokens.has_value());
  auto none = parse_anthropic(json::object());
  EXPECT_FALSE(none->input_tokens.has_value());
  EXPECT_FALSE(none->input_overflow);

  // The input must already be an object in this format. A string gives the shape error, not a JSON
  // syntax error as in parse_openai.
  json bad_input{{"content", json::array({json{{"type", "tool_use"}, {"id", "a"}, {"name", "b"}, {"input", "x"}}})}};
  EXPECT_EQ(parse_anthropic(bad_input).error().detail(), "tool_call arguments must be a JSON object");
}

TEST(ParseResponses, StatusAndCalls) {
  // Each list holds one entry of a type that must be skipped, "other" in the summary and "refusal"
  // in the content, both with the text "no". If one were read, "no" would show up in thinking or
  // text.
  auto reply = [](std::string status, std::string reason, bool with_call) {
    json output = json::array({json{{"type", "reasoning"},
                                    {"summary", json::array({json{{"type", "summary_text"}, {"text", "s1"}},
                                                             json{{"type", "other"}, {"text", "no"}},
                                                             json{{"type", "text"}, {"text", "s2"}}})}},
                               json{{"type", "message"},
                                    {"content", json::array({json{{"type", "output_text"}, {"text", "a"}},
                                                             json{{"type", "refusal"}, {"text", "no"}},
                                                             json{{"type", "text"}, {"text", "b"}}})}}});
    if (with_call) {
      output.push_back(json{{"type", "function_call"}, {"call_id", "fc1"}, {"name", "srv__x"}, {"arguments", "{\"q\":2}"}});
    }
    json r{{"status", status}, {"output", output},
           {"usage", {{"input_tokens", 9}, {"cache_read_input_tokens", 4}, {"input_tokens_details", {{"cached_tokens", 1}}}}}};
    // The key is added only for a non-empty reason, so the other rows test a reply without
    // incomplete_details.
    if (!reason.empty()) r["incomplete_details"] = json{{"reason", reason}};
    return r;
  };
  struct Case {
    std::string status, reason;
    bool with_call;
    LlmStopReason stop;
    std::size_t calls;
  };
  // A completed reply ends in ToolUse or EndTurn depending on whether it has calls. The
  // max_output_tokens row does contain a call, yet 0 are expected, as with "length" in the chat
  // format. A failed status still parses and gives Other, not an error.
  const Case cases[] = {
      {"completed", "", false, LlmStopReason::EndTurn, 0},
      {"completed", "", true, LlmStopReason::ToolUse, 1},
      {"incomplete", "max_output_tokens", true, LlmStopReason::MaxTokens, 0},
      {"incomplete", "content_filter", false, LlmStopReason::Other, 0},
      {"failed", "", false, LlmStopReason::Other, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_responses(reply(c.status, c.reason, c.with_call));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stop, c.stop) << c.status << " " << c.reason;
    EXPECT_EQ(r->tool_calls.size(), c.calls);
    EXPECT_EQ(r->text, "ab");
    EXPECT_EQ(r->thinking, "s1\ns2");
    // The top-level count of 4 wins over the 1 in input_tokens_details.
    EXPECT_EQ(r->cached_input_tokens, 4u);
  }
  // The prefix names function_call here, where parse_openai says tool_call.
  json bad{{"output", json::array({json{{"type", "function_call"}, {"call_id", "a"}, {"name", "b"}, {"arguments", "{"}}})}};
  EXPECT_TRUE(parse_responses(bad).error().detail().starts_with("function_call.arguments not valid JSON: "));
}

TEST(ParseShared, MapStop) {
  // Matching is exact, so "Stop" with a capital gives Other, as does a missing text. Here
  // "content_filter" means Refusal, while parse_responses gives Other for that same reason.
  const std::pair<std::optional<std::string_view>, LlmStopReason> cases[] = {
      {"stop", LlmStopReason::EndTurn},           {"end_turn", LlmStopReason::EndTurn},
      {"tool_calls", LlmStopReason::ToolUse},     {"tool_use", LlmStopReason::ToolUse},
      {"length", LlmStopReason::MaxTokens},       {"max_tokens", LlmStopReason::MaxTokens},
      {"model_context_window_exceeded", LlmStopReason::MaxTokens},
      {"refusal", LlmStopReason::Refusal},        {"content_filter", LlmStopReason::Refusal},
      {"Stop", LlmStopReason::Other},             {std::nullopt, LlmStopReason::Other},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(map_stop(text), want) << text.value_or("(none)");
}

}  // namespace
