#pragma once
// The committer identity of `tw patches send`.
#include <expected>
#include <string_view>

#include "tw_cli/client/error.hpp"
#include "tw_core/builders_git.hpp"

namespace tw_cli::commands::patches {

// "name|email|timestamp|tz-offset-minutes", split at every "|" (empty
// pieces count); exactly four pieces.
std::expected<tw_sdk::builders::GitCommitter, CliError> parse_committer(std::string_view text);

}  // namespace tw_cli::commands::patches
