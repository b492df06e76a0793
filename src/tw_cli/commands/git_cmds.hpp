/*
 * Holds the command line of each git family as plain data: one struct per family, whose variant
 * member carries the chosen subcommand together with its options. from_matches returns either such
 * a struct or a CliError, and a handler then picks the alternative by type, as dispatch in
 * issues.cpp does with std::visit. The structs own their strings, so a command does not depend on
 * the lifetime of the matches it was read from. Keys, repository ids and status words are held as
 * plain strings, and the issue handlers check them before building an event.
 */
#pragma once
// The parsed command lines of the git collaboration families: `tw repos`,
// `tw projects`, `tw pr`, `tw issues` and `tw patches`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tw_cli/client/error.hpp"
#include "platform/args.hpp"

namespace tw_cli {

namespace args = platform::args;

enum class RepoPushRole { Owner, Admin, Member };
std::string_view push_role_word(RepoPushRole role);

struct ReposProtectCmd {
  struct List {
    std::string id;
  };
  struct Set {
    std::string id;
    std::string ref;
    // Empty means that no role was given, which is a different state from naming the lowest one;
    // the three flags below have no such third state and start as false.
    std::optional<RepoPushRole> push;
    bool no_force_push = false;
    bool no_delete = false;
    bool require_patch = false;
  };
  struct Remove {
    std::string id;
    std::string ref;
  };
  // A second variant below ReposCmd::cmd, so a protect command is reached in two steps: first the
  // Protect alternative, then List, Set or Remove.
  std::variant<List, Set, Remove> cmd;
};

struct ReposCmd {
  struct Create {
    std::string id;
    std::optional<std::string> name, description;
    std::vector<std::string> clone_urls;
    std::optional<std::string> web;
    std::vector<std::string> relays;
    std::optional<std::string> channel;
  };
  struct Get {
    std::string id;
    std::optional<std::string> owner;
  };
  struct List {
    std::optional<std::string> owner;
    std::optional<std::uint32_t> limit;
  };
  struct Bind {
    std::string id;
    std::string channel;
  };
  using Protect = ReposProtectCmd;
  // A default-constructed command holds the first alternative, here Create with empty strings, so
  // a default value cannot stand for "no subcommand".
  std::variant<Create, Get, List, Bind, Protect> cmd;

  static void define(args::CommandDef& family);
  static std::expected<ReposCmd, CliError> from_matches(const args::Matches& family);
};

struct ProjectsCmd {
  struct Create {
    std::string slug;
    std::vector<std::string> repos;
    std::optional<std::string> name, description, channel, visibility;
  };
  struct Get {
    std::string slug;
    std::optional<std::string> owner;
  };
  struct List {
    std::optional<std::string> owner;
    std::optional<std::uint32_t> limit;
  };
  struct AddRepo {
    std::string slug;
    std::vector<std::string> repos;
  };
  struct AddChannel {
    std::string home_channel;
    std::string name;
    std::optional<std::string> description;
    std::string visibility = "open";
    // Signed, so the type itself admits zero and negative numbers; a range has to be enforced by
    // code that reads it.
    std::optional<std::int64_t> ttl;
    std::optional<std::string> template_name;
  };
  struct RemoveRepo {
    std::string slug;
    std::vector<std::string> repos;
  };
  struct Update {
    std::string slug;
    std::optional<std::string> name, description, channel, visibility;
    // Kept apart from the optionals above, because nullopt there only says that no new value was
    // given. The type allows a value and its clear flag together, so the two have to be weighed
    // against each other by whoever reads them.
    bool clear_name = false, clear_description = false, clear_channel = false, clear_visibility = false;
  };
  struct Delete {
    std::string slug;
  };
  std::variant<Create, Get, List, AddRepo, AddChannel, RemoveRepo, Update, Delete> cmd;

  static void define(args::CommandDef& family);
  static std::expected<ProjectsCmd, CliError> from_matches(const args::Matches& family);
};

struct PrCmd {
  struct Open {
    std::string repo_owner, repo_id, subject;
    // The type can hold both sources at once; git::read_optional_body refuses that pair and yields
    // an empty text when neither is set.
    std::optional<std::string> body, body_file;
    std::string commit;
    std::vector<std::string> clone;
    std::optional<std::string> branch_name, merge_base, euc;
    std::vector<std::string> label, to;
    std::optional<std::string> channel, revision_of;
  };
  struct Update {
    std::string repo_owner, repo_id, pr, pr_author, commit;
    std::vector<std::string> clone;
    std::optional<std::string> body, body_file, merge_base, euc;
    std::vector<std::string> to;
  };
  struct Get {
    std::string event;
  };
  struct List {
    std::string repo_owner, repo_id;
    std::optional<std::string> author, label;
    std::optional<std::uint32_t> limit;
  };
  struct Approval {
    std::string pr, commit;
  };
  struct Status {
    std::string pr, status;
    // git::status_target accepts repo_owner and repo_id only as a pair or not at all, which is why
    // both are optional here while List requires them.
    std::optional<std::string> body, body_file, repo_owner, repo_id, euc;
    std::vector<std::string> to;
    std::optional<std::string> merge_commit;
  };
  std::variant<Open, Update, Get, List, Approval, Status> cmd;

  static void define(args::CommandDef& family);
  static std::expected<PrCmd, CliError> from_matches(const args::Matches& family);
};

struct IssuesCmd {
  struct Create {
    // All three may be missing: the create handler passes them to resolve_issue_repo_target and
    // goes on with the owner and id which that returns.
    std::optional<std::string> repo_owner, repo_id, channel;
    std::string title, content;
    std::vector<std::string> label, to;
  };
  struct Get {
    std::string event;
  };
  struct List {
    std::string repo_owner, repo_id;
    std::optional<std::string> author, label;
    // When empty, git::list_events leaves "limit" out of the filter altogether; a given 0 is still
    // sent as 0.
    std::optional<std::uint32_t> limit;
  };
  struct Status {
    std::string issue, status;
    std::optional<std::string> content, repo_owner, repo_id, euc;
    std::vector<std::string> to;
  };
  struct Assign {
    std::string issue, repo_owner, repo_id;
    std::vector<std::string> assignee;
    // When empty, the note's label is made from shortened assignee keys; a given label is trimmed
    // and must have 1 to 128 characters.
    std::optional<std::string> label;
  };
  // Same fields as Assign but a type of its own, so that the variant can tell the two apart. Code
  // that picks by type must test for exactly Unassign, since it also converts to Assign.
  struct Unassign : Assign {};
  std::variant<Create, Get, List, Status, Assign, Unassign> cmd;

  static void define(args::CommandDef& family);
  static std::expected<IssuesCmd, CliError> from_matches(const args::Matches& family);
};

struct PatchesCmd {
  struct Send {
    std::string repo_owner, repo_id, patch_file;
    std::optional<std::string> euc;
    std::vector<std::string> to;
    std::optional<std::string> reply_to;
    // Neither flag has an initializer, so code that builds a Send in another way must assign both
    // before reading them.
    bool root, root_revision;  // set by from_matches
    std::optional<std::string> commit, parent_commit, commit_pgp_sig, committer;
  };
  struct Get {
    std::string event;
  };
  struct List {
    std::string repo_owner, repo_id;
    std::optional<std::string> author;
    std::optional<std::uint32_t> limit;
  };
  struct Status {
    std::string root, status;
    std::optional<std::string> content, repo_owner, repo_id, euc, revision;
    std::vector<std::string> to, q;
    std::optional<std::string> merge_commit;
    std::vector<std::string> applied_as_commit;
  };
  std::variant<Send, Get, List, Status> cmd;

  static void define(args::CommandDef& family);
  static std::expected<PatchesCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
