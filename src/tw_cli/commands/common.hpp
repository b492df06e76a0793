#pragma once
// Helpers shared by the git collaboration commands.
#include <expected>
#include <string>
#include <string_view>

#include "tw_cli/client/error.hpp"
#include "tw_core/builders.hpp"

namespace tw_cli::commands {

// Marks a git event with the conversation that produced it: ["h", channel]
// from TW_GIT_ORIGIN_CHANNEL_ID (canonical UUID), else ["tw-origin-agent",
// name] from TW_GIT_ORIGIN_AGENT_NAME, else nothing.
std::expected<tw_sdk::EventTemplate, CliError> with_git_provenance(tw_sdk::EventTemplate event);

// The relay's answer to an addressable write: the normalised answer, Other
// when refused or not JSON, Conflict (with `conflict_message`) for a
// duplicate or dominated write.
std::expected<std::string, CliError> parse_write_response(std::string_view text,
                                                          std::string_view conflict_message);

}  // namespace tw_cli::commands
