/*
 * Finds the repository that a channel stands for and can create a default one.
 * resolve_issue_repo_target takes an explicit owner and id, or else hands a channel to
 * resolve_or_ensure_repo_for_channel. That tries, in order, the one authoritative project, the
 * caller's own repository bound to the channel, and the caller's own listed project, for which
 * ensure_default_repo may publish an announcement. The choice itself is made on events already
 * fetched and checked. Owner keys are compared in lower case and channels by their channel_key.
 */
#include "tw_cli/commands/project_channel.hpp"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/projects.hpp"
#include "tw_cli/commands/repos.hpp"

namespace tw_cli::commands::project_channel {
namespace {

// parse_repo_a_tag compares with the same number as text; the two must agree.
constexpr std::uint16_t kKindRepo = 30617;

std::string lower(std::string_view s) { return platform::utf8::to_ascii_lower(s); }

bool is_repo_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Whether the project's author may claim the repository: its author, or a
// key listed in any "maintainers" tag of the announcement.
bool entitled(const nostr::Event& project, const nostr::Event& announcement) {
  std::string author = lower(project.pubkey);
  if (author == lower(announcement.pubkey)) return true;
  for (const auto& t : announcement.tags) {
    if (t.empty() || t[0] != "maintainers") continue;
    // Starts at 1 because element 0 is the tag's name; one tag may list several keys.
    for (std::size_t i = 1; i < t.size(); ++i)
      if (lower(t[i]) == author) return true;
  }
  return false;
}

// An item that does not parse fails the whole call, since a missing announcement could change
// which repository is picked. Events that parse but are not genuine are left out.
std::expected<std::vector<nostr::Event>, CliError> genuine_events(const std::vector<nlohmann::json>& items,
                                                                  std::uint16_t kind) {
  std::vector<nostr::Event> out;
  for (const auto& item : items) {
    auto e = nostr::event_from_json(item.dump());
    if (!e) return std::unexpected(CliError::other("failed to parse relay response: " + e.error().message()));
    if (git::is_genuine(*e, kind)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

// Splits at the first two colons only, so the identifier may itself hold colons: an owner of 64
// characters followed by ":a:b" gives the id "a:b". The owner is lowered to match
// repo_from_announcement; the identifier keeps its case.
std::optional<RepoRef> parse_repo_a_tag(std::string_view value) {
  auto c1 = value.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto c2 = value.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  if (value.substr(0, c1) != "30617") return std::nullopt;
  std::string_view owner = platform::utf8::trim(value.substr(c1 + 1, c2 - c1 - 1));
  std::string_view d = platform::utf8::trim(value.substr(c2 + 1));
  if (owner.size() != 64 || d.empty()) return std::nullopt;
  return RepoRef{lower(owner), std::string(d)};
}

bool project_is_unlisted(const nostr::Event& event) { return projects::project_is_unlisted(event); }
std::optional<std::string> project_dtag(const nostr::Event& event) { return git::first_value(event.tags, "d"); }
std::optional<std::string> project_name(const nostr::Event& event) { return git::first_value(event.tags, "name"); }

// The first "tw-channel" value decides the binding. Unlisted announcements, ones bound elsewhere
// and ones without a "d" tag give none, so callers can use the result as the test for "belongs to
// this channel".
std::optional<RepoRef> repo_from_announcement(const nostr::Event& event, std::string_view channel) {
  if (event.kind != kKindRepo || project_is_unlisted(event)) return std::nullopt;
  auto bound = git::first_value(event.tags, "tw-channel");
  if (!bound || git::channel_key(*bound) != git::channel_key(channel)) return std::nullopt;
  auto d = git::first_value(event.tags, "d");
  if (!d) return std::nullopt;
  return RepoRef{lower(event.pubkey), *d};
}

// A project is authoritative when it names a repository that is bound to the channel and that the
// project's author may claim. None found is an empty optional, not an error; more than one is a
// conflict the user must settle.
std::expected<std::optional<Authoritative>, CliError> pick_authoritative_project(
    std::span<const nostr::Event> projects, std::span<const nostr::Event> repos, std::string_view channel) {
  // Takes the project's "a" tags in order and returns the first that matches an announcement, so a
  // project claims at most one repository. Malformed coordinates and ones of other channels are
  // passed over.
  auto claim = [&](const nostr::Event& project) -> std::optional<RepoRef> {
    if (project_is_unlisted(project)) return std::nullopt;
    for (const auto& t : project.tags) {
      if (t.size() < 2 || t[0] != "a") continue;
      auto coord = parse_repo_a_tag(t[1]);
      if (!coord) continue;
      for (const auto& ann : repos) {
        auto repo = repo_from_announcement(ann, channel);
        if (repo && repo->owner == coord->owner && repo->id == coord->id && entitled(project, ann)) return repo;
      }
    }
    return std::nullopt;
  };
  std::optional<Authoritative> found;
  for (const auto& p : projects) {
    auto repo = claim(p);
    if (!repo) continue;
    // Projects are counted, not repositories: two projects that claim the same repository also
    // conflict.
    if (found)
      return std::unexpected(CliError::conflict("channel " + std::string(channel) +
                                                " has multiple authoritative projects; pass --repo-owner and --repo-id"));
    found = Authoritative{p, std::move(*repo)};
  }
  return found;
}

// A slug that is already a valid id is kept unchanged. Otherwise each run of unsuitable characters
// becomes one "-", and none is put at the start: "My App!! v2" becomes "My-App-v2".
std::expected<std::string, CliError> repo_id_from_project_slug(std::string_view slug) {
  if (validate::validate_repo_id(slug)) return std::string(slug);
  std::string out;
  std::size_t pos = 0;
  while (pos < slug.size()) {
    // Each pass adds at most one ASCII character, so the id cannot grow past 64 bytes.
    if (out.size() >= 64) break;
    std::size_t start = pos;
    platform::utf8::next_char(slug, pos);
    // A step of one byte means a single-byte character; a longer one is replaced as a whole, not
    // byte by byte.
    if (pos == start + 1 && is_repo_id_char(slug[start])) {
      out += slug[start];
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  // Leading dots are dropped, so "..a" becomes "a"; a text of dots alone becomes empty. The final
  // validation then decides whether what is left will do.
  std::size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  if (!out.empty() && out.back() == '-') out.pop_back();
  if (auto ok = validate::validate_repo_id(out); !ok) return std::unexpected(ok.error());
  return out;
}

std::string truncate_repo_name(std::string_view name) {
  constexpr std::size_t kMax = 128;
  if (name.size() <= kMax) return std::string(name);
  // The byte at p is the first one dropped. While it is a UTF-8 continuation byte the cut moves
  // back to the start of that character: with a three-byte character at bytes 127 to 129, p goes
  // from 128 to 127 and the character is left out whole.
  std::size_t p = kMax;
  while (p > 0 && (static_cast<unsigned char>(name[p]) & 0xC0) == 0x80) --p;
  return std::string(name.substr(0, p));
}

// No binding and a binding to another channel are separate conflicts, so that the message can tell
// the user which it is. The "<unknown>" fallback serves the message alone.
std::expected<void, CliError> require_repo_channel_binding(const nostr::Event& announcement, std::string_view channel) {
  std::string d = git::first_value(announcement.tags, "d").value_or("<unknown>");
  auto bound = git::first_value(announcement.tags, "tw-channel");
  if (!bound)
    return std::unexpected(CliError::conflict("repository " + d + " has no channel binding; bind it to " +
                                              std::string(channel) + " or pass --repo-owner and --repo-id"));
  if (git::channel_key(*bound) != git::channel_key(channel))
    return std::unexpected(CliError::conflict("repository " + d + " is already bound to channel " + *bound +
                                              "; pass --repo-owner and --repo-id"));
  return {};
}

std::expected<std::vector<nostr::Event>, CliError> fetch_channel_repos(const TwClient& client, std::string_view channel) {
  auto found = client.query_all_bounded({{"kinds", {kKindRepo}}, {"#tw-channel", {git::channel_key(channel)}}},
                                        projects::kExhaustiveBound);
  if (!found) return std::unexpected(found.error());
  return genuine_events(*found, kKindRepo);
}

// Reuses the caller's repository of the derived id if it is bound to this channel, or else
// announces a new one. Adding it to the channel's project is an extra attempt whose result is
// dropped, so a failure there does not fail the call.
std::expected<RepoRef, CliError> ensure_default_repo(const TwClient& client, std::string_view channel,
                                                     const nostr::Event& project) {
  auto slug = project_dtag(project);
  if (!slug) return std::unexpected(CliError::other("project announcement is missing its d tag"));
  auto id = repo_id_from_project_slug(*slug);
  if (!id) return std::unexpected(id.error());
  std::string name = truncate_repo_name(project_name(project).value_or(*slug));
  auto existing = repos::fetch_own_repo_announcement(client, *id);
  if (!existing) return std::unexpected(existing.error());
  // Announcements of this kind are replaceable by author and id, so publishing again would
  // supersede the existing one along with its channel binding. It is reused, or refused if bound
  // elsewhere.
  if (*existing) {
    if (auto ok = require_repo_channel_binding(**existing, channel); !ok) return std::unexpected(ok.error());
    (void)projects::try_add_own_repo_to_channel_project(client, channel, *id);
    return RepoRef{lower((*existing)->pubkey), *id};
  }
  repos::CreateInput in;
  in.id = *id;
  in.name = name;
  in.channel = std::string(channel);
  auto event = repos::build_create_announcement(in);
  if (!event) return std::unexpected(event.error());
  auto signed_event = client.sign_event(*event);
  if (!signed_event) return std::unexpected(signed_event.error());
  auto answer = client.submit_event(std::move(*signed_event));
  if (!answer) return std::unexpected(answer.error());
  // Read back after submitting, so that the relay's answer and the announcement it now serves are
  // both checked before the id is returned or added to a project.
  auto head = repos::fetch_own_repo_announcement(client, *id);
  if (!head) return std::unexpected(head.error());
  if (auto ok = projects::verify_default_repo_write(*answer, *head, channel); !ok) return std::unexpected(ok.error());
  (void)projects::try_add_own_repo_to_channel_project(client, channel, *id);
  return RepoRef{lower(client.pubkey_hex()), *id};
}

std::expected<RepoRef, CliError> resolve_or_ensure_repo_for_channel(const TwClient& client, std::string_view channel_text) {
  if (auto ok = validate::validate_uuid(channel_text); !ok) return std::unexpected(ok.error());
  // Normalised once here, so that the queries and comparisons below use the same form.
  std::string channel = git::channel_key(channel_text);
  auto found_projects = projects::fetch_projects_for_channel(client, channel);
  if (!found_projects) return std::unexpected(found_projects.error());
  auto channel_repos = fetch_channel_repos(client, channel);
  if (!channel_repos) return std::unexpected(channel_repos.error());
  auto picked = pick_authoritative_project(*found_projects, *channel_repos, channel);
  if (!picked) return std::unexpected(picked.error());
  // An authoritative project comes before the caller's own repository, whoever its author is.
  if (*picked) return (*picked)->repo;

  std::string me = lower(client.pubkey_hex());
  // The first own announcement that is bound to the channel wins, in the order the query gave
  // them.
  for (const auto& ann : *channel_repos) {
    if (lower(ann.pubkey) != me) continue;
    if (auto repo = repo_from_announcement(ann, channel)) {
      (void)projects::try_add_own_repo_to_channel_project(client, channel, repo->id);
      return *repo;
    }
  }
  // Last resort, and the one path here that may create a repository; it needs a listed project by
  // the caller, so others' projects do not trigger it.
  for (const auto& p : *found_projects) {
    if (lower(p.pubkey) == me && !project_is_unlisted(p)) return ensure_default_repo(client, channel, p);
  }
  return std::unexpected(CliError::user("this channel is not a project home; pass --repo-owner and --repo-id"));
}

}  // namespace tw_cli::commands::project_channel

namespace tw_cli::commands::issues {

// An explicit owner and id win and are returned without asking the relay, even if a channel is
// given too. One without the other is an error rather than a reason to fall back to the channel.
std::expected<project_channel::RepoRef, CliError> resolve_issue_repo_target(
    const client::TwClient& client, const std::optional<std::string>& repo_owner,
    const std::optional<std::string>& repo_id, const std::optional<std::string>& channel) {
  // Options that are blank after trimming count as not given.
  auto present = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string_view t = platform::utf8::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  auto owner = present(repo_owner);
  auto id = present(repo_id);
  if (owner && id) return project_channel::RepoRef{*owner, *id};
  if (owner || id) return std::unexpected(CliError::user("provide both --repo-owner and --repo-id, or --channel"));
  std::optional<std::string> target = present(channel);
  if (!target) {
    // Consulted just when no channel option was given. Unlike the options the value is not
    // trimmed; it goes to the UUID check as it stands.
    const char* env = std::getenv("TW_GIT_ORIGIN_CHANNEL_ID");
    if (env && platform::utf8::is_valid(env)) target = std::string(env);
  }
  if (!target)
    return std::unexpected(
        CliError::user("provide --repo-owner and --repo-id, or --channel (or set TW_GIT_ORIGIN_CHANNEL_ID)"));
  return project_channel::resolve_or_ensure_repo_for_channel(client, *target);
}

}  // namespace tw_cli::commands::issues
