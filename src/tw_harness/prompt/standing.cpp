/*
 * Builds the prompt text that stays the same whatever event triggered the turn, and turns relay
 * answers into pieces of it. A system prompt starts in framed_system_prompt and can then be
 * threaded through the with_ functions; each takes the text so far and returns it with at most one
 * more section, so the order of calls is the order of sections. prepend_standing_for_legacy puts
 * the same kind of text in front of the user prompt instead. The two query response functions
 * check a relay event before using its fields, and give nothing when a check fails. No state is
 * kept between calls.
 */
#include "tw_harness/prompt/standing.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "tw_core/verification.hpp"
#include "tw_harness/prompt/prompt_framing.hpp"

namespace tw_harness::pool {

namespace utf8 = platform::utf8;
using prompt_framing::normalize_semantic_section;
using prompt_framing::semantic_section;

namespace {

constexpr std::string_view kCanvasTarget = "canvas::fetch";
constexpr std::uint16_t kCanvasKind = 40100;
constexpr std::uint16_t kHuddleKind = 48106;

// An absent section leaves the text as it was, and an absent text makes the section the start, so
// a blank line appears only between two present parts: "a" and "b" give "a\n\nb", while nothing
// and "b" give "b".
std::optional<std::string> append_section(std::optional<std::string> so_far, std::optional<std::string> section) {
  if (!section) return so_far;
  if (!so_far) return section;
  return *so_far + "\n\n" + *section;
}

// Blank text counts as absent, so whitespace alone never produces an empty section.
std::optional<std::string> trimmed_section(std::string_view name, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return semantic_section(name, t);
}

// The replace handler swaps invalid UTF-8 for U+FFFD; with the default strict handler, dump would
// throw on such a string.
std::optional<nostr::Event> event_of(const nlohmann::json& element) {
  auto e = nostr::event_from_json(element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!e) return std::nullopt;
  return *e;
}

// One matching tag among several is enough. The size test must come first, since a tag may have
// fewer than two elements.
bool names_channel(const nostr::Event& e, std::string_view channel) {
  for (const auto& t : e.tags)
    if (t.size() >= 2 && t[0] == "h" && t[1] == channel) return true;
  return false;
}

}  // namespace

std::string workspace_section(std::string_view working_directory) {
  return semantic_section("workspace", "Current working directory: " + std::string(working_directory));
}

std::optional<std::string> framed_system_prompt(std::string_view working_directory,
                                                const std::optional<std::string>& base,
                                                const std::optional<std::string>& agent_instructions) {
  std::optional<std::string> agent;
  // Only presence is tested here, so unlike team instructions an empty or blank string still goes
  // to semantic_section.
  if (agent_instructions) agent = semantic_section("agent-instructions", *agent_instructions);
  if (!base) return agent;
  // Only the end of the base text is trimmed, which keeps any leading indentation.
  std::string out = semantic_section("base", utf8::trim_end(*base)) + "\n\n" + workspace_section(working_directory);
  if (agent) out += "\n\n" + *agent;
  return out;
}

std::optional<std::string> with_team(std::optional<std::string> so_far, const std::optional<std::string>& team) {
  return append_section(std::move(so_far), trimmed_section("team-instructions", team));
}

// The core text is passed on untrimmed together with its heading; absent core memory returns
// so_far unchanged.
std::optional<std::string> with_core(std::optional<std::string> so_far, const std::optional<std::string>& core) {
  std::optional<std::string> section;
  if (core) section = normalize_semantic_section("core-memory", "Agent Memory: core", *core);
  return append_section(std::move(so_far), std::move(section));
}

std::optional<std::string> with_huddle_instructions(std::optional<std::string> so_far,
                                                    const std::optional<std::string>& huddle) {
  return append_section(std::move(so_far), trimmed_section("huddle-instructions", huddle));
}

std::optional<std::string> with_canvas(std::optional<std::string> so_far, const std::optional<std::string>& canvas) {
  std::optional<std::string> section;
  if (canvas) section = normalize_semantic_section("channel-canvas", "Channel Canvas", *canvas);
  return append_section(std::move(so_far), std::move(section));
}

std::string prepend_standing_for_legacy(bool has_system_prompt_support, const queue::StandingContext& standing,
                                        std::string prompt) {
  if (has_system_prompt_support) return prompt;
  auto sections = standing.sections();
  if (sections.empty()) return prompt;
  std::string out;
  // The separator follows the last section too, which sets it apart from the prompt: sections A
  // and B with prompt P give "A\n\nB\n\nP".
  for (const auto& s : sections) out += s + "\n\n";
  return out + prompt;
}

// The section carries the revision, the time and a fetch command but not the canvas text, so the
// agent has to run the command to read the content.
std::string render_canvas_section(std::string_view event_id, std::string_view last_modified,
                                  std::string_view channel_id) {
  return semantic_section("channel-canvas", "Canvas revision (event ID): " + std::string(event_id) +
                                                "\nLast modified: " + std::string(last_modified) +
                                                "\nFetch current content with: tw canvas get --channel " +
                                                std::string(channel_id));
}

// The checks run from parsing through signature, kind, channel and content to the timestamp, and
// the first failure ends the call. The content is only tested for being blank and is never copied
// into the section.
std::optional<std::string> canvas_section_from_query_response(const nlohmann::json* first,
                                                              std::string_view channel_id) {
  if (!first) return std::nullopt;
  const std::string channel(channel_id);
  auto parsed = nostr::event_from_json(first->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!parsed) {
    platform::log::warn(kCanvasTarget, "canvas query returned a malformed event: emitting no section",
                        {{"channel", channel}, {"err", parsed.error().message()}});
    return std::nullopt;
  }
  const nostr::Event& e = *parsed;
  // Verification precedes the tests on kind, tag, content and time, so those rest on an event that
  // has passed it.
  if (auto v = tw_core::verification::verify_event(e); !v) {
    platform::log::warn(kCanvasTarget, "canvas event failed signature verification: emitting no section",
                        {{"channel", channel}, {"err", v.error().message()}});
    return std::nullopt;
  }
  if (e.kind != kCanvasKind) {
    platform::log::warn(kCanvasTarget, "canvas event has unexpected kind: emitting no section",
                        {{"channel", channel}, {"kind", std::to_string(e.kind)}});
    return std::nullopt;
  }
  if (!names_channel(e, channel_id)) {
    platform::log::warn(kCanvasTarget, "canvas event is missing expected h-tag: emitting no section",
                        {{"channel", channel}});
    return std::nullopt;
  }
  if (utf8::trim(e.content).empty()) {
    platform::log::debug(kCanvasTarget, "latest canvas event has blank content: emitting no section",
                         {{"channel", channel}});
    return std::nullopt;
  }
  // This must come before the cast below: a value above 9223372036854775807 would turn negative as
  // a signed integer.
  if (e.created_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    platform::log::warn(kCanvasTarget, "canvas event created_at overflows i64: emitting no section",
                        {{"channel", channel}});
    return std::nullopt;
  }
  platform::time::Rfc3339Options z;
  z.offset_style = platform::time::OffsetStyle::z;
  auto when = platform::time::format_rfc3339(static_cast<std::int64_t>(e.created_at), 0, z);
  // A time can fit in 64 signed bits and still be refused by the formatter, so the earlier range
  // test does not replace this one.
  if (!when) {
    platform::log::warn(kCanvasTarget, "canvas event has out-of-range created_at: emitting no section",
                        {{"channel", channel}, {"ts_secs", std::to_string(e.created_at)}});
    return std::nullopt;
  }
  const std::string id = utf8::to_ascii_lower(e.id);
  platform::log::info(kCanvasTarget, "injected channel canvas metadata section into system prompt",
                      {{"channel", channel}, {"event_id", id}});
  return render_canvas_section(id, *when, channel_id);
}

// Refusals are silent here, unlike the canvas path. The result is the bare text without section
// framing, which with_huddle_instructions adds.
std::optional<std::string> huddle_instructions_from_query_response(const nlohmann::json* first,
                                                                   const platform::uuid::Uuid& channel,
                                                                   const nostr::PublicKey& owner) {
  if (!first) return std::nullopt;
  auto e = event_of(*first);
  if (!e || !tw_core::verification::verify_event(*e)) return std::nullopt;
  // The event's key is lower-cased so that a difference in hex case alone does not reject the
  // owner.
  if (utf8::to_ascii_lower(e->pubkey) != owner.to_hex() || e->kind != kHuddleKind) return std::nullopt;
  const std::string channel_text = channel.to_string();
  for (const auto& t : e->tags) {
    if (t.size() < 2 || t[0] != "h" || t[1] != channel_text) continue;
    std::string_view body = utf8::trim(e->content);
    // The first tag that matches the channel settles the result, so blank content ends the search
    // at once; an event with no matching tag reaches the final return.
    if (body.empty()) return std::nullopt;
    return std::string(body);
  }
  return std::nullopt;
}

}  // namespace tw_harness::pool
