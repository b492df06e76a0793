/*
 * Answers a model request from its JSON alone, by fixed rules instead of a real model. `reply`
 * tries its cases in order: a handoff summary, a turn that just got tool results, pictures or
 * calls the user text asks for, and last a pair of shell commands or a plain "ok". The helpers
 * above it read the request in the layout of its flavor, and the `*_reply` builders write the
 * answer in that same layout. The only state carried between requests is the caller's `serial`,
 * which numbers the tool calls.
 */
#include "support/fake_llm_model.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tw_test::llm_model {

using llm_rules::Flavor;
using nlohmann::json;

namespace {

// Matched as a case-sensitive substring of the system prompt, so a prompt that words it
// differently falls through to the tool and text cases.
constexpr std::string_view kSummaryMark = "context handoff summary";
// Reported as the output usage of each reply, whatever its real length, so totals are predictable:
// 100 input tokens give a total of 112.
constexpr std::uint64_t kOutputTokens = 12;

// Accepts both forms a prompt can take, a bare string or an array of blocks with a "text" member;
// null and other types count as not found, so callers may pass a missing member as null.
bool text_has(const json& value, std::string_view needle) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(needle) != std::string::npos;
  if (value.is_array()) {
    for (const auto& element : value) {
      // `contains` has to come first: `operator[]` on a const json must not be given a missing
      // key.
      if (element.is_object() && element.contains("text") && text_has(element["text"], needle)) return true;
    }
  }
  return false;
}

// Yields "" for a non-object, a missing member or a non-string, so callers can compare roles and
// types without checking shapes first. Absent and empty look the same to them.
std::string member(const json& object, const char* name) {
  if (!object.is_object() || !object.contains(name) || !object[name].is_string()) return "";
  return object[name].get<std::string>();
}

// The system prompt sits in a different place per flavor: "system" for Anthropic, "instructions"
// for Responses, and otherwise the first message, which counts only if its role is "system".
bool summary_request(Flavor flavor, const json& body) {
  if (flavor == Flavor::Anthropic) return body.contains("system") && text_has(body["system"], kSummaryMark);
  if (flavor == Flavor::Responses) return text_has(body.value("instructions", json()), kSummaryMark);
  // `value` returns a temporary; binding it to a const reference keeps it alive until the function
  // returns.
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
    // Looks one item further back, so [function_call_output, user message] still counts as a
    // finished tool step.
    return input.size() >= 2 && member(input[input.size() - 2], "type") == "function_call_output" &&
           member(last, "role") == "user";
  }
  const json messages = body.value("messages", json::array());
  if (!messages.is_array() || messages.empty()) return false;
  const json& last = messages.back();
  if (flavor == Flavor::Anthropic) {
    // Anthropic tool results travel as blocks inside a user message, so one tool_result anywhere
    // in the last message is enough, even with text or images beside it.
    const json content = last.value("content", json());
    if (member(last, "role") != "user" || !content.is_array()) return false;
    for (const auto& block : content) {
      if (member(block, "type") == "tool_result") return true;
    }
    return false;
  }
  if (member(last, "role") == "tool") return true;
  // Array content is required here because a plain string after a tool result is a new user
  // request, which must not be answered as the end of the tool step.
  return messages.size() >= 2 && member(messages[messages.size() - 2], "role") == "tool" &&
         last.value("content", json()).is_array();
}

// Returns the full name of the first offered tool that ends with `suffix`, or "" when there is
// none. A caller that needs an exact name has to compare the result itself.
std::string offered_tool(Flavor flavor, const json& body, std::string_view suffix) {
  const json tools = body.value("tools", json::array());
  if (!tools.is_array()) return "";
  for (const auto& tool : tools) {
    // The chat-style flavors nest the name under "function"; Anthropic and Responses keep it on
    // the tool itself.
    std::string name = member(flavor == Flavor::Chat || flavor == Flavor::OpenRouter ||
                                      flavor == Flavor::DatabricksServing
                                  ? tool.value("function", json::object())
                                  : tool,
                              "name");
    if (name.ends_with(suffix)) return name;
  }
  return "";
}

std::string shell_tool(Flavor flavor, const json& body) { return offered_tool(flavor, body, "__shell"); }

// The text of the latest user message that holds text.
std::string last_user_text(Flavor flavor, const json& body) {
  const json items = body.value(flavor == Flavor::Responses ? "input" : "messages", json::array());
  if (!items.is_array()) return "";
  // Walks backwards and passes over user messages without text, such as those holding only tool
  // results, so the text found may be older than the last message.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (member(*it, "role") != "user") continue;
    const json content = it->value("content", json());
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) continue;
    for (const auto& block : content) {
      const std::string type = member(block, "type");
      // Only the first text block of the message is used; request lines in later blocks are not
      // seen.
      if (type == "text" || type == "input_text") return member(block, "text");
    }
  }
  return "";
}

// The view_image calls a "view_image: PATH... [max_dim=N]" line asks for.
std::vector<json> picture_requests(const std::string& text) {
  std::vector<json> out;
  const std::size_t at = text.find("view_image:");
  if (at == std::string::npos) return out;
  std::size_t end = text.find('\n', at);
  // 11 is the length of "view_image:". For "view_image: a.png\n" the newline is at 17, so 17 - 0 -
  // 11 = 6 characters remain, " a.png". Only the first such line in the text is read.
  std::string line = text.substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11);
  std::optional<std::uint64_t> max_dim;
  std::vector<std::string> paths;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::size_t stop = line.find(' ', pos);
    std::string word = line.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos);
    pos = stop == std::string::npos ? line.size() : stop;
    // Trailing spaces leave an empty last word, which must not become a path.
    if (word.empty()) continue;
    std::uint64_t value = 0;
    // Only the start of the value has to be a number; a word whose value does not parse is kept as
    // a path. When several are given, the last one wins.
    if (word.starts_with("max_dim=") &&
        std::from_chars(word.data() + 8, word.data() + word.size(), value).ec == std::errc()) {
      max_dim = value;
    } else {
      paths.push_back(word);
    }
  }
  // Calls are built only after the whole line is read, so max_dim applies to each path wherever it
  // stands: "a.png max_dim=800 b.png" gives two calls, both with 800.
  for (const auto& path : paths) {
    json arguments{{"source", path}};
    if (max_dim) arguments["max_dim"] = *max_dim;
    out.push_back(std::move(arguments));
  }
  return out;
}

// The usage member of a reply in the Responses or the Chat shape.
json usage(Flavor flavor, std::uint64_t input_tokens) {
  if (flavor == Flavor::Responses)
    return {{"input_tokens", input_tokens}, {"output_tokens", kOutputTokens}, {"total_tokens", input_tokens + kOutputTokens}};
  return {{"prompt_tokens", input_tokens}, {"completion_tokens", kOutputTokens}, {"total_tokens", input_tokens + kOutputTokens}};
}

// The stop fields ("end_turn", "completed", "stop") mark the turn as finished, so a client does
// not look for tool calls.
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

// Puts all calls into one reply, as parallel calls. `serial` is advanced before use and belongs to
// the caller, so ids stay distinct across replies that share it: from 4, two calls get numbers 5
// and 6.
std::string named_calls_reply(Flavor flavor, const std::vector<std::pair<std::string, json>>& named,
                              std::uint64_t input_tokens, std::uint64_t& serial) {
  json calls = json::array();
  for (const auto& [tool, arguments] : named) {
    const std::string n = std::to_string(++serial);
    if (flavor == Flavor::Anthropic) {
      // Anthropic takes the arguments as a JSON object; the other two shapes carry them as a
      // string of JSON, hence the `dump()` there.
      calls.push_back(json{{"type", "tool_use"}, {"id", "toolu_model_" + n}, {"name", tool}, {"input", arguments}});
    } else if (flavor == Flavor::Responses) {
      // A Responses call has two ids; the later function_call_output refers to "call_id", not
      // "id".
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

std::string calls_reply(Flavor flavor, const std::string& tool, const std::vector<json>& argument_list,
                        std::uint64_t input_tokens, std::uint64_t& serial) {
  std::vector<std::pair<std::string, json>> named;
  for (const auto& arguments : argument_list) named.emplace_back(tool, arguments);
  return named_calls_reply(flavor, named, input_tokens, serial);
}

}  // namespace

std::string reply(Flavor flavor, const json& body, std::uint64_t input_tokens, std::uint64_t& serial) {
  // Must come before the other cases, since `value()` throws on anything but an object.
  if (!body.is_object()) return text_reply(flavor, "ok", input_tokens);
  // Checked ahead of the tool case because a summary request may itself end with a tool result.
  if (summary_request(flavor, body)) {
    return text_reply(flavor, "Summary: the work so far ran shell commands; next step: answer the latest request.",
                      input_tokens);
  }
  // This ends the tool loop. `last_user_text` skips tool results and would find the same request
  // line again, so without this check the same calls would be issued after every result.
  if (after_tool(flavor, body)) return text_reply(flavor, "done with this step", input_tokens);
  const std::string viewer = offered_tool(flavor, body, "__view_image");
  // Needs both a picture line and an offered viewer tool; otherwise the text is still searched for
  // "call: " lines.
  if (auto asked = picture_requests(last_user_text(flavor, body)); !asked.empty() && !viewer.empty()) {
    return calls_reply(flavor, viewer, asked, input_tokens, serial);
  }
  // A "call: NAME [ARGUMENTS]" line asks for one call of the offered tool
  // of that name, with the JSON object that follows on the line (none: {}).
  // Several such lines ask for as many calls at once.
  const std::string text = last_user_text(flavor, body);
  std::vector<std::pair<std::string, json>> named;
  for (std::size_t at = text.find("call: "); at != std::string::npos; at = text.find("call: ", at + 6)) {
    const std::size_t line_end = text.find('\n', at);
    const std::string line = text.substr(at + 6, line_end == std::string::npos ? std::string::npos : line_end - at - 6);
    const std::size_t end = line.find(' ');
    const std::string name = line.substr(0, end);
    // With exceptions turned off, `parse` returns a discarded value for malformed JSON; that is
    // not an object, so the next line turns it into {}.
    json arguments = end == std::string::npos ? json::object() : json::parse(line.substr(end + 1), nullptr, false);
    if (!arguments.is_object()) arguments = json::object();
    // `offered_tool` matches by suffix, so the comparison makes it exact: "shell" finds
    // "x__shell", differs from it, and is dropped.
    if (!name.empty() && offered_tool(flavor, body, name) == name) named.emplace_back(name, std::move(arguments));
  }
  if (!named.empty()) return named_calls_reply(flavor, named, input_tokens, serial);
  const std::string tool = shell_tool(flavor, body);
  if (tool.empty()) return text_reply(flavor, "ok", input_tokens);
  // The default turn exercises two parallel calls, one of them printing 300 lines; the request
  // that brings their results back then gets the closing text above.
  return calls_reply(flavor, tool, {json{{"command", "seq 1 300"}}, json{{"command", "echo parallel"}}}, input_tokens,
                     serial);
}

}  // namespace tw_test::llm_model
