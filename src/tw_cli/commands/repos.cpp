/*
 * Parses the `tw repos` command line and carries it out against a relay, where a repository is a
 * replaceable announcement whose tags hold its channel binding and its protection rules. Reads go
 * out as filters and their answers are printed. A change never edits in place: the caller's
 * current announcement is fetched, a full new tag list is made from it, and the result is
 * submitted as the next version, together with the timestamp of the version it replaces. Creating
 * an id that is already announced follows the same path, so its access rules are carried over.
 * Rules are checked before they are sent.
 */
#include "tw_cli/commands/repos.hpp"

#include <algorithm>
#include <functional>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/links.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/standing.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/common.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_cli/commands/projects.hpp"
#include "tw_core/builders_git.hpp"
#include "tw_core/git_perms.hpp"
#include "tw_core/verification.hpp"

namespace tw_cli {

// These words are also the ones `--push` accepts, and build_protection_tag writes them after
// "push:". The return after the switch serves an enum value outside the three cases, and gives the
// narrowest role.
std::string_view push_role_word(RepoPushRole role) {
  switch (role) {
    case RepoPushRole::Owner: return "owner";
    case RepoPushRole::Admin: return "admin";
    case RepoPushRole::Member: return "member";
  }
  return "owner";
}

namespace {

// Shared by the subcommands so that the key is "id" in each of them, as from_matches expects.
args::ArgDef id_arg(std::string help = "Repository identifier (d-tag)") {
  return args::ArgDef::option("id", "id", "ID", std::move(help)).req();
}

// Drops one leading plus sign and converts the rest, so "+20" gives 20; an absent option gives no
// value. std::stoul throws on text without a number and the cast drops high bits, so the option
// must have been declared with a range check.
std::optional<std::uint32_t> u32_value(const args::Matches& m, std::string_view id) {
  auto v = m.value(id);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return static_cast<std::uint32_t>(std::stoul(std::string(s)));
}

}  // namespace

// Declares the options whose ids from_matches reads back, so a name changed here must change there
// too. `protect` is a family of its own with a second level of subcommands.
void ReposCmd::define(args::CommandDef& family) {
  using args::ArgDef;
  args::CommandDef create;
  create.name = "create";
  create.about = "Announce a git repository (NIP-34)";
  create.arg(id_arg("Repository identifier: [a-zA-Z0-9._-]{1,64}"));
  create.arg(ArgDef::option("name", "name", "NAME", "Human-readable display name"));
  create.arg(ArgDef::option("description", "description", "DESCRIPTION", "Repository description"));
  // Repeatable, so from_matches reads it with values(), which gives a list, and not with value().
  create.arg(ArgDef::option("clone", "clone", "CLONE_URLS", "Clone URL(s) — can be specified multiple times").many());
  create.arg(ArgDef::option("web", "web", "WEB", "Web browsing URL"));
  create.arg(ArgDef::option("nostr_relay", "nostr-relay", "RELAYS",
                            "Preferred Nostr relay(s) for repo discovery — can be specified multiple times")
                 .many());
  create.arg(ArgDef::option("channel", "channel", "CHANNEL",
                            "Channel UUID to bind the repo to. The `tw-channel` tag is the git ACL: without it the "
                            "relay 404s every clone/fetch/push until the author runs `tw repos bind`"));
  family.subcommand(std::move(create));

  args::CommandDef get;
  get.name = "get";
  get.about = "Get a repository announcement";
  get.arg(id_arg());
  get.arg(ArgDef::option("owner", "owner", "OWNER", "Owner pubkey (64-char hex). Omit to match any owner"));
  family.subcommand(std::move(get));

  args::CommandDef list;
  list.name = "list";
  list.about = "List repository announcements";
  list.arg(ArgDef::option("owner", "owner", "OWNER", "Owner pubkey (64-char hex). Omit for your repos"));
  list.arg(ArgDef::option("limit", "limit", "LIMIT", "Maximum number of results").checked(args::check_u32));
  family.subcommand(std::move(list));

  args::CommandDef bind;
  bind.name = "bind";
  bind.about = "Bind (or rebind) one of your repositories to a channel";
  bind.long_about =
      "Bind (or rebind) one of your repositories to a channel.\n\nThe `tw-channel` tag on the announcement is the "
      "git ACL: the relay authorizes clone/fetch/push by membership in the bound channel. A repo announced without "
      "it (e.g. by a vanilla NIP-34 client) returns 404 for everyone until its author binds it here.";
  bind.arg(id_arg());
  bind.arg(ArgDef::option("channel", "channel", "CHANNEL", "Channel UUID to bind. Replaces any existing binding").req());
  family.subcommand(std::move(bind));

  args::CommandDef protect;
  protect.name = "protect";
  protect.about = "Manage branch and tag protection rules on one of your repositories";
  // from_matches tests for the missing subcommand again, because it would otherwise use a null
  // pointer.
  protect.subcommand_required = true;
  args::CommandDef plist;
  plist.name = "list";
  plist.about = "List the repository's protection rules";
  plist.arg(id_arg());
  protect.subcommand(std::move(plist));
  args::CommandDef pset;
  pset.name = "set";
  pset.about = "Create or replace the rule for an exact ref pattern";
  pset.arg(id_arg());
  pset.arg(ArgDef::option("ref", "ref", "REF_PATTERN", "Full ref pattern, such as refs/heads/main or refs/heads/*").req());
  // from_matches tells only "admin" and "member" apart and takes any other word as owner. A word
  // added to this list needs its own case there, or it would be stored as the owner role.
  pset.arg(ArgDef::option("push", "push", "PUSH", "Minimum role allowed to push")
               .values({{"owner", "Repository owner only"},
                        {"admin", "Repository owner or channel admin"},
                        {"member", "Any channel member"}}));
  pset.arg(ArgDef::flag("no_force_push", "no-force-push", "Reject non-fast-forward updates"));
  pset.arg(ArgDef::flag("no_delete", "no-delete", "Reject deletion of matching refs"));
  pset.arg(ArgDef::flag("require_patch", "require-patch", "Require the NIP-34 patch workflow instead of direct pushes"));
  protect.subcommand(std::move(pset));
  args::CommandDef premove;
  premove.name = "remove";
  premove.about = "Remove every protection rule for an exact ref pattern";
  premove.arg(id_arg());
  premove.arg(ArgDef::option("ref", "ref", "REF_PATTERN", "Full ref pattern to remove").req());
  protect.subcommand(std::move(premove));
  family.subcommand(std::move(protect));
}

// Builds the one command alternative that dispatch visits, without checking ids, UUIDs or
// patterns. Those checks belong to the functions that run the command.
std::expected<ReposCmd, CliError> ReposCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  const std::string& sub = family.subcommand_name();
  if (!m) return std::unexpected(CliError::user("error: 'tw repos' requires a subcommand"));
  // A missing option becomes an empty string here, while the optional ones are read with value()
  // so that "not given" stays distinct from "given but empty".
  auto text = [&](std::string_view id) { return m->value(id).value_or(""); };
  ReposCmd out;
  if (sub == "create") {
    out.cmd = Create{text("id"),           m->value("name"),        m->value("description"), m->values("clone"),
                     m->value("web"),      m->values("nostr_relay"), m->value("channel")};
  } else if (sub == "get") {
    out.cmd = Get{text("id"), m->value("owner")};
  } else if (sub == "list") {
    out.cmd = List{m->value("owner"), u32_value(*m, "limit")};
  } else if (sub == "bind") {
    out.cmd = Bind{text("id"), text("channel")};
  } else if (sub == "protect") {
    const args::Matches* p = m->subcommand();
    const std::string& psub = m->subcommand_name();
    if (!p) return std::unexpected(CliError::user("error: 'tw repos protect' requires a subcommand"));
    // Reads from the inner matches. The options of `protect set` belong to that level, not to
    // `protect` itself.
    auto ptext = [&](std::string_view id) { return p->value(id).value_or(""); };
    ReposProtectCmd protect;
    if (psub == "list") {
      protect.cmd = ReposProtectCmd::List{ptext("id")};
    } else if (psub == "set") {
      ReposProtectCmd::Set set{ptext("id"), ptext("ref")};
      // Without --push the role stays unset, and the tag then carries no "push:" part at all. That
      // is not the same as the owner role, which is written out as "push:owner".
      if (auto push = p->value("push"))
        set.push = *push == "admin" ? RepoPushRole::Admin : *push == "member" ? RepoPushRole::Member : RepoPushRole::Owner;
      set.no_force_push = p->flag("no_force_push");
      set.no_delete = p->flag("no_delete");
      set.require_patch = p->flag("require_patch");
      protect.cmd = std::move(set);
    } else if (psub == "remove") {
      protect.cmd = ReposProtectCmd::Remove{ptext("id"), ptext("ref")};
    } else {
      return std::unexpected(CliError::user("error: unrecognized subcommand '" + psub + "'"));
    }
    out.cmd = std::move(protect);
  } else {
    return std::unexpected(CliError::user("error: unrecognized subcommand '" + sub + "'"));
  }
  return out;
}

namespace commands::repos {
namespace {

// The NIP-34 repository announcement. Kinds from 30000 to 39999 are addressable: for one author,
// kind and "d" value a relay keeps the newest event, so a rewrite replaces the whole announcement
// and a tag left out is gone.
constexpr std::uint16_t kKindRepo = 30617;
// Passed along with each write made here, as the error text for a version that lost to another
// one.
constexpr std::string_view kRepoConflict = "repository changed concurrently; fetch the latest rules and retry";

void print_line(const std::string& text) { std::cout << text << '\n' << std::flush; }

// The view points into the given optional, so that object has to outlive the result.
std::optional<std::string_view> opt_view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

// The value of the first "d" tag that has one.
std::optional<std::string> d_value(const nostr::Tags& tags) { return git::first_value(tags, "d"); }

// Tests for an empty tag first, because reading the first element of one is undefined.
bool names(const nostr::Tag& tag, std::string_view name) { return !tag.empty() && tag[0] == name; }

// Parses the complete tag list of a new version. It therefore also fails on a bad rule carried
// over from the old version, not only on the one being changed.
std::expected<void, CliError> check_rules(const nostr::Tags& tags) {
  auto rules = tw_core::git_perms::parse_protection_tags(tags);
  if (!rules)
    return std::unexpected(
        CliError::other("repository contains invalid protection rules; refusing update: " + rules.error().message()));
  return {};
}

}  // namespace

std::expected<std::vector<nostr::Event>, CliError> parse_events(std::string_view response) {
  return git::parse_events(response);
}

// Makes the announcement from the input alone, without asking the relay, so cmd_create can also
// use it as a check of the arguments.
std::expected<tw_sdk::EventTemplate, CliError> build_create_announcement(const CreateInput& in) {
  if (auto ok = validate::validate_repo_id(in.id); !ok) return std::unexpected(ok.error());
  auto event = tw_sdk::builders::build_repo_announcement(in.id, opt_view(in.name), opt_view(in.description),
                                                         in.clone_urls, opt_view(in.web), in.relays);
  if (!event) return std::unexpected(CliError::other("build_repo_announcement failed: " + event.error().message()));
  if (in.channel) {
    // The parsed UUID is written back in its own text form, so the tag does not depend on how the
    // user spelled it. The tag must stay the last one added: cmd_create takes it off the end
    // again.
    auto channel = platform::uuid::Uuid::parse(*in.channel);
    if (!channel) return std::unexpected(CliError::user("invalid UUID: " + *in.channel));
    event->tags.push_back({"tw-channel", channel->to_string()});
  }
  return std::move(*event);
}

// An empty optional means the caller has no such announcement, while an error means the query or
// the parsing failed. The callers depend on the difference: current_repo reports "not found", and
// keep_access_tags goes on with a first version.
std::expected<std::optional<nostr::Event>, CliError> fetch_own_repo_announcement(const TwClient& client,
                                                                                 std::string_view id) {
  std::string me = client.pubkey_hex();
  std::vector<nlohmann::json> filters{
      {{"kinds", {kKindRepo}}, {"authors", {me}}, {"#d", {std::string(id)}}, {"limit", 1}}};
  auto answer = client.query_multi(filters);
  if (!answer) return std::unexpected(answer.error());
  auto events = git::parse_events(*answer);
  if (!events) return std::unexpected(events.error());
  return git::newest_genuine(std::move(*events), kKindRepo, me, id);
}

// Writes the pattern first, then the rules in a fixed order. Pattern refs/heads/main with push
// "admin" and no_force_push gives ["tw-protect", "refs/heads/main", "push:admin",
// "no-force-push"].
std::expected<nostr::Tag, CliError> build_protection_tag(std::string_view pattern, std::optional<std::string_view> push,
                                                         bool no_force_push, bool no_delete, bool require_patch) {
  nostr::Tag tag{"tw-protect", std::string(pattern)};
  if (push) tag.push_back("push:" + std::string(*push));
  if (no_force_push) tag.push_back("no-force-push");
  if (no_delete) tag.push_back("no-delete");
  if (require_patch) tag.push_back("require-patch");
  // The parser takes the pattern and rules without the tag's name, hence the subspan from 1. A
  // failure is a user error, as the pattern and rules come from the command line.
  auto rule = tw_core::git_perms::parse_protection_tag(std::span<const std::string>(tag).subspan(1));
  if (!rule) return std::unexpected(CliError::user("invalid protection rule: " + rule.error().message()));
  return tag;
}

// Makes the next version from the head: copies its tags minus those the change replaces, appends
// the new tag, and keeps the content and the "d" value. Replacing the rule for P in [d, protect P,
// protect Q] gives [d, protect Q, protect P], so a replaced rule moves to the end.
std::expected<RewrittenAnnouncement, CliError> build_updated_repo_announcement(const nostr::Event& head,
                                                                               const RepoUpdate& update) {
  auto id = d_value(head.tags);
  if (!id) return std::unexpected(CliError::other("repository announcement is missing its d tag"));

  std::optional<nostr::Tag> added;
  std::optional<std::string> replaced_pattern;
  bool rebinding = false;
  if (const auto* up = std::get_if<UpsertProtection>(&update)) {
    // Reading the pattern below needs at least two elements, and a tag of another name would be
    // added without replacing anything.
    if (up->tag.size() < 2 || up->tag[0] != "tw-protect")
      return std::unexpected(CliError::other("replacement is not a protection tag"));
    replaced_pattern = up->tag[1];
    added = up->tag;
  } else if (const auto* rm = std::get_if<RemoveProtection>(&update)) {
    // Parsed only to reject a malformed pattern. The comparison further down uses the text as
    // given.
    auto p = tw_core::git_perms::RefPattern::parse(rm->pattern);
    if (!p) return std::unexpected(CliError::user("invalid ref pattern: " + p.error().message()));
    replaced_pattern = rm->pattern;
  } else {
    const auto& bind = std::get<BindChannel>(update);
    auto channel = platform::uuid::Uuid::parse(bind.channel);
    if (!channel) return std::unexpected(CliError::user("invalid UUID: " + bind.channel));
    added = nostr::Tag{"tw-channel", channel->to_string()};
    rebinding = true;
  }

  nostr::Tags tags;
  for (const auto& t : head.tags) {
    // Tags named "auth" are not copied into the new version. Apart from the two cases below, the
    // other tags pass through unchanged and in order, including ones this code does not know.
    if (names(t, "auth")) continue;
    // Drops each old binding, not just the first, so the appended one is the only "tw-channel" tag
    // left.
    if (rebinding && names(t, "tw-channel")) continue;
    if (replaced_pattern && names(t, "tw-protect") && t.size() >= 2 && t[1] == *replaced_pattern) continue;
    tags.push_back(t);
  }
  if (added) tags.push_back(*added);
  // Looks at the final list, so a rebind is refused too when the announcement already holds a rule
  // that does not parse.
  if (auto ok = check_rules(tags); !ok) return std::unexpected(ok.error());
  // Adding one to the largest value would wrap to zero and make the new version older than the
  // head.
  if (head.created_at == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(CliError::other("repository timestamp cannot be advanced"));
  auto event = tw_sdk::builders::build_repo_announcement_with_tags(*id, head.content, std::move(tags));
  if (!event) return std::unexpected(CliError::other("failed to build repository update: " + event.error().message()));
  // One more than the head's time, so the new version is strictly newer even when the local clock
  // is behind: a head at 1000 gives 1001.
  return RewrittenAnnouncement{std::move(*event), head.created_at + 1};
}

// Lists the rules as they are stored, then parses them separately, so an announcement with a
// broken rule can still be shown along with the reason. ["tw-protect", "refs/heads/main",
// "push:admin"] becomes {"ref": "refs/heads/main", "rules": ["push:admin"]}.
std::expected<nlohmann::json, CliError> protection_rules_json(const nostr::Event& event) {
  nlohmann::json protections = nlohmann::json::array();
  for (const auto& t : event.tags) {
    if (!names(t, "tw-protect")) continue;
    nlohmann::json rules = nlohmann::json::array();
    for (std::size_t i = 2; i < t.size(); ++i) rules.push_back(t[i]);
    // A tag without a pattern is still listed, with an empty ref and no rules.
    protections.push_back({{"ref", t.size() >= 2 ? t[1] : std::string()}, {"rules", std::move(rules)}});
  }
  auto id = d_value(event.tags);
  if (!id) return std::unexpected(CliError::other("repository announcement is missing its d tag"));
  nlohmann::json out = {{"protections", std::move(protections)}, {"repo_id", *id}};
  auto rules = tw_core::git_perms::parse_protection_tags(event.tags);
  // Both branches set the same two keys, so the shape of the output does not depend on the
  // outcome. A null "validation_error" means the rules parsed.
  if (rules) {
    out["unknown_rules"] = rules->second;
    out["validation_error"] = nullptr;
  } else {
    out["unknown_rules"] = nlohmann::json::array();
    out["validation_error"] = rules.error().message();
  }
  return out;
}

std::expected<std::string, CliError> validate_write_response(std::string_view response) {
  return parse_write_response(response, kRepoConflict);
}

// The caller's own announcement, or an error when there is none. The id is checked first, so a
// malformed one is reported as such and causes no query.
std::expected<nostr::Event, CliError> current_repo(const TwClient& client, std::string_view id) {
  if (auto ok = validate::validate_repo_id(id); !ok) return std::unexpected(ok.error());
  auto head = fetch_own_repo_announcement(client, id);
  if (!head) return std::unexpected(head.error());
  if (!*head)
    return std::unexpected(
        CliError::not_found("repository " + platform::utf8::quoted(id) + " was not found for the current identity"));
  return std::move(**head);
}

// Shared by bind, protect set and protect remove. The callback receives the head and says what to
// change; it may also refuse, which ends the write before anything is built from that head.
std::expected<void, CliError> rewrite_standing(const TwClient& client, std::string_view id,
                                               const std::function<std::expected<RepoUpdate, CliError>(
                                                   const nostr::Event& head)>& change) {
  // The change is made to the announcement read and stands only when that
  // version is the one it replaced: a rule the user was told is in place is.
  tw_cli::client::RecordWrite write;
  write.lost = std::string(kRepoConflict);
  write.show_refusal = false;
  // Reads the head inside the callback, so each call starts from the announcement as it is then.
  // The captures are references, so the callback must not be kept beyond this function.
  write.build = [&]() -> std::expected<tw_cli::client::NextVersion, CliError> {
    auto head = current_repo(client, id);
    if (!head) return std::unexpected(head.error());
    auto update = change(*head);
    if (!update) return std::unexpected(update.error());
    auto rewritten = build_updated_repo_announcement(*head, *update);
    if (!rewritten) return std::unexpected(rewritten.error());
    // Carries two times: first that of the head being replaced, then that of the new version. The
    // first must come from the same head the tags were copied from, or a change made in between
    // would go unnoticed.
    return tw_cli::client::NextVersion{std::move(rewritten->event), head->created_at, rewritten->created_at};
  };
  auto stood = tw_cli::client::write_record_standing(client, write);
  if (!stood) return std::unexpected(stood.error());
  print_line(normalize_write_response(stood->answer));
  return {};
}

namespace {

// A create of an id the caller already announced keeps the head's access
// rules: its protection tags, and its binding unless a new one is given.
// Dropping them would silently open the repository to pushes it refused.
// The head's created_at, when there is one.
std::expected<std::optional<std::uint64_t>, CliError> keep_access_tags(const TwClient& client, std::string_view id,
                                                                       bool channel_given,
                                                                       tw_sdk::EventTemplate& event) {
  // Fetches instead of using current_repo, because a missing announcement is the normal case for a
  // create and not an error.
  auto head = fetch_own_repo_announcement(client, id);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::optional<std::uint64_t>{};
  const nostr::Event& h = **head;
  // Appends to the event passed in, so calling this twice on one event would double the rules.
  for (const auto& t : h.tags)
    if (names(t, "tw-protect")) event.tags.push_back(t);
  if (!channel_given) {
    // Takes the first binding that has a value and stops there, so at most one is carried over.
    // One without a channel id is passed over.
    for (const auto& t : h.tags)
      if (names(t, "tw-channel") && t.size() >= 2 && !t[1].empty()) {
        event.tags.push_back(t);
        break;
      }
  }
  // No version could follow a head with the largest timestamp, so the create stops here as a
  // rewrite does.
  if (h.created_at == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(CliError::other("repository timestamp cannot be advanced"));
  return std::optional<std::uint64_t>(h.created_at);
}

// Announces the repository, prints the answer with a link, and with a channel also adds the
// repository to that channel's project. The second step runs only once the first has gone through.
Result cmd_create(TwClient& client, const ReposCmd::Create& c) {
  CreateInput in{c.id, c.name, c.description, c.clone_urls, c.web, c.relays, c.channel};
  // Run once only for its checks, so that a bad id or UUID fails before the relay is asked
  // anything. The event built here is thrown away.
  if (auto checked = build_create_announcement(in); !checked) return std::unexpected(checked.error());
  tw_cli::client::RecordWrite write;
  write.lost = std::string(kRepoConflict);
  write.build = [&]() -> std::expected<tw_cli::client::NextVersion, CliError> {
    // Built afresh on each call, because the steps below add the head's tags to it and a reused
    // event would collect them again.
    auto event = build_create_announcement(in);
    if (!event) return std::unexpected(event.error());
    // The binding goes last, after the kept protection rules.
    std::optional<nostr::Tag> binding;
    if (c.channel) {
      // The last tag is the binding whenever a channel was given, since build_create_announcement
      // adds it at the end. It is held back while the old rules are appended, then put last.
      binding = event->tags.back();
      event->tags.pop_back();
    }
    // Told whether a channel was given, so that the old binding is not kept beside the new one.
    // The result is empty for a first announcement and otherwise the time of the version being
    // replaced.
    auto replaces = keep_access_tags(client, c.id, c.channel.has_value(), *event);
    if (!replaces) return std::unexpected(replaces.error());
    if (binding) event->tags.push_back(*binding);
    return tw_cli::client::NextVersion{std::move(*event), *replaces};
  };
  auto stood = tw_cli::client::write_record_standing(client, write);
  if (!stood) return std::unexpected(stood.error());
  std::string owner = platform::utf8::to_ascii_lower(stood->event.pubkey);
  print_create_response(stood->answer, "link", links::repo_link(owner, c.id));
  if (!c.channel) return {};
  // The announcement stands; the channel's project did not take it. A rerun
  // announces the same version again and adds it.
  auto joined = projects::try_add_own_repo_to_channel_project(client, *c.channel, c.id);
  if (joined) return {};
  // Reads the message before the error is moved into partly_done below; afterwards it could be
  // empty.
  const std::string not_done = "adding it to the channel's project (" + joined.error().message() + ")";
  return std::unexpected(partly_done(std::move(joined.error()),
                                     "repository '" + c.id + "' was announced, bound to channel " + *c.channel,
                                     not_done));
}

// Prints the relay's answer as it came, without parsing it. A cut list is noted after the output,
// with 0 as the bound when the filter has no limit.
Result print_query(TwClient& client, const nlohmann::json& filter) {
  std::vector<nlohmann::json> filters{filter};
  bool cut = false;
  auto answer = client.query_multi_whole(filters, &cut);
  if (!answer) return std::unexpected(answer.error());
  print_line(*answer);
  note_list_cut(cut, filter.contains("limit") ? filter["limit"].get<std::uint64_t>() : 0);
  return {};
}

// Without --owner the filter names no author. An id is unique only per author, so the answer may
// hold announcements by several people.
Result cmd_get(TwClient& client, const ReposCmd::Get& c) {
  if (auto ok = validate::validate_repo_id(c.id); !ok) return std::unexpected(ok.error());
  nlohmann::json filter = {{"kinds", {kKindRepo}}, {"#d", {c.id}}};
  if (c.owner) {
    auto owner = validate::canonical_hex64(*c.owner);
    if (!owner) return std::unexpected(owner.error());
    filter["authors"] = {*owner};
  }
  return print_query(client, filter);
}

// Without --owner this lists the caller's own repositories, whereas `get` then matches any owner.
Result cmd_list(TwClient& client, const ReposCmd::List& c) {
  std::string author = client.pubkey_hex();
  if (c.owner) {
    auto owner = validate::canonical_hex64(*c.owner);
    if (!owner) return std::unexpected(owner.error());
    author = *owner;
  }
  nlohmann::json filter = {{"kinds", {kKindRepo}}, {"authors", {author}}};
  if (c.limit) filter["limit"] = *c.limit;
  return print_query(client, filter);
}

// For changes that do not depend on what the head contains, so the callback ignores it and returns
// the same update each time.
Result rewrite(TwClient& client, std::string_view id, const RepoUpdate& update) {
  return rewrite_standing(client, id, [&](const nostr::Event&) -> std::expected<RepoUpdate, CliError> { return update; });
}

// Listing only reads. Set and remove check their arguments first and then go through
// rewrite_standing, so a bad pattern or rule is reported without a query.
Result cmd_protect(TwClient& client, const ReposProtectCmd& p) {
  if (const auto* list = std::get_if<ReposProtectCmd::List>(&p.cmd)) {
    auto head = current_repo(client, list->id);
    if (!head) return std::unexpected(head.error());
    auto view = protection_rules_json(*head);
    if (!view) return std::unexpected(view.error());
    print_line(view->dump());
    return {};
  }
  if (const auto* set = std::get_if<ReposProtectCmd::Set>(&p.cmd)) {
    std::optional<std::string_view> push;
    // The view stays valid after this block, because push_role_word returns string literals.
    if (set->push) push = push_role_word(*set->push);
    auto tag = build_protection_tag(set->ref, push, set->no_force_push, set->no_delete, set->require_patch);
    if (!tag) return std::unexpected(tag.error());
    return rewrite(client, set->id, UpsertProtection{std::move(*tag)});
  }
  const auto& rm = std::get<ReposProtectCmd::Remove>(p.cmd);
  // Only the success of the parse matters. The rule is looked up and removed by the exact text the
  // user gave.
  auto pattern = tw_core::git_perms::RefPattern::parse(rm.ref);
  if (!pattern) return std::unexpected(CliError::user("invalid ref pattern: " + pattern.error().message()));
  // The rule is looked for in the same head that is about to be rewritten. Without this test,
  // removing an absent rule would publish a new version that changes nothing and report success.
  return rewrite_standing(client, rm.id, [&](const nostr::Event& head) -> std::expected<RepoUpdate, CliError> {
    bool present = std::any_of(head.tags.begin(), head.tags.end(), [&](const nostr::Tag& t) {
      return names(t, "tw-protect") && t.size() >= 2 && t[1] == rm.ref;
    });
    if (!present)
      return std::unexpected(CliError::not_found("repository " + platform::utf8::quoted(rm.id) +
                                                 " has no protection rule for " + platform::utf8::quoted(rm.ref)));
    return RemoveProtection{rm.ref};
  });
}

}  // namespace

// The last branch stands for the protect commands. An alternative added to the command without its
// own branch lands there and fails to compile, as cmd_protect does not take its type.
Result dispatch(ReposCmd cmd, TwClient& client) {
  return std::visit(
      [&](const auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ReposCmd::Create>) return cmd_create(client, c);
        else if constexpr (std::is_same_v<T, ReposCmd::Get>) return cmd_get(client, c);
        else if constexpr (std::is_same_v<T, ReposCmd::List>) return cmd_list(client, c);
        else if constexpr (std::is_same_v<T, ReposCmd::Bind>) return rewrite(client, c.id, BindChannel{c.channel});
        else return cmd_protect(client, c);
      },
      cmd.cmd);
}

}  // namespace commands::repos
}  // namespace tw_cli
