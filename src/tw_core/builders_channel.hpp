#pragma once
// Builders of channel, membership and profile events: create/update/delete
// channels, membership changes, message deletion, presence, user status,
// profile, contact list and custom emoji sets.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tw_core/builders.hpp"
#include "tw_core/channel.hpp"

namespace tw_sdk {

// One custom emoji of a set.
struct CustomEmoji {
  std::string shortcode;
  std::string url;
};

enum class ChannelVisibility { Open, Private };
enum class ChannelType { Stream, Forum, Dm, Workflow };

std::string_view to_string(ChannelVisibility v);  // "open", "private"
std::string_view to_string(ChannelType t);        // "stream", "forum", "dm", "workflow"

// Channel lifetime change on update.
struct TtlChange {
  enum class Kind { Unchanged, Clear, Set };
  Kind kind = Kind::Unchanged;
  std::int32_t seconds = 0;  // Set only

  static TtlChange unchanged() { return {}; }
  static TtlChange clear() { return {Kind::Clear, 0}; }
  static TtlChange set(std::int32_t s) { return {Kind::Set, s}; }
};

struct DeleteMessageOptions {
  std::optional<platform::uuid::Uuid> action_id;
  std::optional<std::string> reason_code;
  std::optional<std::string> public_reason;
};

struct ContactEntry {
  std::string pubkey;
  std::optional<std::string> relay_url;
  std::optional<std::string> petname;
};

namespace builders {

inline constexpr std::size_t kMaxContacts = 10000;
inline constexpr std::size_t kMaxContactRelayUrlBytes = 2048;
inline constexpr std::size_t kMaxPetnameBytes = 256;

// Kind 9007.
SdkResult<EventTemplate> build_create_channel(const platform::uuid::Uuid& channel_id, std::string_view name,
                                              std::optional<ChannelVisibility> visibility,
                                              std::optional<ChannelType> channel_type,
                                              std::optional<std::string_view> about,
                                              std::optional<std::int32_t> ttl);
// Kind 9002.
SdkResult<EventTemplate> build_update_channel(const platform::uuid::Uuid& channel_id,
                                              std::optional<std::string_view> name,
                                              std::optional<std::string_view> about,
                                              std::optional<std::string_view> visibility, TtlChange ttl);
SdkResult<EventTemplate> build_set_topic(const platform::uuid::Uuid& channel_id, std::string_view topic);
SdkResult<EventTemplate> build_set_purpose(const platform::uuid::Uuid& channel_id, std::string_view purpose);
SdkResult<EventTemplate> build_archive(const platform::uuid::Uuid& channel_id);
SdkResult<EventTemplate> build_unarchive(const platform::uuid::Uuid& channel_id);
// Kinds 9008, 9021, 9022.
SdkResult<EventTemplate> build_delete_channel(const platform::uuid::Uuid& channel_id);
SdkResult<EventTemplate> build_join(const platform::uuid::Uuid& channel_id);
SdkResult<EventTemplate> build_leave(const platform::uuid::Uuid& channel_id);
// Kinds 9000 / 9001. The key needs at least 64 hex characters
// (check_hex_len, field "target_pubkey"); it is written lower-cased.
SdkResult<EventTemplate> build_add_member(const platform::uuid::Uuid& channel_id, std::string_view target_pubkey,
                                          std::optional<tw_core::channel::MemberRole> role);
SdkResult<EventTemplate> build_remove_member(const platform::uuid::Uuid& channel_id,
                                             std::string_view target_pubkey);
// Kind 9005.
SdkResult<EventTemplate> build_delete_message_with_options(const platform::uuid::Uuid& channel_id,
                                                           const EventId& deleted,
                                                           const DeleteMessageOptions& options);
// Kind 41011; exactly 64 hex characters (field "pubkey").
SdkResult<EventTemplate> build_dm_add_member(const platform::uuid::Uuid& channel_id, std::string_view pubkey);
// Kind 20001: "online", "away" or "offline".
SdkResult<EventTemplate> build_presence_update(std::string_view status);
// Kind 30315 with the trimmed status as content.
SdkResult<EventTemplate> build_user_status(std::string_view status, std::optional<std::string_view> emoji);
// Kind 0 with a compact JSON object of the given fields, keys sorted.
SdkResult<EventTemplate> build_profile(std::optional<std::string_view> display_name,
                                       std::optional<std::string_view> name,
                                       std::optional<std::string_view> picture,
                                       std::optional<std::string_view> about,
                                       std::optional<std::string_view> nip05);
// Kind 3; one ["p", key, relay or "", petname or ""] per distinct key.
SdkResult<EventTemplate> build_contact_list(std::span<const ContactEntry> contacts);
// Kind 30030; duplicate shortcodes are an error.
SdkResult<EventTemplate> build_custom_emoji_set(std::span<const CustomEmoji> emojis);

}  // namespace builders
}  // namespace tw_sdk
