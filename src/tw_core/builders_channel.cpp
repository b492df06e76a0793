/*
 * Turns channel, membership, presence, profile, contact and emoji requests into event templates;
 * nothing is signed or sent here. Each builder is a free function without shared state that checks
 * what it must, appends tags in a fixed order and returns either the finished template or an
 * SdkError. Builders that act on a channel start from channel_event, which puts the channel tag
 * first, and then add their own tags behind it. Presence, user status, profile, contact list and
 * emoji set carry no channel tag and fill in their EventTemplate directly.
 */
#include "tw_core/builders_channel.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/utf8.hpp"
#include "tw_core/engram.hpp"

namespace tw_sdk {

// Whatever is not Open reads as "private", so an unexpected enum value falls on the restricted
// side.
std::string_view to_string(ChannelVisibility v) { return v == ChannelVisibility::Open ? "open" : "private"; }

// The switch has no default, which lets compilers warn when a new ChannelType lacks a case. The
// return after it serves values outside the enumerators.
std::string_view to_string(ChannelType t) {
  switch (t) {
    case ChannelType::Stream: return "stream";
    case ChannelType::Forum: return "forum";
    case ChannelType::Dm: return "dm";
    case ChannelType::Workflow: return "workflow";
  }
  return "stream";
}

namespace builders {
namespace {

// Shared by create and update, so a blank name gives the same error on both paths.
SdkError name_required() { return SdkError::invalid_tag("channel name is required"); }

// Content stays empty because channel requests carry their data in tags. The channel tag is always
// at index 0; callers only append.
EventTemplate channel_event(std::uint16_t kind, const platform::uuid::Uuid& channel_id) {
  return EventTemplate{.kind = kind, .content = {}, .tags = {channel_tag(channel_id)}};
}

// Common path of adding and removing a member. The key is checked before anything is built, and an
// error names the field "target_pubkey". Lower-casing makes two spellings of one key, "AB..." and
// "ab...", yield the same "p" tag.
SdkResult<EventTemplate> member_event(std::uint16_t kind, const platform::uuid::Uuid& channel_id,
                                      std::string_view target) {
  if (auto ok = check_hex_len(target, 64, "target_pubkey"); !ok) return std::unexpected(ok.error());
  EventTemplate out = channel_event(kind, channel_id);
  out.tags.push_back({"p", platform::utf8::to_ascii_lower(target)});
  return out;
}

}  // namespace

SdkResult<EventTemplate> build_create_channel(const platform::uuid::Uuid& channel_id, std::string_view name,
                                              std::optional<ChannelVisibility> visibility,
                                              std::optional<ChannelType> channel_type,
                                              std::optional<std::string_view> about,
                                              std::optional<std::int32_t> ttl) {
  std::string canonical = tw_core::channel::canonical_channel_name(name);
  // The test looks at the canonical name because that is what the tag will hold. Trimming serves
  // the test alone: a name of nothing but whitespace is refused, while an accepted one is written
  // just as canonical_channel_name returned it.
  if (platform::utf8::trim(canonical).empty()) return std::unexpected(name_required());
  EventTemplate out = channel_event(9007, channel_id);
  out.tags.push_back({"name", canonical});
  // An option that is not given leaves no tag at all, which differs from an empty one: an about of
  // "" still writes ["about", ""].
  if (visibility) out.tags.push_back({"visibility", std::string(to_string(*visibility))});
  if (channel_type) out.tags.push_back({"channel_type", std::string(to_string(*channel_type))});
  if (about) out.tags.push_back({"about", std::string(*about)});
  if (ttl) out.tags.push_back({"ttl", std::to_string(*ttl)});
  return out;
}

SdkResult<EventTemplate> build_update_channel(const platform::uuid::Uuid& channel_id,
                                              std::optional<std::string_view> name,
                                              std::optional<std::string_view> about,
                                              std::optional<std::string_view> visibility, TtlChange ttl) {
  // Without this check the event would hold the channel tag alone and ask for no change.
  if (!name && !about && !visibility && ttl.kind == TtlChange::Kind::Unchanged) {
    return std::unexpected(
        SdkError::invalid_tag("at least one of name, about, visibility, or ttl must be provided"));
  }
  // Visibility arrives as text here, not as the enum that create takes, so it is compared exactly:
  // "Open" or " open" is refused.
  if (visibility && *visibility != "open" && *visibility != "private") {
    return std::unexpected(SdkError::invalid_tag("visibility must be \"open\" or \"private\""));
  }
  // Stays empty when no name is given, so the later test can tell "leave the name alone" from
  // "rename". A name that is given must pass the same blank test as on create.
  std::optional<std::string> canonical;
  if (name) {
    canonical = tw_core::channel::canonical_channel_name(*name);
    if (platform::utf8::trim(*canonical).empty()) return std::unexpected(name_required());
  }
  EventTemplate out = channel_event(9002, channel_id);
  if (canonical) out.tags.push_back({"name", *canonical});
  if (about) out.tags.push_back({"about", std::string(*about)});
  if (visibility) out.tags.push_back({"visibility", std::string(*visibility)});
  // The three states stay distinguishable in the event: set(3600) writes ["ttl", "3600"], clear()
  // writes ["ttl", ""], and unchanged() writes no "ttl" tag.
  if (ttl.kind == TtlChange::Kind::Set) out.tags.push_back({"ttl", std::to_string(ttl.seconds)});
  if (ttl.kind == TtlChange::Kind::Clear) out.tags.push_back({"ttl", ""});
  return out;
}

// Uses the same kind as build_update_channel; the tag name alone tells the changes apart. The text
// is passed on as given, so an empty topic yields a tag with an empty value.
SdkResult<EventTemplate> build_set_topic(const platform::uuid::Uuid& channel_id, std::string_view topic) {
  EventTemplate out = channel_event(9002, channel_id);
  out.tags.push_back({"topic", std::string(topic)});
  return out;
}

SdkResult<EventTemplate> build_set_purpose(const platform::uuid::Uuid& channel_id, std::string_view purpose) {
  EventTemplate out = channel_event(9002, channel_id);
  out.tags.push_back({"purpose", std::string(purpose)});
  return out;
}

// Archiving and unarchiving are one tag with opposite values, written as the words "true" and
// "false".
SdkResult<EventTemplate> build_archive(const platform::uuid::Uuid& channel_id) {
  EventTemplate out = channel_event(9002, channel_id);
  out.tags.push_back({"archived", "true"});
  return out;
}

SdkResult<EventTemplate> build_unarchive(const platform::uuid::Uuid& channel_id) {
  EventTemplate out = channel_event(9002, channel_id);
  out.tags.push_back({"archived", "false"});
  return out;
}

// Deleting, joining and leaving need no more than the channel tag, so these three cannot fail on
// their input; they return SdkResult to match the other builders.
SdkResult<EventTemplate> build_delete_channel(const platform::uuid::Uuid& channel_id) {
  return channel_event(9008, channel_id);
}
SdkResult<EventTemplate> build_join(const platform::uuid::Uuid& channel_id) {
  return channel_event(9021, channel_id);
}
SdkResult<EventTemplate> build_leave(const platform::uuid::Uuid& channel_id) {
  return channel_event(9022, channel_id);
}

SdkResult<EventTemplate> build_add_member(const platform::uuid::Uuid& channel_id, std::string_view target_pubkey,
                                          std::optional<tw_core::channel::MemberRole> role) {
  auto out = member_event(9000, channel_id, target_pubkey);
  // The test of out must come first: after a failed key check it holds an error, and reaching
  // through it for tags would be undefined behaviour.
  if (out && role) out->tags.push_back({"role", std::string(role->as_str())});
  return out;
}

SdkResult<EventTemplate> build_remove_member(const platform::uuid::Uuid& channel_id,
                                             std::string_view target_pubkey) {
  return member_event(9001, channel_id, target_pubkey);
}

// The deleted message comes as a typed EventId, so no text check is needed here. The three options
// are independent, and each one present adds its own tag after "e".
SdkResult<EventTemplate> build_delete_message_with_options(const platform::uuid::Uuid& channel_id,
                                                           const EventId& deleted,
                                                           const DeleteMessageOptions& options) {
  EventTemplate out = channel_event(9005, channel_id);
  out.tags.push_back({"e", event_id_hex(deleted)});
  if (options.action_id) out.tags.push_back({"action_id", options.action_id->to_string()});
  if (options.reason_code) out.tags.push_back({"reason_code", *options.reason_code});
  if (options.public_reason) out.tags.push_back({"public_reason", *options.public_reason});
  return out;
}

SdkResult<EventTemplate> build_dm_add_member(const platform::uuid::Uuid& channel_id, std::string_view pubkey) {
  auto key = check_pubkey_hex(pubkey, "pubkey");
  if (!key) return std::unexpected(key.error());
  EventTemplate out = channel_event(41011, channel_id);
  // Writes the form returned by the check, not the caller's text.
  out.tags.push_back({"p", *key});
  return out;
}

// The comparison is exact, so "Online" is refused. The accepted word goes into both the content
// and a "status" tag.
SdkResult<EventTemplate> build_presence_update(std::string_view status) {
  if (status != "online" && status != "away" && status != "offline") {
    return std::unexpected(SdkError::invalid_input("status must be online, away, or offline (got: " +
                                                   std::string(status) + ")"));
  }
  return EventTemplate{.kind = 20001, .content = std::string(status), .tags = {{"status", std::string(status)}}};
}

SdkResult<EventTemplate> build_user_status(std::string_view status, std::optional<std::string_view> emoji) {
  // Trimming comes before the length check, so surrounding whitespace does not count towards the
  // limit. The view still points into the caller's text; it is copied when the template is built.
  std::string_view trimmed = platform::utf8::trim(status);
  if (auto ok = check_content_len(trimmed, kMaxContentBytes); !ok) return std::unexpected(ok.error());
  EventTemplate out{.kind = 30315, .content = std::string(trimmed), .tags = {{"d", "general"}}};
  if (emoji) {
    std::string_view e = platform::utf8::trim(*emoji);
    // An emoji of nothing but whitespace counts as not given.
    if (!e.empty()) out.tags.push_back({"emoji", std::string(e)});
  }
  return out;
}

SdkResult<EventTemplate> build_profile(std::optional<std::string_view> display_name,
                                       std::optional<std::string_view> name,
                                       std::optional<std::string_view> picture,
                                       std::optional<std::string_view> about,
                                       std::optional<std::string_view> nip05) {
  // Keys in sorted order, whatever order the arguments come in.
  const std::pair<std::string_view, std::optional<std::string_view>> fields[] = {
      {"about", about}, {"display_name", display_name}, {"name", name}, {"nip05", nip05}, {"picture", picture}};
  std::string json = "{";
  bool first = true;
  // Fields that are absent are skipped, while an empty string is written as a value. The flag puts
  // commas only between written fields: about "hi" and name "ann" give
  // {"about":"hi","name":"ann"}, and no fields at all give {}.
  for (const auto& [key, value] : fields) {
    if (!value) continue;
    if (!first) json.push_back(',');
    first = false;
    tw_core::engram::write_json_string(json, key);
    json.push_back(':');
    tw_core::engram::write_json_string(json, *value);
  }
  json.push_back('}');
  return EventTemplate{.kind = 0, .content = std::move(json), .tags = {}};
}

SdkResult<EventTemplate> build_contact_list(std::span<const ContactEntry> contacts) {
  // Counts the entries as passed in, before duplicates are dropped, so 10001 entries fail even if
  // some repeat.
  if (contacts.size() > kMaxContacts) {
    return std::unexpected(SdkError::invalid_input("contact list exceeds maximum of 10000 contacts (got " +
                                                   std::to_string(contacts.size()) + ")"));
  }
  EventTemplate out{.kind = 3, .content = {}, .tags = {}};
  std::unordered_set<std::string> seen;
  for (const ContactEntry& c : contacts) {
    bool hex = std::all_of(c.pubkey.begin(), c.pubkey.end(), [](char ch) {
      return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    });
    // The length test is needed beside the hex test, since all_of is true for an empty key. A
    // message with len=64 therefore means a character outside hex.
    if (c.pubkey.size() != 64 || !hex) {
      return std::unexpected(SdkError::invalid_input("contact pubkey must be exactly 64 hex chars, got len=" +
                                                     std::to_string(c.pubkey.size())));
    }
    if (c.relay_url && c.relay_url->size() > kMaxContactRelayUrlBytes) {
      return std::unexpected(SdkError::invalid_input("relay_url exceeds 2048 bytes (got " +
                                                     std::to_string(c.relay_url->size()) + ")"));
    }
    if (c.petname && c.petname->size() > kMaxPetnameBytes) {
      return std::unexpected(SdkError::invalid_input("petname exceeds 256 bytes (got " +
                                                     std::to_string(c.petname->size()) + ")"));
    }
    // Lower-casing before the set lookup makes keys that differ only in case count as one. The
    // first entry wins with its relay and petname; later ones are dropped without an error, though
    // they have passed the checks above.
    std::string key = platform::utf8::to_ascii_lower(c.pubkey);
    if (!seen.insert(key).second) continue;
    // Missing hints become empty strings so that the petname keeps index 3 even when there is no
    // relay.
    out.tags.push_back({"p", key, c.relay_url.value_or(""), c.petname.value_or("")});
  }
  return out;
}

SdkResult<EventTemplate> build_custom_emoji_set(std::span<const CustomEmoji> emojis) {
  EventTemplate out{.kind = 30030, .content = {}, .tags = {{"d", "tw:custom-emoji"}}};
  std::unordered_set<std::string> seen;
  for (const CustomEmoji& e : emojis) {
    auto code = normalize_custom_emoji_shortcode(e.shortcode);
    if (!code) return std::unexpected(code.error());
    if (auto ok = check_custom_emoji_url(e.url); !ok) return std::unexpected(ok.error());
    // Compares normalized codes, so two spellings that normalize alike collide. Unlike a repeated
    // contact, a repeat here fails the whole set, as the two entries could name different images.
    if (!seen.insert(*code).second) {
      return std::unexpected(SdkError::invalid_input("duplicate emoji shortcode: " + *code));
    }
    out.tags.push_back({"emoji", *code, e.url});
  }
  return out;
}

}  // namespace builders
}  // namespace tw_sdk
