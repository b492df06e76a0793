#pragma once
// NIP-34 git collaboration events: repository announcements (30617) and
// the repository coordinate every other git event carries; patches (1617),
// pull requests (1618) and their updates (1619); issues (1621); status
// events (1630-1633); issue assignment notes (kind 1).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw_core/builders.hpp"

namespace tw_sdk::builders {

inline constexpr std::size_t kMaxRepoIdBytes = 64;
inline constexpr std::size_t kMaxRepoNameBytes = 128;
inline constexpr std::size_t kMaxRepoDescriptionBytes = 1024;
inline constexpr std::size_t kMaxCloneUrls = 5;
inline constexpr std::size_t kMaxCloneUrlBytes = 512;
inline constexpr std::size_t kMaxWebUrlBytes = 512;
inline constexpr std::size_t kMaxRepoRelays = 10;
inline constexpr std::size_t kMaxRepoRelayBytes = 256;
inline constexpr std::size_t kMaxPatchBytes = 61440;
inline constexpr std::size_t kMaxGitContentBytes = 65536;
inline constexpr std::size_t kMaxSubjectBytes = 256;
inline constexpr std::size_t kMaxAssignees = 50;

// 1-64 bytes of [A-Za-z0-9._-], no leading '.', no "..".
SdkResult<void> check_repo_id(std::string_view repo_id);

// 40 or 64 hex characters of either case (a full SHA-1 or SHA-256 object
// id); the value is used unchanged.
SdkResult<void> check_commit_hex(std::string_view value, std::string_view label);

// A repository: owner key (64 hex, either case) and repository id.
struct GitRepoCoord {
  std::string owner;
  std::string repo_id;

  // "30617:" + owner lower-cased + ":" + repository id, after checking both.
  SdkResult<std::string> to_a_tag_value() const;

  bool operator==(const GitRepoCoord&) const = default;
};

// Kind 30617: ["d", id], ["name"]?, ["description"]?, ["clone", urls...]
// when there are any, ["web"]?, ["relays", urls...] when there are any.
SdkResult<EventTemplate> build_repo_announcement(std::string_view repo_id, std::optional<std::string_view> name,
                                                 std::optional<std::string_view> description,
                                                 std::span<const std::string> clone_urls,
                                                 std::optional<std::string_view> web_url,
                                                 std::span<const std::string> relays);

// Kind 30617 from a complete tag list: every "d" tag is replaced by one
// ["d", repo_id] at the front; nothing else is checked or reordered.
SdkResult<EventTemplate> build_repo_announcement_with_tags(std::string_view repo_id, std::string content, Tags tags);

struct GitCommitter {
  std::string name;
  std::string email;
  std::string timestamp;
  std::string tz_offset_minutes;

  bool operator==(const GitCommitter&) const = default;
};

struct GitPatchMeta {
  std::vector<std::string> recipients;
  std::optional<std::string> euc;
  std::optional<std::string> reply_to;
  std::optional<std::string> commit;
  std::optional<std::string> parent_commit;
  std::optional<std::string> commit_pgp_sig;
  std::optional<GitCommitter> committer;
  bool root = false;
  bool root_revision = false;
};

struct GitPullRequestMeta {
  std::vector<std::string> recipients;
  std::string subject;
  std::vector<std::string> labels;
  std::string commit;
  std::vector<std::string> clone_urls;
  std::optional<std::string> euc;
  std::optional<std::string> channel_id;
  std::optional<std::string> branch_name;
  std::optional<std::string> merge_base;
  std::optional<std::string> revision_of;
};

struct GitPrUpdateMeta {
  std::vector<std::string> recipients;
  std::string pr_event;
  std::string pr_author;
  std::string commit;
  std::vector<std::string> clone_urls;
  std::optional<std::string> euc;
  std::optional<std::string> merge_base;
};

// Kind 1617; the patch text must not be blank and at most 61440 bytes.
SdkResult<EventTemplate> build_git_patch(const GitRepoCoord& repo, std::string_view content, const GitPatchMeta& meta);
// Kind 1618.
SdkResult<EventTemplate> build_git_pull_request(const GitRepoCoord& repo, std::string_view content,
                                                const GitPullRequestMeta& meta);
// Kind 1619.
SdkResult<EventTemplate> build_git_pr_update(const GitRepoCoord& repo, std::string_view content,
                                             const GitPrUpdateMeta& meta);

struct GitIssueMeta {
  std::vector<std::string> labels;
  std::vector<std::string> recipients;
};

// Kind 1621: ["a"], ["p", owner], ["p", recipient]..., ["subject"], ["t", label]...
SdkResult<EventTemplate> build_git_issue(const GitRepoCoord& repo, std::string_view subject, std::string_view content,
                                         const GitIssueMeta& meta);

// The status of a patch, pull request or issue; 1630 + value is the kind.
enum class GitStatusKind : std::uint8_t { Open = 0, Merged = 1, Closed = 2, Draft = 3 };

// A reference to an applied patch: "id", "id:relay" or "id:relay:pubkey"
// (the relay may itself hold ':').
struct GitAppliedPatchRef {
  std::string event_id;
  std::optional<std::string> relay;
  std::optional<std::string> pubkey;

  // Never fails: the id and key are checked when a status event is built.
  static GitAppliedPatchRef parse(std::string_view text);

  bool operator==(const GitAppliedPatchRef&) const = default;
};

struct GitStatusMeta {
  std::string root_event;
  std::vector<std::string> recipients;
  std::vector<GitAppliedPatchRef> applied_patches;  // Merged only
  std::vector<std::string> applied_as_commits;      // Merged only
  std::optional<std::string> accepted_revision_root;
  std::optional<GitRepoCoord> repo;
  std::optional<std::string> euc;
  std::optional<std::string> merge_commit;  // Merged only
};

// Kinds 1630-1633.
SdkResult<EventTemplate> build_git_status(GitStatusKind status, std::string_view content, const GitStatusMeta& meta);

enum class GitIssueAssigneeOp { Assignment, Unassignment };

// Kind 1 note: ["e", issue, "", "root"], ["a", coordinate], ["p", assignee]
// for each distinct key in ascending order, ["t", "assignment" or
// "unassignment"], ["prior", id]?. 1-50 assignees, counted before
// duplicates are dropped. The signer's own "p" tag survives signing.
SdkResult<EventTemplate> build_git_issue_assignee_operation(const GitRepoCoord& repo, std::string_view issue_id,
                                                            std::span<const std::string> assignees,
                                                            std::string_view content, GitIssueAssigneeOp op,
                                                            std::optional<std::string_view> prior_operation_id);
SdkResult<EventTemplate> build_git_issue_assignment(const GitRepoCoord& repo, std::string_view issue_id,
                                                    std::span<const std::string> assignees, std::string_view content);
SdkResult<EventTemplate> build_git_issue_unassignment(const GitRepoCoord& repo, std::string_view issue_id,
                                                      std::span<const std::string> assignees, std::string_view content);
SdkResult<EventTemplate> build_git_issue_assignment_with_prior(const GitRepoCoord& repo, std::string_view issue_id,
                                                               std::span<const std::string> assignees,
                                                               std::string_view content,
                                                               std::string_view prior_operation_id);
SdkResult<EventTemplate> build_git_issue_unassignment_with_prior(const GitRepoCoord& repo, std::string_view issue_id,
                                                                 std::span<const std::string> assignees,
                                                                 std::string_view content,
                                                                 std::string_view prior_operation_id);

}  // namespace tw_sdk::builders
