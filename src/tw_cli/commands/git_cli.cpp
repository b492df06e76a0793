// Command lines of `tw pr`, `tw issues` and `tw patches`.
#include <string>

#include "tw_cli/commands/git_cmds.hpp"

namespace tw_cli {
namespace {

using args::ArgDef;
using args::CommandDef;

// Declares the options of the `pr`, `issues` and `patches` families and turns their parsed matches
// into typed commands. Each family has a define and a from_matches that are tied together only by
// the id strings: an option declared under one id must be read back under the same id. Small
// builders keep shared options alike across subcommands, and the long name comes from the id, so
// "repo_owner" is typed as --repo-owner. from_matches runs through read_family, which picks the
// subcommand, lets a lambda fill the command through a Reader and reports a missing required value
// at the end. Nothing here reads files, stdin or the relay; a "-" is passed on as text.
ArgDef opt(std::string id, std::string value_name, std::string help) {
  std::string long_name = id;
  for (auto& c : long_name)
    if (c == '_') c = '-';
  return ArgDef::option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
}
// many() allows the option to be repeated; Reader::list gives back the collected values.
ArgDef list_opt(std::string id, std::string value_name, std::string help) {
  return opt(std::move(id), std::move(value_name), std::move(help)).many();
}
ArgDef repo_owner(bool required = true) {
  return opt("repo_owner", "REPO_OWNER", "Repo owner pubkey (64-char hex)").req(required);
}
ArgDef repo_id(bool required = true) { return opt("repo_id", "REPO_ID", "Repo identifier (d-tag)").req(required); }
// The check_u32 test is what lets Reader::u32 convert the text without handling errors of its own.
ArgDef limit() { return opt("limit", "LIMIT", "Maximum number of results").checked(args::check_u32); }
ArgDef euc() { return opt("euc", "EUC", "Earliest-unique-commit of the repo"); }
ArgDef to_list(std::string help = "Additional recipient pubkey(s) — can be specified multiple times") {
  return list_opt("to", "TO", std::move(help));
}
// The optional repository of a status event: each option needs the other.
void status_repo(CommandDef& c) {
  // The two options name each other, so the parser accepts both or neither and a status never
  // carries half a repository.
  c.arg(opt("repo_owner", "REPO_OWNER", "Repo owner pubkey — requires --repo-id").requires_arg("repo_id"));
  c.arg(opt("repo_id", "REPO_ID", "Repo identifier (d-tag) — requires --repo-owner").requires_arg("repo_owner"));
}
// The value is required and limited to the given words, so from_matches can pass it on without
// checking it again. The words differ by family: pull requests and patches use "merged" where
// issues use "resolved".
ArgDef status_word(std::vector<std::string> words) {
  std::vector<args::PossibleValue> values;
  for (auto& w : words) values.push_back({std::move(w), ""});
  return opt("status", "STATUS", "New status").req().values(std::move(values));
}
std::string status_to_help(std::string_view who) {
  return "Additional recipient pubkey(s) for the status event (besides the repo owner, which is tagged automatically "
         "when --repo-owner is given) — e.g. " +
         std::string(who) + ". Can be specified multiple times";
}
// Adds --body and --body-file, which exclude each other. Neither is required, so both may be
// absent and the command then has no text.
void body_pair(CommandDef& c, std::string_view what) {
  c.arg(opt("body", "BODY", std::string(what) + ". Use '-' to read from stdin").conflicts_with("body_file"));
  std::string file_help = "Path to " + std::string(what);
  // Index 8 is the first letter after "Path to ", so "Pull request body markdown" reads "Path to
  // pull request body markdown". The cast to unsigned char is needed because tolower is undefined
  // for negative values.
  file_help[8] = static_cast<char>(std::tolower(static_cast<unsigned char>(file_help[8])));
  c.arg(opt("body_file", "BODY_FILE", file_help + ", or '-' to read from stdin").conflicts_with("body"));
}
// The `get` subcommand shared by all three families; the id must stay "event", as each
// from_matches reads it under that name.
CommandDef get_command(std::string about, std::string event_help) {
  CommandDef c = CommandDef::named("get", std::move(about));
  c.arg(opt("event", "EVENT", std::move(event_help)).req());
  return c;
}

// Values of one subcommand's matches; a required value that is missing
// after parsing is reported by its id.
struct Reader {
  // A reference, so the matches must outlive the Reader; read_family keeps it within one call.
  const args::Matches& m;
  // The id of the first required value that was not found, empty while all is well.
  std::optional<std::string> missing;
  // For required values. An absent one returns "" and is noted in `missing`, so a lambda can fill
  // every field without stopping; read_family discards the half-filled command afterwards.
  std::string text(std::string_view id) {
    auto v = m.value(id);
    if (!v && !missing) missing = std::string(id);
    return v.value_or("");
  }
  // For optional values: absence gives nullopt and is not recorded in `missing`.
  std::optional<std::string> maybe(std::string_view id) const { return m.value(id); }
  std::vector<std::string> list(std::string_view id) const { return m.values(id); }
  bool flag(std::string_view id) const { return m.flag(id); }
  // Drops one leading plus, so "+20" gives 20. std::stoul throws on text that is not a number, so
  // use this only for options declared with check_u32.
  std::optional<std::uint32_t> u32(std::string_view id) const {
    auto v = m.value(id);
    if (!v) return std::nullopt;
    // A view into v, which has to stay alive until the conversion below.
    std::string_view s = *v;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    return static_cast<std::uint32_t>(std::stoul(std::string(s)));
  }
};

// The common path of the three from_matches functions. Cmd must be default-constructible, and fill
// returns false for a subcommand name it does not know. That error is given before any missing
// value is reported.
template <class Cmd, class Fill>
std::expected<Cmd, CliError> read_family(const args::Matches& family, std::string_view name, Fill fill) {
  const args::Matches* m = family.subcommand();
  if (!m) return std::unexpected(CliError::user("error: 'tw " + std::string(name) + "' requires a subcommand"));
  Reader r{*m, std::nullopt};
  Cmd out;
  // fill takes the Reader by reference, so what it notes in `missing` is still there for the check
  // that follows.
  if (!fill(family.subcommand_name(), r, out))
    return std::unexpected(CliError::user("error: unrecognized subcommand '" + family.subcommand_name() + "'"));
  if (r.missing) return std::unexpected(CliError::user("the following required argument was not provided: " + *r.missing));
  return out;
}

}  // namespace

// Each subcommand is built in a local CommandDef and moved into the family once complete, so its
// options must be added before the family.subcommand call.
void PrCmd::define(args::CommandDef& family) {
  CommandDef open = CommandDef::named("open", "Open a git pull request (NIP-34 kind:1618)");
  open.arg(repo_owner());
  open.arg(repo_id());
  // The alias also accepts --title. The value is still read under the id "subject"; `issues
  // create` does the same the other way round.
  open.arg(opt("subject", "SUBJECT", "Pull request subject/header").req().alias("title"));
  body_pair(open, "Pull request body markdown");
  open.arg(opt("commit", "COMMIT", "Tip commit of the PR branch").req());
  open.arg(list_opt("clone", "CLONE", "Clone URL where the tip commit can be fetched — can be specified multiple times"));
  open.arg(opt("branch_name", "BRANCH_NAME", "Recommended branch name"));
  open.arg(opt("merge_base", "MERGE_BASE", "Most recent common ancestor with the target branch"));
  open.arg(euc());
  open.arg(list_opt("label", "LABEL", "Label — can be specified multiple times"));
  open.arg(to_list());
  open.arg(opt("channel", "CHANNEL", "Channel where this pull request originated (NIP-29 h-tag)"));
  open.arg(opt("revision_of", "REVISION_OF", "Root patch event id this PR revises"));
  open.after_help =
      "Examples:\n"
      "  tw pr open --repo-owner <hex> --repo-id myrepo --subject 'Fix bug' --body-file - --commit $(git rev-parse "
      "HEAD) --clone https://<relay>/git/<owner-hex>/myrepo.git --branch-name fix-bug\n"
      "  tw pr update --repo-owner <hex> --repo-id myrepo --pr <event> --pr-author <hex> --commit $(git rev-parse "
      "HEAD) --clone https://<relay>/git/<owner-hex>/myrepo.git";
  family.subcommand(std::move(open));

  CommandDef update = CommandDef::named("update", "Update a git pull request tip (NIP-34 kind:1619)");
  update.arg(repo_owner());
  update.arg(repo_id());
  // Unlike `open`, an update has to name an existing pull request, by both its event id and its
  // author.
  update.arg(opt("pr", "PR", "Pull request event id being updated").req());
  update.arg(opt("pr_author", "PR_AUTHOR", "Pull request author's pubkey").req());
  update.arg(opt("commit", "COMMIT", "Updated tip commit of the PR branch").req());
  update.arg(list_opt("clone", "CLONE",
                      "Clone URL where the updated tip commit can be fetched — can be specified multiple times"));
  body_pair(update, "Markdown context for the update");
  update.arg(opt("merge_base", "MERGE_BASE", "Most recent common ancestor with the target branch"));
  update.arg(euc());
  update.arg(to_list());
  family.subcommand(std::move(update));

  family.subcommand(get_command("Get a PR by event id", "PR event id (64-char hex)"));

  CommandDef list = CommandDef::named("list", "List PRs for a repo");
  list.arg(repo_owner());
  list.arg(repo_id());
  list.arg(opt("author", "AUTHOR", "Filter by PR author pubkey"));
  list.arg(opt("label", "LABEL", "Filter by label"));
  list.arg(limit());
  family.subcommand(std::move(list));

  CommandDef approval = CommandDef::named("approval", "Check whether your owner approved a PR at an exact commit");
  // The long text begins with the short one, so a change to the wording of `about` has to be made
  // here too.
  approval.long_about =
      "Check whether your owner approved a PR at an exact commit\n\nReads your owner's review decisions on the PR "
      "(kind:1 notes labelled `approval` / `changes-requested`, as the desktop Approve dialog publishes them) and "
      "reports the latest one for `--commit`. Prints `{\"approved\": bool, ...}`. Run it before merging a PR on its "
      "host.";
  approval.arg(opt("pr", "PR", "Pull request event id (64-char hex)").req());
  // No check is attached, so an abbreviated SHA gets through the parser despite the help text.
  approval.arg(opt("commit", "COMMIT", "Commit the merge would land (full 40-char SHA)").req());
  family.subcommand(std::move(approval));

  CommandDef status = CommandDef::named("status", "Set status on a PR (open/merged/closed/draft — NIP-34 kind:1630-1633)");
  status.arg(opt("pr", "PR", "Pull request event id").req());
  status.arg(status_word({"open", "merged", "closed", "draft"}));
  body_pair(status, "Markdown context for the status change");
  // The repository is optional here, unlike in `open`, `update` and `list`, where both parts are
  // required.
  status_repo(status);
  status.arg(euc());
  status.arg(to_list(status_to_help("PR author/reviewers")));
  status.arg(opt("merge_commit", "MERGE_COMMIT", "Merge commit id (status=merged only)"));
  family.subcommand(std::move(status));
}

// Every branch fills one struct and stores it in out.cmd, whose type then tells the dispatcher
// which subcommand was chosen. A new subcommand needs a branch here as well as a definition above,
// or it is reported as unrecognized.
std::expected<PrCmd, CliError> PrCmd::from_matches(const args::Matches& family) {
  return read_family<PrCmd>(family, "pr", [](const std::string& sub, Reader& r, PrCmd& out) {
    if (sub == "open") {
      Open o;
      o.repo_owner = r.text("repo_owner");
      o.repo_id = r.text("repo_id");
      o.subject = r.text("subject");
      // At most one of the two is set, because the parser treats them as conflicting. Which one
      // was used is kept, as they mean different things: text or a path.
      o.body = r.maybe("body");
      o.body_file = r.maybe("body_file");
      o.commit = r.text("commit");
      o.clone = r.list("clone");
      o.branch_name = r.maybe("branch_name");
      o.merge_base = r.maybe("merge_base");
      o.euc = r.maybe("euc");
      o.label = r.list("label");
      o.to = r.list("to");
      o.channel = r.maybe("channel");
      o.revision_of = r.maybe("revision_of");
      out.cmd = std::move(o);
    } else if (sub == "update") {
      Update u;
      u.repo_owner = r.text("repo_owner");
      u.repo_id = r.text("repo_id");
      u.pr = r.text("pr");
      u.pr_author = r.text("pr_author");
      u.commit = r.text("commit");
      u.clone = r.list("clone");
      u.body = r.maybe("body");
      u.body_file = r.maybe("body_file");
      u.merge_base = r.maybe("merge_base");
      u.euc = r.maybe("euc");
      u.to = r.list("to");
      out.cmd = std::move(u);
    } else if (sub == "get") {
      out.cmd = Get{r.text("event")};
    } else if (sub == "list") {
      // Filled by position, so the order must match the fields of List. Braced values are
      // evaluated left to right; if both repository options were absent, repo_owner would be the
      // one reported.
      out.cmd = List{r.text("repo_owner"), r.text("repo_id"), r.maybe("author"), r.maybe("label"), r.u32("limit")};
    } else if (sub == "approval") {
      out.cmd = Approval{r.text("pr"), r.text("commit")};
    } else if (sub == "status") {
      Status s;
      // Only the event id and the status word are required; the rest stays empty when not given.
      s.pr = r.text("pr");
      s.status = r.text("status");
      s.body = r.maybe("body");
      s.body_file = r.maybe("body_file");
      s.repo_owner = r.maybe("repo_owner");
      s.repo_id = r.maybe("repo_id");
      s.euc = r.maybe("euc");
      s.to = r.list("to");
      s.merge_commit = r.maybe("merge_commit");
      out.cmd = std::move(s);
    } else {
      // Makes read_family report the name as an unrecognized subcommand.
      return false;
    }
    return true;
  });
}

// Here `create` is the loosest about its repository, and `assign` and `unassign` come from one
// builder so that their options stay the same.
void IssuesCmd::define(args::CommandDef& family) {
  CommandDef create = CommandDef::named("create", "Create a git issue (NIP-34 kind:1621)");
  // Declared by hand and not through repo_owner(), since this one is optional and its help names
  // the channel as another way to find the repository.
  create.arg(opt("repo_owner", "REPO_OWNER",
                 "Repo owner pubkey (64-char hex). Optional when `--channel` (or `TW_GIT_ORIGIN_CHANNEL_ID`) names a "
                 "project home"));
  create.arg(opt("repo_id", "REPO_ID",
                 "Repo identifier (d-tag). Optional when `--channel` (or `TW_GIT_ORIGIN_CHANNEL_ID`) names a project "
                 "home"));
  // The parser demands none of owner, id and channel. The environment variable named in the help
  // is not read here, so all three can reach Create empty.
  create.arg(opt("channel", "CHANNEL",
                 "Project home channel. Infers the repository, creating one bound to this project when none exists. "
                 "Defaults to `TW_GIT_ORIGIN_CHANNEL_ID`"));
  create.arg(opt("title", "TITLE", "Issue title").req().alias("subject"));
  // Required, and a single option: there is no --content-file, so longer text comes through "-".
  create.arg(opt("content", "CONTENT", "Issue body, markdown. Use '-' to read from stdin").req());
  create.arg(list_opt("label", "LABEL", "Label — can be specified multiple times"));
  create.arg(to_list());
  family.subcommand(std::move(create));

  family.subcommand(get_command("Get an issue by event id", "Issue event id (64-char hex)"));

  CommandDef list = CommandDef::named("list", "List issues for a repo");
  list.arg(repo_owner());
  list.arg(repo_id());
  list.arg(opt("author", "AUTHOR", "Filter by issue author pubkey"));
  list.arg(opt("label", "LABEL", "Filter by label"));
  list.arg(limit());
  family.subcommand(std::move(list));

  CommandDef status = CommandDef::named("status", "Set status on an issue (open/resolved/closed/draft — NIP-34 kind:1630-1633)");
  status.arg(opt("issue", "ISSUE", "Issue event id").req());
  status.arg(status_word({"open", "resolved", "closed", "draft"}));
  status.arg(opt("content", "CONTENT", "Markdown context for the status change ('-' to read from stdin)"));
  status_repo(status);
  status.arg(euc());
  status.arg(to_list(status_to_help("the issue author")));
  family.subcommand(std::move(status));

  // Builds `assign` and `unassign` with the same ids, because from_matches reads both in one
  // branch. Only the name and help texts vary; they are taken by value so they can be moved into
  // place.
  auto assignment = [](std::string name, std::string about, std::string assignee_help, std::string label_help) {
    CommandDef c = CommandDef::named(std::move(name), std::move(about));
    c.arg(opt("issue", "ISSUE", "Issue event id (64-char hex)").req());
    c.arg(repo_owner());
    c.arg(repo_id());
    // Required as well as repeatable: at least one assignee has to be given.
    c.arg(list_opt("assignee", "ASSIGNEE", std::move(assignee_help)).req());
    // Not the filter label of `list`: the same id holds a name for the note body here.
    c.arg(opt("label", "LABEL", std::move(label_help)));
    return c;
  };
  family.subcommand(assignment(
      "assign",
      "Assign an issue to one or more people or agents. Only assignments signed by the issue author or repo owner are "
      "trusted by clients; anyone may assign themselves (sole assignee = your own pubkey)",
      "Assignee pubkey (64-char hex) — can be specified multiple times",
      "Human-readable assignee name(s) for the note body, e.g. \"Alice\". Defaults to the truncated assignee pubkeys"));
  family.subcommand(assignment(
      "unassign",
      "Remove one or more assignees from an issue. Issue authors and repo owners may remove anyone; other users may "
      "remove only themselves",
      "Assignee pubkey to remove — can be specified multiple times",
      "Human-readable assignee name(s) for the note body. Defaults to the truncated assignee pubkeys"));
}

// Works as PrCmd::from_matches does, with one branch shared by two subcommands.
std::expected<IssuesCmd, CliError> IssuesCmd::from_matches(const args::Matches& family) {
  return read_family<IssuesCmd>(family, "issues", [](const std::string& sub, Reader& r, IssuesCmd& out) {
    if (sub == "create") {
      Create c;
      // Read with maybe and not text: an absent repository is allowed here and must not end up in
      // `missing`.
      c.repo_owner = r.maybe("repo_owner");
      c.repo_id = r.maybe("repo_id");
      c.channel = r.maybe("channel");
      c.title = r.text("title");
      c.content = r.text("content");
      c.label = r.list("label");
      c.to = r.list("to");
      out.cmd = std::move(c);
    } else if (sub == "get") {
      out.cmd = Get{r.text("event")};
    } else if (sub == "list") {
      // Positional like the list of pull requests, and the limit stays nullopt when it was not
      // typed.
      out.cmd = List{r.text("repo_owner"), r.text("repo_id"), r.maybe("author"), r.maybe("label"), r.u32("limit")};
    } else if (sub == "status") {
      Status s;
      s.issue = r.text("issue");
      s.status = r.text("status");
      s.content = r.maybe("content");
      s.repo_owner = r.maybe("repo_owner");
      s.repo_id = r.maybe("repo_id");
      s.euc = r.maybe("euc");
      s.to = r.list("to");
      out.cmd = std::move(s);
    } else if (sub == "assign" || sub == "unassign") {
      // Both subcommands fill an Assign, as their options are identical.
      Assign a;
      a.issue = r.text("issue");
      a.repo_owner = r.text("repo_owner");
      a.repo_id = r.text("repo_id");
      a.assignee = r.list("assignee");
      a.label = r.maybe("label");
      // `unassign` wraps the same data in Unassign, so the two remain distinct alternatives of the
      // variant. Without the wrapper a removal would look like an assignment.
      if (sub == "assign") out.cmd = std::move(a);
      else out.cmd = Unassign{std::move(a)};
    } else {
      return false;
    }
    return true;
  });
}

// `send` describes one patch and its place in a series, and `status` acts on the root patch of a
// series or revision.
void PatchesCmd::define(args::CommandDef& family) {
  CommandDef send = CommandDef::named("send", "Send a git patch (NIP-34 kind:1617)");
  send.arg(repo_owner());
  send.arg(repo_id());
  // One required option covers both a path and stdin, so there is no pair of conflicting options
  // as for pull request bodies.
  send.arg(opt("patch_file", "PATCH_FILE", "Path to a `git format-patch` file, or '-' to read from stdin").req());
  send.arg(euc());
  send.arg(to_list());
  send.arg(opt("reply_to", "REPLY_TO", "Previous patch event id (series) or original root (revision)"));
  send.arg(ArgDef::flag("root", "root", "Mark as the first patch of a new series"));
  // Flags are declared without opt, so the id and the dashed long name are both spelled out and
  // have to be kept in step by hand.
  send.arg(ArgDef::flag("root_revision", "root-revision", "Mark as the first patch of a new revision of an existing series"));
  send.arg(opt("commit", "COMMIT", "Commit ID this patch produces when applied"));
  send.arg(opt("parent_commit", "PARENT_COMMIT", "Parent commit ID"));
  send.arg(opt("commit_pgp_sig", "COMMIT_PGP_SIG", "PGP signature of the commit"));
  // Kept as one string; the four parts between the bars are neither split nor checked here.
  send.arg(opt("committer", "COMMITTER", "Committer identity: 'name|email|timestamp|tz-offset-minutes'"));
  send.after_help =
      "Examples:\n"
      "  git format-patch -1 HEAD --stdout | tw patches send --repo-owner <hex> --repo-id myrepo --patch-file - --root\n"
      "  tw patches send --repo-owner <hex> --repo-id myrepo --patch-file 0001-fix.patch --reply-to <prev-patch-id>";
  family.subcommand(std::move(send));

  family.subcommand(get_command("Get a patch by event id", "Patch event id (64-char hex)"));

  CommandDef list = CommandDef::named("list", "List patches for a repo");
  list.arg(repo_owner());
  list.arg(repo_id());
  list.arg(opt("author", "AUTHOR", "Filter by patch author pubkey"));
  list.arg(limit());
  family.subcommand(std::move(list));

  CommandDef status = CommandDef::named("status", "Set status on a patch (open/merged/closed/draft — NIP-34 kind:1630-1633)");
  // In `send` the id "root" is a flag, but here it takes an event id. The readers differ to match:
  // r.flag there, r.text here.
  status.arg(opt("root", "ROOT", "Root patch event id (first patch of the series/revision)").req());
  status.arg(status_word({"open", "merged", "closed", "draft"}));
  status.arg(opt("content", "CONTENT", "Markdown context for the status change ('-' to read from stdin)"));
  status_repo(status);
  status.arg(euc());
  status.arg(opt("revision", "REVISION", "Root id of the revision that was accepted (status=merged only)"));
  status.arg(to_list(status_to_help("root/revision author")));
  // Each value is stored whole, whichever of the three forms it has. A relay URL contains colons
  // itself, so the text cannot simply be cut at every colon.
  status.arg(list_opt("q", "Q",
                      "Applied patch event id — can be specified multiple times (status=merged only). Accepts `<id>`, "
                      "`<id>:<relay-url>`, or `<id>:<relay-url>:<pubkey>`"));
  status.arg(opt("merge_commit", "MERGE_COMMIT", "Merge commit id (status=merged only)"));
  status.arg(list_opt("applied_as_commit", "APPLIED_AS_COMMIT",
                      "Commit id applied to the target branch — can be specified multiple times (status=merged only)"));
  family.subcommand(std::move(status));
}

// Reads the ids declared in PatchesCmd::define, including the two flags.
std::expected<PatchesCmd, CliError> PatchesCmd::from_matches(const args::Matches& family) {
  return read_family<PatchesCmd>(family, "patches", [](const std::string& sub, Reader& r, PatchesCmd& out) {
    if (sub == "send") {
      Send s;
      s.repo_owner = r.text("repo_owner");
      s.repo_id = r.text("repo_id");
      s.patch_file = r.text("patch_file");
      s.euc = r.maybe("euc");
      s.to = r.list("to");
      s.reply_to = r.maybe("reply_to");
      // A flag is simply true or false; leaving it out is not an error and never sets `missing`.
      s.root = r.flag("root");
      s.root_revision = r.flag("root_revision");
      s.commit = r.maybe("commit");
      s.parent_commit = r.maybe("parent_commit");
      s.commit_pgp_sig = r.maybe("commit_pgp_sig");
      s.committer = r.maybe("committer");
      out.cmd = std::move(s);
    } else if (sub == "get") {
      out.cmd = Get{r.text("event")};
    } else if (sub == "list") {
      // This List has no label field, unlike those of pull requests and issues, so the limit comes
      // right after the author.
      out.cmd = List{r.text("repo_owner"), r.text("repo_id"), r.maybe("author"), r.u32("limit")};
    } else if (sub == "status") {
      Status s;
      s.root = r.text("root");
      s.status = r.text("status");
      s.content = r.maybe("content");
      s.repo_owner = r.maybe("repo_owner");
      s.repo_id = r.maybe("repo_id");
      s.euc = r.maybe("euc");
      s.revision = r.maybe("revision");
      s.to = r.list("to");
      // Lists are empty when the option is absent, so no optional is needed around them.
      s.q = r.list("q");
      s.merge_commit = r.maybe("merge_commit");
      s.applied_as_commit = r.list("applied_as_commit");
      out.cmd = std::move(s);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace tw_cli
