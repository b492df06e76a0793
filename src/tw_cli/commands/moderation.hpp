#pragma once
// `tw moderation`: the community's moderation queue, its actions (kinds
// 9040-9044) and the lists of restricted members and past actions.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tw_cli/commands/families.hpp"

namespace tw_cli::commands::moderation {

// The absolute expiry: now + expires_in when given, else expires_at. A sum
// that overflows or any value below 0 is a user error, since the relay only
// takes an unsigned time that fits a signed 64-bit value.
std::expected<std::optional<std::int64_t>, CliError> resolve_expiry(std::optional<std::int64_t> expires_in,
                                                                    std::optional<std::int64_t> expires_at,
                                                                    std::int64_t now);

// The relay paths of the reads.
std::string reports_path(const ModerationCmd::Reports& command);
std::string audit_path(const ModerationCmd::Audit& command);

Result cmd_reports(TwClient& client, const ModerationCmd::Reports& command);
Result cmd_resolve(TwClient& client, const ModerationCmd::Resolve& command);
Result cmd_ban(TwClient& client, const ModerationCmd::Ban& command, std::int64_t now);
Result cmd_audit(TwClient& client, const ModerationCmd::Audit& command);

}  // namespace tw_cli::commands::moderation
