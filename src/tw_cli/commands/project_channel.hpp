#pragma once
// Projects, repositories and channels: the one project that is
// authoritative for a channel, the repository id derived from a slug, the
// binding check, and the repository an issue filed from a channel goes to
// (created as the project's default repository when there is none).
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/event.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli::client {
class TwClient;
}

namespace tw_cli::commands::project_channel {

using client::TwClient;

struct RepoRef {
  std::string owner;  // 64 lower-case hex
  std::string id;
  bool operator==(const RepoRef&) const = default;
};

std::optional<RepoRef> parse_repo_a_tag(std::string_view value);
// The repository of a genuine, listed announcement bound to the channel.
std::optional<RepoRef> repo_from_announcement(const nostr::Event& event, std::string_view channel);
bool project_is_unlisted(const nostr::Event& event);
std::optional<std::string> project_dtag(const nostr::Event& event);
std::optional<std::string> project_name(const nostr::Event& event);

struct Authoritative {
  nostr::Event project;
  RepoRef repo;
};
std::expected<std::optional<Authoritative>, CliError> pick_authoritative_project(
    std::span<const nostr::Event> projects, std::span<const nostr::Event> repos, std::string_view channel);

std::expected<std::string, CliError> repo_id_from_project_slug(std::string_view slug);
std::string truncate_repo_name(std::string_view name);
std::expected<void, CliError> require_repo_channel_binding(const nostr::Event& announcement, std::string_view channel);

std::expected<std::vector<nostr::Event>, CliError> fetch_channel_repos(const TwClient& client, std::string_view channel);
std::expected<RepoRef, CliError> ensure_default_repo(const TwClient& client, std::string_view channel,
                                                     const nostr::Event& project);
std::expected<RepoRef, CliError> resolve_or_ensure_repo_for_channel(const TwClient& client, std::string_view channel);

}  // namespace tw_cli::commands::project_channel

namespace tw_cli::commands::issues {
// The repository an issue goes to: both options, or the channel (option,
// else TW_GIT_ORIGIN_CHANNEL_ID) through the channel resolution.
std::expected<project_channel::RepoRef, CliError> resolve_issue_repo_target(
    const client::TwClient& client, const std::optional<std::string>& repo_owner,
    const std::optional<std::string>& repo_id, const std::optional<std::string>& channel);
}  // namespace tw_cli::commands::issues
