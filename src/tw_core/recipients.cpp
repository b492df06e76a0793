/*
 * Works out which keys a chat message should name from a channel's relay events.
 * channel_recipients_filters builds the queries; from_events then picks the newest matching
 * metadata and member list events and extracts their "p" keys and the DM flag;
 * agent_recipient_pubkeys combines that result with the sender and the explicit mentions. Events
 * are generic JSON, so the helpers check the types they read and treat malformed parts as absent.
 * The pointers they return refer into the caller's events and last only as long as those do.
 */
#include "tw_core/recipients.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace tw_sdk::recipients {
namespace {

using nlohmann::json;

// The JSON library keeps signed and unsigned integers as separate types, so both are read: a
// signed 5 gives 5, while -1, 5.0 and "5" give nothing.
std::optional<std::uint64_t> non_negative_int(const json& event, const char* member) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find(member);
  if (it == event.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

const json* tags_of(const json& event) {
  if (!event.is_object()) return nullptr;
  auto it = event.find("tags");
  if (it == event.end() || !it->is_array()) return nullptr;
  return &*it;
}

// A tag counts only as an array whose first element is a string.
bool tag_named(const json& tag, std::string_view name) {
  return tag.is_array() && !tag.empty() && tag[0].is_string() && tag[0].get_ref<const std::string&>() == name;
}

// The first tag named `name`, if any.
const json* first_tag(const json& event, std::string_view name) {
  const json* tags = tags_of(event);
  if (!tags) return nullptr;
  for (const json& t : *tags) {
    if (tag_named(t, name)) return &t;
  }
  return nullptr;
}

// Expects a tag already accepted by tag_named, and so known to be an array.
const std::string* string_value(const json& tag) {
  if (tag.size() < 2 || !tag[1].is_string()) return nullptr;
  return &tag[1].get_ref<const std::string&>();
}

// Values that are not 64 hex characters are skipped. Duplicates stay in; agent_recipient_pubkeys
// removes them later.
std::vector<std::string> p_keys(const json& event) {
  std::vector<std::string> out;
  const json* tags = tags_of(event);
  if (!tags) return out;
  for (const json& t : *tags) {
    if (!tag_named(t, "p")) continue;
    const std::string* v = string_value(t);
    if (v && v->size() == 64 && platform::hex::is_hex(*v)) out.push_back(platform::utf8::to_ascii_lower(*v));
  }
  return out;
}

// The first "t" tag decides when it has a string value, so ["t","stream"] means no DM even beside
// a "hidden" tag. "hidden" counts only when there is no such value.
bool dm_flag(const json& metadata) {
  if (const json* t = first_tag(metadata, "t")) {
    if (const std::string* v = string_value(*t)) return *v == "dm";
  }
  return first_tag(metadata, "hidden") != nullptr;
}

json filter_for(std::string_view channel_id, std::uint64_t kind) {
  return json{{"#d", json::array({std::string(channel_id)})}, {"kinds", json::array({kind})}, {"limit", 1}};
}

std::string normalize_key(std::string_view key) {
  return platform::utf8::to_ascii_lower(platform::utf8::trim(key));
}

}  // namespace

std::vector<nlohmann::json> channel_recipients_filters(std::string_view channel_id) {
  return {filter_for(channel_id, kMetadataKind), filter_for(channel_id, kMemberListKind)};
}

const nlohmann::json* newest_for(std::string_view channel_id, std::uint64_t kind,
                                 std::span<const nlohmann::json> events) {
  const json* best = nullptr;
  std::optional<std::uint64_t> best_at;
  for (const json& event : events) {
    // An empty optional never equals a number, so events with a missing or malformed kind are
    // skipped here too.
    if (non_negative_int(event, "kind") != kind) continue;
    const json* d = first_tag(event, "d");
    if (!d) continue;
    const std::string* value = string_value(*d);
    if (!value || *value != channel_id) continue;
    std::optional<std::uint64_t> at = non_negative_int(event, "created_at");
    // Later entries win ties; an event without created_at is older than any with one.
    if (!best || at >= best_at) {
      best = &event;
      best_at = at;
    }
  }
  return best;
}

ChannelRecipients ChannelRecipients::from_events(std::string_view channel_id,
                                                 std::span<const nlohmann::json> events) {
  ChannelRecipients out;
  if (const json* metadata = newest_for(channel_id, kMetadataKind, events)) {
    out.metadata_pubkeys = p_keys(*metadata);
    out.is_dm = dm_flag(*metadata);
  }
  if (const json* members = newest_for(channel_id, kMemberListKind, events)) {
    // A member list event without usable keys still sets an empty vector, which stays distinct
    // from having no such event.
    out.member_pubkeys = p_keys(*members);
  }
  return out;
}

std::vector<std::string> agent_recipient_pubkeys(const ChannelRecipients& recipients,
                                                 std::string_view sender_pubkey,
                                                 std::span<const std::string> explicit_pubkeys) {
  // Explicit keys are kept as given, in order and spelling; normalised forms serve only for
  // comparing.
  std::vector<std::string> result(explicit_pubkeys.begin(), explicit_pubkeys.end());
  if (!recipients.is_dm) return result;
  const std::string sender = normalize_key(sender_pubkey);
  std::vector<std::string> others;
  auto collect = [&](const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      std::string key = normalize_key(k);
      if (key.empty() || key == sender) continue;
      if (std::find(others.begin(), others.end(), key) != others.end()) continue;
      others.push_back(std::move(key));
    }
  };
  if (recipients.member_pubkeys) collect(*recipients.member_pubkeys);
  collect(recipients.metadata_pubkeys);
  // Sender A with members A and B leaves only B, who is added. With A, B and C two others remain,
  // so no one is added; the same holds when none is left.
  if (others.size() != 1) return result;
  // Normalises both sides, so an explicit mention in upper case is not repeated in lower case.
  bool present = std::any_of(result.begin(), result.end(),
                             [&](const std::string& r) { return normalize_key(r) == others[0]; });
  if (!present) result.push_back(others[0]);
  return result;
}

}  // namespace tw_sdk::recipients
