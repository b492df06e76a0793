#pragma once
// `tw dms`: direct message conversations.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw_cli/commands/families.hpp"

namespace tw_cli::commands::dms {

Result cmd_list_dms(TwClient& client, std::optional<std::uint32_t> limit);
Result cmd_open_dm(TwClient& client, const std::vector<std::string>& pubkeys);
Result cmd_add_member(TwClient& client, const DmsCmd::AddMember& args);
Result cmd_hide_dm(TwClient& client, const DmsCmd::Hide& args);

// One listing record as {"created_at","dm_id","participants"}.
nlohmann::json conversation_row(const nlohmann::json& record);
// The "channel_id" the relay named inside a "response:" message, else `fallback`.
std::string dm_id_from_response(std::string_view response, std::string fallback);

}  // namespace tw_cli::commands::dms
