/*
 * Turns call arguments into event templates: a kind, the content and a tag list. Where a builder
 * has limits to enforce, it tests content and metadata before it adds tags, and the first failure
 * is returned as the error. Builders that take a channel put its tag first. The thread, mention
 * and attachment helpers append to a list owned by the caller, and a failing helper may leave
 * earlier tags in it; the builders here then drop the whole template, so no half-filled one gets
 * out.
 */
#include "tw_core/builders_message.hpp"

#include <unordered_set>

#include "platform/utf8.hpp"

namespace tw_sdk::builders {
namespace {

// Fills the relay slot of an "e" tag so that the marker stays the fourth element; without it
// "root" or "reply" would sit where a relay URL is expected.
constexpr std::string_view kNoRelay = "";

// Two elements without a marker, for events that act on a target (edit, reaction, removal, vote)
// rather than take a place in a thread.
Tag e_tag(const EventId& id) { return {"e", event_id_hex(id)}; }

}  // namespace

// A direct answer to the root carries only the "reply" marker, so a reader that finds no "root"
// tag has to take the reply id as the root. If the second tag fails, the root tag is already in
// the list.
SdkResult<void> thread_tags(const ThreadRef& thread, Tags& tags) {
  std::string root = event_id_hex(thread.root);
  std::string reply = event_id_hex(thread.reply);
  if (root != reply) {
    auto t = tag({"e", root, kNoRelay, "root"});
    if (!t) return std::unexpected(t.error());
    tags.push_back(std::move(*t));
  }
  auto t = tag({"e", reply, kNoRelay, "reply"});
  if (!t) return std::unexpected(t.error());
  tags.push_back(std::move(*t));
  return {};
}

SdkResult<void> mention_tags(std::span<const std::string> mentions, Tags& tags) {
  // The raw count is tested before any work: with the limit of 50, 51 copies of one key fail
  // although they would give a single tag.
  if (mentions.size() > kMaxMentions) return std::unexpected(SdkError::too_many_mentions());
  std::unordered_set<std::string> seen;
  for (const std::string& m : mentions) {
    std::string key = platform::utf8::to_ascii_lower(m);
    // insert reports false for a key already seen. Since the key was lower-cased first, "AB" and
    // "ab" count as one mention, and the order of first appearance is kept.
    if (!seen.insert(key).second) continue;
    auto t = tag({"p", key});
    if (!t) return std::unexpected(t.error());
    tags.push_back(std::move(*t));
  }
  return {};
}

SdkResult<void> imeta_tags(std::span<const Tag> attachments, Tags& tags) {
  for (const Tag& a : attachments) {
    // Going through tag() instead of pushing the attachment directly is what turns an empty one
    // into an error.
    auto t = tag(std::span<const std::string>(a));
    if (!t) return std::unexpected(t.error());
    tags.push_back(std::move(*t));
  }
  return {};
}

SdkResult<EventTemplate> build_message(const platform::uuid::Uuid& channel_id, std::string_view content,
                                       const std::optional<ThreadRef>& thread,
                                       std::span<const std::string> mentions, bool broadcast,
                                       std::span<const Tag> attachments,
                                       std::span<const Tag> emoji_candidates) {
  if (auto ok = check_content_len(content, kMaxContentBytes); !ok) return std::unexpected(ok.error());
  // Mentions become "p" tags, and the flag lets the author's own key stay among them. The other
  // builders that call mention_tags set it too.
  EventTemplate out{.kind = 9, .content = std::string(content), .tags = {}, .keep_self_mentions = true};
  out.tags.push_back(channel_tag(channel_id));
  if (thread) {
    if (auto ok = thread_tags(*thread, out.tags); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = mention_tags(mentions, out.tags); !ok) return std::unexpected(ok.error());
  if (broadcast) out.tags.push_back({"broadcast", "1"});
  if (auto ok = imeta_tags(attachments, out.tags); !ok) return std::unexpected(ok.error());
  for (const Tag& c : emoji_candidates) {
    // The size test comes first so that indexing c[0] to c[2] is valid even for an empty
    // candidate. Repeated candidates are not merged.
    if (c.size() == 3 && c[0] == "emoji") out.tags.push_back({"emoji", c[1], c[2]});
  }
  return out;
}

// The new text has the same size limit as a message. Only the channel and the edited event are
// tagged: thread, mentions and attachments are not restated.
SdkResult<EventTemplate> build_edit(const platform::uuid::Uuid& channel_id, const EventId& edited,
                                    std::string_view content) {
  if (auto ok = check_content_len(content, kMaxContentBytes); !ok) return std::unexpected(ok.error());
  return EventTemplate{.kind = 40003,
                       .content = std::string(content),
                       .tags = {channel_tag(channel_id), e_tag(edited)}};
}

SdkResult<EventTemplate> build_reaction(const EventId& target, std::string_view reaction) {
  // Counts characters, not bytes, so 64 emoji of four bytes each (256 bytes) still pass.
  if (platform::utf8::count_chars(reaction) > kMaxEmojiChars) {
    return std::unexpected(SdkError::emoji_too_long());
  }
  return EventTemplate{.kind = 7, .content = std::string(reaction), .tags = {e_tag(target)}};
}

SdkResult<EventTemplate> build_custom_emoji_reaction(const EventId& target, std::string_view shortcode,
                                                     std::string_view image_url) {
  // From here on only the normalized shortcode is used, in the content and in the tag alike, so
  // that the text between the colons matches the tag that supplies its image.
  auto code = normalize_custom_emoji_shortcode(shortcode);
  if (!code) return std::unexpected(code.error());
  if (auto ok = check_custom_emoji_url(image_url); !ok) return std::unexpected(ok.error());
  return EventTemplate{.kind = 7,
                       .content = ":" + *code + ":",
                       .tags = {e_tag(target), {"emoji", *code, std::string(image_url)}}};
}

// Cannot fail by its own checks; the result type matches the other builders so that callers handle
// them alike.
SdkResult<EventTemplate> build_remove_reaction(const EventId& reaction) {
  return EventTemplate{.kind = 5, .content = {}, .tags = {e_tag(reaction)}};
}

SdkResult<EventTemplate> build_diff_message(const platform::uuid::Uuid& channel_id,
                                            std::string_view content, const DiffMeta& meta,
                                            const std::optional<ThreadRef>& thread) {
  if (auto ok = check_content_len(content, kMaxDiffContentBytes); !ok) return std::unexpected(ok.error());
  if (!meta.repo_url.starts_with("http://") && !meta.repo_url.starts_with("https://")) {
    return std::unexpected(
        SdkError::invalid_diff_metadata("repo_url must start with http:// or https://"));
  }
  if (auto ok = check_hex_len(meta.commit_sha, 7, "commit_sha"); !ok) return std::unexpected(ok.error());
  if (meta.parent_commit) {
    if (auto ok = check_hex_len(*meta.parent_commit, 7, "parent_commit"); !ok)
      return std::unexpected(ok.error());
  }
  // Both names share one "branch" tag, source before target, so a branch is given with both or not
  // at all.
  if (meta.branch && (meta.branch->source.empty() || meta.branch->target.empty())) {
    return std::unexpected(SdkError::invalid_diff_metadata(
        "branch requires both source and target to be non-empty"));
  }
  // A missing number is fine and simply gives no "pr" tag; a number that is present but zero is an
  // error.
  if (meta.pr_number && *meta.pr_number == 0) {
    return std::unexpected(SdkError::invalid_diff_metadata("pr_number must be positive"));
  }

  // All metadata has passed by now, so only the thread tags at the end can still fail. Optional
  // fields that are unset leave no tag behind.
  EventTemplate out{.kind = 40008, .content = std::string(content), .tags = {}};
  out.tags.push_back(channel_tag(channel_id));
  out.tags.push_back({"repo", meta.repo_url});
  out.tags.push_back({"commit", meta.commit_sha});
  if (meta.file) out.tags.push_back({"file", *meta.file});
  if (meta.parent_commit) out.tags.push_back({"parent-commit", *meta.parent_commit});
  if (meta.branch) out.tags.push_back({"branch", meta.branch->source, meta.branch->target});
  if (meta.pr_number) out.tags.push_back({"pr", std::to_string(*meta.pr_number)});
  if (meta.lang) out.tags.push_back({"l", *meta.lang});
  if (meta.description) out.tags.push_back({"description", *meta.description});
  // Written only when true; a missing tag means the diff is complete.
  if (meta.truncated) out.tags.push_back({"truncated", "true"});
  if (meta.alt) out.tags.push_back({"alt", *meta.alt});
  if (thread) {
    if (auto ok = thread_tags(*thread, out.tags); !ok) return std::unexpected(ok.error());
  }
  return out;
}

SdkResult<EventTemplate> build_forum_post(const platform::uuid::Uuid& channel_id, std::string_view content,
                                          std::span<const std::string> mentions,
                                          std::span<const Tag> attachments) {
  if (auto ok = check_content_len(content, kMaxContentBytes); !ok) return std::unexpected(ok.error());
  // A post takes no thread argument, unlike a comment, so its tags are the channel, then mentions,
  // then attachments.
  EventTemplate out{.kind = 45001, .content = std::string(content), .tags = {}, .keep_self_mentions = true};
  out.tags.push_back(channel_tag(channel_id));
  if (auto ok = mention_tags(mentions, out.tags); !ok) return std::unexpected(ok.error());
  if (auto ok = imeta_tags(attachments, out.tags); !ok) return std::unexpected(ok.error());
  return out;
}

SdkResult<EventTemplate> build_vote(const platform::uuid::Uuid& channel_id, const EventId& post,
                                    VoteDirection direction) {
  // Any direction other than Up yields "-".
  return EventTemplate{.kind = 45002,
                       .content = direction == VoteDirection::Up ? "+" : "-",
                       .tags = {channel_tag(channel_id), e_tag(post)}};
}

SdkResult<EventTemplate> build_forum_comment(const platform::uuid::Uuid& channel_id,
                                             std::string_view content, const ThreadRef& thread,
                                             std::span<const std::string> mentions,
                                             std::span<const Tag> attachments) {
  if (auto ok = check_content_len(content, kMaxContentBytes); !ok) return std::unexpected(ok.error());
  EventTemplate out{.kind = 45003, .content = std::string(content), .tags = {}, .keep_self_mentions = true};
  out.tags.push_back(channel_tag(channel_id));
  // The thread is required here, not optional as in a message, so a finished comment has at least
  // the "reply" tag.
  if (auto ok = thread_tags(thread, out.tags); !ok) return std::unexpected(ok.error());
  if (auto ok = mention_tags(mentions, out.tags); !ok) return std::unexpected(ok.error());
  if (auto ok = imeta_tags(attachments, out.tags); !ok) return std::unexpected(ok.error());
  return out;
}

SdkResult<EventTemplate> build_note(std::string_view content, const std::optional<EventId>& reply_to) {
  if (auto ok = check_content_len(content, kMaxContentBytes); !ok) return std::unexpected(ok.error());
  EventTemplate out{.kind = 1, .content = std::string(content), .tags = {}};
  // Only the answered event is known here, so no "root" marker is written, even if that event is
  // itself a reply. A note has no channel tag.
  if (reply_to) out.tags.push_back({"e", event_id_hex(*reply_to), "", "reply"});
  return out;
}

SdkResult<EventTemplate> build_set_canvas(const platform::uuid::Uuid& channel_id, std::string_view canvas) {
  // The text is stored as given, and an empty canvas is accepted.
  return EventTemplate{.kind = 40100, .content = std::string(canvas), .tags = {channel_tag(channel_id)}};
}

}  // namespace tw_sdk::builders
