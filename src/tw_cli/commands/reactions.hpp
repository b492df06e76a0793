#pragma once
// `tw reactions`: emoji reactions on one message.
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "tw_cli/commands/families.hpp"

namespace tw_cli::commands::reactions {

Result cmd_add_reaction(TwClient& client, const ReactionsCmd::Add& args);
// Deletes the caller's first reaction on `event` whose content is `emoji`.
Result cmd_remove_reaction(TwClient& client, std::string_view event, std::string_view emoji);
Result cmd_get_reactions(TwClient& client, std::string_view event);

// {"reactions":[{"count","emoji","pubkeys"}, ...]}, groups in byte order of
// their content ("+" for an empty one).
nlohmann::json group_reactions(const std::vector<nlohmann::json>& reactions);

}  // namespace tw_cli::commands::reactions
