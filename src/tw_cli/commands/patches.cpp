// `tw patches`: one `git format-patch` patch per event (1617) and the status
// of a patch series.
#include "tw_cli/commands/patches.hpp"

#include "tw_cli/client/client.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_cli/commands/git_common.hpp"
#include "tw_core/builders_git.hpp"

namespace tw_cli::commands::patches {
namespace {

namespace b = tw_sdk::builders;

// The repository arguments are checked before the patch is read, so a bad one fails without
// consuming stdin. Nothing is submitted until the committer has been parsed and build_git_patch
// has accepted the whole.
Result cmd_send_patch(TwClient& client, const PatchesCmd::Send& c) {
  if (auto ok = validate::validate_hex64(c.repo_owner); !ok) return ok;
  if (auto ok = validate::validate_repo_id(c.repo_id); !ok) return ok;
  auto patch = validate::read_file_or_stdin(c.patch_file);
  if (!patch) return std::unexpected(patch.error());
  b::GitPatchMeta meta;
  if (c.committer) {
    auto committer = parse_committer(*c.committer);
    if (!committer) return std::unexpected(committer.error());
    meta.committer = std::move(*committer);
  }
  meta.recipients = c.to;
  meta.euc = c.euc;
  meta.reply_to = c.reply_to;
  meta.root = c.root;
  meta.root_revision = c.root_revision;
  meta.commit = c.commit;
  meta.parent_commit = c.parent_commit;
  meta.commit_pgp_sig = c.commit_pgp_sig;
  auto event = b::build_git_patch({c.repo_owner, c.repo_id}, *patch, meta);
  if (!event) return std::unexpected(validate::sdk_err(event.error()));
  auto sent = git::submit_with_provenance(client, std::move(*event));
  if (!sent) return std::unexpected(sent.error());
  return git::print_answer(sent->answer);
}

Result cmd_patch_status(TwClient& client, const PatchesCmd::Status& c) {
  if (auto ok = validate::validate_hex64(c.root); !ok) return ok;
  // The status word is parsed before the content, so an unknown word fails before stdin is read.
  auto index = git::parse_status(c.status);
  if (!index) return std::unexpected(index.error());
  std::string content;
  if (c.content) {
    auto read = validate::read_or_stdin(*c.content);
    if (!read) return std::unexpected(read.error());
    content = std::move(*read);
  }
  auto target = git::status_target(c.repo_owner, c.repo_id, c.to);
  if (!target) return std::unexpected(target.error());
  b::GitStatusMeta meta;
  meta.root_event = c.root;
  meta.accepted_revision_root = c.revision;
  meta.recipients = target->recipients;
  // The repository is optional in a status event: the coordinate is set just when status_target
  // returned one, as an owner and id pair.
  if (target->repo) meta.repo = b::GitRepoCoord{target->repo->first, target->repo->second};
  meta.euc = c.euc;
  for (const auto& q : c.q) meta.applied_patches.push_back(b::GitAppliedPatchRef::parse(q));
  meta.merge_commit = c.merge_commit;
  meta.applied_as_commits = c.applied_as_commit;
  // The cast relies on parse_status numbering the states in the same order as GitStatusKind;
  // reordering one alone would publish the wrong status.
  auto event = b::build_git_status(static_cast<b::GitStatusKind>(*index), content, meta);
  if (!event) return std::unexpected(validate::sdk_err(event.error()));
  auto sent = git::submit_with_provenance(client, std::move(*event));
  if (!sent) return std::unexpected(sent.error());
  return git::print_answer(sent->answer);
}

}  // namespace

// A text with n bars gives n + 1 pieces: "a|b|1|60" has three bars and passes, "a|b|1" has two and
// fails, and "a||1|" passes with its second and fourth pieces empty. An empty text gives one empty
// piece and fails.
std::expected<tw_sdk::builders::GitCommitter, CliError> parse_committer(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto bar = text.find('|', start);
    parts.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    // After a trailing bar, start equals the text's length, which substr still accepts; the next
    // pass adds an empty piece and ends.
    start = bar + 1;
  }
  if (parts.size() != 4)
    return std::unexpected(CliError::user("--committer must be 'name|email|timestamp|tz-offset-minutes'"));
  // The pieces are handed on as text: neither the timestamp nor the offset is parsed as a number
  // here.
  return tw_sdk::builders::GitCommitter{parts[0], parts[1], parts[2], parts[3]};
}

// The choice is made at compile time for each alternative. Status is the final else, so a new
// alternative without a branch of its own lands in cmd_patch_status and fails to compile unless it
// converts to Status.
Result dispatch(PatchesCmd cmd, TwClient& client) {
  return std::visit(
      [&](const auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, PatchesCmd::Send>) return cmd_send_patch(client, c);
        else if constexpr (std::is_same_v<T, PatchesCmd::Get>) return git::get_event(client, c.event, 1617);
        else if constexpr (std::is_same_v<T, PatchesCmd::List>)
          return git::list_events(client, {c.repo_owner, c.repo_id, c.author, std::nullopt, c.limit}, 1617);
        else return cmd_patch_status(client, c);
      },
      cmd.cmd);
}

}  // namespace tw_cli::commands::patches
