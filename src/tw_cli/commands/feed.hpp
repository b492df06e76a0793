#pragma once
// `tw feed`: the caller's activity feed.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tw_cli/commands/families.hpp"
#include "tw_cli/commands/messages.hpp"

namespace tw_cli::commands::feed {

inline constexpr std::array<std::string_view, 4> kFeedTypes = {"mentions", "needs_action", "activity",
                                                               "agent_activity"};

// The pieces of a `--types` text, trimmed, each one of kFeedTypes.
std::expected<std::vector<std::string>, CliError> parse_feed_types(std::string_view text);
Result cmd_get_feed(TwClient& client, const FeedCmd::Get& args, OutputFormat format);

// The feed prints its entries as message listings do.
using messages::format_events;

}  // namespace tw_cli::commands::feed
