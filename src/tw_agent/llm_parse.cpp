// Provider replies to LlmResponse. Members of the wrong type count as
// missing; only replies that cannot give a usable answer fail.
#include <fmt/format.h>

#include <set>

#include "platform/json/json_decode.hpp"
#include "tw_agent/llm.hpp"

namespace tw_agent::llm {

using nlohmann::json;

namespace {

// An absent key and a value that is not an object both give null, so callers can probe untyped
// replies without checking first. The pointer aims into `value` and is good only while that stays
// alive and unchanged.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A null from the first step ends the walk, so a missing outer member and a missing inner one look
// the same to the caller.
const json* path(const json& value, std::string_view a, std::string_view b) {
  const json* first = member(value, a);
  return first ? member(*first, b) : nullptr;
}

// The view borrows the JSON string's own bytes. Callers compare the result directly with a
// literal: nothing equals no word, so a missing "type" fails every == test and passes every !=
// test.
std::optional<std::string_view> string_at(const json* value) {
  if (value && value->is_string()) return std::string_view(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::string string_or_empty(const json* value) { return std::string(string_at(value).value_or("")); }

// A count: a non-negative JSON integer (never a fraction such as 12.0).
std::optional<std::uint64_t> count_at(const json* value) {
  if (!value) return std::nullopt;
  // Tested first because a value above the signed 64-bit maximum must not pass through int64_t.
  // The signed branch below then only has to turn away negatives.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> usage_count(const json& reply, std::string_view name) {
  return count_at(path(reply, "usage", name));
}

// The newline goes between pieces only: "a" then "b" gives "a\nb". An empty first piece leaves
// `out` empty, so no newline follows it.
void append_joined(std::string& out, std::string_view piece) {
  if (!out.empty()) out += '\n';
  out += piece;
}

// Arguments text to a value; the failure names the call shape.
Result<json> parse_arguments(const json* arguments, std::string_view what) {
  // Missing or non-string arguments count as a call without arguments. An empty string is not
  // replaced; it goes to the parser as it stands.
  const std::string text = arguments && arguments->is_string() ? arguments->get<std::string>() : "{}";
  auto parsed = platform::json::parse(text);
  if (!parsed) return std::unexpected(AgentError::llm(fmt::format("{} not valid JSON: {}", what, parsed.error().message())));
  return std::move(*parsed);
}

}  // namespace

// Folds the stop words of the Chat and Anthropic shapes into one set. A missing or unknown word
// gives Other instead of an error. MaxTokens matters most to the callers, which skip tool calls
// when they see it.
LlmStopReason map_stop(std::optional<std::string_view> reason) {
  if (!reason) return LlmStopReason::Other;
  const std::string_view r = *reason;
  if (r == "stop" || r == "end_turn") return LlmStopReason::EndTurn;
  if (r == "tool_calls" || r == "tool_use") return LlmStopReason::ToolUse;
  if (r == "length" || r == "max_tokens" || r == "model_context_window_exceeded") return LlmStopReason::MaxTokens;
  if (r == "refusal" || r == "content_filter") return LlmStopReason::Refusal;
  return LlmStopReason::Other;
}

std::optional<std::uint64_t> usage_first(const json& reply, std::string_view outer, std::string_view inner) {
  // A count of 0 still wins here, because the optional holds a value. With a top-level count of 0
  // and a nested one of 5, the result is 0.
  if (auto top = usage_count(reply, "cache_read_input_tokens")) return top;
  const json* usage = member(reply, "usage");
  return usage ? count_at(path(*usage, outer, inner)) : std::nullopt;
}

// The common gate for tool calls of all three reply shapes. Null arguments become {}, while an
// array, string or number is refused, so a ToolCall built here holds an object in `arguments`.
Result<ToolCall> make_tool_call(std::string id, std::string name, json arguments, json extra) {
  if (id.empty() || name.empty()) return std::unexpected(AgentError::llm("tool_call missing id or name"));
  if (arguments.is_null()) arguments = json::object();
  if (!arguments.is_object()) return std::unexpected(AgentError::llm("tool_call arguments must be a JSON object"));
  ToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  // Anything but an object is replaced by {}, so `extra` can be read as an object without a check.
  call.extra = extra.is_object() ? std::move(extra) : json::object();
  return call;
}

Result<LlmResponse> parse_openai(json reply) {
  const json* choices = member(reply, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    const json& first = (*choices)[0];
    // Must come before the normal reading: map_stop would turn "error" into Other, and a failure
    // delivered as a successful reply would pass for an answer.
    if (string_at(member(first, "finish_reason")) == "error") {
      const json* err = member(first, "error");
      // A null value stands in for a missing error object, so the lookups below find nothing and
      // the defaults apply: "provider error (unknown): provider error in 200 response".
      const json none;
      const json& e = err ? *err : none;
      std::string code = "unknown";
      // Codes arrive as text or as integers, and both end up as text: 429 becomes "429". Any other
      // type, a fraction included, leaves "unknown".
      const json* c = member(e, "code");
      if (c && c->is_string()) {
        code = c->get<std::string>();
      } else if (c && c->is_number_unsigned()) {
        code = std::to_string(c->get<std::uint64_t>());
      } else if (c && c->is_number_integer()) {
        code = std::to_string(c->get<std::int64_t>());
      }
      const std::string message(string_at(member(e, "message")).value_or("provider error in 200 response"));
      if (auto type = string_at(path(e, "metadata", "error_type"))) {
        return std::unexpected(AgentError::llm(fmt::format("provider error ({}, {}): {}", code, *type, message)));
      }
      return std::unexpected(AgentError::llm(fmt::format("provider error ({}): {}", code, message)));
    }
  }
  if (!choices || !choices->is_array() || choices->empty()) {
    return std::unexpected(AgentError::llm("response missing choices"));
  }
  const json& choice = (*choices)[0];
  LlmResponse out;
  out.stop = map_stop(string_at(member(choice, "finish_reason")));
  const json* message = member(choice, "message");
  if (!message) return std::unexpected(AgentError::llm("missing message"));

  // Kept apart from `out.thinking` because these pieces count only when the message has no
  // reasoning field of its own.
  std::string summaries;
  if (const json* content = member(*message, "content")) {
    if (content->is_string()) {
      out.text = content->get<std::string>();
    } else if (content->is_array()) {
      for (const auto& part : *content) {
        // A reasoning part with a summary array is read from that array alone, even when it is
        // empty; its "text" is used only without one. Parts of other types add their text to the
        // answer.
        if (string_at(member(part, "type")) == "reasoning") {
          const json* summary = member(part, "summary");
          if (summary && summary->is_array()) {
            for (const auto& s : *summary) {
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
  // The first non-empty source wins: "reasoning_content", then "reasoning", then the summaries
  // collected from the content parts. They are never combined, which would repeat the same
  // thoughts if a provider fills more than one.
  if (auto rc = string_at(member(*message, "reasoning_content")); rc && !rc->empty()) {
    out.thinking = *rc;
  } else if (auto r = string_at(member(*message, "reasoning")); r && !r->empty()) {
    out.thinking = *r;
  } else {
    out.thinking = std::move(summaries);
  }

  const json* calls = member(*message, "tool_calls");
  // A reply cut at the token limit can end in the middle of a call's arguments. Parsing those
  // would fail the whole reply, so all its calls are skipped and the text is kept.
  if (out.stop != LlmStopReason::MaxTokens && calls && calls->is_array()) {
    for (const auto& element : *calls) {
      const json* function = member(element, "function");
      if (!function) return std::unexpected(AgentError::llm("tool_call missing function"));
      // Arguments sent as an object are taken as that object.
      json arguments;
      const json* given = member(*function, "arguments");
      if (given && given->is_object()) {
        arguments = *given;
      } else {
        auto parsed = parse_arguments(given, "tool_call.arguments");
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        arguments = std::move(*parsed);
      }
      // Members beyond the three known ones are carried along unread: an element with "id",
      // "type", "function" and "index" gives an extra of just "index".
      json extra = json::object();
      if (element.is_object()) {
        for (auto it = element.begin(); it != element.end(); ++it) {
          if (it.key() != "id" && it.key() != "type" && it.key() != "function") extra[it.key()] = it.value();
        }
      }
      auto call = make_tool_call(string_or_empty(member(element, "id")), string_or_empty(member(*function, "name")),
                                 std::move(arguments), std::move(extra));
      if (!call) return std::unexpected(std::move(call.error()));
      out.tool_calls.push_back(std::move(*call));
    }
  }

  // Makes ids unique within the reply so that each result can be matched to one call. Ids "a",
  // "a", "a" become "a", "a-2", "a-3". A later id that equals a made-up one is renamed in turn:
  // "a", "a", "a-2" ends as "a", "a-2", "a-2-2".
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
    // Runs after the renaming, so the id finally given is the one reserved against later calls.
    seen.insert(call.id);
  }

  // Counts the provider left out stay empty instead of becoming 0, so unknown and zero usage can
  // be told apart.
  out.input_tokens = usage_count(reply, "prompt_tokens");
  out.cached_input_tokens = usage_first(reply, "prompt_tokens_details", "cached_tokens");
  if (const json* usage = member(reply, "usage")) {
    out.cache_write_tokens = count_at(path(*usage, "prompt_tokens_details", "cache_write_tokens"));
  }
  out.output_tokens = usage_count(reply, "completion_tokens");
  out.total_tokens = usage_count(reply, "total_tokens");
  return out;
}

Result<LlmResponse> parse_openai_with_reasoning_details(json reply) {
  // Copied out before the reply is moved into parse_openai; `choices` and `d` must not be used
  // after that move.
  std::optional<json> details;
  const json* choices = member(reply, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    const json* d = path((*choices)[0], "message", "reasoning_details");
    if (d && d->is_array()) details = *d;
  }
  auto out = parse_openai(std::move(reply));
  if (!out) return out;
  out->reasoning_details = std::move(details);
  return out;
}

Result<LlmResponse> parse_anthropic(json reply) {
  LlmResponse out;
  // Read before the blocks, since the tool_use branch depends on it.
  out.stop = map_stop(string_at(member(reply, "stop_reason")));
  json thinking_blocks = json::array();
  if (const json* content = member(reply, "content"); content && content->is_array()) {
    for (const auto& block : *content) {
      auto type = string_at(member(block, "type"));
      if (type == "text") {
        // Text blocks are run together with no separator, unlike thinking blocks, which are joined
        // by newlines.
        if (auto text = string_at(member(block, "text"))) out.text += *text;
      } else if (type == "thinking") {
        if (auto text = string_at(member(block, "thinking"))) append_joined(out.thinking, *text);
        thinking_blocks.push_back(block);
      } else if (type == "redacted_thinking") {
        // Holds no text to show, but keeps its place among the thinking blocks that are sent back.
        thinking_blocks.push_back(block);
      } else if (type == "tool_use" && out.stop != LlmStopReason::MaxTokens) {
        // A block without "input" passes a null value, which make_tool_call turns into {}.
        const json* input = member(block, "input");
        auto call = make_tool_call(string_or_empty(member(block, "id")), string_or_empty(member(block, "name")),
                                   input ? *input : json(), json::object());
        if (!call) return std::unexpected(std::move(call.error()));
        out.tool_calls.push_back(std::move(*call));
      }
    }
  }
  // The service wants a tool round's reasoning back, signature and all.
  if (!out.tool_calls.empty() && !thinking_blocks.empty()) out.reasoning_details = std::move(thinking_blocks);

  // Anthropic reports cached tokens apart from "input_tokens", so the full prompt size is the sum
  // of the three: 100 fresh, 2000 read and 300 written give 2400. `any` tells a reply with no
  // counts from one whose counts are all 0.
  bool any = false;
  std::uint64_t sum = 0;
  for (std::string_view name : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
    if (auto v = usage_count(reply, name)) {
      any = true;
      // The builtin stores the wrapped sum on overflow; the flag then keeps that number out of
      // `input_tokens`.
      if (__builtin_add_overflow(sum, *v, &sum)) out.input_overflow = true;
    }
  }
  if (any && !out.input_overflow) out.input_tokens = sum;
  out.cached_input_tokens = usage_count(reply, "cache_read_input_tokens");
  out.cache_write_tokens = usage_count(reply, "cache_creation_input_tokens");
  out.output_tokens = usage_count(reply, "output_tokens");
  return out;
}

Result<LlmResponse> parse_responses(json reply) {
  LlmResponse out;
  const auto status = string_at(member(reply, "status"));
  // Both conditions are needed: a reply left incomplete for another reason keeps its function
  // calls and ends as Other.
  const bool cut_off =
      status == "incomplete" && string_at(path(reply, "incomplete_details", "reason")) == "max_output_tokens";
  bool read_call = false;
  if (const json* output = member(reply, "output"); output && output->is_array()) {
    for (const auto& item : *output) {
      auto type = string_at(member(item, "type"));
      if (type == "reasoning") {
        if (const json* summary = member(item, "summary"); summary && summary->is_array()) {
          for (const auto& s : *summary) {
            auto t = string_at(member(s, "type"));
            // An allow-list: entries of another type, or with none, are skipped without an error.
            if (t != "text" && t != "summary_text") continue;
            if (auto text = string_at(member(s, "text"))) append_joined(out.thinking, *text);
          }
        }
      } else if (type == "message") {
        if (const json* content = member(item, "content"); content && content->is_array()) {
          for (const auto& part : *content) {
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
        // The status "completed" does not say whether tools were asked for, so the stop reason is
        // derived from having read a call.
        read_call = true;
      }
    }
  }
  // A status such as "failed" is not an error here: it gives Other, along with whatever output was
  // read.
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

}  // namespace tw_agent::llm
