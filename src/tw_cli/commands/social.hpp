#pragma once
// `tw social`: plain Nostr notes (kind 1), the contact list (kind 3) and
// NIP-51 / NIP-65 lists and sets, published and read.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "tw_cli/commands/families.hpp"
#include "tw_core/builders.hpp"
#include "tw_core/builders_channel.hpp"
#include "tw_core/builders_message.hpp"

namespace tw_cli::commands::social {

// User "unsupported social list kind {}; supported kinds: ..." outside
// 10000-10003, 30000 and 30003.
std::expected<void, CliError> validate_social_list_kind(std::uint32_t kind);
// A JSON array of non-empty arrays of strings.
std::expected<std::vector<std::vector<std::string>>, CliError> parse_tags_json(std::string_view text);
bool has_d_tag(const std::vector<std::vector<std::string>>& tags);
// The --contacts document: objects {"pubkey","relay_url","petname"} or
// arrays [pubkey, relay_url, petname] of one to three values.
std::expected<std::vector<tw_sdk::ContactEntry>, CliError> parse_contacts_json(std::string_view text);

// The one filter of each read subcommand (checks included).
std::expected<nlohmann::json, CliError> notes_filter(const SocialCmd::GetUserNotes& command);
std::expected<nlohmann::json, CliError> list_filter(const SocialCmd::GetList& command);

Result cmd_set_contact_list(TwClient& client, const SocialCmd::SetContactList& command);
Result cmd_get_user_notes(TwClient& client, const SocialCmd::GetUserNotes& command);
Result cmd_set_list(TwClient& client, const SocialCmd::SetList& command);
Result cmd_get_list(TwClient& client, const SocialCmd::GetList& command);

}  // namespace tw_cli::commands::social
