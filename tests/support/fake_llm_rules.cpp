/*
 * Judges a request to an LLM service by that service's own rules and produces the refusal it would
 * send, or nothing when the request passes. A caller turns the URL path into a Flavor with
 * flavor_of and hands that, the parsed body, the raw bytes and the limits to check. There the
 * picture rules run first, then request_tokens puts a token count on the request, and then the
 * conversation rules of the flavor use that count against the context window. The first broken
 * rule decides the reply, so the order of the tests is part of the behavior. Calls share no
 * mutable state; what they need comes in as arguments.
 */
#include "support/fake_llm_rules.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base64.hpp"

#include <zlib.h>

namespace tw_test::llm_rules {

using nlohmann::json;

namespace {

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// Gives "" for a non-object, a missing type or a type that is not a string, so callers can compare
// the result directly without testing the shape of the block first.
std::string type_of(const json& block) {
  if (!block.is_object()) return "";
  auto it = block.find("type");
  return it != block.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing member and one of another type both read as "". The pairing rules rely on this: a tool
// call without an id is filed under "", and a result without an id matches it.
std::string string_member(const json& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A message's content, or null when it has none.
const json& content_of(const json& message) {
  // Returned by reference, so it has to outlive the call. Being null, it fails the is_array tests
  // of the callers, and a message without content simply has no blocks to walk.
  static const json none;
  if (!message.is_object()) return none;
  auto it = message.find("content");
  return it != message.end() ? *it : none;
}

// Takes integers alone: a missing member, a float such as 4096.0, a string or a negative number
// reads as 0, which the window checks treat as no output asked for.
std::uint64_t unsigned_member(const json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return 0;
  // The unsigned test comes first so that a value above the signed 64-bit maximum is not read
  // through int64_t, where it would look negative and turn into 0.
  return it->is_number_unsigned() || it->get<std::int64_t>() >= 0 ? it->get<std::uint64_t>() : 0;
}

// Builds a status 400 refusal. Chat and Responses are written here because their error carries a
// param, which error_body has no argument for; an empty param or code goes out as null. The other
// flavors go through error_body, which drops param, and their shapes drop the code as well.
Refusal refuse(Flavor flavor, std::string message, std::string_view code = "", std::string_view param = "") {
  if (flavor == Flavor::Chat || flavor == Flavor::Responses) {
    json error{{"message", message}, {"type", "invalid_request_error"}};
    error["param"] = param.empty() ? json(nullptr) : json(param);
    error["code"] = code.empty() ? json(nullptr) : json(code);
    return Refusal{400, json{{"error", std::move(error)}}.dump()};
  }
  return Refusal{400, error_body(flavor, message, code)};
}

// ---- Anthropic Messages ----------------------------------------------------

// Text blocks (also those inside tool results) must hold text other than
// white space, and a cache marker on an empty one is refused on its own terms.
std::optional<std::string> anthropic_text_rule(const json& block, const std::string& where) {
  if (type_of(block) != "text") return std::nullopt;
  // A text member that is missing or not a string counts as empty here, so it gets one of the two
  // messages for empty blocks rather than the white space one.
  const std::string text = string_member(block, "text");
  if (!text.empty()) {
    // Only white space counts as no text.
    if (text.find_first_not_of(" \t\n\r\f\v") != std::string::npos) return std::nullopt;
    return where + ".text: text content blocks must contain non-whitespace text";
  }
  if (block.contains("cache_control")) return where + ".text: cache_control cannot be set for empty text blocks";
  return where + ".text: text content blocks must be non-empty";
}

// Counts markers at any depth, so those in system, tools, messages and nested tool results add up
// to one total. The value of a marker is not searched itself; a body with one marker in system and
// two in messages gives 3.
std::size_t cache_markers(const json& value) {
  std::size_t n = 0;
  if (value.is_object()) {
    if (value.contains("cache_control")) ++n;
    for (const auto& [key, member] : value.items()) {
      if (key != "cache_control") n += cache_markers(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) n += cache_markers(element);
  }
  return n;
}

std::optional<Refusal> check_anthropic(const json& body, std::uint64_t tokens, const Limits& limits) {
  const Flavor f = Flavor::Anthropic;
  // Bodies without messages are not what these rules look at.
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
  // The const operator[] needs the key to exist, so the contains test above has to stay in front
  // of this line. The same holds for the other lookups by key in these checks.
  const json& messages = body["messages"];
  if (messages.empty()) return refuse(f, "messages: at least one message is required");

  bool tool_blocks = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string where = fmt::format("messages.{}", i);
    const std::string role = string_member(m, "role");
    if (role != "user" && role != "assistant") return refuse(f, where + ".role: Input should be 'user' or 'assistant'");
    // Only an assistant message in the last place may be empty; the same message followed by
    // another one is refused.
    const bool final_assistant = role == "assistant" && i + 1 == messages.size();
    const json& content = content_of(m);
    // Three forms count as empty: no content (content_of gives null), an empty string and an empty
    // array. An array holding one empty text block is not empty here and falls to
    // anthropic_text_rule below.
    const bool empty = content.is_null() || (content.is_string() && content.get<std::string>().empty()) ||
                       (content.is_array() && content.empty());
    if (empty && !final_assistant) {
      return refuse(f, where + ": all messages must have non-empty content except for the optional final assistant message");
    }
    // String content has no blocks, so neither the text rule nor the tool bookkeeping applies to
    // it.
    if (!content.is_array()) continue;
    for (std::size_t j = 0; j < content.size(); ++j) {
      const json& block = content[j];
      const std::string at = fmt::format("{}.content.{}", where, j);
      if (auto broken = anthropic_text_rule(block, at)) return refuse(f, *broken);
      const std::string type = type_of(block);
      // Remembered across the whole conversation, since the rule that tools must be defined is
      // tested once, after the walk.
      if (type == "tool_use" || type == "tool_result") tool_blocks = true;
      // Tool results carry blocks of their own, one level down. The place then names both indexes,
      // as in "messages.2.content.0.content.1.text".
      if (type == "tool_result" && block.contains("content") && block["content"].is_array()) {
        const json& inner = block["content"];
        for (std::size_t k = 0; k < inner.size(); ++k) {
          if (auto broken = anthropic_text_rule(inner[k], fmt::format("{}.content.{}", at, k))) return refuse(f, *broken);
        }
      }
    }
  }
  // A system prompt given as a plain string is not checked; the text rule is about blocks.
  if (body.contains("system") && body.at("system").is_array()) {
    for (std::size_t j = 0; j < body["system"].size(); ++j) {
      if (auto broken = anthropic_text_rule(body["system"][j], fmt::format("system.{}", j))) return refuse(f, *broken);
    }
  }

  const std::size_t markers = cache_markers(body);
  if (markers > 4) {
    return refuse(f, fmt::format("A maximum of 4 blocks with cache_control may be provided. Found {}.", markers));
  }
  // An empty tools array counts as no tools, so a history with tool blocks is refused with it just
  // as without the member.
  const bool tools_defined = body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
  if (tool_blocks && !tools_defined) {
    return refuse(f, "Requests which include `tool_use` or `tool_result` blocks must define tools.");
  }

  // Every tool_use is answered in the very next message, and every
  // tool_result answers a tool_use of the message just before it.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (!content_of(m).is_array()) continue;
    if (string_member(m, "role") == "assistant") {
      // A vector keeps the ids in the order of the blocks, and that is the order in which the
      // refusal lists the missing ones.
      std::vector<std::string> open;
      for (const auto& block : content_of(m)) {
        if (type_of(block) == "tool_use") open.push_back(string_member(block, "id"));
      }
      if (open.empty()) continue;
      std::set<std::string> answered;
      // The results must be in a user message directly after this one. If there is none, or its
      // content is a string, answered stays empty and the calls count as missing.
      if (i + 1 < messages.size() && string_member(messages[i + 1], "role") == "user" &&
          content_of(messages[i + 1]).is_array()) {
        for (const auto& block : content_of(messages[i + 1])) {
          if (type_of(block) == "tool_result") answered.insert(string_member(block, "tool_use_id"));
        }
      }
      std::vector<std::string> missing;
      for (const auto& id : open) {
        if (!answered.contains(id)) missing.push_back(id);
      }
      if (!missing.empty()) {
        // The index named is that of the message where the results were due, not that of the
        // calls. With calls a and b in message 1 and only a answered in message 2, the text says
        // messages.2 and lists b; when the calls are in the last message, the index lies one past
        // the end.
        return refuse(f, fmt::format("messages.{}: `tool_use` ids were found without `tool_result` blocks immediately "
                                     "after: {}. Each `tool_use` block must have a corresponding `tool_result` "
                                     "block in the next message.",
                                     i + 1, joined(missing)));
      }
    } else {
      // The role test of the first loop leaves only user messages for this branch. For message 0
      // the set stays empty, so a tool_result there is refused.
      std::set<std::string> asked;
      if (i > 0 && string_member(messages[i - 1], "role") == "assistant" && content_of(messages[i - 1]).is_array()) {
        for (const auto& block : content_of(messages[i - 1])) {
          if (type_of(block) == "tool_use") asked.insert(string_member(block, "id"));
        }
      }
      const json& content = content_of(m);
      for (std::size_t j = 0; j < content.size(); ++j) {
        if (type_of(content[j]) != "tool_result") continue;
        const std::string id = string_member(content[j], "tool_use_id");
        if (!asked.contains(id)) {
          return refuse(f, fmt::format("messages.{}.content.{}: unexpected `tool_use_id` found in `tool_result` "
                                       "blocks: {}. Each `tool_result` block must have a corresponding `tool_use` "
                                       "block in the previous message.",
                                       i, j, id));
        }
      }
    }
  }

  // A context window of 0 switches the length rules off.
  if (limits.context_window != 0) {
    const std::uint64_t max_tokens = unsigned_member(body, "max_tokens");
    // Tested before the sum, because a prompt that is too long by itself has its own wording,
    // which does not mention max_tokens.
    if (tokens > limits.context_window) {
      return refuse(f, fmt::format("prompt is too long: {} tokens > {} maximum", tokens, limits.context_window));
    }
    // Reaching the window exactly is allowed. With a window of 200000, a prompt of 190000 tokens
    // and max_tokens 10000 passes, while max_tokens 16000 makes 206000 and is refused.
    if (tokens + max_tokens > limits.context_window) {
      return refuse(f, fmt::format("input length and `max_tokens` exceed context limit: {} + {} > {}, decrease input "
                                   "length or `max_tokens` and try again",
                                   tokens, max_tokens, limits.context_window));
    }
  }
  return std::nullopt;
}

// ---- Chat Completions (OpenAI, OpenRouter, Databricks serving) -------------

std::optional<Refusal> check_chat(Flavor f, const json& body, std::uint64_t tokens, const Limits& limits) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
  const json& messages = body["messages"];
  // The tool messages of a group answer the assistant message that opens it.
  std::set<std::string> group;
  // True while the walk is inside the run of tool messages that follows an assistant message with
  // calls. The group's ids count only during that run.
  bool in_group = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string role = string_member(m, "role");
    const std::string param = fmt::format("messages.[{}].role", i);
    if (role == "tool") {
      const std::string id = string_member(m, "tool_call_id");
      if (!in_group || !group.contains(id)) {
        return refuse(f,
                      "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
                      "'tool_calls'.",
                      "", param);
      }
      // An id is used up by its answer, so a second tool message with the same id in this group is
      // refused as answering nothing.
      group.erase(id);
      continue;
    }
    // A message of another role closes the group. A tool message coming after, say, a user message
    // is refused even if its id was asked for earlier.
    in_group = false;
    if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty()) {
      group.clear();
      std::vector<std::string> ids;
      for (const auto& call : m["tool_calls"]) {
        ids.push_back(string_member(call, "id"));
        group.insert(ids.back());
      }
      std::set<std::string> answered;
      // Looks ahead over the unbroken run of tool messages right after the calls. For calls a and
      // b followed by tool a, a user message and tool b, the run ends at the user message, b is
      // missing, and the refusal points at the assistant message.
      for (std::size_t j = i + 1; j < messages.size() && string_member(messages[j], "role") == "tool"; ++j) {
        answered.insert(string_member(messages[j], "tool_call_id"));
      }
      std::vector<std::string> missing;
      for (const auto& id : ids) {
        if (!answered.contains(id)) missing.push_back(id);
      }
      if (!missing.empty()) {
        return refuse(f,
                      "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                      "'tool_call_id'. The following tool_call_ids did not have response messages: " +
                          joined(missing),
                      "", param);
      }
      in_group = true;
    }
  }
  if (limits.context_window != 0) {
    // The output allowance is read from a different member by flavor: max_tokens for OpenRouter,
    // max_completion_tokens for Chat and Databricks serving. If the member is absent it counts as
    // 0, and the prompt alone is measured.
    const std::uint64_t out = f == Flavor::OpenRouter ? unsigned_member(body, "max_tokens")
                                                      : unsigned_member(body, "max_completion_tokens");
    // The refusal is for going over the window, not for filling it. With a window of 128000,
    // 120000 tokens in and 8000 out pass, and 8001 out is refused with a requested total of
    // 128001.
    if (tokens + out > limits.context_window) {
      if (f == Flavor::OpenRouter) {
        return refuse(f, fmt::format("This endpoint's maximum context length is {} tokens. However, you requested "
                                     "about {} tokens ({} of text input, {} in the output). Please reduce the length "
                                     "of either one, or use the \"middle-out\" transform to compress your prompt "
                                     "automatically.",
                                     limits.context_window, tokens + out, tokens, out));
      }
      return refuse(f,
                    fmt::format("This model's maximum context length is {} tokens. However, you requested {} tokens "
                                "({} in the messages, {} in the completion). Please reduce the length of the messages "
                                "or completion.",
                                limits.context_window, tokens + out, tokens, out),
                    "context_length_exceeded", "messages");
    }
  }
  return std::nullopt;
}

// ---- Responses -------------------------------------------------------------

std::optional<Refusal> check_responses(const json& body, std::uint64_t tokens, const Limits& limits) {
  const Flavor f = Flavor::Responses;
  if (!body.is_object()) return std::nullopt;
  if (body.contains("input") && body["input"].is_array()) {
    const json& input = body["input"];
    std::set<std::string> calls;
    std::set<std::string> outputs;
    // One pass in input order, so an output has to come after its call, though other items may
    // stand between them. This is looser than the pairing in the message shapes, which demands the
    // answers right after the calls.
    for (const auto& item : input) {
      const std::string type = type_of(item);
      if (type == "function_call") {
        calls.insert(string_member(item, "call_id"));
      } else if (type == "function_call_output") {
        const std::string id = string_member(item, "call_id");
        if (!calls.contains(id)) {
          return refuse(f, fmt::format("No tool call found for function call output with call_id {}.", id), "",
                        "input");
        }
        // Outputs are kept as a set, so a second output for the same call is accepted.
        outputs.insert(id);
      }
    }
    // The set is walked in string order, so with several unanswered calls the refusal names the
    // lowest id, not necessarily the first call in the input.
    for (const auto& id : calls) {
      if (!outputs.contains(id)) return refuse(f, fmt::format("No tool output found for function call {}.", id), "", "input");
    }
  }
  // Applies to a string input too, since the count comes from the whole request and not from the
  // items. Input and allowed output together may fill the window but not pass it.
  if (limits.context_window != 0 && tokens + unsigned_member(body, "max_output_tokens") > limits.context_window) {
    return refuse(f, "Your input exceeds the context window of this model. Please adjust your input and try again.",
                  "context_length_exceeded", "input");
  }
  return std::nullopt;
}

// ---- pictures --------------------------------------------------------------

std::uint32_t byte_at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

// Width and height from a PNG's IHDR or a JPEG's first frame header.
std::pair<std::uint32_t, std::uint32_t> header_size(std::string_view b) {
  // byte_at goes through unsigned char, so bytes from 0x80 up do not turn into negative numbers
  // before the shift. It does not test the index; the size conditions below do that before a read.
  auto be16 = [&](std::size_t i) { return byte_at(b, i) << 8 | byte_at(b, i + 1); };
  auto be32 = [&](std::size_t i) { return be16(i) << 16 | be16(i + 2); };
  // A PNG starts with 8 signature bytes, then the chunk length and, at 12, the type. Width follows
  // at 16 and height at 20, four bytes each, hence the minimum of 24.
  if (b.size() >= 24 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n" && b.substr(12, 4) == "IHDR") return {be32(16), be32(20)};
  if (b.size() >= 4 && byte_at(b, 0) == 0xFF && byte_at(b, 1) == 0xD8) {
    std::size_t pos = 2;
    while (pos + 4 <= b.size() && byte_at(b, pos) == 0xFF) {
      const std::uint32_t marker = byte_at(b, pos + 1);
      const std::size_t length = be16(pos + 2);
      // The markers C0 to CF are frame headers except C4, C8 and CC, which share the range but
      // hold no picture size. Taking one of those would read table data as dimensions.
      const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      // After the marker come two length bytes and one precision byte, then height, then width.
      // With the marker at 20, height is at 25 and width at 27, so the two are swapped here to
      // give width first.
      if (frame && pos + 9 <= b.size()) return {be16(pos + 7), be16(pos + 5)};
      // The length counts its own two bytes but not the two marker bytes. Even a length of 0 moves
      // on by 2, so the loop ends.
      pos += 2 + length;
    }
  }
  // Means the size is unknown. picture_tokens then charges a flat amount, and the limit on
  // dimensions in check_pictures is not reached.
  return {0, 0};
}

Picture picture_from_base64(std::string_view data) {
  Picture p;
  // The length of the encoded text, not of the decoded picture: the size limit in check_pictures
  // and the subtraction in request_tokens both count base64 characters.
  p.base64_bytes = data.size();
  // Enough of the data for a header: whole groups of four characters.
  const std::string_view head = data.size() <= 262144 ? data : data.substr(0, 262144);
  // The cut at 262144 characters is 65536 whole groups, which decode to 196608 bytes. A JPEG whose
  // frame header lies beyond that gets the size 0 by 0.
  if (auto bytes = platform::base64::decode_to_string(head)) std::tie(p.width, p.height) = header_size(*bytes);
  return p;
}

// Whether a PNG reads to its end as a decoder reads it: its chunks whole
// with their CRCs, its image data inflating to the rows its header declares
// (any amount when interlaced), and its IEND.
bool png_decodes(std::string_view b) {
  auto be32 = [&](std::size_t i) {
    return byte_at(b, i) << 24 | byte_at(b, i + 1) << 16 | byte_at(b, i + 2) << 8 | byte_at(b, i + 3);
  };
  // Starts behind the signature, which picture_decodes has tested before calling.
  std::size_t pos = 8;
  std::string idat;
  std::uint64_t expected = 0;
  bool header = false, interlaced = false, end = false;
  while (!end) {
    // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, so 12 bytes are the least
    // that must remain. This also catches a file that stops before its IEND.
    if (pos + 12 > b.size()) return false;
    const std::size_t length = be32(pos);
    // Written as a subtraction, which cannot wrap after the test above.
    if (length > b.size() - pos - 12) return false;
    const std::string_view type = b.substr(pos + 4, 4);
    const std::string_view data = b.substr(pos + 8, length);
    // The CRC covers the type and the data but not the length field, hence the start at pos + 4
    // and the 4 extra bytes.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(b.data() + pos + 4), static_cast<uInt>(length + 4));
    if (crc != be32(pos + 8 + length)) return false;
    if (type == "IHDR" && length == 13) {
      // Channels by PNG color type: gray 1, RGB 3, palette 1, gray with alpha 2, RGB with alpha 4.
      // Types 1 and 5 do not exist; their 0 makes bits 0, so the header is not accepted.
      static constexpr unsigned kChannels[] = {1, 0, 3, 1, 2, 0, 4};
      const std::uint64_t width = be32(pos + 8), height = be32(pos + 12);
      const unsigned color = byte_at(data, 9);
      const std::uint64_t bits = byte_at(data, 8) * (color < 7 ? kChannels[color] : 0);
      // A row is one filter byte plus its pixels rounded up to whole bytes. For 10 by 2 pixels in
      // 8-bit RGB, bits is 24, a row is 1 + (240 + 7) / 8 = 31 bytes, and 62 bytes are expected.
      expected = height * (1 + (width * bits + 7) / 8);
      interlaced = byte_at(data, 12) != 0;
      header = bits != 0;
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of one zlib stream, so they are joined before inflating; a
      // single piece need not inflate alone.
      idat += data;
    }
    end = type == "IEND";
    pos += 12 + length;
  }
  if (!header || idat.empty()) return false;
  // The zeroed struct gives zlib its default allocators. The early returns stand before
  // inflateInit succeeds, so the one inflateEnd below is enough.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(idat.data());
  z.avail_in = static_cast<uInt>(idat.size());
  std::string scratch(65536, '\0');
  int status = Z_OK;
  // The output is overwritten round by round, as only its total counts. The loop leaves on the end
  // of the stream, on damaged data, or on Z_BUF_ERROR when the input runs out early; the last two
  // make the picture unreadable.
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(scratch.data());
    z.avail_out = static_cast<uInt>(scratch.size());
    status = inflate(&z, Z_NO_FLUSH);
    // Stops once there is more data than the header declares, instead of inflating the rest. An
    // interlaced picture is stored in passes with rows of their own, so the expected amount does
    // not apply to it.
    if (z.total_out > expected && !interlaced) break;
  }
  const bool whole = status == Z_STREAM_END && (interlaced || z.total_out == expected);
  inflateEnd(&z);
  return whole;
}

// Whether a JPEG reads to its end: its segments whole up to each scan, and
// the scans closed by EOI.
bool jpeg_decodes(std::string_view b) {
  // Starts behind the two SOI bytes, which picture_decodes has tested.
  std::size_t pos = 2;
  bool scanned = false;
  while (pos + 2 <= b.size() && byte_at(b, pos) == 0xFF) {
    const std::uint32_t marker = byte_at(b, pos + 1);
    // A marker may be preceded by extra FF bytes as fill; stepping one byte makes the next FF the
    // candidate.
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    // An end marker counts only after a scan, so a file of headers and EOI alone does not decode.
    if (marker == 0xD9) return scanned;
    // These markers stand alone. Reading a length after them would take the bytes of the next
    // marker for it.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (pos + 4 > b.size()) return false;
    const std::size_t length = byte_at(b, pos + 2) << 8 | byte_at(b, pos + 3);
    // The length includes its own two bytes, so less than 2 is damaged, and the segment has to end
    // within the data.
    if (length < 2 || pos + 2 + length > b.size()) return false;
    pos += 2 + length;
    // Only a start of scan is followed by data without a length; after the other segments the next
    // marker comes at once.
    if (marker != 0xDA) continue;
    // The entropy-coded data runs to the next marker other than a stuffed
    // zero or a restart.
    scanned = true;
    // FF 00 and FF D0 to FF D7 belong to the scan, while FF D9 or the header of a further scan
    // ends it. If the data stops first, pos is left on the last byte, the outer condition fails
    // and the result is false.
    while (pos + 1 < b.size()) {
      const std::uint32_t next = byte_at(b, pos + 1);
      if (byte_at(b, pos) == 0xFF && next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) break;
      ++pos;
    }
  }
  return false;
}

// Whether a picture's bytes decode: PNG and JPEG are read through; other
// formats are taken as they are.
bool picture_decodes(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return png_decodes(b);
  if (b.size() >= 2 && byte_at(b, 0) == 0xFF && byte_at(b, 1) == 0xD8) return jpeg_decodes(b);
  return true;
}

// A "data:...;base64," URL's payload.
std::string_view data_url_payload(std::string_view url) {
  const std::size_t comma = url.find(',');
  // Gives a view into the caller's string, valid no longer than that string. A URL that is not a
  // data URL, such as a web address, gives an empty payload.
  return url.starts_with("data:") && comma != std::string_view::npos ? url.substr(comma + 1) : std::string_view();
}

// Recognizes three picture blocks by their own shape; the flavor is merely passed down. It
// descends into messages, content and input alone, so pictures elsewhere, such as in system or in
// a tool call's arguments, are not counted. first_unreadable and each_picture repeat this walk,
// and a change to one must be made in the others to keep the rules about the same pictures.
void collect_pictures(Flavor flavor, const json& value, std::vector<Picture>& out) {
  if (value.is_array()) {
    for (const auto& element : value) collect_pictures(flavor, element, out);
    return;
  }
  if (!value.is_object()) return;
  const std::string type = type_of(value);
  if (type == "image" && value.contains("source") && value["source"].is_object()) {
    const std::string data = string_member(value["source"], "data");
    out.push_back(picture_from_base64(data));
    return;
  }
  if (type == "image_url" && value.contains("image_url") && value["image_url"].is_object()) {
    // The view points into the temporary string from string_member, which lives until the end of
    // this full expression; storing the view in a variable first would leave it dangling.
    out.push_back(picture_from_base64(data_url_payload(string_member(value["image_url"], "url"))));
    return;
  }
  if (type == "input_image") {
    out.push_back(picture_from_base64(data_url_payload(string_member(value, "image_url"))));
    return;
  }
  for (const auto& [key, member] : value.items()) {
    if (key == "messages" || key == "content" || key == "input") collect_pictures(flavor, member, out);
  }
}

// The place (dotted path) of the first picture whose bytes do not decode,
// walked as collect_pictures walks.
std::optional<std::string> first_unreadable(const json& value, const std::string& at) {
  // Builds paths such as "messages.0.content.1", with no leading dot at the root where the path is
  // empty.
  auto within = [&](const std::string& key) { return at.empty() ? key : at + "." + key; };
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto found = first_unreadable(value[i], within(std::to_string(i)))) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const std::string type = type_of(value);
  std::string data;
  if (type == "image" && value.contains("source") && value["source"].is_object()) {
    data = string_member(value["source"], "data");
  } else if (type == "image_url" && value.contains("image_url") && value["image_url"].is_object()) {
    data = std::string(data_url_payload(string_member(value["image_url"], "url")));
  } else if (type == "input_image") {
    data = std::string(data_url_payload(string_member(value, "image_url")));
  } else {
    for (const auto& [key, member] : value.items()) {
      if (key != "messages" && key != "content" && key != "input") continue;
      if (auto found = first_unreadable(member, within(key))) return found;
    }
    return std::nullopt;
  }
  // The whole data is decoded here, unlike the head that picture_from_base64 reads, because damage
  // can sit at the very end. Text that is not valid base64 counts as unreadable too.
  auto bytes = platform::base64::decode_to_string(data);
  if (bytes && picture_decodes(*bytes)) return std::nullopt;
  return at;
}

// A picture whose header reads but whose bytes do not decode, refused in
// the words of the service behind the route: Claude's "Could not process
// image" at the picture's place, OpenAI's on Chat Completions and on
// Responses; OpenRouter relays its provider's error as "raw" metadata.
std::optional<Refusal> check_readable(Flavor f, const json& body, bool claude) {
  auto at = first_unreadable(body, "");
  if (!at) return std::nullopt;
  const std::string claude_text = *at + ".image.source.base64: Could not process image";
  const std::string openai_text = "You uploaded an unsupported image. Please make sure your image is valid.";
  switch (f) {
    case Flavor::Anthropic: return refuse(f, claude_text);
    case Flavor::Chat: return refuse(f, openai_text, "image_parse_error");
    case Flavor::Responses:
      return refuse(f,
                    "The image data you provided does not represent a valid image. Please check your input and try "
                    "again with one of the supported image formats: ['image/jpeg', 'image/png', 'image/gif', "
                    "'image/webp'].",
                    "invalid_value", "input");
    case Flavor::OpenRouter: {
      // The provider's complete error body goes in as a string, so a client has to parse JSON a
      // second time to reach the inner message.
      const std::string raw = claude ? error_body(Flavor::Anthropic, claude_text)
                                     : refuse(Flavor::Chat, openai_text, "image_parse_error").body;
      json error{{"code", 400},
                 {"message", "Provider returned error"},
                 {"metadata", {{"raw", raw}, {"provider_name", claude ? "Anthropic" : "OpenAI"}}}};
      return Refusal{400, json{{"error", std::move(error)}}.dump()};
    }
    case Flavor::DatabricksServing: return refuse(f, claude ? claude_text : openai_text);
    case Flavor::None: break;
  }
  return std::nullopt;
}

// The format a picture's bytes are, by their signature ("" for bytes of no
// format told here: whether they decode is checked apart).
std::string format_by_bytes(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.size() >= 3 && byte_at(b, 0) == 0xFF && byte_at(b, 1) == 0xD8 && byte_at(b, 2) == 0xFF) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  // These formats have a box length in the first four bytes, so the type is looked for at 4 and
  // the brand at 8. Brands not listed give "".
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    const std::string_view brand = b.substr(8, 4);
    if (brand == "heic" || brand == "heix") return "image/heic";
    if (brand == "mif1" || brand == "msf1") return "image/heif";
  }
  if (b.starts_with("<svg") || (b.starts_with("<?xml") && b.find("<svg") != std::string_view::npos)) return "image/svg+xml";
  // The explicit length is needed because the signature starts with a zero byte. As a plain
  // literal it would be an empty prefix, which matches whatever bytes come.
  if (b.size() >= 6 && b.starts_with(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (b.starts_with("BM")) return "image/bmp";
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) return "image/tiff";
  return "";
}

// Every picture of a request with its place (dotted path), its media type
// label and its base64 data, walked as collect_pictures walks.
void each_picture(const json& value, const std::string& at,
                  const std::function<void(const std::string&, const std::string&, const std::string&)>& fn) {
  auto within = [&](const std::string& key) { return at.empty() ? key : at + "." + key; };
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) each_picture(value[i], within(std::to_string(i)), fn);
    return;
  }
  if (!value.is_object()) return;
  const std::string type = type_of(value);
  auto from_url = [&](const std::string& url) {
    const std::size_t semi = url.find(';');
    // The label is what stands between "data:" and the first semicolon:
    // "data:image/png;base64,..." has it at 14, and the 9 characters from 5 are "image/png".
    // Without a semicolon, or for a web address, the label is "".
    const std::string label = url.starts_with("data:") && semi != std::string::npos ? url.substr(5, semi - 5) : "";
    fn(at, label, std::string(data_url_payload(url)));
  };
  if (type == "image" && value.contains("source") && value["source"].is_object()) {
    fn(at, string_member(value["source"], "media_type"), string_member(value["source"], "data"));
  } else if (type == "image_url" && value.contains("image_url") && value["image_url"].is_object()) {
    from_url(string_member(value["image_url"], "url"));
  } else if (type == "input_image") {
    from_url(string_member(value, "image_url"));
  } else {
    for (const auto& [key, member] : value.items()) {
      if (key == "messages" || key == "content" || key == "input") each_picture(member, within(key), fn);
    }
  }
}

bool gemini_behind(Flavor flavor, std::string_view model) {
  return (flavor == Flavor::OpenRouter && model.starts_with("google/")) ||
         (flavor == Flavor::DatabricksServing && model.find("gemini") != std::string_view::npos);
}

// A picture in a format the service does not take, or (for Claude) labelled
// as another: Claude's validation words for its media type, or its check of
// the bytes against the label; OpenAI's check of the bytes; Gemini's MIME
// type check, which takes PNG, JPEG, WebP, HEIC and HEIF.
std::optional<Refusal> check_formats(Flavor f, const json& body, bool claude, bool gemini) {
  std::optional<Refusal> out;
  each_picture(body, "", [&](const std::string& at, const std::string& label, const std::string& data) {
    // each_picture cannot be stopped, so after the first refusal the remaining pictures are passed
    // over; otherwise a later one would replace it.
    if (out) return;
    // 64 characters decode to 48 bytes, more than the 12 that the longest fixed signature test
    // looks at. An SVG behind an XML declaration is recognized only if its tag begins and fits
    // within those bytes.
    const std::string head = data.substr(0, std::min<std::size_t>(data.size(), 64));
    // Cuts short data down to whole groups of four, so 10 characters become 8.
    auto bytes = platform::base64::decode_to_string(head.substr(0, head.size() / 4 * 4));
    // An empty format means the bytes did not decode or match no known signature. The tests on the
    // bytes below let it pass, and check_readable judges the data afterwards.
    const std::string format = bytes ? format_by_bytes(*bytes) : "";
    if (claude) {
      static const std::vector<std::string> kTaken = {"image/jpeg", "image/png", "image/gif", "image/webp"};
      // The label is judged before the bytes, so a HEIC picture labelled as such gets the media
      // type words, while PNG bytes labelled image/jpeg get the mismatch words below.
      if (std::find(kTaken.begin(), kTaken.end(), label) == kTaken.end()) {
        out = refuse(f, at + ".image.source.base64.media_type: Input should be 'image/jpeg', 'image/png', 'image/gif' "
                             "or 'image/webp'");
      } else if (!format.empty() && format != label) {
        out = refuse(f, at + ".image.source.base64: Image does not match the provided media type " + label);
      }
    } else if (gemini) {
      static const std::vector<std::string> kTaken = {"image/png", "image/jpeg", "image/webp", "image/heic", "image/heif"};
      auto taken = [&](const std::string& m) { return std::find(kTaken.begin(), kTaken.end(), m) != kTaken.end(); };
      // Label and bytes must each be of a taken format, but need not agree: JPEG bytes labelled
      // image/png pass, GIF bytes under the same label are refused.
      if (!taken(label)) {
        out = refuse(f, "Unsupported MIME type: " + label);
      } else if (!format.empty() && !taken(format)) {
        out = refuse(f, "Unsupported MIME type: " + format);
      }
    } else {
      static const std::vector<std::string> kTaken = {"image/png", "image/jpeg", "image/gif", "image/webp"};
      // The label plays no part here; HEIC bytes are refused even when labelled image/png.
      if (!format.empty() && std::find(kTaken.begin(), kTaken.end(), format) == kTaken.end()) {
        out = refuse(f,
                     "You uploaded an unsupported image. Please make sure your image has of one the following formats: "
                     "['png', 'jpeg', 'gif', 'webp'].",
                     "invalid_image_format");
      }
    }
  });
  return out;
}

std::optional<Refusal> check_pictures(Flavor f, const json& body, std::string_view raw_body, const Limits& limits) {
  const bool claude = claude_behind(f, limits.model);
  // 32 MiB for Claude and 50 MiB for the others, measured on the raw request and not on the
  // pictures alone.
  const std::uint64_t max_request = claude ? 33554432 : 52428800;
  if (raw_body.size() > max_request) {
    if (f == Flavor::Anthropic) {
      // Written out here because error_body gives the Anthropic shape the fixed type
      // invalid_request_error, and this refusal has a type of its own.
      return Refusal{413, json{{"type", "error"},
                               {"error", {{"type", "request_too_large"}, {"message", "Request exceeds the maximum size"}}}}
                              .dump()};
    }
    return Refusal{413, error_body(f, "Request exceeds the maximum size", "request_too_large")};
  }
  const std::vector<Picture> pictures = pictures_of(f, body);
  if (claude) {
    if (pictures.size() > 100) {
      return refuse(f, fmt::format("Too much media: 0 document pages + {} images > 100", pictures.size()));
    }
    for (const auto& p : pictures) {
      // 5242880 is 5 * 1024 * 1024 and is held against the base64 length, so the picture itself
      // may have about 3932160 bytes.
      if (p.base64_bytes > 5242880) {
        return refuse(f, fmt::format("image exceeds 5 MB maximum: {} bytes > 5242880 bytes", p.base64_bytes));
      }
    }
    // The limit on dimensions starts with the 21st picture: 20 pictures of 3000 by 3000 pass this
    // test, and with one more small picture the request is refused.
    if (pictures.size() > 20) {
      for (const auto& p : pictures) {
        if (p.width > 2000 || p.height > 2000) {
          return refuse(f, "At least one of the image dimensions exceed max allowed size for many-image requests: "
                           "2000 pixels");
        }
      }
    }
  } else if (pictures.size() > 500) {
    return refuse(f, fmt::format("Too many images in request. Max is 500 images, got {}.", pictures.size()), "",
                  "messages");
  }
  // Formats come before decoding: picture_decodes accepts formats other than PNG and JPEG unread,
  // so an unsupported one has to be caught here. Reading the pictures through is also the
  // costliest test and so runs last.
  if (auto refusal = check_formats(f, body, claude, gemini_behind(f, limits.model))) return refusal;
  return check_readable(f, body, claude);
}

}  // namespace

// Decides which picture limits, token formula and error words apply. Chat and Responses give false
// whatever the model is called.
bool claude_behind(Flavor flavor, std::string_view model) {
  if (flavor == Flavor::Anthropic) return true;
  if (flavor == Flavor::OpenRouter) return model.starts_with("anthropic/");
  if (flavor == Flavor::DatabricksServing) return model.find("claude") != std::string_view::npos;
  return false;
}

std::vector<Picture> pictures_of(Flavor flavor, const json& body) {
  std::vector<Picture> out;
  collect_pictures(flavor, body, out);
  return out;
}

std::uint64_t picture_tokens(bool claude, std::uint32_t width, std::uint32_t height) {
  // A picture of unknown size is charged the top of its formula: the 1600 that the Claude branch
  // scales down to, or 85 + 170 * 8 = 1445 for the 4 by 2 tiles that 2048 by 768 pixels fill.
  if (width == 0 || height == 0) return claude ? 1600 : 1445;
  double w = width, h = height;
  if (claude) {
    // Shrinks the longer side to 1568 and, through the 1.0, does not enlarge. A picture of 1000 by
    // 750 stays as it is and costs 1000 tokens.
    double s = std::min(1.0, 1568.0 / std::max(w, h));
    // If that still costs over 1600, the scale is worked out anew from the original size so that
    // the area becomes 1600 * 750. For 3000 by 2000 the first scale gives about 2185 tokens; the
    // second, about 0.447, gives 1341 by 894 and 1598 tokens.
    if (w * s * h * s / 750.0 > 1600.0) s = std::sqrt(1600.0 * 750.0 / (w * h));
    return static_cast<std::uint64_t>(std::llround(std::floor(w * s) * std::floor(h * s) / 750.0));
  }
  // The longer side is fitted first, and the shorter side is then measured on the result. 4096 by
  // 2048 becomes 2048 by 1024 here and 1536 by 768 below.
  if (std::max(w, h) > 2048.0) {
    const double s = 2048.0 / std::max(w, h);
    w = std::floor(w * s);
    h = std::floor(h * s);
  }
  if (std::min(w, h) > 768.0) {
    const double s = 768.0 / std::min(w, h);
    w = std::floor(w * s);
    h = std::floor(h * s);
  }
  // Counts started tiles of 512 pixels. 1536 by 768 takes 3 by 2 tiles, so 85 + 170 * 6 = 1105.
  return 85 + 170 * static_cast<std::uint64_t>(std::ceil(w / 512.0) * std::ceil(h / 512.0));
}

std::uint64_t request_tokens(Flavor flavor, const json& body, std::string_view raw_body, std::string_view model) {
  const bool claude = claude_behind(flavor, model);
  std::uint64_t picture_bytes = 0, tokens = 0;
  for (const auto& p : pictures_of(flavor, body)) {
    picture_bytes += p.base64_bytes;
    tokens += picture_tokens(claude, p.width, p.height);
  }
  // The base64 text is taken out of the body since pictures are charged by size instead. The
  // comparison keeps the unsigned subtraction from wrapping.
  const std::uint64_t rest = raw_body.size() > picture_bytes ? raw_body.size() - picture_bytes : 0;
  // The rest counts four bytes to a token, rounded up. A body of 100000 bytes with one 1024 by
  // 1024 picture of 90000 characters gives 765 + 2500 = 3265 outside Claude.
  return tokens + (rest + 3) / 4;
}

// Goes by the ends of the path, so a path with a query string attached matches nothing and gives
// None, for which check applies no rules.
Flavor flavor_of(std::string_view path) {
  if (path.ends_with("/v1/messages")) return Flavor::Anthropic;
  if (path.starts_with("/serving-endpoints/") && path.ends_with("/invocations")) return Flavor::DatabricksServing;
  // Chat Completions paths differ by prefix: "/api/v1/chat/completions" is OpenRouter,
  // "/v1/chat/completions" is Chat.
  if (path.ends_with("/chat/completions")) return path.starts_with("/api/v1/") ? Flavor::OpenRouter : Flavor::Chat;
  if (path.ends_with("/responses")) return Flavor::Responses;
  return Flavor::None;
}

// Counts the whole body as text, rounded up, so 5 bytes give 2. Pictures are charged by their
// encoded length here, which makes this far higher than request_tokens for a request with large
// pictures.
std::uint64_t estimated_tokens(std::string_view body) { return (body.size() + 3) / 4; }

std::optional<Refusal> check(Flavor flavor, const json& body, std::string_view raw_body, const Limits& limits) {
  if (flavor == Flavor::None) return std::nullopt;
  // Picture and size rules come before the conversation rules, so a request that breaks both kinds
  // gets the picture refusal.
  if (auto refusal = check_pictures(flavor, body, raw_body, limits)) return refusal;
  const std::uint64_t tokens = request_tokens(flavor, body, raw_body, limits.model);
  switch (flavor) {
    case Flavor::Anthropic: return check_anthropic(body, tokens, limits);
    case Flavor::Chat:
    case Flavor::OpenRouter:
    case Flavor::DatabricksServing: return check_chat(flavor, body, tokens, limits);
    case Flavor::Responses: return check_responses(body, tokens, limits);
    case Flavor::None: break;
  }
  return std::nullopt;
}

// Writes the error in the JSON shape of the flavor. The code shows up only in the last shape,
// which Chat, Responses and None share; the other three ignore it.
std::string error_body(Flavor flavor, std::string_view message, std::string_view code) {
  switch (flavor) {
    case Flavor::Anthropic:
      return json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}}.dump();
    case Flavor::OpenRouter: return json{{"error", {{"code", 400}, {"message", message}}}}.dump();
    case Flavor::DatabricksServing: return json{{"error_code", "BAD_REQUEST"}, {"message", message}}.dump();
    case Flavor::Chat:
    case Flavor::Responses:
    case Flavor::None: break;
  }
  json error{{"message", message}, {"type", "invalid_request_error"}, {"param", nullptr}};
  // An empty code is sent as null, so the member is present either way.
  error["code"] = code.empty() ? json(nullptr) : json(code);
  return json{{"error", std::move(error)}}.dump();
}

}  // namespace tw_test::llm_rules
