#pragma once
// Repository announcements (kind 30617): creation, the caller's head, ref
// protection tags and rewrites that bind a channel or change one rule, and
// the `tw repos` commands built from them.
#include <functional>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/event.hpp"
#include "tw_cli/client/error.hpp"
#include "tw_cli/commands/git_cmds.hpp"
#include "tw_cli/commands/git_common.hpp"
#include "tw_core/builders.hpp"

namespace tw_cli::client {
class TwClient;
}

namespace tw_cli::commands::repos {

using client::TwClient;

struct UpsertProtection {
  nostr::Tag tag;
};
struct RemoveProtection {
  std::string pattern;
};
struct BindChannel {
  std::string channel;
};
using RepoUpdate = std::variant<UpsertProtection, RemoveProtection, BindChannel>;

struct CreateInput {
  std::string id;
  std::optional<std::string> name, description;
  std::vector<std::string> clone_urls;
  std::optional<std::string> web;
  std::vector<std::string> relays;
  std::optional<std::string> channel;
};

// The creation tags in their order; the channel stored in canonical form.
std::expected<tw_sdk::EventTemplate, CliError> build_create_announcement(const CreateInput& input);
// The caller's newest genuine announcement of `id` (a forged or foreign
// one reads as absent).
std::expected<std::optional<nostr::Event>, CliError> fetch_own_repo_announcement(const TwClient& client,
                                                                                 std::string_view id);
std::expected<std::vector<nostr::Event>, CliError> parse_events(std::string_view response);
// ["tw-protect", pattern, push:role?, flags...] after the rule check.
std::expected<nostr::Tag, CliError> build_protection_tag(std::string_view pattern, std::optional<std::string_view> push,
                                                         bool no_force_push, bool no_delete, bool require_patch);
struct RewrittenAnnouncement {
  tw_sdk::EventTemplate event;
  std::uint64_t created_at = 0;
};
// The head's tags with the change applied (replaced tags dropped, the new
// one last), at the head's created_at + 1.
std::expected<RewrittenAnnouncement, CliError> build_updated_repo_announcement(const nostr::Event& head,
                                                                               const RepoUpdate& update);
// {"protections","repo_id","unknown_rules","validation_error"}.
std::expected<nlohmann::json, CliError> protection_rules_json(const nostr::Event& event);
std::expected<std::string, CliError> validate_write_response(std::string_view response);
// The caller's head of `id`; NotFound when there is none.
std::expected<nostr::Event, CliError> current_repo(const TwClient& client, std::string_view id);
// Applies the change that `change` makes of the caller's head of `id` as a
// standing write (read again when a read came too late), then prints the
// answer; a change another write replaced before it stood is a Conflict.
std::expected<void, CliError> rewrite_standing(const TwClient& client, std::string_view id,
                                               const std::function<std::expected<RepoUpdate, CliError>(
                                                   const nostr::Event& head)>& change);

}  // namespace tw_cli::commands::repos
