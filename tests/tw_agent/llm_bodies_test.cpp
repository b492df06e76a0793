/*
 * Checks the JSON request bodies built from one shared history for three API shapes: Chat
 * Completions, Responses and Anthropic Messages, plus the changes made to a Chat body for
 * OpenRouter. Tests build a history of user, assistant and tool-result items, pass it to the body
 * functions and compare the serialised result. nlohmann::json sorts object keys, so the expected
 * strings are in alphabetical order whatever order the members were set in. The cases concentrate
 * on where the shapes differ: the place of images, empty texts, cache markers, reasoning and token
 * limits. The smaller bodies for handoff summaries are checked in the same way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tw_agent/provider/client.hpp"
#include "tw_agent/provider/reasoning_effort.hpp"

namespace {

using namespace tw_agent::llm;
using tw_agent::config::ThinkingEffort;
using tw_agent::types::ToolResult;
using nlohmann::json;

// The call id ties a result to its call; in the bodies it comes back as tool_call_id, call_id or
// tool_use_id, depending on the API.
ToolResult result(std::string id, std::vector<ToolResultContent> parts, bool is_error = false) {
  ToolResult r;
  r.call_id = std::move(id);
  r.content = std::move(parts);
  r.is_error = is_error;
  return r;
}

ToolDef tool() { return ToolDef{"t", "d", json{{"type", "object"}}}; }

// Just caching is set. The output limit keeps its default, which is where the 65536 in the
// expected bodies comes from.
Config base_config(bool caching) {
  Config c;
  c.prompt_caching = caching;
  return c;
}

// Two tool results, each a text and a PNG, then a user item.
std::vector<HistoryItem> images_then_user() {
  // The two results stand next to each other on purpose: the API shapes differ in whether they
  // gather the images of such a run or place them one by one.
  return {HistoryItem::tool_result(result(
              "c1", {ToolResultContent::make_text("t1"), ToolResultContent::make_image("AAAAAAAA", "image/png")})),
          HistoryItem::tool_result(result(
              "c2", {ToolResultContent::make_text("t2"), ToolResultContent::make_image("BBBBBBBB", "image/png")})),
          HistoryItem::user("next")};
}

// A macro rather than a constant, because the compiler joins adjacent string literals and this
// text has to sit in the middle of raw ones. The 8 is the length of the base64 text, so the
// sentence fits just images with data of that length.
#define IMG_SENTENCE "This tool result included an image (image/png, 8 base64 bytes) that is provided in the next user message."

TEST(Bodies, ToolResultImagesThenUser) {
  const auto history = images_then_user();
  const Config off = base_config(false);
  // In Chat a tool message carries text alone, so a sentence stands in for the image. The images
  // of both results wait until the run of tool messages is over and then share one user message;
  // the tool messages stay together, and the real user text keeps its own message.
  EXPECT_EQ(openai_body(off, "sys", history, {}, "m", std::nullopt).dump(),
            R"({"max_completion_tokens":65536,"messages":[{"content":"sys","role":"system"},)"
            R"({"content":"t1\n)" IMG_SENTENCE R"(","role":"tool","tool_call_id":"c1"},)"
            R"({"content":"t2\n)" IMG_SENTENCE R"(","role":"tool","tool_call_id":"c2"},)"
            R"({"content":[{"image_url":{"url":"data:image/png;base64,AAAAAAAA"},"type":"image_url"},)"
            R"({"image_url":{"url":"data:image/png;base64,BBBBBBBB"},"type":"image_url"}],"role":"user"},)"
            R"({"content":"next","role":"user"}],"model":"m","stream":false})");

  // Here the images are not gathered: each output is followed at once by a user item with its own
  // image.
  EXPECT_EQ(responses_body(off, "sys", history, {}, "m", std::nullopt).dump(),
            R"({"input":[{"call_id":"c1","output":"t1\n)" IMG_SENTENCE R"(","type":"function_call_output"},)"
            R"({"content":[{"image_url":"data:image/png;base64,AAAAAAAA","type":"input_image"}],"role":"user"},)"
            R"({"call_id":"c2","output":"t2\n)" IMG_SENTENCE R"(","type":"function_call_output"},)"
            R"({"content":[{"image_url":"data:image/png;base64,BBBBBBBB","type":"input_image"}],"role":"user"},)"
            R"({"content":[{"text":"next","type":"input_text"}],"role":"user"}],)"
            R"("instructions":"sys","max_output_tokens":65536,"model":"m"})");

  // With caching: the last block of each of the last two messages and the system block.
  const std::vector<ToolDef> tools{tool()};
  // Images stay inside their tool_result, so no sentence is needed, and both results share one
  // user message. The following user text is a message of its own, which makes these two the last
  // two messages; that is why c2 and "next" carry markers while c1 has none.
  EXPECT_EQ(anthropic_body(base_config(true), "sys", history, tools, "m", "anthropic", std::nullopt).dump(),
            R"({"max_tokens":65536,"messages":[{"content":[)"
            R"({"content":[{"text":"t1","type":"text"},)"
            R"({"source":{"data":"AAAAAAAA","media_type":"image/png","type":"base64"},"type":"image"}],)"
            R"("is_error":false,"tool_use_id":"c1","type":"tool_result"},)"
            R"({"cache_control":{"type":"ephemeral"},"content":[{"text":"t2","type":"text"},)"
            R"({"source":{"data":"BBBBBBBB","media_type":"image/png","type":"base64"},"type":"image"}],)"
            R"("is_error":false,"tool_use_id":"c2","type":"tool_result"}],"role":"user"},)"
            R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"next","type":"text"}],"role":"user"}],)"
            R"("model":"m","system":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}],)"
            R"("tools":[{"description":"d","input_schema":{"type":"object"},"name":"t"}]})");
}

TEST(Bodies, EmptyAssistantItemsAndTools) {
  ToolCall call{"k1", "srv__t", json{{"a", 1}}, json::object()};
  // Holds one assistant item with nothing in it and one with a call but no text, which the three
  // shapes treat differently.
  const std::vector<HistoryItem> history{HistoryItem::user("u"), HistoryItem::assistant(""),
                                         HistoryItem::assistant("", {call})};
  const std::vector<ToolDef> tools{tool()};
  const Config off = base_config(false);
  // Chat keeps both assistant items, with an empty string as content. The arguments travel as JSON
  // text inside a string, hence the escaped quotes.
  EXPECT_EQ(openai_body(off, "sys", history, tools, "m", ThinkingEffort::High).dump(),
            R"({"max_completion_tokens":65536,"messages":[{"content":"sys","role":"system"},)"
            R"({"content":"u","role":"user"},{"content":"","role":"assistant"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"srv__t"},)"
            R"("id":"k1","type":"function"}]}],"model":"m","reasoning_effort":"high","stream":false,)"
            R"("tool_choice":"auto","tools":[{"function":{"description":"d","name":"t","parameters":{"type":"object"}},)"
            R"("type":"function"}]})");
  // The wholly empty assistant item disappears, and the other is reduced to its function_call. The
  // effort sits in a "reasoning" object, which also asks for a summary.
  EXPECT_EQ(responses_body(off, "sys", history, tools, "m", ThinkingEffort::High).dump(),
            R"({"input":[{"content":[{"text":"u","type":"input_text"}],"role":"user"},)"
            R"({"arguments":"{\"a\":1}","call_id":"k1","name":"srv__t","type":"function_call"}],)"
            R"("instructions":"sys","max_output_tokens":65536,"model":"m","reasoning":{"effort":"high","summary":"auto"},)"
            R"("tool_choice":"auto","tools":[{"description":"d","name":"t","parameters":{"type":"object"},"type":"function"}]})");
  // The empty item is dropped here as well. The call's input stays a JSON object instead of being
  // turned into a string.
  EXPECT_EQ(anthropic_body(off, "sys", history, tools, "m", "anthropic", std::nullopt).dump(),
            R"({"max_tokens":65536,"messages":[{"content":[{"text":"u","type":"text"}],"role":"user"},)"
            R"({"content":[{"id":"k1","input":{"a":1},"name":"srv__t","type":"tool_use"}],"role":"assistant"}],)"
            R"("model":"m","system":"sys","tools":[{"description":"d","input_schema":{"type":"object"},"name":"t"}]})");

  // A call's extra members ride beside function/id/type in Chat only.
  ToolCall with_extra{"k2", "n", json::object(), json{{"index", 0}}};
  const std::vector<HistoryItem> h2{HistoryItem::assistant("hi", {with_extra})};
  // Index 1 is the assistant item, because a system message comes first even when the prompt is
  // empty.
  EXPECT_EQ(openai_body(off, "", h2, {}, "m", std::nullopt)["messages"][1]["tool_calls"][0].dump(),
            R"({"function":{"arguments":"{}","name":"n"},"id":"k2","index":0,"type":"function"})");
  // Text from the assistant is typed output_text, where user text is input_text. The call's
  // "index" member is gone.
  EXPECT_EQ(responses_body(off, "", h2, {}, "m", std::nullopt)["input"].dump(),
            R"([{"content":[{"text":"hi","type":"output_text"}],"role":"assistant"},)"
            R"({"arguments":"{}","call_id":"k2","name":"n","type":"function_call"}])");
}

TEST(Bodies, EffortAndToolMembersOnlyWhenGiven) {
  const std::vector<HistoryItem> history{HistoryItem::user("u")};
  const std::vector<ToolDef> one{tool()};
  const Config off = base_config(false);
  for (bool with_tools : {false, true}) {
    for (bool with_effort : {false, true}) {
      // Both branches have to be spans, as the conditional operator needs a common type. The
      // vector lives outside the loops, so the span stays valid.
      const std::span<const ToolDef> tools = with_tools ? std::span<const ToolDef>(one) : std::span<const ToolDef>();
      const std::optional<ThinkingEffort> effort =
          with_effort ? std::optional<ThinkingEffort>(ThinkingEffort::High) : std::nullopt;
      auto chat = openai_body(off, "s", history, tools, "gpt-x", effort);
      auto resp = responses_body(off, "s", history, tools, "gpt-x", effort);
      auto anth = anthropic_body(off, "s", history, tools, "claude-sonnet-4-5", "anthropic", effort);
      SCOPED_TRACE(testing::Message() << "tools " << with_tools << " effort " << with_effort);
      EXPECT_EQ(chat.contains("reasoning_effort"), with_effort);
      EXPECT_EQ(resp.contains("reasoning"), with_effort);
      EXPECT_EQ(chat.contains("tools"), with_tools);
      EXPECT_EQ(chat.contains("tool_choice"), with_tools);
      EXPECT_EQ(resp.contains("tools"), with_tools);
      EXPECT_EQ(resp.contains("tool_choice"), with_tools);
      EXPECT_EQ(anth.contains("tools"), with_tools);
      // These two members stay out of the Anthropic body in all four combinations, even when tools
      // are given.
      EXPECT_FALSE(anth.contains("tool_choice"));
      EXPECT_FALSE(anth.contains("stream"));
      if (!with_effort) {
        EXPECT_FALSE(anth.contains("thinking"));
        EXPECT_FALSE(anth.contains("output_config"));
      } else {
        // How an effort is expressed depends on provider, model and output limit. The test asks
        // the same configuration function instead of fixing the answer, and checks that the body
        // carries exactly the members it returned.
        auto want = tw_agent::config::anthropic_thinking_config("anthropic", "claude-sonnet-4-5",
                                                                ThinkingEffort::High, off.max_output_tokens);
        EXPECT_EQ(anth.contains("thinking"), want.thinking.has_value());
        EXPECT_EQ(anth.contains("output_config"), want.output_config.has_value());
      }
    }
  }
}

TEST(Bodies, AnthropicReplaysThinkingOfAToolRound) {
  // The first two block types belong to the Messages API. The third comes from another format and
  // must not reach an Anthropic body.
  const json blocks = json::array({json{{"type", "thinking"}, {"thinking", "plan"}, {"signature", "sig-1"}},
                                   json{{"type", "redacted_thinking"}, {"data", "opaque"}},
                                   json{{"type", "reasoning.text"}, {"text", "not anthropic"}}});
  ToolCall call{"t1", "srv__x", json::object(), json::object()};
  const std::vector<HistoryItem> history{HistoryItem::user("go"), HistoryItem::assistant("", {call}, blocks),
                                         HistoryItem::tool_result(result("t1", {ToolResultContent::make_text("r")}))};
  const std::vector<ToolDef> tools{tool()};
  auto body = anthropic_body(base_config(false), "", history, tools, "m", "anthropic", std::nullopt);
  // Thinking blocks are replayed unchanged, signature included, and stand before the tool_use
  // block. The third block is filtered out by its type.
  EXPECT_EQ(body["messages"][1].dump(),
            R"({"content":[{"signature":"sig-1","thinking":"plan","type":"thinking"},)"
            R"({"data":"opaque","type":"redacted_thinking"},)"
            R"({"id":"t1","input":{},"name":"srv__x","type":"tool_use"}],"role":"assistant"})");
  // Chat bodies still carry reasoning_details unchanged.
  auto chat = openai_body(base_config(false), "", history, {}, "m", std::nullopt);
  // The index is 2 here and 1 above because Chat puts the system prompt into the message list,
  // while Anthropic keeps it outside.
  EXPECT_EQ(chat["messages"][2]["reasoning_details"], blocks);
}

// The Messages API refuses tool blocks in a request without tools, and a
// result's empty text part as an empty text block. With no tool on offer
// (a dead tool server, hook outputs recorded as calls) the calls and
// results go as text; the blocks a request carries are never empty.
TEST(Bodies, AnthropicToolBlocksWithoutToolsAndEmptyParts) {
  ToolCall call{"t1", "srv__x", json{{"a", 1}}, json::object()};
  const json thinking = json::array({json{{"type", "thinking"}, {"thinking", "plan"}, {"signature", "sig-1"}}});
  // One round with everything that needs care: text beside a call, a thinking block, and a failed
  // result with an empty part, a text and an image.
  const std::vector<HistoryItem> history{
      HistoryItem::user("go"), HistoryItem::assistant("looking", {call}, thinking),
      HistoryItem::tool_result(result("t1", {ToolResultContent::make_text(""), ToolResultContent::make_text("out"),
                                             ToolResultContent::make_image("AAAA", "image/png")},
                                      true))};
  const std::vector<ToolDef> tools{tool()};

  auto offered = anthropic_body(base_config(true), "", history, tools, "m", "anthropic", std::nullopt);
  // The empty part vanishes, and the others keep their order. The cache marker goes on the
  // tool_result block as a whole, not on a part within it.
  EXPECT_EQ(offered["messages"][2].dump(),
            R"({"content":[{"cache_control":{"type":"ephemeral"},"content":[{"text":"out","type":"text"},)"
            R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"}],)"
            R"("is_error":true,"tool_use_id":"t1","type":"tool_result"}],"role":"user"})");

  auto none = anthropic_body(base_config(true), "", history, {}, "m", "anthropic", std::nullopt);
  EXPECT_FALSE(none.contains("tools"));
  // The call becomes a line of text with its name, id and arguments; the result begins with a tag
  // naming the id and the error. The thinking block is dropped, and the image moves up to be a
  // block of the message itself. Markers go on the last block of each of the last two messages,
  // here the call text and the image.
  EXPECT_EQ(none["messages"].dump(),
            R"([{"content":[{"text":"go","type":"text"}],"role":"user"},)"
            R"({"content":[{"text":"looking","type":"text"},)"
            R"({"cache_control":{"type":"ephemeral"},"text":"[tool call srv__x (t1): {\"a\":1}]","type":"text"}],)"
            R"("role":"assistant"},)"
            R"({"content":[{"text":"[tool error (t1)]\n\nout","type":"text"},)"
            R"({"cache_control":{"type":"ephemeral"},"source":{"data":"AAAA","media_type":"image/png","type":"base64"},)"
            R"("type":"image"}],"role":"user"}])");
}

// Text that is only white space is refused like empty text ("text content
// blocks must contain non-whitespace text"): a blank assistant text or tool
// output goes as no block, the call and its result still paired.
TEST(Bodies, AnthropicBlankTextsGoAsNoBlock) {
  ToolCall call{"t1", "load_skill", json{{"name", "s"}}, json::object()};
  // The blanks include an ideographic space (U+3000), so the test for white space has to go beyond
  // ASCII.
  const std::vector<HistoryItem> history{
      HistoryItem::user("go"), HistoryItem::assistant(" \n", {call}, std::nullopt),
      HistoryItem::tool_result(result("t1", {ToolResultContent::make_text("\n\n \t\r\n")})),
      HistoryItem::assistant("\u3000\n", {}, std::nullopt), HistoryItem::user("next")};
  auto body = anthropic_body(base_config(false), " ", history, std::vector<ToolDef>{tool()}, "m", "anthropic",
                             std::nullopt);
  // The blank result keeps its tool_result block with an empty content list, since dropping the
  // block would leave the call without an answer. The second assistant item has nothing else to
  // say and disappears, so two user messages follow each other and are not merged.
  EXPECT_EQ(body["messages"].dump(),
            R"([{"content":[{"text":"go","type":"text"}],"role":"user"},)"
            R"({"content":[{"id":"t1","input":{"name":"s"},"name":"load_skill","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":[],"is_error":false,"tool_use_id":"t1","type":"tool_result"}],"role":"user"},)"
            R"({"content":[{"text":"next","type":"text"}],"role":"user"}])");
}

TEST(Bodies, OpenRouterMutations) {
  // The image-only result puts a generated user message between "second" and "third", which shows
  // whether it uses up one of the cache markers.
  const std::vector<HistoryItem> history{
      HistoryItem::user("first"), HistoryItem::user("second"),
      HistoryItem::tool_result(result("c1", {ToolResultContent::make_image("AAAAAAAA", "image/png")})),
      HistoryItem::user("third")};
  const std::vector<ToolDef> tools{tool()};
  const Config on = base_config(true);

  json body = openai_body(on, "sys", history, tools, "anthropic/claude-x", std::nullopt);
  // Works in place on a finished Chat body, so the body has to be built first. The effort is
  // passed here and not to openai_body, because OpenRouter gets it as a "reasoning" object.
  apply_openrouter_mutations(body, ThinkingEffort::High, "anthropic/claude-x", true);
  // max_completion_tokens has become max_tokens with the same value. Markers go on the system
  // message, on the last tool and on the last two user messages with text; the image message is
  // passed over, so "second" is marked. To hold a marker, a plain string becomes a list with one
  // text block, while "first" stays a string.
  EXPECT_EQ(body.dump(),
            R"({"max_tokens":65536,"messages":[)"
            R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}],"role":"system"},)"
            R"({"content":"first","role":"user"},)"
            R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"second","type":"text"}],"role":"user"},)"
            R"({"content":")" IMG_SENTENCE R"(","role":"tool","tool_call_id":"c1"},)"
            R"({"content":[{"image_url":{"url":"data:image/png;base64,AAAAAAAA"},"type":"image_url"}],"role":"user"},)"
            R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"third","type":"text"}],"role":"user"}],)"
            R"("model":"anthropic/claude-x","reasoning":{"effort":"high"},"stream":false,"tool_choice":"auto",)"
            R"("tools":[{"function":{"cache_control":{"type":"ephemeral"},"description":"d","name":"t",)"
            R"("parameters":{"type":"object"}},"type":"function"}]})");

  // Markers only for ids starting with "anthropic/" byte for byte, and only with caching.
  struct Case {
    std::string model;
    bool caching;
    bool marked;
  };
  // The first row shows that the bare prefix is enough; the third that the comparison is
  // case-sensitive.
  const Case cases[] = {{"anthropic/", true, true},
                        {"openai/gpt-x", true, false},
                        {"Anthropic/claude-x", true, false},
                        {"anthropic/claude-x", false, false}};
  for (const auto& c : cases) {
    json b = openai_body(on, "sys", history, tools, c.model, std::nullopt);
    apply_openrouter_mutations(b, std::nullopt, c.model, c.caching);
    // Searching the serialised text finds a marker at any depth, so the unmarked rows prove that
    // messages and tools are both left alone.
    EXPECT_EQ(b.dump().find("cache_control") != std::string::npos, c.marked) << c.model;
    EXPECT_FALSE(b.contains("reasoning")) << c.model;
    EXPECT_FALSE(b.contains("max_completion_tokens"));
    EXPECT_EQ(b["max_tokens"], 65536);
  }

  // Only the first system message is marked; a body without the token limit gets neither name.
  json two_systems{{"messages", json::array({json{{"content", "a"}, {"role", "system"}},
                                             json{{"content", "b"}, {"role", "system"}}})}};
  // Turning a string into a block list is the visible sign of marking, so the checks look at the
  // type of the content.
  apply_openrouter_mutations(two_systems, std::nullopt, "anthropic/x", true);
  EXPECT_TRUE(two_systems["messages"][0]["content"].is_array());
  EXPECT_EQ(two_systems["messages"][1]["content"], "b");
  EXPECT_FALSE(two_systems.contains("max_tokens"));
  json not_object = json::array({1});
  // A body that is not an object comes back unchanged, even with an effort that would otherwise
  // add a member.
  apply_openrouter_mutations(not_object, ThinkingEffort::High, "anthropic/x", true);
  EXPECT_EQ(not_object, json::array({1}));
}

TEST(Bodies, SummaryBodies) {
  EXPECT_EQ(anthropic_summary_body("m", "S", "P", 8192).dump(),
            R"({"max_tokens":8192,"messages":[{"content":[{"text":"P","type":"text"}],"role":"user"}],"model":"m","system":"S"})");
  EXPECT_EQ(chat_summary_body("m", "S", "P", 8192).dump(),
            R"({"max_completion_tokens":8192,"messages":[{"content":"S","role":"system"},{"content":"P","role":"user"}],)"
            R"("model":"m","stream":false})");
  // The prompt goes in as a plain string here, not as a list of items like in a turn's body.
  EXPECT_EQ(responses_summary_body("m", "S", "P", 8192).dump(),
            R"({"input":"P","instructions":"S","max_output_tokens":8192,"model":"m"})");
  // max_tokens is doubled to 2 * 8192 = 16384 because it has to cover reasoning as well: with
  // reasoning capped at 8192, as much again is left for the summary itself.
  EXPECT_EQ(openrouter_summary_body("m", "S", "P", 8192).dump(),
            R"({"max_tokens":16384,"messages":[{"content":"S","role":"system"},{"content":"P","role":"user"}],)"
            R"("model":"m","reasoning":{"exclude":true,"max_tokens":8192},"stream":false})");
  // Doubling stops at the largest 32-bit value. In the second check 2 * 2147483648 is 4294967296,
  // one too many, and would wrap to 0.
  EXPECT_EQ(openrouter_summary_body("m", "S", "P", 4294967295u)["max_tokens"], 4294967295u);
  EXPECT_EQ(openrouter_summary_body("m", "S", "P", 2147483648u)["max_tokens"], 4294967295u);
}

TEST(Bodies, StripModelAndToolText) {
  // Removes the member at the top level alone; the "model" nested under "x" stays.
  EXPECT_EQ(strip_model(json{{"messages", json::array()}, {"model", "m"}, {"x", {{"model", 1}}}}).dump(),
            R"({"messages":[],"x":{"model":1}})");
  // Values that are not objects pass through as they are, without an exception.
  EXPECT_EQ(strip_model(json::array({1})), json::array({1}));
  EXPECT_EQ(strip_model(json("s")), json("s"));
  EXPECT_EQ(openai_tool_text_content({}), "");
  const std::vector<ToolResultContent> parts{ToolResultContent::make_image("AAAAAAAA", "image/png")};
  // With no text before it the sentence stands alone, without the newline that otherwise joins it
  // to the text.
  EXPECT_EQ(openai_tool_text_content(parts), IMG_SENTENCE);
}

TEST(Bodies, EmptyHistory) {
  const Config on = base_config(true);
  // Caching is switched on, yet nothing is marked: with an empty history the list holds just the
  // empty system message, a plain string.
  EXPECT_EQ(openai_body(on, "", {}, {}, "m", std::nullopt)["messages"].dump(), R"([{"content":"","role":"system"}])");
  EXPECT_EQ(responses_body(on, "", {}, {}, "m", std::nullopt)["input"].dump(), "[]");
  auto anth = anthropic_body(on, "", {}, {}, "m", "anthropic", std::nullopt);
  EXPECT_EQ(anth["messages"].dump(), "[]");
  EXPECT_EQ(anth["system"], "");  // empty system prompt: a plain string even with caching
}

}  // namespace
