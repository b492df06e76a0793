// Provider replies to LlmResponse, read from the reply's tree. Members of
// the wrong type count as missing; only replies that cannot give a usable
// answer fail. Generic values are built only for what must stay generic:
// a tool call's arguments and extra members, and reasoning records that go
// back to the provider.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "platform/json/json_decode.hpp"
#include "tw_agent/provider/client.hpp"

namespace tw_agent::llm {

using nlohmann::json;
namespace pj = platform::json;
using pj::Kind;
using pj::Node;
using pj::NodePtr;

namespace {

// A value that is not an object gives null, which callers treat like an absent key. This is what
// lets the parsers below look things up without checking kinds first.
NodePtr member(const Node& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  return value.find(key);
}

// Null in gives null out, so lookups can be chained and tested once at the end.
NodePtr member(const NodePtr& value, std::string_view key) { return value ? member(*value, key) : nullptr; }

NodePtr path(const Node& value, std::string_view a, std::string_view b) { return member(member(value, a), b); }

// The view does not own its text, so anything kept beyond the life of the reply's tree must be
// copied into a string.
std::optional<std::string_view> string_at(const NodePtr& value) {
  if (value && value->is_string()) return value->as_string();
  return std::nullopt;
}

// Folds missing, wrongly typed and empty into one case; make_tool_call then rejects all three with
// its check for empty ids and names.
std::string string_or_empty(const NodePtr& value) { return std::string(string_at(value).value_or("")); }

// A count: a non-negative JSON integer (never a fraction such as 12.0).
std::optional<std::uint64_t> count_at(const NodePtr& value) {
  if (!value) return std::nullopt;
  // The tree keeps unsigned and signed integers as separate kinds, so both are accepted here. A
  // negative number falls through to no count rather than being cast to a huge one.
  if (value->kind() == Kind::unsigned_integer) return value->as_unsigned();
  if (value->kind() == Kind::signed_integer) {
    auto v = value->as_signed();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> usage_count(const Node& reply, std::string_view name) {
  return count_at(path(reply, "usage", name));
}

// Puts a newline between pieces only: "a" then "b" gives "a\nb", and the first piece gets none in
// front.
void append_joined(std::string& out, std::string_view piece) {
  if (!out.empty()) out += '\n';
  out += piece;
}

// Arguments text to a value; the failure names the call shape.
Result<json> parse_arguments(const NodePtr& arguments, std::string_view what) {
  // Absent arguments, or ones that are not a string, are read as an empty object, so a call to a
  // tool without parameters succeeds. A string is parsed exactly as given, and its failure becomes
  // the caller's error.
  const std::string_view text = arguments && arguments->is_string() ? arguments->as_string() : "{}";
  auto parsed = pj::Document::parse(text);
  if (!parsed) return std::unexpected(AgentError::llm(fmt::format("{} not valid JSON: {}", what, parsed.error().message())));
  return pj::to_value(parsed->root());
}

}  // namespace

// Folds the stop words of several APIs into one enum. A missing or unknown word becomes Other
// instead of an error, so a new word does not make a reply unusable. The parsers depend on
// MaxTokens from here to decide whether tool calls are read; parse_responses works from the
// reply's status instead.
LlmStopReason map_stop(std::optional<std::string_view> reason) {
  if (!reason) return LlmStopReason::Other;
  const std::string_view r = *reason;
  if (r == "stop" || r == "end_turn") return LlmStopReason::EndTurn;
  if (r == "tool_calls" || r == "tool_use") return LlmStopReason::ToolUse;
  if (r == "length" || r == "max_tokens" || r == "model_context_window_exceeded") return LlmStopReason::MaxTokens;
  if (r == "refusal" || r == "content_filter") return LlmStopReason::Refusal;
  return LlmStopReason::Other;
}

std::optional<std::uint64_t> usage_first(const Node& reply, std::string_view outer, std::string_view inner) {
  // Presence decides, not size: a top-level count of 0 wins over a nested count of 50, because the
  // optional holds a value.
  if (auto top = usage_count(reply, "cache_read_input_tokens")) return top;
  const NodePtr usage = member(reply, "usage");
  return usage ? count_at(path(*usage, outer, inner)) : std::nullopt;
}

// The common gate for tool calls of all three reply shapes. It guarantees a non-empty id and name
// and makes both arguments and extra objects, so later code can index them without checking.
Result<ToolCall> make_tool_call(std::string id, std::string name, json arguments, json extra) {
  if (id.empty() || name.empty()) return std::unexpected(AgentError::llm("tool_call missing id or name"));
  // A null value stands for no arguments; parse_anthropic passes one when a block has no input.
  // Arrays, strings and numbers are refused just below.
  if (arguments.is_null()) arguments = json::object();
  if (!arguments.is_object()) return std::unexpected(AgentError::llm("tool_call arguments must be a JSON object"));
  ToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  call.extra = extra.is_object() ? std::move(extra) : json::object();
  return call;
}

// Reads the first choice only. The error check comes first, then text and reasoning, then tool
// calls, and last the usage counts. One malformed tool call fails the whole reply, whereas absent
// counts simply stay unset.
Result<LlmResponse> parse_openai(const Node& reply) {
  const NodePtr choices = member(reply, "choices");
  if (choices && choices->is_array() && !choices->items().empty()) {
    const Node first = *choices->items().begin();
    // A provider can report a failure inside a successful HTTP reply. This must be caught before
    // map_stop, which would turn "error" into Other and let the failure pass as an ordinary
    // answer.
    if (string_at(member(first, "finish_reason")) == "error") {
      const NodePtr err = member(first, "error");
      const Node e = err ? *err : Node();
      std::string code = "unknown";
      const NodePtr c = member(e, "code");
      // Codes come as text or as integers, so 429 and "429" give the same message; any other type
      // leaves "unknown".
      if (c && c->is_string()) {
        code = std::string(c->as_string());
      } else if (c && c->kind() == Kind::unsigned_integer) {
        code = std::to_string(c->as_unsigned());
      } else if (c && c->kind() == Kind::signed_integer) {
        code = std::to_string(c->as_signed());
      }
      const std::string message(string_at(member(e, "message")).value_or("provider error in 200 response"));
      if (auto type = string_at(path(e, "metadata", "error_type"))) {
        return std::unexpected(AgentError::llm(fmt::format("provider error ({}, {}): {}", code, *type, message)));
      }
      return std::unexpected(AgentError::llm(fmt::format("provider error ({}): {}", code, message)));
    }
  }
  if (!choices || !choices->is_array() || choices->items().empty()) {
    return std::unexpected(AgentError::llm("response missing choices"));
  }
  const Node choice = *choices->items().begin();
  LlmResponse out;
  out.stop = map_stop(string_at(member(choice, "finish_reason")));
  const NodePtr message = member(choice, "message");
  if (!message) return std::unexpected(AgentError::llm("missing message"));

  // Reasoning found among the content parts is held apart, because it is used only when the
  // message has no reasoning text of its own.
  std::string summaries;
  if (const NodePtr content = member(*message, "content")) {
    if (content->is_string()) {
      out.text = std::string(content->as_string());
    } else if (content->is_array()) {
      for (const Node part : content->items()) {
        // Reasoning parts are kept out of the visible text. Any other part with non-empty text
        // counts as answer text whatever its type, and such parts are joined with newlines.
        if (string_at(member(part, "type")) == "reasoning") {
          const NodePtr summary = member(part, "summary");
          // When the summary is an array, the part's own text is not read, even if the array
          // yields nothing.
          if (summary && summary->is_array()) {
            for (const Node s : summary->items()) {
              auto text = string_at(member(s, "text"));
              if (text && !text->empty()) append_joined(summaries, *text);
            }
          } else if (auto text = string_at(member(part, "text")); text && !text->empty()) {
            append_joined(summaries, *text);
          }
        } else if (auto text = string_at(member(part, "text")); text && !text->empty()) {
          append_joined(out.text, *text);
        }
      }
    }
  }
  // The first non-empty source wins: reasoning_content, then reasoning, then the collected
  // summaries. They are never merged, so the same reasoning sent under two names appears once.
  if (auto rc = string_at(member(*message, "reasoning_content")); rc && !rc->empty()) {
    out.thinking = *rc;
  } else if (auto r = string_at(member(*message, "reasoning")); r && !r->empty()) {
    out.thinking = *r;
  } else {
    out.thinking = std::move(summaries);
  }

  const NodePtr calls = member(*message, "tool_calls");
  // A reply cut off by the token limit may end in the middle of a call's arguments. Parsing that
  // would fail the whole reply and lose the text already read, so its calls are skipped.
  if (out.stop != LlmStopReason::MaxTokens && calls && calls->is_array()) {
    for (const Node element : calls->items()) {
      const NodePtr function = member(element, "function");
      if (!function) return std::unexpected(AgentError::llm("tool_call missing function"));
      // Arguments sent as an object are taken as that object.
      json arguments;
      const NodePtr given = member(*function, "arguments");
      if (given && given->is_object()) {
        arguments = pj::to_value(*given);
      } else {
        auto parsed = parse_arguments(given, "tool_call.arguments");
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        arguments = std::move(*parsed);
      }
      json extra = json::object();
      if (element.is_object()) {
        // A member given twice keeps its last value, as everywhere else.
        for (const pj::Member m : element.members()) {
          // Members beside the three known ones are kept under their own names, so provider
          // additions to a call survive the parsing.
          if (m.key != "id" && m.key != "type" && m.key != "function") extra[std::string(m.key)] = pj::to_value(m.value);
        }
      }
      auto call = make_tool_call(string_or_empty(member(element, "id")), string_or_empty(member(*function, "name")),
                                 std::move(arguments), std::move(extra));
      if (!call) return std::unexpected(std::move(call.error()));
      out.tool_calls.push_back(std::move(*call));
    }
  }

  // Makes the call ids unique within the reply; the first use keeps its id. For a, a, a-2 the
  // second becomes a-2, and the third, now taken, becomes a-2-2.
  std::set<std::string> seen;
  for (auto& call : out.tool_calls) {
    if (seen.contains(call.id)) {
      for (std::uint64_t n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", call.id, n);
        if (!seen.contains(candidate)) {
          call.id = std::move(candidate);
          break;
        }
      }
    }
    // The id goes in after any renaming, so the set holds the final ids and later calls are
    // checked against those.
    seen.insert(call.id);
  }

  out.input_tokens = usage_count(reply, "prompt_tokens");
  out.cached_input_tokens = usage_first(reply, "prompt_tokens_details", "cached_tokens");
  if (const NodePtr usage = member(reply, "usage")) {
    out.cache_write_tokens = count_at(path(*usage, "prompt_tokens_details", "cache_write_tokens"));
  }
  out.output_tokens = usage_count(reply, "completion_tokens");
  out.total_tokens = usage_count(reply, "total_tokens");
  return out;
}

// Runs the plain parser first and returns its failure untouched. The reasoning records are then
// added as a generic array, whether or not the reply has tool calls.
Result<LlmResponse> parse_openai_with_reasoning_details(const Node& reply) {
  auto out = parse_openai(reply);
  if (!out) return out;
  const NodePtr choices = member(reply, "choices");
  if (choices && choices->is_array() && !choices->items().empty()) {
    const NodePtr d = path(*choices->items().begin(), "message", "reasoning_details");
    if (d && d->is_array()) out->reasoning_details = pj::to_value(*d);
  }
  return out;
}

// Walks the content blocks in order. Missing or odd content gives an empty answer rather than an
// error; only a bad tool call makes this parser fail.
Result<LlmResponse> parse_anthropic(const Node& reply) {
  LlmResponse out;
  out.stop = map_stop(string_at(member(reply, "stop_reason")));
  json thinking_blocks = json::array();
  if (const NodePtr content = member(reply, "content"); content && content->is_array()) {
    for (const Node block : content->items()) {
      auto type = string_at(member(block, "type"));
      if (type == "text") {
        // Text blocks are run together without a separator, unlike thinking blocks, which are
        // joined with newlines.
        if (auto text = string_at(member(block, "text"))) out.text += *text;
      } else if (type == "thinking") {
        if (auto text = string_at(member(block, "thinking"))) append_joined(out.thinking, *text);
        // The whole block is kept, not only its text, so its other members stay available.
        // Redacted blocks join the same array to keep the order of the reply, though they add
        // nothing to the readable thinking.
        thinking_blocks.push_back(pj::to_value(block));
      } else if (type == "redacted_thinking") {
        thinking_blocks.push_back(pj::to_value(block));
      } else if (type == "tool_use" && out.stop != LlmStopReason::MaxTokens) {
        const NodePtr input = member(block, "input");
        auto call = make_tool_call(string_or_empty(member(block, "id")), string_or_empty(member(block, "name")),
                                   input ? pj::to_value(*input) : json(), json::object());
        if (!call) return std::unexpected(std::move(call.error()));
        out.tool_calls.push_back(std::move(*call));
      }
    }
  }
  // The service wants a tool round's reasoning back, signature and all.
  if (!out.tool_calls.empty() && !thinking_blocks.empty()) out.reasoning_details = std::move(thinking_blocks);

  // Tells a reply without any input count from one whose counts add up to 0; only the first leaves
  // input_tokens unset.
  bool any = false;
  std::uint64_t sum = 0;
  // Anthropic reports cached input apart from input_tokens, so the full prompt is the sum: 100
  // fresh, 2000 read from the cache and 300 written to it give 2400.
  for (std::string_view name : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
    if (auto v = usage_count(reply, name)) {
      any = true;
      // On overflow the builtin stores a wrapped sum. The flag stays set through later additions
      // and keeps that number out of input_tokens.
      if (__builtin_add_overflow(sum, *v, &sum)) out.input_overflow = true;
    }
  }
  if (any && !out.input_overflow) out.input_tokens = sum;
  out.cached_input_tokens = usage_count(reply, "cache_read_input_tokens");
  out.cache_write_tokens = usage_count(reply, "cache_creation_input_tokens");
  out.output_tokens = usage_count(reply, "output_tokens");
  return out;
}

// Goes through the output items once and settles the stop reason afterwards, since a completed
// status alone does not say whether a tool was called.
Result<LlmResponse> parse_responses(const Node& reply) {
  LlmResponse out;
  const auto status = string_at(member(reply, "status"));
  // Both the status and the reason must match. A reply left incomplete for another reason still
  // has its calls read, and ends with Other.
  const bool cut_off =
      status == "incomplete" && string_at(path(reply, "incomplete_details", "reason")) == "max_output_tokens";
  bool read_call = false;
  if (const NodePtr output = member(reply, "output"); output && output->is_array()) {
    for (const Node item : output->items()) {
      auto type = string_at(member(item, "type"));
      if (type == "reasoning") {
        if (const NodePtr summary = member(item, "summary"); summary && summary->is_array()) {
          for (const Node s : summary->items()) {
            auto t = string_at(member(s, "type"));
            // Entries of other types are skipped, so text under an unknown type does not reach the
            // thinking.
            if (t != "text" && t != "summary_text") continue;
            if (auto text = string_at(member(s, "text"))) append_joined(out.thinking, *text);
          }
        }
      } else if (type == "message") {
        if (const NodePtr content = member(item, "content"); content && content->is_array()) {
          for (const Node part : content->items()) {
            auto t = string_at(member(part, "type"));
            if (t != "text" && t != "output_text") continue;
            if (auto text = string_at(member(part, "text"))) out.text += *text;
          }
        }
      } else if (type == "function_call" && !cut_off) {
        auto arguments = parse_arguments(member(item, "arguments"), "function_call.arguments");
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        auto call = make_tool_call(string_or_empty(member(item, "call_id")), string_or_empty(member(item, "name")),
                                   std::move(*arguments), json::object());
        if (!call) return std::unexpected(std::move(call.error()));
        out.tool_calls.push_back(std::move(*call));
        read_call = true;
      }
    }
  }
  // read_call is set only after a call passed every check, so ToolUse here means that tool_calls
  // is not empty.
  if (status == "completed") {
    out.stop = read_call ? LlmStopReason::ToolUse : LlmStopReason::EndTurn;
  } else if (cut_off) {
    out.stop = LlmStopReason::MaxTokens;
  } else {
    out.stop = LlmStopReason::Other;
  }
  out.input_tokens = usage_count(reply, "input_tokens");
  out.cached_input_tokens = usage_first(reply, "input_tokens_details", "cached_tokens");
  out.output_tokens = usage_count(reply, "output_tokens");
  out.total_tokens = usage_count(reply, "total_tokens");
  return out;
}

// The temporary document lives until the return expression ends. The tree parser must therefore
// copy what it keeps, as it does into strings and generic values; the other overloads for json
// values rely on the same.
Result<LlmResponse> parse_openai(const json& reply) { return parse_openai(pj::Document::from_value(reply).root()); }
Result<LlmResponse> parse_anthropic(const json& reply) {
  return parse_anthropic(pj::Document::from_value(reply).root());
}
Result<LlmResponse> parse_responses(const json& reply) {
  return parse_responses(pj::Document::from_value(reply).root());
}
Result<LlmResponse> parse_openai_with_reasoning_details(const json& reply) {
  return parse_openai_with_reasoning_details(pj::Document::from_value(reply).root());
}

}  // namespace tw_agent::llm
