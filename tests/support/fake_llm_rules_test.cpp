// The strict fake provider's rules: each broken request is refused with the
// provider's own words, and the well-formed forms of the same requests pass.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "support/fake_llm_rules.hpp"
#include "support/picture_bytes.hpp"

namespace {

using nlohmann::json;
using tw_test::llm_rules::Flavor;

// The content is a list of blocks, not a bare string, because marked() reaches into its last block
// and the refusals name a block by its index, as in messages.0.content.0.text.
json user_text(std::string text) {
  return json{{"role", "user"}, {"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}};
}
// The name "t" matches the one tool that anthropic() declares, so a pair of call and result breaks
// no rule of its own. The id is what tool_result() must repeat in the very next message.
json tool_use(std::string id) {
  return json{{"role", "assistant"},
              {"content", json::array({json{{"type", "tool_use"}, {"id", id}, {"name", "t"}, {"input", json::object()}}})}};
}
// The text sits two levels down, in a block inside the tool_result block. Passing "" or white
// space as `text` therefore tests that the text rules also reach the nested list, where the path
// reads messages.2.content.0.content.0.text.
json tool_result(std::string id, std::string text = "out") {
  return json{{"role", "user"},
              {"content", json::array({json{{"type", "tool_result"},
                                            {"tool_use_id", id},
                                            {"content", json::array({json{{"type", "text"}, {"text", text}}})}}})}};
}
// With `tools` false the body has no tools member at all, which a plain text request may lack but
// one with tool blocks may not. The max_tokens of 100 matters to the window cases, since it is
// added to the estimated input.
json anthropic(json messages, bool tools = true) {
  json body{{"model", "m"}, {"max_tokens", 100}, {"messages", std::move(messages)}};
  if (tools) body["tools"] = json::array({json{{"name", "t"}, {"input_schema", json::object()}}});
  return body;
}
// Works on a copy and marks the last block alone, so the message needs at least one content block.
// A message counts as one marker however many blocks it has.
json marked(json message) {
  message["content"].back()["cache_control"] = json{{"type", "ephemeral"}};
  return message;
}

// Puts all the ids into one assistant message, as parallel calls. The arguments are a JSON text,
// "{}", and not an object, which is the Chat shape; the Messages shape in tool_use() takes an
// object.
json chat_call(std::vector<std::string> ids) {
  json calls = json::array();
  for (auto& id : ids) calls.push_back(json{{"id", id}, {"type", "function"}, {"function", {{"name", "t"}, {"arguments", "{}"}}}});
  return json{{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}};
}
// Answers one call by its id. The results of one chat_call() may come in another order than the
// calls: the paired case answers "2" before "1" and is accepted.
json chat_tool(std::string id) { return json{{"role", "tool"}, {"tool_call_id", id}, {"content", "out"}}; }
// Puts a system message with empty content in front, so the messages given start at index 1. The
// accepted case also shows that the empty-text rule of the Messages route does not apply here.
json chat(json messages) {
  json all = json::array({json{{"role", "system"}, {"content", ""}}});
  for (auto& m : messages) all.push_back(m);
  return json{{"model", "m"}, {"max_completion_tokens", 100}, {"messages", all}};
}

// The input is one flat list in which calls and outputs are items of their own beside the
// messages, so order within that list decides whether an output has a call before it.
json responses(json input) { return json{{"model", "m"}, {"max_output_tokens", 100}, {"input", std::move(input)}}; }
// The pairing goes by call_id, which fn_output() repeats.
json fn_call(std::string id) { return json{{"type", "function_call"}, {"call_id", id}, {"name", "t"}, {"arguments", "{}"}}; }
json fn_output(std::string id) { return json{{"type", "function_call_output"}, {"call_id", id}, {"output", "x"}}; }
json input_text(std::string text) {
  return json{{"role", "user"}, {"content", json::array({json{{"type", "input_text"}, {"text", text}}})}};
}

}  // namespace

// Serialises each case's body and hands both forms to check(), since rules read the JSON while
// token counts come from the raw bytes. A case expects either no refusal or a status of 400 whose
// body holds the given fragment.
TEST(FakeLlmRules, RefusalsInTheProvidersWords) {
  struct Case {
    const char* name;
    Flavor flavor;
    json body;
    std::string refusal;  // a part of the refusal body; "" when accepted
    // Zero leaves the window unchecked, so the cases about structure cannot fail on length.
    std::uint64_t window = 0;
  };
  // The window cases use 200 tokens. For Anthropic, 400 letters make 100 tokens, and the JSON
  // around them adds fewer than 50, so the input alone fits, but with max_tokens of 100 it does
  // not. With 1000 letters the text alone makes 250, which gives the other message. The five
  // markers are spread over user and assistant messages, so the limit of 4 has to be counted over
  // the whole request.
  const Case cases[] = {
      {"anthropic paired", Flavor::Anthropic, anthropic({user_text("a"), tool_use("x"), tool_result("x")}), ""},
      {"anthropic empty text", Flavor::Anthropic, anthropic({user_text("")}, false),
       "messages.0.content.0.text: text content blocks must be non-empty"},
      {"anthropic empty text in a tool result", Flavor::Anthropic,
       anthropic({user_text("a"), tool_use("x"), tool_result("x", "")}), "text content blocks must be non-empty"},
      {"anthropic white space text in a tool result", Flavor::Anthropic,
       anthropic({user_text("a"), tool_use("x"), tool_result("x", "\n \n\t")}),
       "messages.2.content.0.content.0.text: text content blocks must contain non-whitespace text"},
      {"anthropic white space text", Flavor::Anthropic, anthropic({user_text(" ")}, false),
       "text content blocks must contain non-whitespace text"},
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
    // The model stays empty here: these rules follow from the flavour alone.
    auto refusal = tw_test::llm_rules::check(c.flavor, c.body, raw, tw_test::llm_rules::Limits{c.window});
    if (c.refusal.empty()) {
      // The streamed part is evaluated only when the expectation fails, that is when a refusal
      // exists, so the dereference never meets an empty optional.
      EXPECT_FALSE(refusal) << refusal->body;
      continue;
    }
    // ASSERT and not EXPECT, because the lines below dereference the refusal. A failure here ends
    // the whole test, and the cases after it do not run.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 400u);
    // Looks for a fragment because the words are wrapped in the provider's error JSON. The
    // Databricks case uses this to check the shape itself, by its error_code member.
    EXPECT_NE(refusal->body.find(c.refusal), std::string::npos) << refusal->body;
  }
}

namespace {

// Turns three bytes at a time into 24 bits and those into four characters of six bits. A short
// last group is filled with '=': the single byte 'M' (77) gives 77 >> 2 = 19, 'T', then (77 & 3)
// << 4 = 16, 'Q', then "==".
std::string rules_base64(std::string_view png) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < png.size(); i += 3) {
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended, which
    // would set the upper bits of the group.
    std::uint32_t n = static_cast<unsigned char>(png[i]) << 16;
    if (i + 1 < png.size()) n |= static_cast<unsigned char>(png[i + 1]) << 8;
    if (i + 2 < png.size()) n |= static_cast<unsigned char>(png[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < png.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < png.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Base64 of a whole PNG of w x h of about `bytes` bytes.
std::string rules_png_base64(std::uint32_t w, std::uint32_t h, std::size_t bytes = 0) {
  return rules_base64(tw_test::picture_bytes::png(w, h, bytes));
}

// A Messages request with `n` pictures from `make` in one tool result.
json anthropic_pictures(std::size_t n, const std::function<std::string(std::size_t)>& make,
                        const std::string& mime = "image/png") {
  // `make` gets the picture's index, so a case can make one picture differ from the rest. The
  // pictures lie in the tool result of the third message, hence paths that begin with
  // messages.2.content.0.content.
  json content = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    content.push_back(json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", mime}, {"data", make(i)}}}});
  }
  return anthropic({user_text("look"), tool_use("1"),
                    json{{"role", "user"},
                         {"content", json::array({json{{"type", "tool_result"}, {"tool_use_id", "1"}, {"content", content}}})}}});
}

// A Chat request with `n` pictures as data URLs.
json chat_pictures(std::size_t n, const std::string& data, const std::string& model,
                   const std::string& mime = "image/png") {
  // Repeats the same picture n times as data URLs in a single user message, so here the first
  // picture is at messages.0.content.0. The mime is only the label in the URL and need not match
  // the bytes.
  json content = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    content.push_back(json{{"type", "image_url"}, {"image_url", {{"url", "data:" + mime + ";base64," + data}}}});
  }
  return json{{"model", model}, {"messages", json::array({json{{"role", "user"}, {"content", content}}})}};
}

}  // namespace

TEST(FakeLlmRules, PicturesFollowEachServicesLimits) {
  // The small picture is under 2000 px on both sides. The large one is over it by its width of
  // 2048 alone, which is enough to break the rule for requests of more than 20 pictures.
  const std::string small = rules_png_base64(640, 400);
  const std::string large = rules_png_base64(2048, 1536);
  struct Case {
    const char* name;
    Flavor flavor;
    json body;
    std::string model;
    unsigned status;  // 0: accepted
    std::string refusal;
  };
  // The limits are tried from both sides where they are counts: 100 and 101 pictures, 20 and 21
  // with a large one. For size, 3,932,163 bytes encode to 5,242,884 characters, just over 5 MB
  // (5,242,880). Pictures of 3,750,000 bytes encode to 5,000,000 characters, each within the
  // limit, but nine of them make 45,000,000 and pass 32 MB, which is the one case with status 413.
  const Case cases[] = {
      {"100 pictures", Flavor::Anthropic, anthropic_pictures(100, [&](std::size_t) { return small; }), "", 0, ""},
      {"101 pictures", Flavor::Anthropic, anthropic_pictures(101, [&](std::size_t) { return small; }), "", 400,
       "Too much media: 0 document pages + 101 images > 100"},
      {"a large picture among 20", Flavor::Anthropic,
       anthropic_pictures(20, [&](std::size_t i) { return i == 0 ? large : small; }), "", 0, ""},
      {"a large picture among 21", Flavor::Anthropic,
       anthropic_pictures(21, [&](std::size_t i) { return i == 0 ? large : small; }), "", 400,
       "At least one of the image dimensions exceed max allowed size for many-image requests: 2000 pixels"},
      {"a picture over 5 MB", Flavor::Anthropic,
       anthropic_pictures(1, [](std::size_t) { return rules_png_base64(10, 10, 3932163); }), "", 400,
       "image exceeds 5 MB maximum"},
      {"a request over 32 MB", Flavor::Anthropic,
       anthropic_pictures(9, [](std::size_t) { return rules_png_base64(10, 10, 3750000); }), "", 413,
       "Request exceeds the maximum size"},
      {"openrouter to Claude", Flavor::OpenRouter, chat_pictures(101, small, "anthropic/claude-x"),
       "anthropic/claude-x", 400, "Too much media"},
      {"openrouter to another model", Flavor::OpenRouter, chat_pictures(101, small, "openai/gpt-x"), "openai/gpt-x", 0,
       ""},
      {"databricks serving Claude", Flavor::DatabricksServing, chat_pictures(21, large, ""), "databricks-claude-x", 400,
       "many-image requests"},
      {"OpenAI takes many large pictures", Flavor::Chat, chat_pictures(150, large, "gpt-x"), "gpt-x", 0, ""},
      {"OpenAI takes at most 500", Flavor::Chat, chat_pictures(501, small, "gpt-x"), "gpt-x", 400,
       "Too many images in request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = c.body.dump();
    // A window of 0 turns the token check off, so that a picture rule is what refuses. The model
    // has to come through Limits: the Databricks body has an empty one, and the endpoint's name is
    // what shows that Claude answers.
    auto refusal = tw_test::llm_rules::check(c.flavor, c.body, raw, tw_test::llm_rules::Limits{0, c.model});
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << refusal->body.substr(0, 300);
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_NE(refusal->body.find(c.refusal), std::string::npos) << refusal->body.substr(0, 300);
  }
}

// The fake counts a picture as its service does, not by its bytes.
TEST(FakeLlmRules, PicturesCountWhatTheirServiceCounts) {
  // 1000 x 1000 / 750 is 1333.3, rounded down; the picture is within 1568 px and 1,600 tokens, so
  // it is not scaled first.
  EXPECT_EQ(tw_test::llm_rules::picture_tokens(true, 1000, 1000), 1333u);
  // 1024 x 1024 is scaled to 768 x 768 by the short-side rule. That takes 2 x 2 tiles of 512 px,
  // so 85 + 4 x 170 = 765.
  EXPECT_EQ(tw_test::llm_rules::picture_tokens(false, 1024, 1024), 765u);
  const json body = anthropic_pictures(1, [](std::size_t) { return rules_png_base64(1000, 1000, 30000); });
  const std::string raw = body.dump();
  const std::uint64_t tokens = tw_test::llm_rules::request_tokens(Flavor::Anthropic, body, raw, "claude-x");
  // The 30,000 picture bytes are 40,000 base64 characters, which are taken out of the raw size.
  // What is left is divided by four and rounded up by the + 3, and the picture's 1333 tokens are
  // added.
  EXPECT_EQ(tokens, 1333u + (raw.size() - 40000 + 3) / 4);
}

// A picture whose header reads but whose bytes do not decode is refused in
// the words of the service behind each route; whole ones pass.
TEST(FakeLlmRules, UndecodablePicturesAreRefused) {
  namespace pb = tw_test::picture_bytes;
  const std::string whole_png = pb::png(64, 48);
  struct Picture {
    const char* name;
    std::string bytes;
    bool decodes;
    // The label sent with the bytes; the JPEG entries set their own so that a wrong label cannot
    // be the reason for a refusal.
    std::string mime = "image/png";
  };
  // Each broken picture keeps a readable header. An IEND chunk is 12 bytes (length, type and CRC
  // of four each, no data) and an EOI marker is two, so those cuts remove exactly the end. The
  // changed byte lies six past the start of "IDAT": four letters of the type, then two bytes into
  // the data, where the chunk's CRC covers it.
  const Picture pictures[] = {
      {"whole PNG", whole_png, true},
      {"whole JPEG", pb::jpeg(64, 48), true, "image/jpeg"},
      {"PNG cut short", pb::cut(whole_png, whole_png.size() / 2), false},
      {"PNG without its IEND", pb::cut(whole_png, whole_png.size() - 12), false},
      {"PNG with a changed data byte", pb::flipped(whole_png, whole_png.find("IDAT") + 6), false},
      {"JPEG cut short", pb::cut(pb::jpeg(64, 48), 40), false, "image/jpeg"},
      {"JPEG without its EOI", pb::cut(pb::jpeg(64, 48), pb::jpeg(64, 48).size() - 2), false, "image/jpeg"},
  };
  struct Route {
    Flavor flavor;
    std::string model;
    std::string refusal;  // found in the body
  };
  // The paths differ with the body built for the route: the Messages request holds its picture in
  // the third message's tool result, the Chat shape in its first message. The OpenRouter text for
  // Claude is searched with backslashes, because the upstream error stands there as JSON inside a
  // JSON string.
  const Route routes[] = {
      {Flavor::Anthropic, "claude-x", "messages.2.content.0.content.0.image.source.base64: Could not process image"},
      {Flavor::Chat, "gpt-x", "You uploaded an unsupported image. Please make sure your image is valid."},
      {Flavor::Responses, "gpt-x", "The image data you provided does not represent a valid image."},
      {Flavor::OpenRouter, "anthropic/claude-x", R"(\"message\":\"messages.0.content.0.image.source.base64: Could not process image)"},
      {Flavor::OpenRouter, "openai/gpt-x", "image_parse_error"},
      {Flavor::DatabricksServing, "databricks-claude-x", "messages.0.content.0.image.source.base64: Could not process image"},
  };
  for (const auto& picture : pictures) {
    const std::string data = rules_base64(picture.bytes);
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(picture.name) + " on " + route.model);
      json body;
      if (route.flavor == Flavor::Anthropic) {
        body = anthropic_pictures(1, [&](std::size_t) { return data; }, picture.mime);
      } else if (route.flavor == Flavor::Responses) {
        // Here image_url is the data URL itself, while the Chat shape wraps it in an object with a
        // url member.
        body = responses(json::array({json{{"role", "user"},
                                           {"content", json::array({json{{"type", "input_image"},
                                                                         {"image_url", "data:" + picture.mime + ";base64," + data}}})}}}));
      } else {
        body = chat_pictures(1, data, route.model, picture.mime);
      }
      const std::string raw = body.dump();
      auto refusal = tw_test::llm_rules::check(route.flavor, body, raw, tw_test::llm_rules::Limits{0, route.model});
      if (picture.decodes) {
        EXPECT_FALSE(refusal) << refusal->body;
        continue;
      }
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->status, 400u);
      EXPECT_NE(refusal->body.find(route.refusal), std::string::npos) << refusal->body;
    }
  }
}

// A picture's format is checked by each service as it documents: Claude
// takes JPEG, PNG, GIF and WebP and checks the bytes against the label;
// OpenAI checks the bytes; Gemini takes PNG, JPEG, WebP, HEIC and HEIF.
TEST(FakeLlmRules, PictureFormatsFollowEachService) {
  namespace pb = tw_test::picture_bytes;
  const std::string png = pb::png(8, 8);
  // The length is given because the bytes include NULs, at the first of which a plain C string
  // would end.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)";
  // An icon that wraps a whole PNG after 22 leading bytes. It is refused even under the label
  // image/png, so a PNG somewhere inside the data must not be enough to pass.
  const std::string ico = std::string("\0\0\1\0\1\0", 6) + std::string(16, '\0') + png;
  struct Case {
    Flavor flavor;
    std::string model;
    std::string mime;
    std::string bytes;
    std::string refusal;  // empty: taken
  };
  const std::string claude_types = "media_type: Input should be 'image/jpeg', 'image/png', 'image/gif' or 'image/webp'";
  const std::string openai = "Please make sure your image has of one the following formats: ['png', 'jpeg', 'gif', 'webp'].";
  // The GIF labelled as PNG tells the services apart: Claude refuses the mismatch, OpenAI accepts
  // it as the bytes are a format it takes, and Gemini refuses it with the type found in the bytes,
  // image/gif, not the one on the label.
  const std::vector<Case> cases = {
      {Flavor::Anthropic, "claude-x", "image/png", png, ""},
      {Flavor::Anthropic, "claude-x", "image/gif", gif, ""},
      {Flavor::Anthropic, "claude-x", "image/svg+xml", svg, claude_types},
      {Flavor::Anthropic, "claude-x", "image/x-icon", ico, claude_types},
      {Flavor::Anthropic, "claude-x", "image/png", gif, "Image does not match the provided media type image/png"},
      {Flavor::DatabricksServing, "databricks-claude-x", "image/png", gif, "Image does not match the provided media type"},
      {Flavor::Chat, "gpt-x", "image/png", gif, ""},
      {Flavor::Chat, "gpt-x", "image/svg+xml", svg, openai},
      {Flavor::Chat, "gpt-x", "image/png", ico, openai},
      {Flavor::DatabricksServing, "databricks-gemini-x", "image/png", png, ""},
      {Flavor::DatabricksServing, "databricks-gemini-x", "image/gif", gif, "Unsupported MIME type: image/gif"},
      {Flavor::DatabricksServing, "databricks-gemini-x", "image/png", gif, "Unsupported MIME type: image/gif"},
      {Flavor::OpenRouter, "google/gemini-x", "image/svg+xml", svg, "Unsupported MIME type: image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.mime);
    const std::string data = rules_base64(c.bytes);
    // Only the Messages flavour needs its own body; the other cases here all use the Chat shape.
    json body = c.flavor == Flavor::Anthropic ? anthropic_pictures(1, [&](std::size_t) { return data; }, c.mime)
                                              : chat_pictures(1, data, c.model, c.mime);
    const std::string raw = body.dump();
    auto refusal = tw_test::llm_rules::check(c.flavor, body, raw, tw_test::llm_rules::Limits{0, c.model});
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal) << refusal->body;
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 400u);
    EXPECT_NE(refusal->body.find(c.refusal), std::string::npos) << refusal->body;
  }
}
