#pragma once
// Project records (kind 30621): reading heads and the projects of a channel,
// the rewrite rule (strictly newer than the head, duplicates are conflicts),
// adding repositories to the caller's own project, and the `tw projects`
// commands.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "tw_cli/client/error.hpp"
#include "tw_core/builders.hpp"
#include "tw_core/builders_project.hpp"

namespace tw_cli::client {
class TwClient;
}

namespace tw_cli::commands::projects {

using client::TwClient;

inline constexpr std::uint32_t kExhaustiveBound = 10000;

std::expected<std::vector<nostr::Event>, CliError> parse_events(std::string_view response);
// The newest genuine head of (owner or the caller, slug).
std::expected<std::optional<nostr::Event>, CliError> fetch_project(const TwClient& client,
                                                                   const std::optional<std::string>& owner,
                                                                   std::string_view slug);
// The genuine projects that name the channel in a "tw-channel" tag, in the
// relay's order (unlisted ones included).
std::expected<std::vector<nostr::Event>, CliError> fetch_projects_for_channel(const TwClient& client,
                                                                              std::string_view channel);
std::optional<std::string> project_slug(const nostr::Event& event);
bool project_is_unlisted(const nostr::Event& event);

std::expected<void, CliError> validate_project_slug(std::string_view slug);
std::expected<void, CliError> validate_visibility(std::string_view text);
std::expected<tw_sdk::builders::ProjectMemberCoord, CliError> expand_repo_coord(std::string_view arg,
                                                                                 std::string_view owner_hex);
std::expected<nostr::Tag, CliError> make_tag(std::vector<std::string> parts);

// max(now, head + 1).
std::expected<std::uint64_t, CliError> next_timestamp(const nostr::Event& head, std::uint64_t now);
struct ProjectVersion {
  tw_sdk::EventTemplate event;
  std::optional<std::uint64_t> created_at;  // none: the signing time
};
std::expected<ProjectVersion, CliError> rebuild_project(std::string content, nostr::Tags tags,
                                                        std::uint64_t created_at);
std::expected<void, CliError> submit_project(const TwClient& client, const ProjectVersion& version,
                                             const std::optional<std::string>& link_d);
// The raw answer of the write.
std::expected<std::string, CliError> add_repos_to_own_project(const TwClient& client, std::string_view slug,
                                                              std::span<const std::string> repos);
// Lists one repository in the caller's own listed project of the channel.
std::expected<void, CliError> try_add_own_repo_to_channel_project(const TwClient& client, std::string_view channel,
                                                                   std::string_view repo);
std::expected<void, CliError> verify_default_repo_write(std::string_view answer,
                                                        const std::optional<nostr::Event>& head,
                                                        std::string_view channel);

}  // namespace tw_cli::commands::projects
