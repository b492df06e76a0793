#pragma once
// Who a chat message must name: in a direct-message channel the other
// participant is added even when the sender mentioned no one. Reads the
// channel's newest metadata (39000) and member list (39002) events as the
// relay's query returns them (generic JSON objects).
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw_sdk::recipients {

inline constexpr std::uint64_t kMetadataKind = 39000;
inline constexpr std::uint64_t kMemberListKind = 39002;

struct ChannelRecipients {
  std::vector<std::string> metadata_pubkeys;              // 64 lower-case hex, tag order
  std::optional<std::vector<std::string>> member_pubkeys;  // absent without a member list event
  bool is_dm = false;

  static ChannelRecipients from_events(std::string_view channel_id, std::span<const nlohmann::json> events);
  bool operator==(const ChannelRecipients&) const = default;
};

// {"#d":[channel],"kinds":[39000],"limit":1} then the same for 39002.
std::vector<nlohmann::json> channel_recipients_filters(std::string_view channel_id);

// The newest event of `kind` whose first "d" tag names the channel; a later
// list position wins a created_at tie. Null pointer when none matches.
const nlohmann::json* newest_for(std::string_view channel_id, std::uint64_t kind,
                                 std::span<const nlohmann::json> events);

// The explicit keys, plus in a DM the one other participant (if exactly one).
std::vector<std::string> agent_recipient_pubkeys(const ChannelRecipients& recipients,
                                                 std::string_view sender_pubkey,
                                                 std::span<const std::string> explicit_pubkeys);

}  // namespace tw_sdk::recipients
