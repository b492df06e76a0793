#pragma once
// Builders of conversation events: chat messages and edits, reactions, code
// diff messages, forum posts, votes and comments, notes and the canvas,
// plus the tag helpers the message-like builders share.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tw_core/builders.hpp"

namespace tw_sdk {

// Position of a reply in a thread; reply == root for a direct answer to the root.
struct ThreadRef {
  EventId root{};
  EventId reply{};
  bool operator==(const ThreadRef&) const = default;
};

struct DiffBranch {
  std::string source;
  std::string target;
};

// Metadata of a code diff message.
struct DiffMeta {
  std::string repo_url;
  std::string commit_sha;
  std::optional<std::string> file;
  std::optional<std::string> parent_commit;
  std::optional<DiffBranch> branch;
  std::optional<std::string> lang;
  std::optional<std::string> description;
  std::optional<std::string> alt;
  std::optional<std::uint32_t> pr_number;
  bool truncated = false;
};

enum class VoteDirection { Up, Down };

namespace builders {

inline constexpr std::size_t kMaxDiffContentBytes = 61440;

// Appends ["e", root, "", "root"] then ["e", reply, "", "reply"]; only the
// reply tag when both ids are equal.
SdkResult<void> thread_tags(const ThreadRef& thread, Tags& tags);
// More than 50 entries fail (counted before de-duplication); otherwise one
// ["p", lower-cased key] per distinct lower-cased entry, first one wins.
SdkResult<void> mention_tags(std::span<const std::string> mentions, Tags& tags);
// One tag per attachment, copied; an empty attachment fails ("Empty tag").
SdkResult<void> imeta_tags(std::span<const Tag> attachments, Tags& tags);

// Kind 9. Emoji candidates that are not exactly ["emoji", shortcode, url]
// are skipped. Keeps self mentions.
SdkResult<EventTemplate> build_message(const platform::uuid::Uuid& channel_id, std::string_view content,
                                       const std::optional<ThreadRef>& thread,
                                       std::span<const std::string> mentions, bool broadcast,
                                       std::span<const Tag> attachments,
                                       std::span<const Tag> emoji_candidates);
// Kind 40003.
SdkResult<EventTemplate> build_edit(const platform::uuid::Uuid& channel_id, const EventId& edited,
                                    std::string_view content);
// Kind 7; at most 64 characters (scalar values), the empty text allowed.
SdkResult<EventTemplate> build_reaction(const EventId& target, std::string_view reaction);
// Kind 7 with content ":shortcode:" and ["emoji", shortcode, url].
SdkResult<EventTemplate> build_custom_emoji_reaction(const EventId& target, std::string_view shortcode,
                                                     std::string_view image_url);
// Kind 5 deleting one reaction.
SdkResult<EventTemplate> build_remove_reaction(const EventId& reaction);
// Kind 40008; content at most 61440 bytes.
SdkResult<EventTemplate> build_diff_message(const platform::uuid::Uuid& channel_id,
                                            std::string_view content, const DiffMeta& meta,
                                            const std::optional<ThreadRef>& thread);
// Kind 45001. Keeps self mentions.
SdkResult<EventTemplate> build_forum_post(const platform::uuid::Uuid& channel_id, std::string_view content,
                                          std::span<const std::string> mentions,
                                          std::span<const Tag> attachments);
// Kind 45002, content "+" or "-".
SdkResult<EventTemplate> build_vote(const platform::uuid::Uuid& channel_id, const EventId& post,
                                    VoteDirection direction);
// Kind 45003. Keeps self mentions.
SdkResult<EventTemplate> build_forum_comment(const platform::uuid::Uuid& channel_id,
                                             std::string_view content, const ThreadRef& thread,
                                             std::span<const std::string> mentions,
                                             std::span<const Tag> attachments);
// Kind 1, with ["e", id, "", "reply"] when answering an event.
SdkResult<EventTemplate> build_note(std::string_view content, const std::optional<EventId>& reply_to);
// Kind 40100; no size limit.
SdkResult<EventTemplate> build_set_canvas(const platform::uuid::Uuid& channel_id, std::string_view canvas);

}  // namespace builders
}  // namespace tw_sdk
