#pragma once
// The owner's review decision on a pull request at one commit.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nostr/event.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli::commands::pr {

struct Decision {
  bool approved = false;
  std::string event_id;
  std::uint64_t created_at = 0;
};

// 40 or 64 hex characters of either case.
std::expected<void, CliError> validate_commit_sha(std::string_view commit);
// The newest note by the owner naming the pull request in an "e" tag whose
// first "c" tag is the commit and that carries exactly one of the labels
// "approval" and "changes-requested"; equal times go to the greater id.
std::optional<Decision> latest_owner_decision(std::span<const nostr::Event> events, std::string_view pr,
                                              std::string_view owner, std::string_view commit);

}  // namespace tw_cli::commands::pr
