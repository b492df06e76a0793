/*
 * Pins the byte counts, text forms and JSON forms of the agent's basic value types. Table tests
 * run each row through one function and compare whole strings, so a changed separator, field name
 * or spelling fails here. Size checks spell their sums out term by term, so a failure can be
 * traced to the part that was counted differently. The tests share no state and may run in any
 * order.
 */
#include "tw_agent/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tw_agent::types;
using nlohmann::json;

TEST(Clamp, CutsToBudgetWithSuffix) {
  const std::string twenty(20, 'a');
  struct Case {
    std::string text;
    std::uint64_t max;
    std::string want;
  };
  // The suffix is 12 bytes (a newline plus 11 characters) and counts against the budget. Text that
  // fits is returned untouched, even at exactly 20. Otherwise max - 12 bytes are kept: 13 leaves
  // one 'a', 19 leaves seven, 12 leaves the suffix alone. Below 12 the suffix itself does not fit,
  // so the result is empty and never exceeds max.
  const Case cases[] = {
      {twenty, 12, "\n[truncated]"},
      {twenty, 20, twenty},
      {twenty, 25, twenty},
      {twenty, 5, ""},
      {twenty, 11, ""},
      {twenty, 0, ""},
      {twenty, 13, "a\n[truncated]"},
      {twenty, 19, "aaaaaaa\n[truncated]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp(c.text, c.max), c.want) << "max " << c.max;
  }
}

TEST(Clamp, NeverSplitsACharacter) {
  // "ab" then three 3-byte characters (€) then ASCII: position 4 lies inside
  // the first euro sign (bytes 2..4), so the cut moves back to 2.
  const std::string text = "ab\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" "xyzxyzxyz";
  auto out = clamp(text, 16);  // cut position 16 - 12 = 4
  EXPECT_EQ(out, "ab\n[truncated]");
  // Moving the cut back gives 2 + 12 = 14 bytes, so the result may be shorter than the budget but
  // not longer.
  EXPECT_LT(out.size(), 16u);
  // A cut that lands on a character start keeps that whole prefix.
  EXPECT_EQ(clamp(text, 17), "ab\xE2\x82\xAC\n[truncated]");
}

// The caller passes a member function that measures one content part; size_with adds the parts to
// the strings around them. Both measures count an image's MIME type (9 bytes here), but the 1 MiB
// payload counts in full under estimated_bytes and as 16384 under context_pressure_bytes.
TEST(HistoryItemSize, BothMeasures) {
  const std::string mb(1 << 20, 'A');
  ToolResult r{"c1", {ToolResultContent::make_text("hello"), ToolResultContent::make_image(mb, "image/png")}, false};
  auto item = HistoryItem::tool_result(r);
  EXPECT_EQ(item.size_with(&ToolResultContent::estimated_bytes), 2u + 5u + (1u << 20) + 9u);
  EXPECT_EQ(item.size_with(&ToolResultContent::context_pressure_bytes), 2u + 5u + 9u + 16384u);

  auto user = HistoryItem::user("héllo");
  // Sizes are bytes, not characters: the accented letter takes two bytes in UTF-8, giving 6 for
  // five letters.
  EXPECT_EQ(user.size_with(&ToolResultContent::estimated_bytes), 6u);

  // Empty arguments and extra still count "{}" each.
  ToolCall call{"id1", "srv__tool", json::object(), json::object()};
  auto empty_call = HistoryItem::assistant("", {call});
  EXPECT_EQ(empty_call.size_with(&ToolResultContent::estimated_bytes), 3u + 9u + 2u + 2u);

  // Arguments and extra are measured as compact JSON: {"a":1} is 7 bytes and {"k":"v"} is 9. The
  // reasoning array [{"x":true}] adds 12.
  ToolCall full{"id", "n", json{{"a", 1}}, json{{"k", "v"}}};
  auto with_reasoning = HistoryItem::assistant("hi", {full}, json::array({json{{"x", true}}}));
  // 2 + (2 + 1 + 7 + 9) + 12
  EXPECT_EQ(with_reasoning.size_with(&ToolResultContent::context_pressure_bytes), 2u + 19u + 12u);

  // A value that cannot be written counts nothing.
  auto bad = HistoryItem::assistant("", {}, json(std::string("\xff")));
  EXPECT_EQ(bad.size_with(&ToolResultContent::estimated_bytes), 0u);
}

TEST(ToolResultText, RendersPartsOnLines) {
  ToolResult r{"c",
               {ToolResultContent::make_text("a"), ToolResultContent::make_image("AAAAAAAA", "image/png"),
                ToolResultContent::make_text("b")},
               false};
  // Newlines go between parts only, with none at the end. An image becomes a placeholder giving
  // the length of its base64 text, so its data never reaches the rendered text.
  EXPECT_EQ(r.text(), "a\n[image: image/png, 8 base64 bytes]\nb");
  EXPECT_EQ(ToolResult{}.text(), "");
}

TEST(AgentErrorText, DisplayAndDebug) {
  struct Case {
    AgentError error;
    std::string display;
    std::string debug;
  };
  // Display prefixes the text with a lower-case label, while debug wraps it in the kind's name.
  // Cancelled carries no text and so has neither colon nor parentheses. The image row shows that
  // the two labels need not match word for word.
  const Case cases[] = {
      {AgentError::invalid_params("x"), "invalid params: x", "InvalidParams(x)"},
      {AgentError::llm("boom"), "llm: boom", "Llm(boom)"},
      {AgentError::llm_auth("no"), "llm auth: no", "LlmAuth(no)"},
      {AgentError::llm_model_not_found("m"), "llm model not found: m", "LlmModelNotFound(m)"},
      {AgentError::llm_context_exceeded("c"), "llm context exceeded: c", "LlmContextExceeded(c)"},
      {AgentError::unsupported_image_input("i"), "llm image input unsupported: i", "UnsupportedImageInput(i)"},
      {AgentError::mcp("down"), "mcp: down", "Mcp(down)"},
      {AgentError::cancelled(), "cancelled", "Cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ContentBlockDecode, Variants) {
  namespace pj = platform::json;
  struct Case {
    std::string text;
    std::optional<ContentBlock> want;
    std::string error;
  };
  // Unknown members are skipped, and a type the decoder does not handle becomes an unsupported
  // block instead of an error, so one such block does not fail a whole prompt. A missing or
  // non-string type is still an error. Column 15 is the closing brace of the 15-character input.
  const Case cases[] = {
      {R"({"type":"text","text":"hi","extra":1})", ContentBlock::make_text("hi"), ""},
      {R"({"type":"resource_link","uri":"file:///a","name":"a"})", ContentBlock::make_resource_link("file:///a"), ""},
      {R"({"type":"image","data":"AAAA","mimeType":"image/png"})", ContentBlock::unsupported(), ""},
      {R"({"type":"text"})", std::nullopt, "missing field `text` at line 1 column 15"},
      {R"({"type":"resource_link"})", std::nullopt, "missing field `uri`"},
      {R"({"text":"hi"})", std::nullopt, "missing field `type`"},
      {R"("text")", std::nullopt, "invalid type: string \"text\""},
      {R"({"type":5})", std::nullopt, "invalid type: integer `5`"},
  };
  for (const auto& c : cases) {
    auto got = pj::decode_text(c.text, ContentBlock::json_decoder());
    if (c.want) {
      // ASSERT leaves the test before the dereference below, which would be undefined on a failed
      // result. The streamed error() is evaluated only when the check fails.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // Only a substring is compared, so most rows can leave out the position that the message
      // also carries.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
  // Nested in a list, as prompt params carry it.
  auto list = pj::decode_text(R"([{"type":"text","text":"a"},{"type":"audio"}])",
                              [](const pj::Node& n, const pj::Context& c) {
                                return pj::Decode<std::vector<ContentBlock>>::decode(n, c);
                              });
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].kind, ContentBlock::Kind::Unsupported);
}

// The ordered form keeps authority, model, cacheClass; the plain form sorts its keys, which moves
// cacheClass before model. An unset cache class is left out, not written as null, and reads back
// as unset.
TEST(PricingIdentityJson, WriteAndRead) {
  PricingIdentity bare{"anthropic", "claude-x", std::nullopt};
  EXPECT_EQ(bare.to_ordered_json().dump(), R"({"authority":"anthropic","model":"claude-x"})");
  EXPECT_EQ(bare.to_json().dump(), R"({"authority":"anthropic","model":"claude-x"})");

  PricingIdentity cached{"openai", "gpt-x", "flex"};
  EXPECT_EQ(cached.to_ordered_json().dump(), R"({"authority":"openai","model":"gpt-x","cacheClass":"flex"})");
  EXPECT_EQ(cached.to_json().dump(), R"({"authority":"openai","cacheClass":"flex","model":"gpt-x"})");

  EXPECT_EQ(PricingIdentity::from_json(cached.to_json()).value(), cached);
  EXPECT_EQ(PricingIdentity::from_json(bare.to_json()).value(), bare);
  // The authority is required: a model alone does not make an identity.
  EXPECT_FALSE(PricingIdentity::from_json(json{{"model", "m"}}).has_value());
}

TEST(StopReason, WrittenNames) {
  EXPECT_EQ(to_string(LlmStopReason::EndTurn), "EndTurn");
  EXPECT_EQ(to_string(LlmStopReason::MaxTokens), "MaxTokens");
  EXPECT_EQ(to_string(LlmStopReason::Other), "Other");
}

}  // namespace
