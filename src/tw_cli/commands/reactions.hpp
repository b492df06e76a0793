#pragma once
// `tw reactions`: emoji reactions on one message.
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw_cli/commands/families.hpp"

namespace tw_cli::commands::reactions {

Result cmd_add_reaction(TwClient& client, const ReactionsCmd::Add& args);
// Deletes the caller's reactions on `event` that are `emoji`: its content
// exactly, or a custom emoji of that shortcode ("party" or ":party:"), only
// the image `emoji_url` when given.
Result cmd_remove_reaction(TwClient& client, std::string_view event, std::string_view emoji,
                           const std::optional<std::string>& emoji_url = std::nullopt);
// The newest `limit` (default 5000) reactions, with a note when more exist.
Result cmd_get_reactions(TwClient& client, std::string_view event, std::optional<std::uint32_t> limit = std::nullopt);

// {"reactions":[{"count","emoji","pubkeys"}, ...]}, groups in byte order of
// their content ("+" for an empty one).
nlohmann::json group_reactions(const std::vector<nlohmann::json>& reactions);

}  // namespace tw_cli::commands::reactions
