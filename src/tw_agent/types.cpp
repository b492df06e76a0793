/*
 * Builds, measures, decodes and words the plain values that make up conversations, prompts, prices
 * and errors. An image part has its declared size read once, when it is made, from a growing
 * prefix of its base64 text. History sizes are sums of byte counts, in which the caller picks the
 * member function that weighs result parts. Prompt blocks and pricing identities are read by
 * decoders kept as function-local statics, and their faults are returned as values.
 */
#include "tw_agent/types.hpp"

#include <fmt/format.h>

#include <optional>

#include "platform/base64.hpp"
#include "platform/image_header.hpp"

namespace tw_agent::types {

namespace pj = platform::json;

namespace {

// Compact JSON length; a value that cannot be written (invalid UTF-8) counts 0.
std::uint64_t json_len(const nlohmann::json& value) {
  try {
    return value.dump().size();
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
}

}  // namespace

ToolResultContent ToolResultContent::make_text(std::string text) {
  ToolResultContent c;
  c.kind = Kind::Text;
  c.text = std::move(text);
  return c;
}

ToolResultContent ToolResultContent::make_image(std::string data, std::string mime_type) {
  ToolResultContent c;
  c.kind = Kind::Image;
  // Must come before `data` and `mime_type` are moved from below. If the header cannot be read,
  // width and height stay 0 and the part is made all the same.
  if (auto size = declared_picture_size(data, mime_type)) {
    c.width = size->width;
    c.height = size->height;
  }
  c.data = std::move(data);
  c.mime_type = std::move(mime_type);
  return c;
}

// The count is of base64 characters, not of picture bytes: a 3000-byte picture is noted as 4000.
std::string ToolResultContent::image_note() const {
  return fmt::format("[image: {}, {} base64 bytes]", mime_type, data.size());
}

std::optional<PictureSize> declared_picture_size(std::string_view base64, std::string_view mime_type) {
  // A header sits in the first bytes (PNG, GIF, WebP); a JPEG's frame header
  // may follow large metadata segments, so the prefix grows until the reader
  // finds it or the data ends, up to a bound.
  constexpr std::size_t kFirst = 4096;
  constexpr std::size_t kMost = 1u << 20;
  const std::string_view mime = mime_type;
  // Doubles from 4096 to 1048576 characters, at most nine rounds, each decoding again from the
  // start. Data of 10000 characters is tried at 4096, at 8192 and then whole.
  for (std::size_t take = kFirst;; take *= 2) {
    const bool whole = take >= base64.size();
    // Four base64 characters make three bytes, so a cut at a multiple of four stays decodable on
    // its own: 4096 characters give 3072 bytes.
    std::string_view prefix = whole ? base64 : base64.substr(0, take / 4 * 4);
    auto bytes = platform::base64::decode_to_string(prefix);
    // Bad base64 ends the search at once, since a longer prefix would contain the same fault.
    if (!bytes) return std::nullopt;
    auto declared = platform::image_header::read(*bytes, mime);
    if (declared) return PictureSize{declared->size.width, declared->size.height};
    if (whole || take >= kMost) return std::nullopt;
  }
}

std::uint64_t ToolResultContent::estimated_bytes() const {
  if (kind == Kind::Text) return text.size();
  return static_cast<std::uint64_t>(data.size()) + mime_type.size();
}

// For an "image/png" part with 40000 base64 characters this gives 9 + 16384 = 16393, where
// estimated_bytes gives 40009.
std::uint64_t ToolResultContent::context_pressure_bytes() const {
  if (kind == Kind::Text) return text.size();
  return static_cast<std::uint64_t>(mime_type.size()) + kImageContextBytes;
}

std::string ToolResult::text() const {
  std::string out;
  // A flag rather than a test for empty output, because the first part may be an empty text: the
  // parts "" and "a" give a newline and then "a".
  bool first = true;
  for (const auto& part : content) {
    if (!first) out += '\n';
    first = false;
    if (part.is_text()) {
      out += part.text;
    } else {
      out += part.image_note();
    }
  }
  return out;
}

HistoryItem HistoryItem::user(std::string text) { return HistoryItem{User{std::move(text)}}; }

HistoryItem HistoryItem::assistant(std::string text, std::vector<ToolCall> calls,
                                   std::optional<nlohmann::json> reasoning_details) {
  return HistoryItem{Assistant{std::move(text), std::move(calls), std::move(reasoning_details)}};
}

HistoryItem HistoryItem::tool_result(ToolResult result) { return HistoryItem{std::move(result)}; }

// Counts the contents only, without any framing of the request. An assistant item with no text and
// one call with id "c1", name "ls" and empty arguments and extra weighs 2 + 2 + 2 + 2 = 8, as each
// empty object is written as "{}".
std::uint64_t HistoryItem::size_with(PartMeasure measure) const {
  if (const auto* u = as_user()) return u->text.size();
  if (const auto* a = as_assistant()) {
    std::uint64_t n = a->text.size();
    for (const auto& call : a->tool_calls) {
      n += call.id.size();
      n += call.name.size();
      n += json_len(call.arguments);
      // An extra that is not an object counts as an empty one, 2 bytes.
      n += json_len(call.extra.is_object() ? call.extra : nlohmann::json::object());
    }
    if (a->reasoning_details) n += json_len(*a->reasoning_details);
    return n;
  }
  // Only a ToolResult can be left at this point. A new alternative in the variant needs its own
  // branch above, or std::get throws.
  const auto& r = std::get<ToolResult>(value);
  std::uint64_t n = r.call_id.size();
  for (const auto& part : r.content) n += (part.*measure)();
  return n;
}

ContentBlock ContentBlock::make_text(std::string text) {
  ContentBlock b;
  b.kind = Kind::Text;
  b.text = std::move(text);
  return b;
}

ContentBlock ContentBlock::make_resource_link(std::string uri) {
  ContentBlock b;
  b.kind = Kind::ResourceLink;
  b.uri = std::move(uri);
  return b;
}

// A default-constructed block already has the kind Unsupported.
ContentBlock ContentBlock::unsupported() { return ContentBlock{}; }

namespace {

// The tagged decoder reads into these small holders first, so each type asks only for its own
// member and the factory sets the kind.
struct TextFields {
  std::string text;
};
struct LinkFields {
  std::string uri;
};

// The field decoders have to be static: the lambdas capture nothing and use them long after this
// function has returned. All three are built once, at the first call.
const pj::Tagged<ContentBlock>& known_blocks() {
  static const auto text_fields = pj::Struct<TextFields>("TextFields").field("text", &TextFields::text);
  static const auto link_fields = pj::Struct<LinkFields>("LinkFields").field("uri", &LinkFields::uri);
  static const auto decoder =
      pj::Tagged<ContentBlock>("ContentBlock", "type")
          .variant("text",
                   [](const pj::Node& n, const pj::Context& c) -> pj::Result<ContentBlock> {
                     auto f = text_fields.decode(n, c);
                     if (!f) return std::unexpected(std::move(f.error()));
                     return ContentBlock::make_text(std::move(f->text));
                   })
          .variant("resource_link", [](const pj::Node& n, const pj::Context& c) -> pj::Result<ContentBlock> {
            auto f = link_fields.decode(n, c);
            if (!f) return std::unexpected(std::move(f.error()));
            return ContentBlock::make_resource_link(std::move(f->uri));
          });
  return decoder;
}

}  // namespace

pj::Result<ContentBlock> ContentBlock::Decoder::decode(const pj::Node& n, const pj::Context& c) const {
  // A single string "type" naming no known block is an Unsupported block;
  // everything else (known types and malformed objects) goes to the tagged
  // decoder, which words the faults.
  if (n.is_object() && !n.incomplete()) {
    std::optional<pj::Node> type;
    // With a repeated "type" the count is 2 and the object goes to the tagged decoder. A count of
    // 1 also guarantees that `type` holds a value before it is dereferenced.
    int count = 0;
    for (const auto& m : n.members()) {
      if (m.key == "type") {
        type = m.value;
        ++count;
      }
    }
    // {"type":"image"} becomes Unsupported, while {"type":"text"} without a text goes on to the
    // tagged decoder. The two names must match the variants in known_blocks; a variant added only
    // there would never be reached.
    if (count == 1 && type->is_string() && type->as_string() != "text" && type->as_string() != "resource_link") {
      return ContentBlock::unsupported();
    }
  }
  return known_blocks().decode(n, c);
}

const ContentBlock::Decoder& ContentBlock::json_decoder() {
  static const Decoder d;
  return d;
}

std::string_view to_string(LlmStopReason reason) {
  switch (reason) {
    case LlmStopReason::EndTurn: return "EndTurn";
    case LlmStopReason::ToolUse: return "ToolUse";
    case LlmStopReason::MaxTokens: return "MaxTokens";
    case LlmStopReason::Refusal: return "Refusal";
    case LlmStopReason::Other: return "Other";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new enumerator is not handled.
  return "Other";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
nlohmann::ordered_json PricingIdentity::to_ordered_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["authority"] = authority;
  out["model"] = model;
  if (cache_class) out["cacheClass"] = *cache_class;
  return out;
}

// Same members as the ordered form, but sorted by key: "authority", "cacheClass", "model". An
// absent cache class is left out, not written as null.
nlohmann::json PricingIdentity::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["authority"] = authority;
  out["model"] = model;
  if (cache_class) out["cacheClass"] = *cache_class;
  return out;
}

// The names must stay the same as those written by to_ordered_json and to_json, or a written
// identity can no longer be read back.
const pj::Struct<PricingIdentity>& PricingIdentity::json_decoder() {
  static const auto d = pj::Struct<PricingIdentity>("PricingIdentity")
                            .field("authority", &PricingIdentity::authority)
                            .field("model", &PricingIdentity::model)
                            .field("cacheClass", &PricingIdentity::cache_class);
  return d;
}

// Only the message of a decoding fault is kept, so callers need not know the decoder's error type.
std::expected<PricingIdentity, std::string> PricingIdentity::from_json(const nlohmann::json& value) {
  auto out = pj::decode_value(value, json_decoder());
  if (!out) return std::unexpected(out.error().message());
  return std::move(*out);
}

std::string_view kind_name(AgentError::Kind kind) {
  using K = AgentError::Kind;
  switch (kind) {
    case K::InvalidParams: return "InvalidParams";
    case K::Llm: return "Llm";
    case K::LlmAuth: return "LlmAuth";
    case K::LlmModelNotFound: return "LlmModelNotFound";
    case K::LlmContextExceeded: return "LlmContextExceeded";
    case K::LlmRequestTooLarge: return "LlmRequestTooLarge";
    case K::UnsupportedImageInput: return "UnsupportedImageInput";
    case K::UnreadableImage: return "UnreadableImage";
    case K::Mcp: return "Mcp";
    case K::Cancelled: return "Cancelled";
  }
  return "Llm";
}

// The prefix names the kind, so the same detail reads differently by kind: "boom" is "mcp: boom"
// or "llm: boom". For Cancelled any detail is ignored.
std::string AgentError::message() const {
  using K = AgentError::Kind;
  switch (kind_) {
    case K::InvalidParams: return "invalid params: " + detail_;
    case K::Llm: return "llm: " + detail_;
    case K::LlmAuth: return "llm auth: " + detail_;
    case K::LlmModelNotFound: return "llm model not found: " + detail_;
    case K::LlmContextExceeded: return "llm context exceeded: " + detail_;
    case K::LlmRequestTooLarge: return "llm request too large: " + detail_;
    case K::UnsupportedImageInput: return "llm image input unsupported: " + detail_;
    case K::UnreadableImage: return "llm image unreadable: " + detail_;
    case K::Mcp: return "mcp: " + detail_;
    case K::Cancelled: return "cancelled";
  }
  return detail_;
}

std::string AgentError::debug() const {
  if (kind_ == Kind::Cancelled) return "Cancelled";
  return fmt::format("{}({})", kind_name(kind_), detail_);
}

std::string clamp(std::string text, std::uint64_t max) {
  if (text.size() <= max) return text;
  const std::uint64_t suffix = kTruncatedSuffix.size();
  // The 12-byte suffix counts towards `max`: 30 bytes cut to 20 keep 8 and add 12. With `max` at
  // 12 only the suffix remains, and at 5 nothing does.
  std::uint64_t cut = max >= suffix ? max - suffix : 0;
  // text[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut lies
  // inside a character and moves back to that character's start. With a two-byte character at
  // bytes 7 and 8, a cut at 8 becomes 7 and the result has 19 bytes.
  if (max > suffix) {
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  text.resize(cut);
  if (max >= suffix) text += kTruncatedSuffix;
  return text;
}

}  // namespace tw_agent::types
