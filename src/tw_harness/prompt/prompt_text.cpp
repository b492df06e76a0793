/*
 * Turns a batch of relay events and the facts gathered for it into the text blocks of one agent
 * prompt. The blocks come in a fixed order: standing sections, routing context, earlier
 * conversation, then the events themselves, with a closing note when interrupted work is merged
 * in. The tags of the batch's last event decide the thread and reply target that the context
 * names. Apart from that, the code finds a slash command behind leading mentions, and picks a
 * channel's project home from relay JSON. Nothing is kept between calls.
 */
#include "tw_harness/prompt/prompt_text.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "nostr/nip19.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/config/queue.hpp"
#include "tw_harness/prompt/prompt_framing.hpp"

namespace tw_harness::queue {

namespace utf8 = platform::utf8;
using prompt_framing::escape_semantic_text;
using prompt_framing::semantic_section;
using prompt_framing::semantic_section_with_attributes;

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Lookups use this trimmed, lower-case form, so a profile is found only if the map was filled
// under the same form.
std::string lookup_key(std::string_view pubkey) { return utf8::to_ascii_lower(utf8::trim(pubkey)); }

// The pointer leads into the caller's map and is good only while that map is left alone. Null
// covers both a missing map and an unknown key.
const PromptProfile* profile_of(std::string_view pubkey, const ProfileLookup* profiles) {
  if (!profiles) return nullptr;
  auto it = profiles->find(lookup_key(pubkey));
  return it == profiles->end() ? nullptr : &it->second;
}

// The first `n` characters of the text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  return text.substr(0, utf8::byte_offset_of_char(text, n));
}

// The limit counts characters, not bytes, and the ellipsis comes on top: a text of 501 characters
// with a limit of 500 gives 500 characters plus the ellipsis.
std::string cut_with_ellipsis(std::string_view text, std::size_t max) {
  if (utf8::count_chars(text) <= max) return std::string(text);
  return std::string(first_chars(text, max)) + std::string(kEllipsis);
}

std::string npub_of(const std::string& hex) {
  if (auto key = nostr::PublicKey::from_hex(hex)) return nostr::nip19::encode_npub(*key);
  return hex;
}

std::string time_text(std::uint64_t created_at) {
  auto seconds = static_cast<std::int64_t>(created_at);
  // A time that cannot be written as a date is shown as plain seconds, so the line is never blank.
  if (auto t = platform::time::format_rfc3339(seconds, 0)) return *t;
  return std::to_string(seconds);
}

// A position at or past the end is not a space, so callers that accept the end of the text test
// for it themselves.
bool is_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  std::size_t p = pos;
  return utf8::is_white_space(utf8::next_char(text, p));
}

bool ascii_iequal_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return utf8::equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_char_boundary(std::string_view text, std::size_t i) {
  // UTF-8 continuation bytes have the form 10xxxxxx. A cut in front of one would split a
  // character, whereas the start and the end of the text are fine places to cut.
  return i == 0 || i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

std::string channel_label(const platform::uuid::Uuid& channel, const PromptChannelInfo* info) {
  if (!info) return channel.to_string();
  return info->name + " (#" + channel.to_string() + ")";
}

std::string numbered_events(const std::vector<BatchEvent>& events, const platform::uuid::Uuid& channel,
                            const PromptInputs& in) {
  std::optional<std::string_view> name;
  if (in.channel_info) name = in.channel_info->name;
  std::string out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += "\n\n";
    // Numbers start at 1 in each call, so in a merged prompt the interrupted events and the new
    // ones are counted separately.
    out += "--- Event " + std::to_string(i + 1) + " (" + events[i].prompt_tag + ") ---\n";
    out += format_event_block(channel, name, events[i].event, in.profiles);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- one event

std::optional<std::string> resolve_prompt_label(std::string_view pubkey, const ProfileLookup* profiles) {
  const PromptProfile* p = profile_of(pubkey, profiles);
  if (!p) return std::nullopt;
  // The display name is tried first. One that is only white space trims to nothing and falls
  // through to the nip05 value; if that is blank too, the caller shows the bare key.
  for (const auto* candidate : {&p->display_name, &p->nip05}) {
    if (!*candidate) continue;
    std::string_view cut = first_chars(utf8::trim(**candidate), 64);
    if (!cut.empty()) return std::string(cut);
  }
  return std::nullopt;
}

std::string format_prompt_actor(std::string_view pubkey, const ProfileLookup* profiles) {
  if (auto label = resolve_prompt_label(pubkey, profiles)) return *label + " (" + std::string(pubkey) + ")";
  return std::string(pubkey);
}

std::string format_event_block(const platform::uuid::Uuid& channel, std::optional<std::string_view> channel_name,
                               const nostr::Event& event, const ProfileLookup* profiles) {
  std::string out = "Event ID: " + utf8::to_ascii_lower(event.id);
  out += "\nChannel: ";
  if (channel_name)
    out += std::string(*channel_name) + " (#" + channel.to_string() + ")";
  else
    out += channel.to_string();
  out += "\nKind: " + std::to_string(event.kind);
  const std::string hex = utf8::to_ascii_lower(event.pubkey);
  out += "\nFrom: ";
  if (auto label = resolve_prompt_label(event.pubkey, profiles))
    out += *label + " (npub: " + npub_of(hex) + ", hex: " + hex + ")";
  else
    out += npub_of(hex) + " (hex: " + hex + ")";
  out += "\nTime: " + time_text(event.created_at);
  out += "\nContent: " + event.content;
  // The strict handler throws on text that is not valid UTF-8. The dump goes into a local string
  // first, so a throw leaves the output without a half-written line.
  try {
    nlohmann::json tags = nlohmann::json::array();
    for (const auto& t : event.tags) tags.push_back(t);
    std::string text;
    text.reserve(128);
    text = tags.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    out += "\nTags: " + text;
  } catch (const nlohmann::json::exception&) {
    // Tags that cannot be written leave the line out.
  }
  const ThreadTags t = parse_thread_tags(event);
  std::vector<std::string> items;
  // The parent is named only when it says more than the root does: a direct reply to the root
  // shows "root=" alone, a reply deeper in the thread shows both.
  if (t.parent && (!t.root || *t.parent != *t.root)) items.push_back("parent=" + *t.parent);
  if (t.root) items.push_back("root=" + *t.root);
  if (!t.mentioned_pubkeys.empty()) {
    std::string m = "mentions=[";
    for (std::size_t i = 0; i < t.mentioned_pubkeys.size(); ++i) {
      if (i) m += ", ";
      m += format_prompt_actor(t.mentioned_pubkeys[i], profiles);
    }
    items.push_back(m + "]");
  }
  if (!items.empty()) {
    out += "\nParsed: ";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      out += items[i];
    }
  }
  return out;
}

std::optional<std::string> collapse_prompt_line(std::string_view text, std::size_t max) {
  std::string joined;
  std::size_t start = 0;
  // Each line is trimmed and the non-empty ones are joined with one space. "My\r\n  app" gives the
  // pieces "My", "" and "app", hence "My app". The loop also runs with start equal to the size,
  // where it sees one empty piece and then stops.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = utf8::trim(text.substr(start, end - start));
    if (!piece.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += piece;
    }
    start = end + 1;
  }
  // Text with nothing but white space and line breaks gives no value, which lets callers fall back
  // to something else.
  if (joined.empty()) return std::nullopt;
  return cut_with_ellipsis(joined, max);
}

bool turn_is_human_facing(std::string_view author, std::span<const std::string> mentions,
                          const ProfileLookup* profiles) {
  // The answer is false only when the author and each mentioned key are known to be agents. A
  // missing map or profile counts as human, so a failed profile query keeps the reply instruction
  // instead of dropping it. An agent's message without mentions is not human-facing.
  if (!profiles) return true;
  const PromptProfile* a = profile_of(author, profiles);
  if (!a || !a->is_agent) return true;
  for (const auto& m : mentions) {
    const PromptProfile* p = profile_of(m, profiles);
    if (!p || !p->is_agent) return true;
  }
  return false;
}

std::optional<std::string> slash_command_for_batch(const FlushBatch& batch, std::span<const std::string> known_names) {
  // A command is taken only from a lone event with no interrupted work beside it, since otherwise
  // the other events would be lost behind the command.
  if (batch.events.size() != 1 || !batch.cancelled_events.empty()) return std::nullopt;
  std::vector<std::string_view> names;
  for (const auto& n : known_names)
    if (!n.empty()) names.push_back(n);
  // Longest names first, because the first match wins: with "Ana" and "Ana Maria" known, "@Ana
  // Maria /help" must lose the whole name, or "Maria" would be left in front of the slash.
  std::stable_sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string_view text = utf8::trim_start(batch.events.front().event.content);
  // Each round strips one leading mention and the space after it, then looks again. The loop ends
  // at a command, at an empty text or at anything else. "@Ana Maria /help now" with that name
  // known returns "/help now", arguments included.
  for (;;) {
    if ((text.size() > 10 && text.starts_with("nostr:npub1")) ||
        (text.size() > 14 && text.starts_with("nostr:nprofile1"))) {
      // The mention runs to the next white space and is not decoded. Stepping by whole characters
      // lets white space outside ASCII end it too.
      std::size_t pos = 0;
      while (pos < text.size() && !is_space_at(text, pos)) {
        std::size_t p = pos;
        utf8::next_char(text, p);
        pos = p;
      }
      text = utf8::trim_start(text.substr(pos));
      continue;
    }
    if (text.empty()) return std::nullopt;
    if (text.front() == '@') {
      std::string_view rest = text.substr(1);
      bool matched = false;
      for (std::string_view name : names) {
        if (!ascii_iequal_prefix(rest, name) || !is_char_boundary(rest, name.size())) continue;
        // The name must be followed by white space or the end of the text, so the known name "Ana"
        // does not match the start of "@Anabel".
        if (rest.size() != name.size() && !is_space_at(rest, name.size())) continue;
        text = utf8::trim_start(rest.substr(name.size()));
        matched = true;
        break;
      }
      if (matched) continue;
      // A name that is not known is skipped as a plain handle. Nothing has to separate it from
      // what follows: "@bob/help" leaves "/help", while "@bob, /help" leaves a comma in front and
      // so gives no command.
      std::size_t len = 0;
      while (len < rest.size()) {
        char c = rest[len];
        bool handle = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
        if (!handle) break;
        ++len;
      }
      if (len == 0) return std::nullopt;
      text = utf8::trim_start(rest.substr(len));
      continue;
    }
    if (text.front() == '/' && text.size() > 1) {
      // The slash needs a letter or digit right after it, so "/ help" and "//" are ordinary text.
      char c = text[1];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(text);
    }
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- context lines

void append_channel_description(std::string& context, const PromptChannelInfo* info) {
  if (!info || !info->description || info->description->empty()) return;
  // Every line break form becomes "\n".
  std::string text;
  const std::string& raw = *info->description;
  for (std::size_t i = 0; i < raw.size();) {
    // The pair must be taken before the single characters below, or it would turn into two line
    // breaks.
    if (raw.compare(i, 2, "\r\n") == 0) {
      text += '\n';
      i += 2;
      continue;
    }
    std::size_t p = i;
    char32_t c = utf8::next_char(raw, p);
    if (c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029)
      text += '\n';
    else
      text.append(raw, i, p - i);
    i = p;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Trailing white space goes from each line, which makes a line of spaces truly empty, so the
    // trimming of outer newlines below removes it as well.
    lines.emplace_back(utf8::trim_end(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  std::string_view body = joined;
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  body = utf8::trim_end(body);
  if (utf8::trim(body).empty()) return;
  // The cut comes before the escaping: the 500 characters are those of the description itself, and
  // an entity such as "&amp;" cannot be cut in half.
  std::string shown = escape_semantic_text(cut_with_ellipsis(body, 500));
  if (shown.find('\n') == std::string::npos) {
    context += "\nDescription: " + shown;
    return;
  }
  std::string indented;
  std::size_t s = 0;
  // Non-empty lines are indented by two spaces and blank ones stay empty: "a\n\nb" becomes "  a",
  // an empty line and "  b". The indent sets them apart from the context fields, which start at
  // the line's beginning.
  for (bool first = true;; first = false) {
    std::size_t e = shown.find('\n', s);
    std::string_view line = std::string_view(shown).substr(s, e == std::string::npos ? std::string::npos : e - s);
    if (!first) indented += '\n';
    if (!line.empty()) indented += "  " + std::string(line);
    if (e == std::string::npos) break;
    s = e + 1;
  }
  context += "\nDescription:\n" + indented;
}

void append_project_home(std::string& context, const PromptChannelInfo* info, const platform::uuid::Uuid& channel) {
  if (!info || !info->project) return;
  const PromptProjectInfo& p = *info->project;
  // A project without a usable slug is left out entirely; a blank name falls back to the slug, and
  // the other fields may be empty. Collapsing keeps each value on its own single line, so a line
  // break within a name cannot begin a new context field.
  auto slug = collapse_prompt_line(p.slug, 64);
  if (!slug) return;
  std::string name = collapse_prompt_line(p.name, 160).value_or(*slug);
  std::string owner = collapse_prompt_line(p.owner, 64).value_or("");
  std::string coordinate = collapse_prompt_line(p.coordinate, 200).value_or("");
  context += "\nProject: " + name + "\nProject slug: " + *slug + "\nProject owner: " + owner +
             "\nProject coordinate: " + coordinate;
  std::string repo_owner = collapse_prompt_line(p.default_repo_owner, 64).value_or("");
  std::string repo_id = collapse_prompt_line(p.default_repo_id, 64).value_or("");
  context += "\nDefault repository: " + repo_id + " (owner " + repo_owner + ")";
  const std::string c = channel.to_string();
  context +=
      "\nThis channel is that project's home. Tasks, repositories, and files created here belong to this project. "
      "Do not run `tw projects create`. Create a repository with `tw repos create --id <id> --name \"\u2026\" "
      "--channel " +
      c + "`. Create tasks with `tw issues create --channel " + c +
      " --subject \"\u2026\" --content \"\u2026\"`.";
}

void append_reply_instruction(std::string& context, std::string_view reply_target) {
  context += "\nIMPORTANT: For ordinary replies in this turn, use `--reply-to " + std::string(reply_target) +
             "` on `tw messages send` so the conversation stays threaded. If the human explicitly asks for a "
             "channel-root, top-level, or broadcast post, send that message without `--reply-to`. If the requested "
             "destination is ambiguous, ask before sending.";
}

void append_new_thread_reply_instruction(std::string& context, std::string_view reply_target) {
  // Used when the last event carries no root tag. The target is then that event's own id, which
  // makes it the root of a new thread.
  context += "\nIMPORTANT: This is a new top-level message. For ordinary replies in this turn, use `--reply-to " +
             std::string(reply_target) +
             "` on `tw messages send` \u2014 the triggering message is the thread root. Do NOT reply into any other "
             "(older) thread. If the human explicitly asks for a channel-root, top-level, or broadcast post, send "
             "that message without `--reply-to`.";
}

// ---------------------------------------------------------------- standing sections

std::vector<std::string> StandingContext::sections() const {
  // The order here is the order in the prompt. Blank team and huddle texts are dropped, while base
  // and agent instructions are framed whenever they are set, even if empty. Core memory and canvas
  // may arrive already framed or with a label line, and normalizing keeps them from being wrapped
  // twice.
  std::vector<std::string> out;
  if (base) out.push_back(semantic_section("base", utf8::trim_end(*base)));
  if (agent_instructions) out.push_back(semantic_section("agent-instructions", *agent_instructions));
  if (team_instructions) {
    std::string_view t = utf8::trim(*team_instructions);
    if (!t.empty()) out.push_back(semantic_section("team-instructions", t));
  }
  if (core_memory)
    out.push_back(prompt_framing::normalize_semantic_section("core-memory", "Agent Memory: core", *core_memory));
  if (huddle_instructions) {
    std::string_view t = utf8::trim(*huddle_instructions);
    if (!t.empty()) out.push_back(semantic_section("huddle-instructions", t));
  }
  if (channel_canvas)
    out.push_back(prompt_framing::normalize_semantic_section("channel-canvas", "Channel Canvas", *channel_canvas));
  return out;
}

// ---------------------------------------------------------------- the prompt

std::vector<std::string> format_prompt(const FlushBatch& batch, const PromptInputs& in) {
  if (batch.events.empty()) {
    platform::log::error("tw_harness::queue", "format_prompt called with empty batch: returning empty prompt");
    return {};
  }
  std::vector<std::string> blocks;
  // Standing text goes in only if neither the system prompt nor an earlier delivery already covers
  // it.
  if (!in.standing_in_system_prompt && !in.standing_already_delivered)
    for (auto& s : in.standing.sections()) blocks.push_back(std::move(s));

  const platform::uuid::Uuid& channel = batch.channel_id;
  const std::string uuid = channel.to_string();
  // The newest event stands for the whole batch: its tags choose the thread, the parent and the
  // reply target, even when older events belong elsewhere.
  const nostr::Event& last = batch.events.back().event;
  const ThreadTags t = parse_thread_tags(last);
  const bool is_dm = in.channel_info && in.channel_info->channel_type == "dm";
  const std::string last_id = utf8::to_ascii_lower(last.id);

  // In a direct message a target is set only for a thread reply, and it is the last event, not the
  // root. Elsewhere it is the root, or the event itself if it has none. A turn among agents alone
  // gets no target and so no reply instruction.
  std::optional<std::string> reply_target;
  if (is_dm) {
    if (t.root) reply_target = last_id;
  } else if (turn_is_human_facing(last.pubkey, t.mentioned_pubkeys, in.profiles)) {
    reply_target = t.root ? *t.root : last_id;
  }

  // Interrupted events are searched too, since they are shown in the same prompt.
  auto any_event = [&](auto pred) {
    for (const auto* list : {&batch.cancelled_events, &batch.events})
      for (const auto& e : *list)
        if (pred(parse_thread_tags(e.event))) return true;
    return false;
  };
  // The number selects the hint sentence further down: 0 says the context is included, 1 adds the
  // command for the full history, 2 says it was delivered earlier in the session, and 3 asks the
  // agent to fetch it.
  int hint = 0;
  // An included context is not called complete once earlier parts were delivered before; the agent
  // then also gets the fetch command.
  const int settled = in.earlier_context_delivered ? 1 : 0;
  if (!in.conversation) {
    hint = in.earlier_context_delivered ? 2 : 3;
  } else if (const auto* dm = std::get_if<DmContext>(in.conversation)) {
    // Thread replies in the batch, like a truncated history, mean the conversation block may not
    // be all the agent needs.
    if (dm->truncated || any_event([](const ThreadTags& x) { return x.root.has_value(); }))
      hint = 1;
    else
      hint = settled;
  } else {
    const auto& th = std::get<ThreadContext>(*in.conversation);
    // The check for a missing root tag has to come before the next branch, whose comparison
    // dereferences that tag for each event. An event from another thread, or from none, also leads
    // to hint 1.
    if (th.truncated || !th.root_included || !t.root)
      hint = 1;
    else if (any_event([&](const ThreadTags& x) { return !x.root || *x.root != *t.root; }))
      hint = 1;
    else
      hint = settled;
  }

  const std::string label = channel_label(channel, in.channel_info);
  std::string context;
  if (is_dm) {
    std::string hint_text;
    if (!t.root) {
      const std::string get = "`tw messages get --channel " + uuid + "`";
      // Indexed by the hint. Entry 0 is a whole sentence; the others end in "Use " and are
      // completed by the matching line below.
      const char* texts[] = {"Conversation context included below.",
                             "Conversation context included below. Use ", "Earlier conversation context is already available in this session. Use ",
                             "Use "};
      hint_text = texts[hint];
      if (hint == 1) hint_text += get + " for full history if truncated.";
      if (hint == 2) hint_text += get + " to re-read it.";
      if (hint == 3) hint_text += get + " for conversation context.";
    } else {
      const std::string cmd = "`tw messages thread --channel " + uuid + " --event " + *t.root + "`";
      if (hint == 0) hint_text = "Thread context included below.";
      if (hint == 1) hint_text = "Thread context included below. Use " + cmd + " for full history if truncated.";
      if (hint == 2) hint_text = "Earlier thread context is already available in this session. Use " + cmd + " to re-read the reply chain.";
      if (hint == 3) hint_text = "Use " + cmd + " to fetch the reply chain.";
    }
    context = "Scope: dm\nSession scope: dm conversation\nChannel: " + label + "\n" + hint_text;
    if (t.root) {
      context += "\nThread root: " + *t.root;
      if (t.parent && *t.parent != *t.root) context += "\nParent: " + *t.parent;
    }
    if (reply_target) append_reply_instruction(context, *reply_target);
  } else if (!batch.scope.is_thread() && !t.root) {
    context = "Scope: channel\nSession scope: channel\nChannel: " + label;
    append_channel_description(context, in.channel_info);
    append_project_home(context, in.channel_info, channel);
    context += "\nHint: Use `tw messages get --channel " + uuid + "` for recent messages if needed.";
    if (reply_target) append_new_thread_reply_instruction(context, *reply_target);
  } else {
    // The batch's own thread scope wins over the tag. Without such a scope the tag must be set,
    // because the branch above has taken the case where both are absent.
    const std::string root = batch.scope.is_thread() ? *batch.scope.root_event_id() : *t.root;
    const std::string cmd = "`tw messages thread --channel " + uuid + " --event " + root + "`";
    std::string hint_text;
    if (hint == 0) hint_text = "Thread context included below.";
    if (hint == 1) hint_text = "Thread context included below. Use " + cmd + " for full history if truncated.";
    if (hint == 2) hint_text = "Earlier thread context is already available in this session. Use " + cmd + " to re-read it.";
    if (hint == 3) hint_text = "Use " + cmd + " to fetch thread context.";
    // The two scopes can differ: a thread reply handled in a channel-wide session reads "Scope:
    // thread" and "Session scope: channel".
    context = std::string("Scope: thread\nSession scope: ") + (batch.scope.is_thread() ? "thread" : "channel") +
              "\nChannel: " + label;
    append_channel_description(context, in.channel_info);
    append_project_home(context, in.channel_info, channel);
    context += "\nThread root: " + root;
    if (t.parent && *t.parent != root) context += "\nParent: " + *t.parent;
    context += "\n" + hint_text;
    if (reply_target) {
      // A thread-scoped batch may end in an event without a root tag. Its target is that event's
      // own id, so the wording for a new thread fits.
      if (t.root)
        append_reply_instruction(context, *reply_target);
      else
        append_new_thread_reply_instruction(context, *reply_target);
    }
  }
  blocks.push_back(semantic_section("context", context));

  if (in.conversation) {
    const bool thread = std::holds_alternative<ThreadContext>(*in.conversation);
    const auto& messages = thread ? std::get<ThreadContext>(*in.conversation).messages
                                  : std::get<DmContext>(*in.conversation).messages;
    // The total comes from the context rather than from the message list, so it can be larger than
    // the included count and show how much is left out.
    const std::uint64_t total = thread ? std::get<ThreadContext>(*in.conversation).total
                                       : std::get<DmContext>(*in.conversation).total;
    const bool truncated = thread ? std::get<ThreadContext>(*in.conversation).truncated
                                  : std::get<DmContext>(*in.conversation).truncated;
    std::string body;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i) body += '\n';
      const auto& m = messages[i];
      body += "[" + std::to_string(i + 1) + "] " + format_prompt_actor(m.pubkey, in.profiles) + " (" + m.created_at +
              "): " + m.content;
    }
    blocks.push_back(semantic_section_with_attributes(
        thread ? "thread-context" : "conversation-context",
        {{"included", std::to_string(messages.size())}, {"total", std::to_string(total)},
         {"truncated", truncated ? "true" : "false"}},
        body));
  }

  // Any mode other than Supersede gets the wording for continued work. The tags and note matter
  // only if there are interrupted events.
  const bool supersede = batch.cancel_mode == CancelMode::Supersede;
  const char* earlier_tag = supersede ? "previous-request-interrupted-before-completion" : "what-you-were-working-on";
  const char* new_tag = supersede ? "new-request-supersedes-previous" : "new-message-arrived-while-you-were-working";
  const char* note = supersede
                         ? "Note: The previous request was interrupted. Please address the new request.\nIf the new "
                           "request is unrelated to the previous one, you may briefly acknowledge the interruption."
                         : "Note: A new message arrived while you were working. Continue your in-progress work and "
                           "incorporate the new message if it's relevant; if it's unrelated, you may briefly "
                           "acknowledge it and carry on.";
  const bool merged = !batch.cancelled_events.empty();
  if (merged) blocks.push_back(semantic_section(earlier_tag, numbered_events(batch.cancelled_events, channel, in)));

  // A lone event without interrupted work carries its tag as the type and no number. A lone event
  // after interrupted work takes the new-message tag without a count. Several events carry a
  // count, under that same tag if merged and "tw-events" if not.
  if (batch.events.size() == 1) {
    const auto& only = batch.events.front();
    if (!merged) {
      std::optional<std::string_view> name;
      if (in.channel_info) name = in.channel_info->name;
      blocks.push_back(semantic_section_with_attributes(
          "tw-event", {{"type", only.prompt_tag}}, format_event_block(channel, name, only.event, in.profiles)));
    } else {
      blocks.push_back(semantic_section(new_tag, numbered_events(batch.events, channel, in)));
    }
  } else {
    blocks.push_back(semantic_section_with_attributes(merged ? new_tag : "tw-events",
                                                      {{"count", std::to_string(batch.events.size())}},
                                                      numbered_events(batch.events, channel, in)));
  }
  // The note goes last, as a bare block without a frame, after both groups of events it speaks
  // about.
  if (merged) blocks.push_back(note);
  return blocks;
}

}  // namespace tw_harness::queue

namespace tw_harness::prompt_project {

namespace {

using nlohmann::json;

// An event counts as listed unless a tag says otherwise, so missing or malformed tags do not hide
// it.
bool is_unlisted(const json& event) {
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return false;
  for (const auto& t : *tags)
    if (t.is_array() && t.size() >= 2 && t[0] == "tw-visibility" && t[1] == "unlisted") return true;
  return false;
}

// The result points into the event and must not outlive it.
const json* tags_of(const json& event) {
  auto tags = event.find("tags");
  return tags != event.end() && tags->is_array() ? &*tags : nullptr;
}

bool has_kind(const json& event, std::uint64_t kind) {
  // A kind written as a fraction or as text does not match, even if its value would be equal.
  auto k = event.find("kind");
  return k != event.end() && k->is_number_integer() && k->get<std::int64_t>() == static_cast<std::int64_t>(kind);
}

std::optional<std::string> owner_key(const json& event) {
  auto p = event.find("pubkey");
  if (p == event.end() || !p->is_string()) return std::nullopt;
  std::string key = platform::utf8::to_ascii_lower(platform::utf8::trim(p->get_ref<const std::string&>()));
  // A key is taken only at 64 characters after trimming, and it is lowered so that owners compare
  // equal whatever their case.
  if (key.size() != 64) return std::nullopt;
  return key;
}

// The second element of the first tag named `name` with a string value.
std::optional<std::string> first_string_tag(const json& event, std::string_view name) {
  const json* tags = tags_of(event);
  if (!tags) return std::nullopt;
  for (const auto& t : *tags)
    if (t.is_array() && t.size() >= 2 && t[0].is_string() && t[0] == name && t[1].is_string())
      return t[1].get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_tag_value(const nlohmann::json& event, std::string_view name) {
  return first_string_tag(event, name);
}

std::optional<queue::PromptProjectInfo> pick_authoritative_project_home(std::span<const nlohmann::json> projects,
                                                                        std::span<const nlohmann::json> repositories,
                                                                        std::string_view channel_id) {
  namespace utf8 = platform::utf8;
  // Listed repositories tied to this channel, by owner and id, each with its maintainers. Project
  // references are resolved against this index alone, so a repository of another channel cannot
  // make a project this channel's home.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> repos;
  for (const auto& r : repositories) {
    if (!r.is_object() || !has_kind(r, 30617) || is_unlisted(r)) continue;
    auto channel = first_string_tag(r, "tw-channel");
    if (!channel || *channel != channel_id) continue;
    auto owner = owner_key(r);
    if (!owner) continue;
    auto d = first_tag_value(r, "d");
    if (!d) continue;
    std::string id(utf8::trim(*d));
    if (id.empty()) continue;
    std::vector<std::string> maintainers;
    // The dereference holds because the channel tag found above proves that there is a tag array.
    for (const auto& t : *tags_of(r)) {
      if (!t.is_array() || t.empty() || t[0] != "maintainers") continue;
      for (std::size_t i = 1; i < t.size(); ++i)
        if (t[i].is_string()) maintainers.push_back(utf8::to_ascii_lower(t[i].get<std::string>()));
    }
    // If two events share owner and id, the later one in the input replaces the earlier one's
    // maintainers.
    repos[{*owner, id}] = std::move(maintainers);
  }

  auto candidate = [&](const json& p) -> std::optional<queue::PromptProjectInfo> {
    if (!p.is_object() || is_unlisted(p)) return std::nullopt;
    const json* tags = tags_of(p);
    if (!tags) return std::nullopt;
    bool names_channel = false;
    // Any of a project's channel tags may name the channel, whereas for a repository only the
    // first one with a string value counts.
    for (const auto& t : *tags)
      if (t.is_array() && t.size() >= 2 && t[0] == "tw-channel" && t[1].is_string() && t[1] == channel_id)
        names_channel = true;
    if (!names_channel || !has_kind(p, 30621)) return std::nullopt;
    auto owner = owner_key(p);
    if (!owner) return std::nullopt;
    auto d = first_string_tag(p, "d");
    if (!d) return std::nullopt;
    std::string slug(utf8::trim(*d));
    if (slug.empty()) return std::nullopt;
    std::string name = std::string(utf8::trim(first_tag_value(p, "name").value_or("")));
    if (name.empty()) name = slug;
    for (const auto& t : *tags) {
      if (!t.is_array() || t.size() < 2 || t[0] != "a" || !t[1].is_string()) continue;
      const std::string& value = t[1].get_ref<const std::string&>();
      // Only the first two colons split the value, so an id may contain more:
      // "30617:<owner>:my:repo" gives the id "my:repo".
      std::size_t c1 = value.find(':');
      if (c1 == std::string::npos) continue;
      std::size_t c2 = value.find(':', c1 + 1);
      if (c2 == std::string::npos) continue;
      if (value.substr(0, c1) != "30617") continue;
      std::string repo_owner = utf8::to_ascii_lower(utf8::trim(std::string_view(value).substr(c1 + 1, c2 - c1 - 1)));
      std::string repo_id(utf8::trim(std::string_view(value).substr(c2 + 1)));
      if (repo_owner.size() != 64 || repo_id.empty()) continue;
      auto found = repos.find({repo_owner, repo_id});
      if (found == repos.end()) continue;
      // The project's owner must own the repository or be among its maintainers. Otherwise anyone
      // could claim a channel by publishing a project that points to someone else's repository.
      bool allowed = utf8::equals_ignore_ascii_case(repo_owner, *owner) ||
                     std::any_of(found->second.begin(), found->second.end(),
                                 [&](const std::string& m) { return utf8::equals_ignore_ascii_case(m, *owner); });
      if (!allowed) continue;
      // The first reference that passes becomes the default repository, so the order of the tags
      // matters. A project with no passing reference is no candidate at all.
      return queue::PromptProjectInfo{name, slug, *owner, "30621:" + *owner + ":" + slug, repo_owner, repo_id};
    }
    return std::nullopt;
  };

  std::optional<queue::PromptProjectInfo> chosen;
  for (const auto& p : projects) {
    auto c = candidate(p);
    if (!c) continue;
    // This counts entries, not distinct projects: the same valid project given twice also yields
    // no home.
    if (chosen) return std::nullopt;  // two homes: ambiguous
    chosen = std::move(c);
  }
  return chosen;
}

}  // namespace tw_harness::prompt_project
