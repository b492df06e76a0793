/*
 * Turns the relay's JSON answers into the messages, totals and profiles a prompt is built from.
 * Thread and direct-message answers have separate parsers that share json_to_context_message for
 * one event and sort_time for the order. The resulting ConversationContext can be corrected by
 * apply_context_count and thinned by conversation_context_delta, and the id and pubkey collectors
 * read it. Nothing is kept between calls: what the session has seen comes in as seen_ids.
 */
#include "tw_harness/prompt/turn_context.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>
#include "platform/json/json_decode.hpp"

#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/config/queue.hpp"

namespace tw_harness::pool {

namespace utf8 = platform::utf8;
using nlohmann::json;
using queue::DmContext;
using queue::ThreadContext;

namespace {

std::string string_member(const json& e, const char* key, std::string fallback) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// created_at for ordering: a non-negative integer, else 0.
std::uint64_t sort_time(const json& e) {
  auto it = e.find("created_at");
  if (it == e.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::vector<ContextMessage>& messages_of(ConversationContext& c) {
  if (auto* t = std::get_if<ThreadContext>(&c)) return t->messages;
  return std::get<DmContext>(c).messages;
}

const std::vector<ContextMessage>& messages_of(const ConversationContext& c) {
  if (const auto* t = std::get_if<ThreadContext>(&c)) return t->messages;
  return std::get<DmContext>(c).messages;
}

struct Reply {
  std::uint64_t created_at;
  bool is_self;
  bool seen;
  ContextMessage message;
};

}  // namespace

// The scope's own root wins over the tags, and a tagged root wins over the direct-message channel,
// so a threaded reply in such a channel gets its thread. The root is lower-cased because the
// thread parser compares ids byte for byte.
ContextTarget resolve_context_target(const queue::FlushBatch& batch, bool is_dm_channel) {
  if (batch.scope.is_thread()) return {ContextTarget::Kind::Thread, utf8::to_ascii_lower(*batch.scope.root_event_id())};
  if (batch.events.empty()) return {};
  auto tags = queue::parse_thread_tags(batch.events.back().event);
  if (tags.root) return {ContextTarget::Kind::Thread, utf8::to_ascii_lower(*tags.root)};
  if (is_dm_channel) return {ContextTarget::Kind::Conversation, {}};
  return {};
}

std::optional<ContextMessage> json_to_context_message(const json& event) {
  if (!event.is_object()) return std::nullopt;
  auto content = event.find("content");
  if (content == event.end() || !content->is_string()) return std::nullopt;
  ContextMessage m;
  m.id = string_member(event, "id", "");
  m.pubkey = string_member(event, "pubkey", "unknown");
  m.content = content->get<std::string>();
  m.created_at = "unknown";
  if (auto c = event.find("created_at"); c != event.end()) {
    // Text is shown as it came, but sort_time reads only integers, so such a message is ordered as
    // time 0.
    if (c->is_string()) {
      m.created_at = c->get<std::string>();
    } else if (c->is_number_integer() &&
               (!c->is_number_unsigned() ||
                c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      // Unsigned values above the int64 maximum were turned away by the test, since they would
      // come out negative here; they stay "unknown". A time the formatter cannot express is shown
      // as plain seconds.
      const auto secs = c->get<std::int64_t>();
      m.created_at = platform::time::format_rfc3339(secs, 0).value_or(std::to_string(secs));
    }
  }
  return m;
}

std::uint32_t effective_context_limit(std::uint32_t limit, bool root_seen_before) {
  if (!root_seen_before) return limit;
  // Compared before multiplying so that it cannot wrap: 2147483647 gives 4294967294, while
  // 2147483648 gives the maximum, 4294967295.
  return limit > std::numeric_limits<std::uint32_t>::max() / 2 ? std::numeric_limits<std::uint32_t>::max() : limit * 2;
}

// Splits the answer into root and distinct replies, cuts the replies, puts the agent's latest one
// back if the cut took it, and returns the root first, then replies oldest first. `limit` bounds
// what is kept; `effective_limit` decides whether the answer counts as too long.
ParsedThreadContext parse_nostr_thread_response_with_meta(const json& answer, std::string_view root_id,
                                                          std::uint32_t limit, std::string_view agent_pubkey,
                                                          bool root_seen_before, std::uint32_t effective_limit,
                                                          const std::set<std::string>& seen_ids) {
  ParsedThreadContext out;
  if (!answer.is_array()) return out;
  std::optional<ContextMessage> root;
  std::vector<Reply> replies;
  std::set<std::string> reply_ids;
  const std::string agent = utf8::to_ascii_lower(agent_pubkey);
  for (const auto& element : answer) {
    auto m = json_to_context_message(element);
    if (!m) continue;
    if (m->id == root_id) {
      root = std::move(*m);
      continue;
    }
    if (!reply_ids.insert(m->id).second) continue;
    // Braced initialisers run left to right, so the pubkey and id are read before the last one
    // moves the message away.
    Reply r{sort_time(element), utf8::to_ascii_lower(m->pubkey) == agent, seen_ids.contains(m->id), std::move(*m)};
    replies.push_back(std::move(r));
  }
  const std::size_t n = replies.size();
  const std::size_t unseen = std::count_if(replies.begin(), replies.end(), [](const Reply& r) { return !r.seen; });
  std::optional<std::size_t> own;
  for (std::size_t i = 0; i < n; ++i)
    if (replies[i].is_self && (!own || replies[i].created_at >= replies[*own].created_at)) own = i;
  const Reply* own_reply = own ? &replies[*own] : nullptr;
  std::optional<Reply> own_copy;
  // Copied now, because the selection below moves `replies` away and own_reply would point at
  // moved-from messages.
  if (own_reply) own_copy = *own_reply;

  auto newest_first = [](std::vector<Reply>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Reply& a, const Reply& b) { return a.created_at > b.created_at; });
  };
  // Replies already seen pass without counting; only unseen ones use up the limit. With limit 2,
  // three seen and four unseen replies leave five.
  auto seen_plus_newest_unseen = [&](std::vector<Reply> all) {
    newest_first(all);
    std::vector<Reply> kept;
    std::size_t unseen_kept = 0;
    for (auto& r : all) {
      if (r.seen) {
        kept.push_back(std::move(r));
      } else if (unseen_kept < limit) {
        ++unseen_kept;
        kept.push_back(std::move(r));
      }
    }
    return kept;
  };
  auto newest = [&](std::vector<Reply> all) {
    newest_first(all);
    if (all.size() > limit) all.resize(limit);
    return all;
  };
  std::vector<Reply> kept;
  bool truncated = false;
  // Too long an answer is marked truncated even when the selection drops nothing: for a root seen
  // before, limit 10 and effective limit 20, 15 seen and 6 unseen replies are all kept.
  if (effective_limit < n) {
    kept = root_seen_before ? seen_plus_newest_unseen(std::move(replies)) : newest(std::move(replies));
    truncated = true;
  } else {
    const bool over = limit < unseen;
    if (root_seen_before) {
      kept = seen_plus_newest_unseen(std::move(replies));
      truncated = over;
    } else if (over) {
      kept = newest(std::move(replies));
      truncated = true;
    } else {
      kept = std::move(replies);
    }
  }
  auto oldest_first = [](std::vector<Reply>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Reply& a, const Reply& b) { return a.created_at < b.created_at; });
  };
  // Swaps the agent's newest reply in for the oldest unseen one kept, so the count does not grow.
  // With limit 2, a new root and replies at 10 (own), 20 and 30, the cut leaves 20 and 30, and the
  // swap gives 10 and 30. A reply already seen is not brought back.
  if (own_copy && !own_copy->seen &&
      std::none_of(kept.begin(), kept.end(), [&](const Reply& r) { return r.message.id == own_copy->message.id; })) {
    oldest_first(kept);
    auto slot = std::find_if(kept.begin(), kept.end(), [](const Reply& r) { return !r.seen; });
    if (slot != kept.end()) *slot = *own_copy;
  }
  // Sorted again because the swapped-in reply may be older than seen ones standing before its
  // slot.
  oldest_first(kept);
  ThreadContext t;
  if (root) t.messages.push_back(*root);
  for (auto& r : kept) t.messages.push_back(std::move(r.message));
  out.root_found = root.has_value();
  out.hit_limit = effective_limit < n;
  // root_found and hit_limit are already set, so they reach the caller even without a context.
  if (t.messages.empty()) return out;
  t.root_included = root.has_value();
  t.truncated = truncated;
  t.total = n + (root ? 1 : 0);
  out.context = std::move(t);
  return out;
}

std::optional<ConversationContext> parse_nostr_dm_response(const json& answer, std::uint32_t limit) {
  if (!answer.is_array()) return std::nullopt;
  std::vector<std::pair<std::uint64_t, ContextMessage>> items;
  for (const auto& element : answer)
    if (auto m = json_to_context_message(element)) items.emplace_back(sort_time(element), std::move(*m));
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (items.empty()) return std::nullopt;
  DmContext d;
  for (auto& [t, m] : items) d.messages.push_back(std::move(m));
  // A full answer cannot tell whether more exist, so it is taken as cut and the total claims one
  // more: 12 messages with limit 12 give 13, while 11 give 11. apply_context_count can replace
  // this guess.
  d.truncated = d.messages.size() >= limit;
  d.total = d.messages.size() + (d.truncated ? 1 : 0);
  return d;
}

void apply_context_count(ConversationContext& context, const json& answer, bool root_found) {
  if (!answer.is_object()) return;
  auto c = answer.find("count");
  if (c == answer.end() || !c->is_number_integer()) return;
  if (!c->is_number_unsigned() && c->get<std::int64_t>() < 0) return;
  const std::uint64_t count = c->get<std::uint64_t>();
  const bool thread = std::holds_alternative<ThreadContext>(context);
  // The parser's thread total includes the root and the count does not, so it is added to make
  // them comparable; the bound keeps the maximum from wrapping to 0.
  const std::uint64_t with_root =
      thread && root_found && count < std::numeric_limits<std::uint64_t>::max() ? count + 1 : count;
  if (auto* d = std::get_if<DmContext>(&context)) {
    // The answer holds the newest messages: the count tells whether there
    // are more, where the answer's size could only guess.
    if (with_root < d->messages.size()) return;
    // This can also clear the mark: with 12 messages held, a count of 12 turns a guessed 13 back
    // into 12, not truncated.
    d->truncated = with_root > d->messages.size();
    d->total = with_root;
    return;
  }
  auto& t = std::get<ThreadContext>(context);
  // The total so far is what the answer held (one more where it was already
  // known to be cut).
  if (with_root > t.total) t.truncated = true;
  // A thread's total only grows: with total 21, a count of 15 plus the root leaves 21.
  t.total = std::max(t.total, with_root);
}

// Strips what the session has seen and what the batch itself carries, leaving the total as it was.
// Messages without an id cannot be matched and stay. Returns nullopt when nothing new remains.
std::optional<ConversationContext> conversation_context_delta(std::optional<ConversationContext> context,
                                                              const std::set<std::string>& seen_ids,
                                                              const std::set<std::string>& batch_ids) {
  if (!context) return std::nullopt;
  auto& messages = messages_of(*context);
  // Looked up before the erase removes the matches. Only seen ids set the mark; dropping the
  // batch's own events does not.
  const bool overlap = std::any_of(messages.begin(), messages.end(),
                                   [&](const ContextMessage& m) { return !m.id.empty() && seen_ids.contains(m.id); });
  if (overlap) std::visit([](auto& c) { c.truncated = true; }, *context);
  std::erase_if(messages, [&](const ContextMessage& m) {
    return !m.id.empty() && (seen_ids.contains(m.id) || batch_ids.contains(m.id));
  });
  if (messages.empty()) return std::nullopt;
  return context;
}

std::set<std::string> conversation_context_event_ids(const std::optional<ConversationContext>& context) {
  std::set<std::string> out;
  if (!context) return out;
  for (const auto& m : messages_of(*context))
    if (!m.id.empty()) out.insert(m.id);
  return out;
}

std::vector<std::string> collect_prompt_pubkeys(const std::vector<queue::BatchEvent>& events,
                                                const std::optional<ConversationContext>& context) {
  std::set<std::string> keys;
  auto add_valid = [&](std::string_view raw) {
    // The "unknown" that json_to_context_message puts for a missing author fails the hex test and
    // drops out here.
    std::string k = utf8::to_ascii_lower(utf8::trim(raw));
    if (is_hex64(k)) keys.insert(std::move(k));
  };
  for (const auto& e : events) {
    keys.insert(utf8::to_ascii_lower(e.event.pubkey));
    for (const auto& m : queue::parse_thread_tags(e.event).mentioned_pubkeys) add_valid(m);
  }
  if (context)
    for (const auto& m : messages_of(*context)) add_valid(m.pubkey);
  return {keys.begin(), keys.end()};
}

std::optional<ProfileLookup> parse_kind0_profile_lookup(const json& answer) {
  if (!answer.is_array()) return std::nullopt;
  ProfileLookup out;
  for (const auto& element : answer) {
    if (!element.is_object()) continue;
    auto pk = element.find("pubkey");
    auto content = element.find("content");
    if (pk == element.end() || !pk->is_string() || content == element.end() || !content->is_string()) continue;
    // A profile can carry large members (an inline picture): only the names
    // are taken from its tree.
    auto read = platform::json::Document::parse(content->get_ref<const std::string&>());
    // Content that does not parse gives no entry at all; JSON other than an object still gives one
    // without names, which can carry the agent mark.
    if (!read) continue;
    const auto& parsed = read->root();
    queue::PromptProfile p;
    if (parsed.is_object()) {
      if (auto d = parsed.find("display_name")) {
        if (d->is_string()) p.display_name = std::string(d->as_string());
      } else if (auto n = parsed.find("name"); n && n->is_string()) {
        p.display_name = std::string(n->as_string());
      }
      if (auto n5 = parsed.find("nip05"); n5 && n5->is_string()) p.nip05 = std::string(n5->as_string());
    }
    if (auto tags = element.find("tags"); tags != element.end() && tags->is_array())
      for (const auto& t : *tags)
        if (t.is_array() && t.size() == 4 && t[0].is_string() && t[0] == "auth") p.is_agent = true;
    // The same lower-case form that collect_prompt_pubkeys gives; for a repeated author the later
    // element replaces the earlier profile whole.
    out[utf8::to_ascii_lower(pk->get<std::string>())] = std::move(p);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tw_harness::pool
