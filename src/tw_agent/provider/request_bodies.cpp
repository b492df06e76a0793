// Request bodies of the three wire shapes, OpenRouter's changes and the
// summary-call bodies. Pure: nothing is sent or logged here.
#include <fmt/format.h>

#include <limits>

#include "platform/utf8.hpp"
#include "tw_agent/provider/client.hpp"
#include "tw_agent/provider/reasoning_effort.hpp"

namespace tw_agent::llm {

using nlohmann::json;
using types::ToolResult;

namespace {

// Built anew on each call, since every block that is marked needs a copy of its own.
json cache_marker() { return json{{"type", "ephemeral"}}; }

// The Messages API refuses a text block that is empty or only white space
// ("text content blocks must contain non-whitespace text"); such a text says
// nothing, so it goes as no block at all.
bool worth_a_block(std::string_view text) { return !platform::utf8::trim(text).empty(); }

// The data is pasted in as it stands, so it has to be base64 already. An image/png part gives
// "data:image/png;base64," followed by its data.
std::string data_url(const ToolResultContent& part) { return "data:" + part.mime_type + ";base64," + part.data; }

// dump throws when a string in the arguments is not valid UTF-8; "{}" stands in then, so the
// builder still gets a well-formed argument text.
std::string arguments_text(const ToolCall& call) {
  try {
    return call.arguments.dump();
  } catch (const json::exception&) {
    return "{}";
  }
}

// Lets responses_body leave out the extra user message when it would have no parts.
bool has_images(const ToolResult& result) {
  for (const auto& part : result.content) {
    if (part.is_image()) return true;
  }
  return false;
}

// Anthropic reasoning blocks that must lead a replayed assistant message.
bool is_anthropic_thinking_block(const json& block) {
  // Checked step by step, so an entry of another shape, such as a string or an object without a
  // type, counts as no and nothing throws.
  if (!block.is_object()) return false;
  auto type = block.find("type");
  return type != block.end() && type->is_string() &&
         (*type == "thinking" || *type == "redacted_thinking");
}

}  // namespace

// Joins the parts in order with newlines and puts a sentence in place of each image. That sentence
// promises the image in the next user message, so a caller has to send it there: openai_body does
// so through pending, responses_body right after the output. Empty content gives an empty string.
std::string openai_tool_text_content(std::span<const ToolResultContent> content) {
  std::string out;
  // A flag and not a test of out: an empty first text must still be followed by its newline.
  bool first = true;
  for (const auto& part : content) {
    if (!first) out += '\n';
    first = false;
    if (part.is_text()) {
      out += part.text;
    } else {
      // The size is the length of the base64 text, not of the decoded picture.
      out += fmt::format(
          "This tool result included an image ({}, {} base64 bytes) that is provided in the next user message.",
          part.mime_type, part.data.size());
    }
  }
  return out;
}

// The system prompt leads, then the history follows in order, one message per item. Only the
// images of tool results move: they wait in pending until the run of results ends and then go out
// as one user message.
json openai_body(const Config& config, std::string_view system, std::span<const HistoryItem> history,
                 std::span<const ToolDef> tools, std::string_view model, std::optional<ThinkingEffort> effort) {
  json messages = json::array();
  messages.push_back(json{{"content", system}, {"role", "system"}});
  // Image parts of the current run of tool results. Chat Completions wants the tool messages of
  // one assistant turn directly after it, so with two calls a user message between their results
  // would break the sequence.
  json pending = json::array();
  auto flush = [&] {
    if (pending.empty()) return;
    messages.push_back(json{{"content", std::move(pending)}, {"role", "user"}});
    // The next run starts from an empty array, whatever the move left behind.
    pending = json::array();
  };
  for (const auto& item : history) {
    if (const auto* u = item.as_user()) {
      // Images of the results before this message must stay ahead of it.
      flush();
      messages.push_back(json{{"content", u->text}, {"role", "user"}});
    } else if (const auto* a = item.as_assistant()) {
      flush();
      json msg{{"content", a->text}, {"role", "assistant"}};
      // Passed on as stored, whatever its shape; anthropic_body is the one that filters it.
      if (a->reasoning_details) msg["reasoning_details"] = *a->reasoning_details;
      if (!a->tool_calls.empty()) {
        json calls = json::array();
        for (const auto& call : a->tool_calls) {
          // extra is laid down first, so the three members set below win over members of the same
          // name in it. An extra that is not an object is dropped.
          json element = call.extra.is_object() ? call.extra : json::object();
          // The arguments go as a string that holds JSON, not as a nested object.
          element["function"] = json{{"arguments", arguments_text(call)}, {"name", call.name}};
          element["id"] = call.id;
          element["type"] = "function";
          calls.push_back(std::move(element));
        }
        msg["tool_calls"] = std::move(calls);
      }
      messages.push_back(std::move(msg));
    } else {
      // An item that is neither user nor assistant is taken for a tool result without a check, so
      // a further kind of item would need its own branch before this one.
      const auto& r = *item.as_tool_result();
      messages.push_back(
          json{{"content", openai_tool_text_content(r.content)}, {"role", "tool"}, {"tool_call_id", r.call_id}});
      for (const auto& part : r.content) {
        if (part.is_image()) pending.push_back(json{{"image_url", {{"url", data_url(part)}}}, {"type", "image_url"}});
      }
    }
  }
  // A history that ends in tool results still has their images waiting.
  flush();

  json body{{"max_completion_tokens", config.max_output_tokens},
            {"messages", std::move(messages)},
            {"model", model},
            {"stream", false}};
  if (effort) body["reasoning_effort"] = config::to_string(*effort);
  // tool_choice is refused without tools, so the two members are set together or not at all.
  if (!tools.empty()) {
    json list = json::array();
    for (const auto& tool : tools) {
      list.push_back(json{
          {"function", {{"description", tool.description}, {"name", tool.name}, {"parameters", tool.input_schema}}},
          {"type", "function"}});
    }
    body["tool_choice"] = "auto";
    body["tools"] = std::move(list);
  }
  return body;
}

// Builds a flat list of items: an assistant turn splits into a text message and one function_call
// per call, and each output names its call through call_id. The system prompt goes as
// instructions, and reasoning_details is not sent in this shape.
json responses_body(const Config& config, std::string_view system, std::span<const HistoryItem> history,
                    std::span<const ToolDef> tools, std::string_view model, std::optional<ThinkingEffort> effort) {
  json input = json::array();
  for (const auto& item : history) {
    if (const auto* u = item.as_user()) {
      input.push_back(json{{"content", json::array({json{{"text", u->text}, {"type", "input_text"}}})},
                           {"role", "user"}});
    } else if (const auto* a = item.as_assistant()) {
      // A turn of calls alone gives function_call items only, with no empty message before them.
      if (!a->text.empty()) {
        input.push_back(json{{"content", json::array({json{{"text", a->text}, {"type", "output_text"}}})},
                             {"role", "assistant"}});
      }
      for (const auto& call : a->tool_calls) {
        input.push_back(json{{"arguments", arguments_text(call)},
                             {"call_id", call.id},
                             {"name", call.name},
                             {"type", "function_call"}});
      }
    } else {
      const auto& r = *item.as_tool_result();
      input.push_back(json{{"call_id", r.call_id},
                           {"output", openai_tool_text_content(r.content)},
                           {"type", "function_call_output"}});
      // The images follow their own output at once, where openai_body waits for the end of the
      // run: here outputs are tied to calls by call_id and not by their place.
      if (has_images(r)) {
        json parts = json::array();
        for (const auto& part : r.content) {
          if (part.is_image()) parts.push_back(json{{"image_url", data_url(part)}, {"type", "input_image"}});
        }
        input.push_back(json{{"content", std::move(parts)}, {"role", "user"}});
      }
    }
  }
  json body{{"input", std::move(input)},
            {"instructions", system},
            {"max_output_tokens", config.max_output_tokens},
            {"model", model}};
  // The summary setting travels with the effort; without an effort, thinking_summary has no effect
  // on the body.
  if (effort) {
    body["reasoning"] =
        json{{"effort", config::to_string(*effort)}, {"summary", config::to_string(config.thinking_summary)}};
  }
  if (!tools.empty()) {
    json list = json::array();
    for (const auto& tool : tools) {
      list.push_back(json{{"description", tool.description},
                          {"name", tool.name},
                          {"parameters", tool.input_schema},
                          {"type", "function"}});
    }
    body["tool_choice"] = "auto";
    body["tools"] = std::move(list);
  }
  return body;
}

// Tool results go inside user messages, as this shape has no tool role: pending gathers one run of
// them and flush sends it as a single message. Cache marks are set after the loop, since only then
// is it known which messages come last.
json anthropic_body(const Config& config, std::string_view system, std::span<const HistoryItem> history,
                    std::span<const ToolDef> tools, std::string_view model, std::string_view provider,
                    std::optional<ThinkingEffort> effort) {
  // The Messages API refuses tool blocks in a request that defines no tools,
  // yet a history can hold them with no tool on offer (the tool server could
  // not be restarted, or hook outputs were recorded as calls in a session
  // without one). Then the calls and results go as text, so the session
  // keeps what happened and its requests are still accepted.
  const bool tools_as_text = tools.empty();
  json messages = json::array();
  // The results of one assistant turn belong together in the user message after it, so two results
  // in a row become one message with two blocks.
  json pending = json::array();
  auto flush = [&] {
    if (pending.empty()) return;
    messages.push_back(json{{"content", std::move(pending)}, {"role", "user"}});
    pending = json::array();
  };
  for (const auto& item : history) {
    if (const auto* u = item.as_user()) {
      flush();
      messages.push_back(
          json{{"content", json::array({json{{"text", u->text}, {"type", "text"}}})}, {"role", "user"}});
    } else if (const auto* a = item.as_assistant()) {
      flush();
      json blocks = json::array();
      // Reasoning of a tool round goes back first and unchanged.
      if (!tools_as_text && !a->tool_calls.empty() && a->reasoning_details && a->reasoning_details->is_array()) {
        // Entries of other kinds are skipped; the thinking blocks keep their order.
        for (const auto& block : *a->reasoning_details) {
          if (is_anthropic_thinking_block(block)) blocks.push_back(block);
        }
      }
      if (worth_a_block(a->text)) blocks.push_back(json{{"text", a->text}, {"type", "text"}});
      for (const auto& call : a->tool_calls) {
        if (tools_as_text) {
          // A call c1 of read with {"path":"a"} becomes [tool call read (c1): {"path":"a"}]. The
          // id stays in, so the result text, which names it too, can be matched to the call.
          blocks.push_back(
              json{{"text", fmt::format("[tool call {} ({}): {}]", call.name, call.id, arguments_text(call))},
                   {"type", "text"}});
        } else {
          // input is a JSON value here, where the OpenAI shapes take the arguments as dumped text.
          blocks.push_back(
              json{{"id", call.id}, {"input", call.arguments}, {"name", call.name}, {"type", "tool_use"}});
        }
      }
      // A turn with blank text and no calls has no blocks and is left out whole, since a message
      // without content would be refused.
      if (!blocks.empty()) messages.push_back(json{{"content", std::move(blocks)}, {"role", "assistant"}});
    } else {
      const auto& r = *item.as_tool_result();
      json content = json::array();
      // The text form of the result, used when no tools are on offer. A text block has no is_error
      // member, so the words carry that state.
      std::string as_text = fmt::format("[tool {} ({})]", r.is_error ? "error" : "result", r.call_id);
      for (const auto& part : r.content) {
        if (part.is_text()) {
          if (tools_as_text) {
            as_text += "\n" + part.text;
          } else if (worth_a_block(part.text)) {
            content.push_back(json{{"text", part.text}, {"type", "text"}});
          }
        } else {
          // Images stay blocks on both paths: inside the tool_result, or next to the result's text
          // when tools go as text.
          content.push_back(json{
              {"source", {{"data", part.data}, {"media_type", part.mime_type}, {"type", "base64"}}},
              {"type", "image"}});
        }
      }
      if (tools_as_text) {
        // The bracketed head is there even for a result without text, so this block is not blank.
        pending.push_back(json{{"text", std::move(as_text)}, {"type", "text"}});
        for (auto& block : content) pending.push_back(std::move(block));
        continue;
      }
      // Content may be an empty array when all texts were blank. The block goes all the same,
      // since each tool_use must be answered by a tool_result.
      pending.push_back(json{{"content", std::move(content)},
                             {"is_error", r.is_error},
                             {"tool_use_id", r.call_id},
                             {"type", "tool_result"}});
    }
  }
  flush();

  if (config.prompt_caching) {
    const std::size_t n = messages.size();
    // Marks the last two messages: of five, those at index 3 and 4; of one, index 0; of none,
    // nothing. With the mark on the system prompt that makes three at most, and the API takes
    // four.
    for (std::size_t i = n >= 2 ? n - 2 : 0; i < n; ++i) {
      auto& content = messages[i]["content"];
      if (content.is_array() && !content.empty() && content.back().is_object()) {
        // A thinking block cannot carry a mark. None is last here: such blocks are sent only in
        // turns whose tool_use blocks follow them.
        content.back()["cache_control"] = cache_marker();
      }
    }
  }

  json body{{"max_tokens", config.max_output_tokens}, {"messages", std::move(messages)}, {"model", model}};
  // A mark needs a block to sit on, so the prompt turns from a string into an array of one block.
  // A blank prompt would make a refused block and stays a string.
  if (config.prompt_caching && worth_a_block(system)) {
    body["system"] = json::array({json{{"cache_control", cache_marker()}, {"text", system}, {"type", "text"}}});
  } else {
    body["system"] = system;
  }
  if (effort) {
    // What an effort means depends on provider, model and output limit, so the helper decides.
    // Either half of its answer may be absent, and its member is then left out of the body.
    auto thinking = config::anthropic_thinking_config(provider, model, *effort, config.max_output_tokens);
    if (thinking.thinking) {
      json t{{"type", thinking.thinking->type}, {"display", thinking.thinking->display}};
      if (thinking.thinking->budget_tokens) t["budget_tokens"] = *thinking.thinking->budget_tokens;
      body["thinking"] = std::move(t);
    }
    if (thinking.output_config) body["output_config"] = json{{"effort", thinking.output_config->effort}};
  }
  if (!tools.empty()) {
    json list = json::array();
    for (const auto& tool : tools) {
      list.push_back(json{{"description", tool.description}, {"input_schema", tool.input_schema}, {"name", tool.name}});
    }
    // No tool_choice goes along; the API chooses by itself when tools are given.
    body["tools"] = std::move(list);
  }
  return body;
}

// Works on a copy, so the caller's body keeps its model. The type test is needed because erase by
// key throws on a value that is not an object.
json strip_model(const json& body) {
  json out = body;
  if (out.is_object()) out.erase("model");
  return out;
}

// Changes an openai_body result in place. With caching on and an anthropic/ model it sets up to
// four marks, the most the API takes: one on the system message, two on user messages and one on
// the last tool. Another mark would need one of these to go.
void apply_openrouter_mutations(json& body, std::optional<ThinkingEffort> effort, std::string_view model,
                                bool prompt_caching) {
  if (!body.is_object()) return;
  if (auto it = body.find("max_completion_tokens"); it != body.end()) {
    // Moved out before the erase, which destroys the member and ends the iterator.
    json value = std::move(*it);
    body.erase(it);
    body["max_tokens"] = std::move(value);
  }
  if (effort) body["reasoning"] = json{{"effort", config::to_string(*effort)}};
  if (!prompt_caching || !model.starts_with("anthropic/")) return;

  // Turns string content into an array of one marked block. Callers must check that the content is
  // a string, since it is wrapped as text without a look.
  auto as_marked_text = [](json& message) {
    json text = std::move(message["content"]);
    message["content"] = json::array({json{{"cache_control", cache_marker()}, {"text", std::move(text)}, {"type", "text"}}});
  };
  if (auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
    for (auto& message : *messages) {
      if (message.is_object() && message.contains("role") && message["role"] == "system") {
        if (message.contains("content") && message["content"].is_string()) as_marked_text(message);
        // Only the first system message is considered, even when its content is no string and gets
        // no mark.
        break;
      }
    }
    int marked = 0;
    // Walks back from the end. The image messages of openai_body hold arrays and are passed over
    // without counting: for user A, assistant, tool, user images, user B the marks land on B and
    // A.
    for (auto it = messages->rbegin(); it != messages->rend() && marked < 2; ++it) {
      auto& message = *it;
      if (!message.is_object()) continue;
      auto role = message.find("role");
      auto content = message.find("content");
      if (role != message.end() && *role == "user" && content != message.end() && content->is_string()) {
        as_marked_text(message);
        ++marked;
      }
    }
  }
  if (auto tools = body.find("tools"); tools != body.end() && tools->is_array() && !tools->empty()) {
    // A mark covers all that comes before it, so one on the last tool takes in the whole list.
    auto& last = tools->back();
    if (last.is_object()) {
      auto function = last.find("function");
      if (function != last.end() && function->is_object()) (*function)["cache_control"] = cache_marker();
    }
  }
}

// One user message without history, tools or cache marks. The prompt is not tested for white
// space, so the caller has to pass real text.
json anthropic_summary_body(std::string_view model, std::string_view system, std::string_view prompt,
                            std::uint32_t max_tokens) {
  return json{{"max_tokens", max_tokens},
              {"messages", json::array({json{{"content", json::array({json{{"text", prompt}, {"type", "text"}}})},
                                             {"role", "user"}}})},
              {"model", model},
              {"system", system}};
}

// The limit covers reasoning tokens as well as the visible summary, so a reasoning model shares
// max_tokens between the two.
json chat_summary_body(std::string_view model, std::string_view system, std::string_view prompt,
                       std::uint32_t max_tokens) {
  return json{{"max_completion_tokens", max_tokens},
              {"messages", json::array({json{{"content", system}, {"role", "system"}},
                                        json{{"content", prompt}, {"role", "user"}}})},
              {"model", model},
              {"stream", false}};
}

// A plain string as input counts as one user message, so no item list is built.
json responses_summary_body(std::string_view model, std::string_view system, std::string_view prompt,
                            std::uint32_t max_tokens) {
  return json{{"input", prompt}, {"instructions", system}, {"max_output_tokens", max_tokens}, {"model", model}};
}

// Reasoning gets a budget of its own on top of the summary's: with max_tokens 4000 the total is
// 8000, of which reasoning may use 4000. exclude keeps the reasoning text out of the reply.
json openrouter_summary_body(std::string_view model, std::string_view system, std::string_view prompt,
                             std::uint32_t max_tokens) {
  // Doubled in 64 bits, as 32 bits would wrap: 3000000000 becomes 6000000000 and is then cut to
  // 4294967295.
  const std::uint64_t doubled = static_cast<std::uint64_t>(max_tokens) * 2;
  const std::uint32_t total =
      doubled > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(doubled);
  return json{{"max_tokens", total},
              {"messages", json::array({json{{"content", system}, {"role", "system"}},
                                        json{{"content", prompt}, {"role", "user"}}})},
              {"model", model},
              {"reasoning", {{"exclude", true}, {"max_tokens", max_tokens}}},
              {"stream", false}};
}

}  // namespace tw_agent::llm
