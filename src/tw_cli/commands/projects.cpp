/*
 * Defines, parses and runs the `tw projects` subcommands, which read and write project events on a
 * relay. The parsed arguments become one alternative of a variant, and dispatch hands it to its
 * handler. A project is a single event whose tags carry its metadata and members, so a change
 * rewrites the whole tag list and has to carry over what it does not touch. Creation signs and
 * submits a fresh event; membership changes, updates and deletion go through
 * write_record_standing, which calls back to build each version from a head read at that moment.
 * Channel requests only send an ephemeral draft to the owner.
 */
#include "tw_cli/commands/projects.hpp"

#include <algorithm>
#include <functional>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/agent_management.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/links.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/standing.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/common.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_cli/commands/project_channel.hpp"
#include "tw_cli/commands/repos.hpp"
#include "tw_core/builders_workflow.hpp"

namespace tw_cli {

// The first string of an option or flag is the key that from_matches looks up, and the second is
// what the user types: `--home-channel` is read back as "home_channel". A key renamed here has to
// be renamed there too, since nothing ties the two together at compile time.
void ProjectsCmd::define(args::CommandDef& family) {
  using args::ArgDef;
  // Shared by the subcommands that address one project. The key is "slug" for all of them, which
  // lets from_matches read it once before it knows the subcommand; list and add-channel do not
  // declare it.
  auto slug = [](std::string help) { return ArgDef::positional("slug", "SLUG", std::move(help)).req(); };
  auto owner = [] {
    return ArgDef::option("owner", "owner", "OWNER", "Owner pubkey (64-char hex). Defaults to the current identity");
  };
  // One list serves both create and update, so the two accept the same words. The handlers test
  // the value again with validate_visibility, which has to be extended together with this list.
  std::vector<args::PossibleValue> visibility{{"listed", "Project appears in public listings (default)"},
                                              {"unlisted", "Project is hidden from public listings"}};

  args::CommandDef create;
  create.name = "create";
  create.about = "Create a new multi-repo project (NIP-MP kind:30621)";
  create.long_about =
      "Create a new multi-repo project (NIP-MP kind:30621)\n\nWith no `--repo`, creates a default repository bound to "
      "`--channel`. Fails with Conflict if the project already exists.";
  create.arg(slug("Project identifier (slug), up to 1024 bytes"));
  create.arg(ArgDef::option("repo", "repo", "REPO",
                            "Member repository coordinate: bare Tarnwick repo id (e.g. `tw`) or full "
                            "`30617:<owner-hex>:<repo-d>` for cross-owner or colon-bearing repo ids. Omit to create a "
                            "default repository named after the slug (requires `--channel`)")
                 .many());
  create.arg(ArgDef::option("name", "name", "NAME", "Display name (≤256 bytes)"));
  create.arg(ArgDef::option("description", "description", "DESCRIPTION", "Description (≤2048 bytes)"));
  create.arg(ArgDef::option("channel", "channel", "CHANNEL", "Associated Tarnwick channel UUID"));
  create.arg(ArgDef::option("visibility", "visibility", "VISIBILITY", "Visibility: `listed` (default) or `unlisted`")
                 .values(visibility));
  family.subcommand(std::move(create));

  args::CommandDef get;
  get.name = "get";
  get.about = "Get a project by slug";
  get.arg(slug("Project slug"));
  get.arg(owner());
  family.subcommand(std::move(get));

  args::CommandDef list;
  list.name = "list";
  list.about = "List projects";
  list.arg(owner());
  list.arg(ArgDef::option("limit", "limit", "LIMIT", "Maximum number of results").checked(args::check_u32));
  family.subcommand(std::move(list));

  args::CommandDef add_repo;
  add_repo.name = "add-repo";
  add_repo.about = "Add one or more member repositories to a project";
  add_repo.arg(slug("Project slug"));
  add_repo.arg(ArgDef::option("repo", "repo", "REPO",
                              "Member repository coordinate (bare id or full `30617:<owner-hex>:<repo-d>`)")
                   .req()
                   .many());
  family.subcommand(std::move(add_repo));

  args::CommandDef add_channel;
  add_channel.name = "add-channel";
  add_channel.about = "Draft a project-linked channel for owner review in Tarnwick Desktop";
  add_channel.arg(
      ArgDef::option("home_channel", "home-channel", "HOME_CHANNEL", "Project home channel UUID from the current ACP [Context]")
          .req());
  add_channel.arg(ArgDef::option("name", "name", "NAME", "New channel name").req());
  add_channel.arg(ArgDef::option("description", "description", "DESCRIPTION", "Optional channel description"));
  add_channel.arg(ArgDef::option("visibility", "visibility", "VISIBILITY", "Channel visibility")
                      .values({{"open", ""}, {"private", ""}})
                      .with_default("open"));
  add_channel.arg(ArgDef::option("ttl", "ttl", "TTL", "Optional temporary-channel lifetime in seconds")
                      .checked(args::check_i64)
                      .hyphen_values());
  add_channel.arg(ArgDef::option("template", "template", "TEMPLATE", "Optional Desktop channel-template name"));
  family.subcommand(std::move(add_channel));

  args::CommandDef remove_repo;
  remove_repo.name = "remove-repo";
  remove_repo.about = "Remove one or more member repositories from a project";
  remove_repo.arg(slug("Project slug"));
  remove_repo.arg(ArgDef::option("repo", "repo", "REPO",
                                 "Member repository coordinate to remove (bare id or full `30617:<owner-hex>:<repo-d>`)")
                      .req()
                      .many());
  family.subcommand(std::move(remove_repo));

  args::CommandDef update;
  update.name = "update";
  update.about = "Update project metadata (at least one setter or clearer required)";
  update.arg(slug("Project slug"));
  update.arg(ArgDef::option("name", "name", "NAME", "Set the display name"));
  // Setting and clearing the same field exclude each other here because cmd_update does not
  // arbitrate: given both, it would drop the old tag and still append the new value, so the clear
  // would silently lose.
  update.arg(ArgDef::flag("clear_name", "clear-name", "Remove the display name").conflicts_with("name"));
  update.arg(ArgDef::option("description", "description", "DESCRIPTION", "Set the description"));
  update.arg(ArgDef::flag("clear_description", "clear-description", "Remove the description").conflicts_with("description"));
  update.arg(ArgDef::option("channel", "channel", "CHANNEL", "Set the associated Tarnwick channel UUID"));
  update.arg(ArgDef::flag("clear_channel", "clear-channel", "Remove the associated channel").conflicts_with("channel"));
  update.arg(ArgDef::option("visibility", "visibility", "VISIBILITY", "Set visibility: `listed` or `unlisted`")
                 .values(visibility));
  update.arg(ArgDef::flag("clear_visibility", "clear-visibility",
                          "Remove the visibility tag (absence defaults to `listed`)")
                 .conflicts_with("visibility"));
  // Asks for at least one of the eight setters and clearers. cmd_update repeats the test on the
  // finished struct, so a new field has to be added in both places.
  update.group({"mutation",
                {"name", "clear_name", "description", "clear_description", "channel", "clear_channel", "visibility",
                 "clear_visibility"},
                true});
  family.subcommand(std::move(update));

  args::CommandDef del;
  del.name = "delete";
  del.about = "Delete a project (head-based tombstone; verified after submit)";
  del.arg(slug("Project slug"));
  family.subcommand(std::move(del));
}

// Only copies arguments into the matching struct; slug length, UUIDs and coordinates are left to
// the handlers, which can report them as ordinary errors. A missing subcommand and an unknown name
// both end in a user error.
std::expected<ProjectsCmd, CliError> ProjectsCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  const std::string& sub = family.subcommand_name();
  if (!m) return std::unexpected(CliError::user("error: 'tw projects' requires a subcommand"));
  // Read before the subcommand is known. The list and add-channel branches take no slug and do not
  // use this value.
  std::string slug = m->value("slug").value_or("");
  ProjectsCmd out;
  if (sub == "create") {
    out.cmd = Create{slug, m->values("repo"), m->value("name"), m->value("description"), m->value("channel"),
                     m->value("visibility")};
  } else if (sub == "get") {
    out.cmd = Get{slug, m->value("owner")};
  } else if (sub == "list") {
    std::optional<std::uint32_t> limit;
    // std::stoul throws on text that is not a number, and the cast would cut off anything above 32
    // bits. The conversion therefore relies on the check_u32 attached to the option in define.
    if (auto v = m->value("limit")) limit = static_cast<std::uint32_t>(std::stoul(*v));
    out.cmd = List{m->value("owner"), limit};
  } else if (sub == "add-repo") {
    out.cmd = AddRepo{slug, m->values("repo")};
  } else if (sub == "add-channel") {
    AddChannel a;
    a.home_channel = m->value("home_channel").value_or("");
    a.name = m->value("name").value_or("");
    a.description = m->value("description");
    a.visibility = m->value("visibility").value_or("open");
    if (auto v = m->value("ttl")) a.ttl = std::stoll(*v);
    a.template_name = m->value("template");
    out.cmd = std::move(a);
  } else if (sub == "remove-repo") {
    out.cmd = RemoveRepo{slug, m->values("repo")};
  } else if (sub == "update") {
    Update u;
    u.slug = slug;
    u.name = m->value("name");
    u.description = m->value("description");
    u.channel = m->value("channel");
    u.visibility = m->value("visibility");
    u.clear_name = m->flag("clear_name");
    u.clear_description = m->flag("clear_description");
    u.clear_channel = m->flag("clear_channel");
    u.clear_visibility = m->flag("clear_visibility");
    out.cmd = std::move(u);
  } else if (sub == "delete") {
    out.cmd = Delete{slug};
  } else {
    return std::unexpected(CliError::user("error: unrecognized subcommand '" + sub + "'"));
  }
  return out;
}

namespace commands::projects {
namespace {

constexpr std::uint16_t kKindProject = tw_sdk::builders::kKindProject;
constexpr std::string_view kProjectConflict = "project changed concurrently; retry";

void print_line(const std::string& text) { std::cout << text << '\n' << std::flush; }

std::string dq(std::string_view text) { return platform::utf8::quoted(text); }

// Lower case matters because the result is compared as text with lower-cased event authors and is
// built into member coordinates, where a difference in case would make one key look like two.
std::string own_hex(const TwClient& client) { return platform::utf8::to_ascii_lower(client.pubkey_hex()); }

// Guards against an empty tag, but looks at the name alone. Code that goes on to read t[1] has to
// test the size itself, as member_values does.
bool names(const nostr::Tag& tag, std::string_view name) { return !tag.empty() && tag[0] == name; }

// Stops at the first argument that does not parse, so callers get either the full list in argument
// order or an error, not a partial list. The owner is used only for bare ids.
std::expected<std::vector<tw_sdk::builders::ProjectMemberCoord>, CliError> expand_all(
    std::span<const std::string> repos, std::string_view owner) {
  std::vector<tw_sdk::builders::ProjectMemberCoord> out;
  for (const auto& r : repos) {
    auto c = expand_repo_coord(r, owner);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Works on expanded coordinates rather than on the raw arguments, so `tw` and `30617:<own hex>:tw`
// given together are caught as the same repository. The pairwise search is quadratic, which is
// fine for a list typed on a command line.
std::expected<void, CliError> refuse_duplicates(std::span<const tw_sdk::builders::ProjectMemberCoord> coords) {
  for (std::size_t i = 0; i < coords.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (coords[i].coordinate == coords[j].coordinate)
        return std::unexpected(
            CliError::user("duplicate --repo coordinate in this invocation: " + dq(coords[i].coordinate)));
  return {};
}

// For commands that need an existing project of the caller. A failed read and a project that is
// not there stay apart: the first passes its own error on, the second becomes not found. The
// double dereference goes through the expected and then the optional.
std::expected<nostr::Event, CliError> require_head(const TwClient& client, std::string_view slug) {
  auto head = fetch_project(client, std::nullopt, slug);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::unexpected(CliError::not_found("project " + dq(slug) + " not found"));
  return std::move(**head);
}

// Gives the coordinates as raw tag text, in tag order and with repeats kept. An "a" tag without a
// value is passed over, so indexing t[1] stays in range.
std::vector<std::string> member_values(const nostr::Event& head) {
  std::vector<std::string> out;
  for (const auto& t : head.tags)
    if (names(t, "a") && t.size() >= 2) out.push_back(t[1]);
  return out;
}

}  // namespace

std::expected<std::vector<nostr::Event>, CliError> parse_events(std::string_view response) {
  return git::parse_events(response);
}

// Has three outcomes: an error when the owner is malformed or the read fails, an empty optional
// when no matching event came back, and otherwise the head. Callers have to test both layers
// before using the event. Without an owner, the caller's own key is used.
std::expected<std::optional<nostr::Event>, CliError> fetch_project(const TwClient& client,
                                                                   const std::optional<std::string>& owner,
                                                                   std::string_view slug) {
  std::string author = own_hex(client);
  if (owner) {
    auto o = validate::canonical_hex64(*owner);
    if (!o) return std::unexpected(o.error());
    author = *o;
  }
  // Kind, author and "d" value together identify one addressable project, so a limit of one is
  // enough.
  std::vector<nlohmann::json> filters{
      {{"kinds", {kKindProject}}, {"authors", {author}}, {"#d", {std::string(slug)}}, {"limit", 1}}};
  auto answer = client.query_multi(filters);
  if (!answer) return std::unexpected(answer.error());
  auto events = git::parse_events(*answer);
  if (!events) return std::unexpected(events.error());
  // The answer is filtered again with the same kind, author and slug that were asked for, so the
  // result does not depend on the relay having applied the filter exactly.
  return git::newest_genuine(std::move(*events), kKindProject, author, slug);
}

// Returns projects of any author, listed or not. Callers that care about ownership or visibility,
// such as cmd_create and try_add_own_repo_to_channel_project, filter the result themselves.
std::expected<std::vector<nostr::Event>, CliError> fetch_projects_for_channel(const TwClient& client,
                                                                              std::string_view channel) {
  // The same normalised key goes into the query and into the comparison below. Tag values are
  // passed through channel_key as well, so two spellings that give the same key still match.
  std::string key = git::channel_key(channel);
  auto found = client.query_all_bounded({{"kinds", {kKindProject}}, {"#tw-channel", {key}}}, kExhaustiveBound);
  if (!found) return std::unexpected(found.error());
  std::vector<nostr::Event> out;
  for (const auto& item : *found) {
    auto e = nostr::event_from_json(item.dump());
    // One unreadable event fails the whole call instead of being skipped. With a gap in the list,
    // cmd_create could conclude that the caller has no project for the channel and make a second
    // one.
    if (!e) return std::unexpected(CliError::other("failed to parse relay response: " + e.error().message()));
    bool homed = std::any_of(e->tags.begin(), e->tags.end(), [&](const nostr::Tag& t) {
      return names(t, "tw-channel") && t.size() >= 2 && git::channel_key(t[1]) == key;
    });
    if (homed && git::is_genuine(*e, kKindProject)) out.push_back(std::move(*e));
  }
  return out;
}

std::optional<std::string> project_slug(const nostr::Event& event) { return git::first_value(event.tags, "d"); }

// Only the exact value "unlisted" hides a project. A missing tag, a tag without a value or any
// other word counts as listed, which is why update can clear the visibility tag to return to the
// default.
bool project_is_unlisted(const nostr::Event& event) {
  return std::any_of(event.tags.begin(), event.tags.end(), [](const nostr::Tag& t) {
    return t.size() >= 2 && t[0] == "tw-visibility" && t[1] == "unlisted";
  });
}

// The limit counts bytes, not characters: a slug of 400 three-byte characters is 1200 bytes and is
// refused. The message spells out 1024, so a change of kMaxProjectSlugBytes needs a change of the
// text too.
std::expected<void, CliError> validate_project_slug(std::string_view slug) {
  if (slug.empty()) return std::unexpected(CliError::user("project slug must not be empty"));
  if (slug.size() > tw_sdk::builders::kMaxProjectSlugBytes)
    return std::unexpected(CliError::user("project slug must not exceed 1024 bytes (got " +
                                          std::to_string(slug.size()) + ")"));
  return {};
}

std::expected<void, CliError> validate_visibility(std::string_view text) {
  if (text == "listed" || text == "unlisted") return {};
  return std::unexpected(CliError::user("visibility must be 'listed' or 'unlisted' (got " + dq(text) + ")"));
}

std::expected<tw_sdk::builders::ProjectMemberCoord, CliError> expand_repo_coord(std::string_view arg,
                                                                                 std::string_view owner_hex) {
  // A bare id is 1 to 64 characters from letters, digits, dot, underscore and hyphen. A colon
  // rules it out, so a full coordinate is not mistaken for an id and prefixed a second time.
  bool bare = !arg.empty() && arg.size() <= 64 && std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  // With an owner of `ab…`, the argument `tw` becomes `30617:ab…:tw`, while `30617:cd…:tw` passes
  // through unchanged. An empty or overlong id, or one with other characters, also passes through
  // and has to stand up as a full coordinate in parse_full.
  std::string text = bare ? "30617:" + std::string(owner_hex) + ":" + std::string(arg) : std::string(arg);
  auto coord = tw_sdk::builders::ProjectMemberCoord::parse_full(text);
  if (!coord) return std::unexpected(CliError::user("invalid repo coordinate: " + coord.error().message()));
  return std::move(*coord);
}

std::expected<nostr::Tag, CliError> make_tag(std::vector<std::string> parts) {
  auto t = tw_sdk::builders::tag(std::span<const std::string>(parts));
  if (!t) return std::unexpected(CliError::other("tag construction failed: " + t.error().message()));
  return std::move(*t);
}

// A replacing version has to be dated after the head. A head already at the largest 64-bit value
// leaves no later time, so it is refused before created_after is asked for one.
std::expected<std::uint64_t, CliError> next_timestamp(const nostr::Event& head, std::uint64_t now) {
  if (head.created_at == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(CliError::other("project timestamp cannot be advanced"));
  return created_after(head.created_at, now);
}

std::expected<ProjectVersion, CliError> rebuild_project(std::string content, nostr::Tags tags,
                                                        std::uint64_t created_at) {
  // The tags usually come from the previous head, so any "auth" tag in them belongs to that older
  // event. It is removed before the builder validates the list and is not carried into the new
  // version.
  std::erase_if(tags, [](const nostr::Tag& t) { return names(t, "auth"); });
  auto event = tw_sdk::builders::build_project_with_tags(std::move(content), std::move(tags));
  if (!event) return std::unexpected(CliError::other("envelope validation failed: " + event.error().message()));
  return ProjectVersion{std::move(*event), created_at};
}

std::expected<void, CliError> submit_project(const TwClient& client, const ProjectVersion& version,
                                             const std::optional<std::string>& link_d) {
  auto signed_event = client.sign_event(version.event, version.created_at);
  if (!signed_event) return std::unexpected(signed_event.error());
  // The author has to be read here because the next statement moves the signed event away. It is
  // needed afterwards for the project link.
  std::string author = platform::utf8::to_ascii_lower(signed_event->pubkey);
  auto answer = client.submit_event(std::move(*signed_event));
  if (!answer) return std::unexpected(answer.error());
  auto normalised = commands::parse_write_response(*answer, kProjectConflict);
  if (!normalised) return std::unexpected(normalised.error());
  // The link is added only when the caller passed an id for it. cmd_create leaves it out for slugs
  // that cannot be used in a link, and the plain answer is printed instead.
  if (link_d) print_line(create_response_with_id_if_accepted(*normalised, "link", links::project_link(author, *link_d)));
  else print_line(*normalised);
  return {};
}

// A change of the caller's project `slug` made to the version read, as a
// standing write: `change` gives the new tags from the head (read again
// when a read came too late); the answer once the version stands.
std::expected<std::string, CliError> change_own_project(
    const TwClient& client, std::string_view slug,
    const std::function<std::expected<nostr::Tags, CliError>(const nostr::Event& head)>& change) {
  tw_cli::client::RecordWrite write;
  write.lost = std::string(kProjectConflict);
  write.show_refusal = false;
  // The head is read inside the callback, not before it, so each call applies the change to the
  // tags of the version it is about to replace. Tags captured once outside would undo whatever
  // another writer stored in the meantime.
  write.build = [&]() -> std::expected<tw_cli::client::NextVersion, CliError> {
    auto head = require_head(client, slug);
    if (!head) return std::unexpected(head.error());
    // Only the refusal matters here; the computed time is dropped. NextVersion below receives the
    // time of the head being replaced, not a time for the new event.
    if (auto advanced = next_timestamp(*head, git::now_secs()); !advanced) return std::unexpected(advanced.error());
    auto tags = change(*head);
    if (!tags) return std::unexpected(tags.error());
    auto version = rebuild_project(head->content, std::move(*tags), head->created_at);
    if (!version) return std::unexpected(version.error());
    return tw_cli::client::NextVersion{std::move(version->event), head->created_at};
  };
  auto stood = tw_cli::client::write_record_standing(client, write);
  if (!stood) return std::unexpected(stood.error());
  return std::move(stood->answer);
}

// Returns the relay's answer as it came and leaves its interpretation to the caller: cmd_add_repo
// normalises and prints it, while try_add_own_repo_to_channel_project only checks that it was
// accepted.
std::expected<std::string, CliError> add_repos_to_own_project(const TwClient& client, std::string_view slug,
                                                              std::span<const std::string> repos) {
  if (auto ok = validate_project_slug(slug); !ok) return std::unexpected(ok.error());
  std::string owner = own_hex(client);
  auto coords = expand_all(repos, owner);
  if (!coords) return std::unexpected(coords.error());
  if (auto ok = refuse_duplicates(*coords); !ok) return std::unexpected(ok.error());
  return change_own_project(client, slug, [&](const nostr::Event& head) -> std::expected<nostr::Tags, CliError> {
    auto present = member_values(head);
    // Starts from a full copy so that metadata, existing members and tags unknown to this code
    // survive in their order. New members are added at the end.
    nostr::Tags tags = head.tags;
    bool added = false;
    for (const auto& c : *coords) {
      // Members already present are skipped rather than refused: with A in the project and A and B
      // requested, only B is appended. The present list is not extended in the loop, which is
      // enough because refuse_duplicates has ruled out repeats within the request.
      if (std::find(present.begin(), present.end(), c.coordinate) != present.end()) continue;
      auto t = tw_sdk::builders::tag(std::span<const std::string>(c.to_tag_parts()));
      if (!t) return std::unexpected(CliError::other("member tag construction failed: " + t.error().message()));
      tags.push_back(std::move(*t));
      added = true;
    }
    // Nothing new to add means no write at all. try_add_own_repo_to_channel_project recognises
    // this case by the kind and the opening words of the message, so rewording it would turn a
    // harmless outcome there into a failure.
    if (!added)
      return std::unexpected(
          CliError::conflict("all requested repositories are already members of project " + dq(slug)));
    return tags;
  });
}

// Adds the repository to the first listed project that the caller owns for the channel, and looks
// no further. Having no such project counts as success with nothing done, as does a repository
// that is already a member.
std::expected<void, CliError> try_add_own_repo_to_channel_project(const TwClient& client, std::string_view channel,
                                                                   std::string_view repo) {
  auto found = fetch_projects_for_channel(client, channel);
  if (!found) return std::unexpected(found.error());
  std::string me = own_hex(client);
  for (const auto& p : *found) {
    if (platform::utf8::to_ascii_lower(p.pubkey) != me || project_is_unlisted(p)) continue;
    auto slug = project_slug(p);
    // Without a "d" value the project cannot be addressed for a new version, so the call ends
    // quietly instead of trying the next one.
    if (!slug) return {};
    std::vector<std::string> repos{std::string(repo)};
    auto added = add_repos_to_own_project(client, *slug, repos);
    if (!added && !(added.error().kind() == CliError::Kind::Conflict &&
                    added.error().detail().starts_with("all requested repositories are already members")))
      return std::unexpected(added.error());
    // A relay that answered but refused the new version did not add it.
    if (added) return check_write_accepted(*added);
    return {};
  }
  return {};
}

// Decides by the head read back after the write, not by the relay's answer alone. The caller
// therefore has to fetch the head after submitting; one read earlier would prove nothing.
std::expected<void, CliError> verify_default_repo_write(std::string_view answer,
                                                        const std::optional<nostr::Event>& head,
                                                        std::string_view channel) {
  auto read = commands::parse_write_response(
      answer, "default repository changed concurrently; checking the winning head");
  // A conflict is let through because another writer may have announced the same repository first.
  // If the winning head is bound to this channel, it serves just as well; other errors end the
  // call here.
  if (!read && read.error().kind() != CliError::Kind::Conflict) return std::unexpected(read.error());
  if (!head) return std::unexpected(CliError::conflict("default repository write was not authoritative; retry project creation"));
  return project_channel::require_repo_channel_binding(*head, channel);
}

namespace {

// The default repository of a new project: adopted when the caller already
// announced it bound to the channel, else announced now.
std::expected<std::string, CliError> ensure_default_create_repo(const TwClient& client,
                                                                const ProjectsCmd::Create& c,
                                                                const std::string& channel) {
  // The id is derived from the slug, so running create again after a partial failure finds the
  // repository announced the first time and adopts it instead of making another.
  auto id = project_channel::repo_id_from_project_slug(c.slug);
  if (!id) return std::unexpected(id.error());
  auto existing = repos::fetch_own_repo_announcement(client, *id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // An existing repository without the right binding is an error. It is not rebound, as that
    // would change a repository the user did not name.
    if (auto ok = project_channel::require_repo_channel_binding(**existing, channel); !ok)
      return std::unexpected(ok.error());
    return *id;
  }
  repos::CreateInput in;
  in.id = *id;
  in.name = project_channel::truncate_repo_name(c.name ? *c.name : c.slug);
  in.description = c.description;
  in.channel = channel;
  auto event = repos::build_create_announcement(in);
  if (!event) return std::unexpected(event.error());
  auto signed_event = client.sign_event(*event);
  if (!signed_event) return std::unexpected(signed_event.error());
  auto answer = client.submit_event(std::move(*signed_event));
  if (!answer) return std::unexpected(answer.error());
  // Reads the announcement back so that verify_default_repo_write can judge what the relay now
  // holds, including a version written by someone else in between.
  auto head = repos::fetch_own_repo_announcement(client, *id);
  if (!head) return std::unexpected(head.error());
  if (auto ok = verify_default_repo_write(*answer, *head, channel); !ok) return std::unexpected(ok.error());
  return *id;
}

// Local checks come first, then the two lookups for an existing project, and only then the writes.
// A create refused by any of those checks has not yet announced a default repository that would be
// left behind.
Result cmd_create(TwClient& client, const ProjectsCmd::Create& c) {
  if (auto ok = validate_project_slug(c.slug); !ok) return ok;
  std::string me = own_hex(client);
  auto coords = expand_all(c.repos, me);
  if (!coords) return std::unexpected(coords.error());
  // Also guarantees that the channel is set wherever the member list is still empty further down,
  // which is what makes the unguarded `*channel` there valid.
  if (coords->empty() && !c.channel)
    return std::unexpected(
        CliError::user("pass --channel to create a default repository, or --repo to attach an existing one"));
  if (auto ok = refuse_duplicates(*coords); !ok) return ok;
  std::optional<std::string> channel;
  if (c.channel) {
    if (auto ok = validate::validate_uuid(*c.channel); !ok) return ok;
    // From here on the normalised key is used for the lookup, the repository and the project tag.
    // The conflict message below shows the channel as the user typed it.
    channel = git::channel_key(*c.channel);
  }
  if (c.visibility)
    if (auto ok = validate_visibility(*c.visibility); !ok) return ok;
  if (c.name && c.name->size() > 256)
    return std::unexpected(
        CliError::user("project name must not exceed 256 bytes (got " + std::to_string(c.name->size()) + ")"));
  auto head = fetch_project(client, std::nullopt, c.slug);
  if (!head) return std::unexpected(head.error());
  if (*head)
    return std::unexpected(CliError::conflict("project " + dq(c.slug) +
                                              " already exists; use 'tw projects update' to modify it"));
  // Allows one listed project per owner and channel. Unlisted projects and those of other authors
  // do not block the creation.
  if (channel) {
    auto found = fetch_projects_for_channel(client, *channel);
    if (!found) return std::unexpected(found.error());
    for (const auto& p : *found) {
      if (platform::utf8::to_ascii_lower(p.pubkey) != me || project_is_unlisted(p)) continue;
      return std::unexpected(CliError::conflict("you already own project " +
                                                dq(project_slug(p).value_or(c.slug)) + " for channel " +
                                                *c.channel + "; update that project instead"));
    }
  }
  if (coords->empty()) {
    auto id = ensure_default_create_repo(client, c, *channel);
    if (!id) return std::unexpected(id.error());
    auto coord = expand_repo_coord(*id, me);
    if (!coord) return std::unexpected(coord.error());
    coords->push_back(std::move(*coord));
  }
  // The views point into the command and the local channel string, both of which outlive the
  // build_project call they are made for.
  auto opt = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
    if (!v) return std::nullopt;
    return std::string_view(*v);
  };
  auto event = tw_sdk::builders::build_project(c.slug, opt(c.name), opt(c.description), *coords, opt(channel),
                                               opt(c.visibility));
  if (!event) return std::unexpected(CliError::user(event.error().message()));
  std::optional<std::string> link_d;
  if (links::is_linkable_dtag(c.slug)) link_d = c.slug;
  // No time is given because there is no earlier version that the event would have to follow.
  return submit_project(client, ProjectVersion{std::move(*event), std::nullopt}, link_d);
}

Result cmd_get(TwClient& client, const ProjectsCmd::Get& c) {
  if (auto ok = validate_project_slug(c.slug); !ok) return ok;
  auto head = fetch_project(client, c.owner, c.slug);
  if (!head) return std::unexpected(head.error());
  if (!*head)
    return std::unexpected(CliError::not_found("project " + dq(c.slug) + " not found for " +
                                               c.owner.value_or("current identity")));
  const nostr::Event& e = **head;
  nlohmann::json out = {{"content", e.content}, {"created_at", e.created_at}, {"event_id", e.id},
                        {"kind", e.kind},       {"pubkey", e.pubkey},         {"tags", e.tags}};
  print_line(out.dump());
  return {};
}

Result cmd_list(TwClient& client, const ProjectsCmd::List& c) {
  std::string author = own_hex(client);
  if (c.owner) {
    auto o = validate::canonical_hex64(*c.owner);
    if (!o) return std::unexpected(o.error());
    author = *o;
  }
  nlohmann::json filter = {{"kinds", {kKindProject}}, {"authors", {author}}};
  if (c.limit) filter["limit"] = *c.limit;
  std::vector<nlohmann::json> filters{filter};
  bool cut = false;
  auto answer = client.query_multi_whole(filters, &cut);
  if (!answer) return std::unexpected(answer.error());
  print_line(*answer);
  // A limit of 0 tells note_list_cut that the user gave none.
  note_list_cut(cut, filter.contains("limit") ? filter["limit"].get<std::uint64_t>() : 0);
  return {};
}

Result cmd_add_repo(TwClient& client, const ProjectsCmd::AddRepo& c) {
  auto answer = add_repos_to_own_project(client, c.slug, c.repos);
  if (!answer) return std::unexpected(answer.error());
  auto normalised = commands::parse_write_response(*answer, kProjectConflict);
  if (!normalised) return std::unexpected(normalised.error());
  print_line(*normalised);
  return {};
}

// Writes no project and creates no channel: it builds a request for the owner named in the auth
// tag and publishes it as an ephemeral event. Without that tag there is nobody to address, so the
// command stops before sending anything.
Result cmd_add_channel(TwClient& client, const ProjectsCmd::AddChannel& c) {
  auto owner_hex = client.auth_tag_owner_hex();
  if (!owner_hex) return std::unexpected(CliError::auth("project channel requests require TW_AUTH_TAG"));
  auto owner = nostr::PublicKey::parse(*owner_hex);
  if (!owner) return std::unexpected(CliError::auth("invalid owner attestation: " + owner.error().message()));
  if (c.ttl && *c.ttl < 0) return std::unexpected(CliError::user("ttl must be greater than zero"));
  agent_management::ProjectChannelInput in;
  in.home_channel = c.home_channel;
  in.name = c.name;
  in.description = c.description;
  in.visibility = c.visibility;
  if (c.ttl) in.ttl = static_cast<std::uint64_t>(*c.ttl);
  in.template_name = c.template_name;
  auto frame = agent_management::build_project_channel(client.keys(), *owner, std::move(in));
  if (!frame) return std::unexpected(frame.error());
  auto answer = client.publish_ephemeral_event(frame->event);
  if (!answer) return std::unexpected(answer.error());
  auto parsed = platform::json::parse(*answer);
  if (!parsed) return std::unexpected(CliError::other("invalid relay response: " + parsed.error().message()));
  nlohmann::json out = std::move(*parsed);
  // The extra fields can only be set on a JSON object; an answer of another shape is printed as it
  // came. "saved" is false because an accepted request is still only a draft until the owner
  // approves it.
  if (out.is_object()) {
    out["request_id"] = frame->request_id;
    out["action"] = "add-channel";
    out["saved"] = false;
    out["message"] =
        "Project channel draft sent to Tarnwick Desktop for owner review. The channel is not created until the owner "
        "approves it.";
  }
  print_line(out.dump());
  return {};
}

// Needs no duplicate check, unlike adding: a coordinate given twice is found twice in the same
// unchanged member list and removed once.
Result cmd_remove_repo(TwClient& client, const ProjectsCmd::RemoveRepo& c) {
  if (auto ok = validate_project_slug(c.slug); !ok) return ok;
  auto coords = expand_all(c.repos, own_hex(client));
  if (!coords) return std::unexpected(coords.error());
  auto answer = change_own_project(client, c.slug, [&](const nostr::Event& head) -> std::expected<nostr::Tags, CliError> {
    auto present = member_values(head);
    std::vector<std::string> removed;
    // All or nothing: one coordinate that is not a member fails the call before any new tag list
    // exists. Removing A and X from a project holding A and B changes nothing.
    for (const auto& coord : *coords) {
      if (std::find(present.begin(), present.end(), coord.coordinate) == present.end())
        return std::unexpected(CliError::not_found("project " + dq(c.slug) + " does not contain member " +
                                                   dq(coord.coordinate)));
      removed.push_back(coord.coordinate);
    }
    nostr::Tags tags;
    for (const auto& t : head.tags) {
      // Drops every "a" tag with a removed coordinate, including repeated ones, and keeps the rest
      // in order: A, B, C without B leaves A, C.
      if (names(t, "a") && t.size() >= 2 && std::find(removed.begin(), removed.end(), t[1]) != removed.end()) continue;
      tags.push_back(t);
    }
    return tags;
  });
  if (!answer) return std::unexpected(answer.error());
  print_line(normalize_write_response(*answer));
  return {};
}

Result cmd_update(TwClient& client, const ProjectsCmd::Update& c) {
  if (!c.name && !c.clear_name && !c.description && !c.clear_description && !c.channel && !c.clear_channel &&
      !c.visibility && !c.clear_visibility)
    return std::unexpected(CliError::user(
        "tw projects update requires at least one of: --name, --clear-name, --description, --clear-description, "
        "--channel, --clear-channel, --visibility, --clear-visibility"));
  if (auto ok = validate_project_slug(c.slug); !ok) return ok;
  std::optional<std::string> channel;
  if (c.channel) {
    if (auto ok = validate::validate_uuid(*c.channel); !ok) return ok;
    channel = git::channel_key(*c.channel);
  }
  if (c.visibility)
    if (auto ok = validate_visibility(*c.visibility); !ok) return ok;
  // Holds a reference to the value, so the command and the local `channel` have to outlive the
  // table. They do, because change_own_project calls the lambda before it returns.
  struct Field {
    const char* tag;
    const std::optional<std::string>& value;
    bool clear;
  };
  const Field fields[] = {{"name", c.name, c.clear_name},
                          {"description", c.description, c.clear_description},
                          {"tw-channel", channel, c.clear_channel},
                          {"tw-visibility", c.visibility, c.clear_visibility}};
  auto answer = change_own_project(client, c.slug, [&](const nostr::Event& head) -> std::expected<nostr::Tags, CliError> {
    nostr::Tags tags;
    for (const auto& t : head.tags) {
      // Old tags go when their field is being set or cleared. With `--name Y --clear-description`,
      // every "name" and "description" tag is dropped, and the loop below appends one "name" tag
      // holding Y. Untouched fields and members stay where they were.
      bool drop = names(t, "auth") || std::any_of(std::begin(fields), std::end(fields), [&](const Field& f) {
                    return (f.value || f.clear) && names(t, f.tag);
                  });
      if (!drop) tags.push_back(t);
    }
    // Appending after the old tags are gone leaves a single tag for each field that was set, even
    // if the head had several. A cleared field has no value and is skipped, so it simply
    // disappears.
    for (const auto& f : fields) {
      if (!f.value) continue;
      auto t = make_tag({f.tag, *f.value});
      if (!t) return std::unexpected(t.error());
      tags.push_back(std::move(*t));
    }
    return tags;
  });
  if (!answer) return std::unexpected(answer.error());
  print_line(normalize_write_response(*answer));
  return {};
}

Result cmd_delete(TwClient& client, const ProjectsCmd::Delete& c) {
  if (auto ok = validate_project_slug(c.slug); !ok) return ok;
  // The deletion stands when, once every write that could still come has
  // arrived, the relay keeps no version of the project.
  tw_cli::client::RecordWrite write;
  write.lost = "project " + dq(c.slug) + " still exists; a concurrent write raced the delete";
  write.show_refusal = false;
  // Describes the record whose surviving version is looked up after the write: the caller's
  // project with this slug.
  write.record = nlohmann::json{{"kinds", {kKindProject}}, {"authors", {own_hex(client)}}, {"#d", {c.slug}}, {"limit", 10}};
  // The opposite of an ordinary write, which wants its own event to be the one kept: here success
  // means that no version is left. The signed deletion itself is not needed for the decision.
  write.stands = [](const std::optional<tw_cli::client::KeptVersion>& kept, const nostr::Event&) { return !kept; };
  // Requires a head, so deleting a slug that has no project reports not found instead of
  // publishing a deletion for nothing. The time of that head goes along as the version the
  // deletion has to supersede.
  write.build = [&]() -> std::expected<tw_cli::client::NextVersion, CliError> {
    auto head = require_head(client, c.slug);
    if (!head) return std::unexpected(head.error());
    if (auto advanced = next_timestamp(*head, git::now_secs()); !advanced) return std::unexpected(advanced.error());
    auto event = tw_sdk::builders::build_delete_addressable(kKindProject, own_hex(client), c.slug);
    if (!event) return std::unexpected(CliError::other("failed to build delete event: " + event.error().message()));
    return tw_cli::client::NextVersion{std::move(*event), head->created_at};
  };
  auto stood = tw_cli::client::write_record_standing(client, write);
  if (!stood) return std::unexpected(stood.error());
  print_line(nlohmann::json{{"deleted", c.slug}, {"status", "ok"}}.dump());
  return {};
}

}  // namespace

// The handler is chosen at compile time from the type held by the variant. The final branch is
// meant for Delete, so a new alternative needs its own branch above it; otherwise it would be
// passed to cmd_delete and fail to compile on the type mismatch.
Result dispatch(ProjectsCmd cmd, TwClient& client) {
  return std::visit(
      [&](const auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ProjectsCmd::Create>) return cmd_create(client, c);
        else if constexpr (std::is_same_v<T, ProjectsCmd::Get>) return cmd_get(client, c);
        else if constexpr (std::is_same_v<T, ProjectsCmd::List>) return cmd_list(client, c);
        else if constexpr (std::is_same_v<T, ProjectsCmd::AddRepo>) return cmd_add_repo(client, c);
        else if constexpr (std::is_same_v<T, ProjectsCmd::AddChannel>) return cmd_add_channel(client, c);
        else if constexpr (std::is_same_v<T, ProjectsCmd::RemoveRepo>) return cmd_remove_repo(client, c);
        else if constexpr (std::is_same_v<T, ProjectsCmd::Update>) return cmd_update(client, c);
        else return cmd_delete(client, c);
      },
      cmd.cmd);
}

}  // namespace commands::projects
}  // namespace tw_cli
