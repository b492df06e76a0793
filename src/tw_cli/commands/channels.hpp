#pragma once
// `tw channels` and `tw canvas`: listing and lookup, metadata and lifecycle
// requests, members and the add policy, channel creation (plain and from a
// desktop template with its agent roster), and the channel canvas.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw_cli/commands/channel_roster.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_core/builders_channel.hpp"

namespace tw_cli::commands::channels {

inline constexpr std::uint32_t kDefaultListLimit = 500;
inline constexpr std::uint64_t kMaxTtlSeconds = 2147483647;

// One channel as `search` reports it (the last tag of each name wins).
struct ChannelSummary {
  std::string channel_id;
  std::string name;
  std::optional<std::string> channel_type;
  std::optional<std::string> visibility;
  bool archived = false;
  std::optional<std::string> about;
  std::optional<std::string> topic;
  std::optional<std::string> purpose;
  std::optional<std::int64_t> ttl_seconds;

  static std::optional<ChannelSummary> from_event(const nlohmann::json& event);
  // Compact JSON with the keys in declaration order.
  std::string to_json() const;
};

// A channel row: channel_id, created_at, description, name (first tags).
nlohmann::json extract_channel_metadata(const nlohmann::json& event);
bool name_matches(std::string_view name, std::string_view lower_query, bool exact);

Result cmd_list_channels(TwClient& client, std::optional<ChannelVisibility> visibility, bool member,
                         std::optional<std::uint32_t> limit, OutputFormat format);
Result cmd_get_channel(TwClient& client, std::string_view channel);
Result cmd_search_channels(TwClient& client, std::string_view query, bool exact, bool include_archived,
                           std::uint32_t limit);

// 1 to 2147483647 seconds.
std::expected<std::int32_t, CliError> validate_ttl_seconds(std::uint64_t seconds);
std::expected<void, CliError> validate_update_channel_fields(bool name, bool description, bool visibility,
                                                             tw_sdk::TtlChange ttl);
Result cmd_update_channel(TwClient& client, const ChannelsCmd::Update& update);
Result cmd_set_channel_purpose(TwClient& client, std::string_view channel, std::string_view purpose);

// 64 hex (either case) or npub -> lower-case hex.
std::expected<std::string, CliError> normalize_member_pubkey(std::string_view text);
Result cmd_list_channel_members(TwClient& client, std::string_view channel);
Result cmd_add_channel_member(TwClient& client, std::string_view channel, std::string_view pubkey,
                              const std::optional<std::string>& role);
Result cmd_remove_channel_member(TwClient& client, std::string_view channel, std::string_view pubkey);
// The policy must be one of the three; `allowed` is the raw
// TW_ACP_ALLOWED_CHANNEL_ADD_POLICIES value (none: unset or not text).
std::expected<void, CliError> check_add_policy(std::string_view policy, const std::optional<std::string>& allowed);
Result cmd_set_add_policy(TwClient& client, std::string_view policy);

Result cmd_create_channel(TwClient& client, const ChannelsCmd::Create& create);
// Template creation with the roster's limits and where its warning goes
// (the short form: the real limits and stderr).
Result cmd_create_channel_from_template(TwClient& client, const ChannelsCmd::Create& create,
                                        const RosterLimits& limits, std::ostream& warnings);
Result cmd_create_channel_from_template(TwClient& client, const ChannelsCmd::Create& create);

}  // namespace tw_cli::commands::channels
