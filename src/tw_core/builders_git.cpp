/*
 * Checks git collaboration data and turns it into event templates: repository announcements,
 * patches, pull requests and their updates, issues, status changes and assignee changes. The
 * announcement carries the repository id in its "d" tag, and the other builders point back to it
 * with an "a" tag made by GitRepoCoord::to_a_tag_value. Small helpers check ids, keys and commits
 * and add the tags that several kinds share. Each builder stops at the first failed check and
 * returns that error, so a half-filled tag list never reaches the caller. Tags appear in the order
 * in which the code pushes them.
 */
#include "tw_core/builders_git.hpp"

#include <algorithm>

#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace tw_sdk::builders {
namespace {

namespace utf8 = platform::utf8;

// Returns std::unexpected, not SdkError, because that converts to any SdkResult<T>; the same
// helper thus serves checks returning void and builders returning a template.
std::unexpected<SdkError> invalid(std::string text) {
  return std::unexpected(SdkError::invalid_input(std::move(text)));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// True for an empty view, so callers also test the length.
bool git_all_hex(std::string_view v) { return std::all_of(v.begin(), v.end(), is_hex_digit); }

// ASCII only: the bytes of a multi-byte UTF-8 character are refused. The colon is left out too,
// which keeps the colon-separated coordinate unambiguous.
bool is_repo_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string too_long(std::string_view what, std::size_t max, std::size_t got) {
  return std::string(what) + " exceeds " + std::to_string(max) + " characters (got " + std::to_string(got) + ")";
}

// The coordinate and the owner's lower-cased key, in that order of checks.
struct RepoParts {
  // Text of the form 30617:key:repo_id, meant for the "a" tag.
  std::string coordinate;
  // The same key as in the middle of the coordinate, kept apart for the owner's "p" tag.
  std::string owner;
};
// to_a_tag_value has already checked the owner, but it returns one joined string; the second check
// is there to obtain the key by itself. A bad owner is reported before a bad repository id.
SdkResult<RepoParts> repo_parts(const GitRepoCoord& repo) {
  auto coord = repo.to_a_tag_value();
  if (!coord) return std::unexpected(coord.error());
  auto owner = check_pubkey_hex(repo.owner, "repo owner");
  if (!owner) return std::unexpected(owner.error());
  return RepoParts{std::move(*coord), std::move(*owner)};
}

// Appends ["p", key] per recipient, checking each as its tag is built.
SdkResult<void> push_recipients(Tags& tags, std::span<const std::string> recipients) {
  // On a bad key the tags pushed so far stay in the list, so a caller must give up the list on
  // error, as the builders below do. Repeats are not filtered: a recipient who is also the owner
  // gets a second "p" tag.
  for (const std::string& r : recipients) {
    auto key = check_pubkey_hex(r, "recipient");
    if (!key) return std::unexpected(key.error());
    tags.push_back({"p", std::move(*key)});
  }
  return {};
}

// Pull requests and issues share this check, so both obey the same limit, counted in bytes.
SdkResult<void> check_subject(std::string_view subject) {
  if (subject.empty()) return invalid("subject must not be empty");
  if (subject.size() > kMaxSubjectBytes) return invalid(too_long("subject", kMaxSubjectBytes, subject.size()));
  return {};
}

// Puts all URLs into a single tag: two URLs a and b give ["clone", "a", "b"], not two tags. With
// no URLs the bare name would remain, so callers make sure the list is not empty.
Tag clone_tag(std::span<const std::string> urls) {
  Tag t{"clone"};
  t.insert(t.end(), urls.begin(), urls.end());
  return t;
}

}  // namespace

// The empty test must stay first, because front() further down needs at least one character. The
// dot rules come on top of the character set: "my.repo" passes, while ".git", "." and "a..b" fail.
SdkResult<void> check_repo_id(std::string_view repo_id) {
  if (repo_id.empty()) return invalid("repo_id must not be empty");
  if (repo_id.size() > kMaxRepoIdBytes) {
    return invalid("repo_id exceeds " + std::to_string(kMaxRepoIdBytes) + " characters (got " +
                   std::to_string(repo_id.size()) + ")");
  }
  if (!std::all_of(repo_id.begin(), repo_id.end(), is_repo_id_char)) {
    return invalid("repo_id may only contain [a-zA-Z0-9._-]");
  }
  if (repo_id.front() == '.') return invalid("repo_id must not start with a dot");
  if (repo_id.find("..") != std::string_view::npos) return invalid("repo_id must not contain '..'");
  return {};
}

// Only full ids pass, so an abbreviated one such as "a1b2c3d" is refused. The function gives back
// no normalized value; callers write the commit with the letter case they were given.
SdkResult<void> check_commit_hex(std::string_view value, std::string_view label) {
  if ((value.size() != 40 && value.size() != 64) || !git_all_hex(value)) {
    return invalid(std::string(label) +
                   " must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got " +
                   utf8::quoted(value) + ")");
  }
  return {};
}

SdkResult<std::string> GitRepoCoord::to_a_tag_value() const {
  auto key = check_pubkey_hex(owner, "repo owner");
  if (!key) return std::unexpected(key.error());
  if (auto ok = check_repo_id(repo_id); !ok) return std::unexpected(ok.error());
  // Uses the checked key and not the raw owner field. 30617 is the kind that the announcement
  // builders below write, and repo_id equals their "d" value; all must stay in step, or the
  // coordinate would point at nothing.
  return "30617:" + *key + ":" + repo_id;
}

SdkResult<EventTemplate> build_repo_announcement(std::string_view repo_id, std::optional<std::string_view> name,
                                                 std::optional<std::string_view> description,
                                                 std::span<const std::string> clone_urls,
                                                 std::optional<std::string_view> web_url,
                                                 std::span<const std::string> relays) {
  // All checks of the announcement run before the first tag is built, so the block that follows
  // them cannot fail on input.
  if (auto ok = check_repo_id(repo_id); !ok) return std::unexpected(ok.error());
  if (name && name->size() > kMaxRepoNameBytes) return invalid(too_long("name", kMaxRepoNameBytes, name->size()));
  if (description && description->size() > kMaxRepoDescriptionBytes) {
    return invalid(too_long("description", kMaxRepoDescriptionBytes, description->size()));
  }
  if (clone_urls.size() > kMaxCloneUrls) {
    return invalid("too many clone_urls (max " + std::to_string(kMaxCloneUrls) + ", got " +
                   std::to_string(clone_urls.size()) + ")");
  }
  // No scheme is demanded here, unlike for the web URL and the relays, so ssh and scp-style forms
  // pass as well as https.
  for (const std::string& url : clone_urls) {
    if (url.empty()) return invalid("clone_url must not be empty");
    if (url.size() > kMaxCloneUrlBytes) return invalid(too_long("clone_url", kMaxCloneUrlBytes, url.size()));
  }
  if (web_url) {
    // The prefix match is case-sensitive, and it comes before the length test, so a long URL with
    // a wrong scheme is reported for its scheme.
    if (!web_url->starts_with("http://") && !web_url->starts_with("https://")) {
      return invalid("web_url must start with http:// or https:// (got " + utf8::quoted(*web_url) + ")");
    }
    if (web_url->size() > kMaxWebUrlBytes) return invalid(too_long("web_url", kMaxWebUrlBytes, web_url->size()));
  }
  if (relays.size() > kMaxRepoRelays) {
    return invalid("too many relays (max " + std::to_string(kMaxRepoRelays) + ", got " + std::to_string(relays.size()) +
                   ")");
  }
  for (const std::string& relay : relays) {
    if (!relay.starts_with("ws://") && !relay.starts_with("wss://")) {
      return invalid("relay must start with ws:// or wss:// (got " + utf8::quoted(relay) + ")");
    }
    if (relay.size() > kMaxRepoRelayBytes) return invalid(too_long("relay", kMaxRepoRelayBytes, relay.size()));
  }

  // The "d" tag holds the id that to_a_tag_value repeats in other events. For addressable Nostr
  // kinds such as this one, it also decides which earlier announcement by the same author is
  // replaced.
  EventTemplate out{.kind = 30617, .content = {}, .tags = {{"d", std::string(repo_id)}}};
  if (name) out.tags.push_back({"name", std::string(*name)});
  if (description) out.tags.push_back({"description", std::string(*description)});
  // An empty list writes no tag, rather than a "clone" tag without values. The relays below are
  // handled alike.
  if (!clone_urls.empty()) out.tags.push_back(clone_tag(clone_urls));
  if (web_url) out.tags.push_back({"web", std::string(*web_url)});
  if (!relays.empty()) {
    Tag t{"relays"};
    t.insert(t.end(), relays.begin(), relays.end());
    out.tags.push_back(std::move(t));
  }
  return out;
}

// For callers that bring their own content and tags, for example to keep tags this code does not
// know. Only repo_id is checked; the other tags keep their content and order.
SdkResult<EventTemplate> build_repo_announcement_with_tags(std::string_view repo_id, std::string content, Tags tags) {
  if (auto ok = check_repo_id(repo_id); !ok) return std::unexpected(ok.error());
  // Drops each "d" tag of the caller so that exactly one remains, the checked one at the front.
  // With repo_id "lib", the tags ["d", "x"], ["name", "n"] become ["d", "lib"], ["name", "n"]. The
  // empty test protects t[0].
  std::erase_if(tags, [](const Tag& t) { return !t.empty() && t[0] == "d"; });
  tags.insert(tags.begin(), Tag{"d", std::string(repo_id)});
  return EventTemplate{.kind = 30617, .content = std::move(content), .tags = std::move(tags)};
}

SdkResult<EventTemplate> build_git_patch(const GitRepoCoord& repo, std::string_view content, const GitPatchMeta& meta) {
  // Trimming is used for the test alone. The patch itself is published byte for byte, since
  // whitespace matters when a patch is applied.
  if (platform::utf8::trim(content).empty()) {
    return invalid("patch content must not be empty \u2014 refusing to publish an unappliable patch");
  }
  if (auto ok = check_content_len(content, kMaxPatchBytes); !ok) return std::unexpected(ok.error());
  auto parts = repo_parts(repo);
  if (!parts) return std::unexpected(parts.error());

  Tags tags{{"a", std::move(parts->coordinate)}};
  if (meta.euc) {
    if (auto ok = check_commit_hex(*meta.euc, "euc"); !ok) return std::unexpected(ok.error());
    // The third element marks this "r" tag, so it can be told from the plain "r" tag that the
    // patch's own commit gets below.
    tags.push_back({"r", *meta.euc, "euc"});
  }
  // The owner's "p" tag comes before those of the recipients.
  tags.push_back({"p", std::move(parts->owner)});
  if (auto ok = push_recipients(tags, meta.recipients); !ok) return std::unexpected(ok.error());
  if (meta.reply_to) {
    auto id = check_hex_exact(*meta.reply_to, "reply_to");
    if (!id) return std::unexpected(id.error());
    // The empty third element holds the place of a relay hint, which keeps the marker "reply" at
    // index 3, where Nostr clients look for it.
    tags.push_back({"e", std::move(*id), "", "reply"});
  }
  // The two flags exclude each other; with neither set, no "t" tag is written.
  if (meta.root && meta.root_revision) return invalid("patch cannot be both --root and --root-revision");
  if (meta.root) tags.push_back({"t", "root"});
  if (meta.root_revision) tags.push_back({"t", "root-revision"});
  if (meta.commit) {
    if (auto ok = check_commit_hex(*meta.commit, "commit"); !ok) return std::unexpected(ok.error());
    // The commit is written twice. Nostr relays by convention index one-letter tags, so the "r"
    // copy lets a filter find the patch by commit, while "commit" states its role.
    tags.push_back({"commit", *meta.commit});
    tags.push_back({"r", *meta.commit});
  }
  if (meta.parent_commit) {
    if (auto ok = check_commit_hex(*meta.parent_commit, "parent_commit"); !ok) return std::unexpected(ok.error());
    tags.push_back({"parent-commit", *meta.parent_commit});
  }
  if (meta.commit_pgp_sig) tags.push_back({"commit-pgp-sig", *meta.commit_pgp_sig});
  if (meta.committer) {
    const GitCommitter& c = *meta.committer;
    // Four values in one tag, told apart by position only, so their order must not change.
    tags.push_back({"committer", c.name, c.email, c.timestamp, c.tz_offset_minutes});
  }
  return EventTemplate{.kind = 1617, .content = std::string(content), .tags = std::move(tags)};
}

SdkResult<EventTemplate> build_git_pull_request(const GitRepoCoord& repo, std::string_view content,
                                                const GitPullRequestMeta& meta) {
  if (auto ok = check_content_len(content, kMaxGitContentBytes); !ok) return std::unexpected(ok.error());
  if (auto ok = check_subject(meta.subject); !ok) return std::unexpected(ok.error());
  if (auto ok = check_commit_hex(meta.commit, "commit"); !ok) return std::unexpected(ok.error());
  // The event names only the id of the tip commit, not its contents, so a reader needs somewhere
  // to fetch it from.
  if (meta.clone_urls.empty()) {
    return invalid("a pull request needs at least one --clone url where the tip commit can be fetched");
  }
  auto parts = repo_parts(repo);
  if (!parts) return std::unexpected(parts.error());

  Tags tags{{"a", std::move(parts->coordinate)}};
  if (meta.euc) {
    if (auto ok = check_commit_hex(*meta.euc, "euc"); !ok) return std::unexpected(ok.error());
    // Here "r" has two elements, without the "euc" marker that a patch adds.
    tags.push_back({"r", *meta.euc});
  }
  tags.push_back({"p", std::move(parts->owner)});
  if (auto ok = push_recipients(tags, meta.recipients); !ok) return std::unexpected(ok.error());
  tags.push_back({"subject", meta.subject});
  for (const std::string& label : meta.labels) tags.push_back({"t", label});
  tags.push_back({"c", meta.commit});
  if (meta.channel_id) {
    // The tag is written from the parsed UUID, not from the text passed in, so it has the form
    // that to_string gives.
    auto uuid = platform::uuid::Uuid::parse(*meta.channel_id);
    if (!uuid) return invalid("channel_id must be a valid UUID: " + uuid.error().message());
    tags.push_back({"h", uuid->to_string()});
  }
  tags.push_back(clone_tag(meta.clone_urls));
  if (meta.branch_name) tags.push_back({"branch-name", *meta.branch_name});
  if (meta.merge_base) {
    if (auto ok = check_commit_hex(*meta.merge_base, "merge_base"); !ok) return std::unexpected(ok.error());
    tags.push_back({"merge-base", *meta.merge_base});
  }
  if (meta.revision_of) {
    auto id = check_hex_exact(*meta.revision_of, "revision_of");
    if (!id) return std::unexpected(id.error());
    // A bare "e" tag: unlike the reply tag of a patch, it has neither a relay slot nor a marker.
    tags.push_back({"e", std::move(*id)});
  }
  return EventTemplate{.kind = 1618, .content = std::string(content), .tags = std::move(tags)};
}

SdkResult<EventTemplate> build_git_pr_update(const GitRepoCoord& repo, std::string_view content,
                                             const GitPrUpdateMeta& meta) {
  if (auto ok = check_content_len(content, kMaxGitContentBytes); !ok) return std::unexpected(ok.error());
  // The pull request's id and author are checked before any tag is built, but they are written
  // only after the owner and the recipients. They therefore wait in pr_event and pr_author until
  // they are moved out.
  auto pr_event = check_hex_exact(meta.pr_event, "pr_event");
  if (!pr_event) return std::unexpected(pr_event.error());
  auto pr_author = check_pubkey_hex(meta.pr_author, "pr_author");
  if (!pr_author) return std::unexpected(pr_author.error());
  if (auto ok = check_commit_hex(meta.commit, "commit"); !ok) return std::unexpected(ok.error());
  if (meta.clone_urls.empty()) {
    return invalid("a pull request update needs at least one --clone url where the tip commit can be fetched");
  }
  auto parts = repo_parts(repo);
  if (!parts) return std::unexpected(parts.error());

  Tags tags{{"a", std::move(parts->coordinate)}};
  if (meta.euc) {
    if (auto ok = check_commit_hex(*meta.euc, "euc"); !ok) return std::unexpected(ok.error());
    tags.push_back({"r", *meta.euc});
  }
  tags.push_back({"p", std::move(parts->owner)});
  if (auto ok = push_recipients(tags, meta.recipients); !ok) return std::unexpected(ok.error());
  // Upper-case "E" and "P" name the pull request being updated and its author. Tag names are
  // case-sensitive, so they do not mix with the lower-case "p" tags of the owner and the
  // recipients; changing the case would change the meaning.
  tags.push_back({"E", std::move(*pr_event)});
  tags.push_back({"P", std::move(*pr_author)});
  tags.push_back({"c", meta.commit});
  tags.push_back(clone_tag(meta.clone_urls));
  if (meta.merge_base) {
    if (auto ok = check_commit_hex(*meta.merge_base, "merge_base"); !ok) return std::unexpected(ok.error());
    tags.push_back({"merge-base", *meta.merge_base});
  }
  return EventTemplate{.kind = 1619, .content = std::string(content), .tags = std::move(tags)};
}

// The fixed order is "a", the owner's "p", the recipients, the subject and then one "t" per label.
// Labels are copied as given.
SdkResult<EventTemplate> build_git_issue(const GitRepoCoord& repo, std::string_view subject, std::string_view content,
                                         const GitIssueMeta& meta) {
  if (auto ok = check_content_len(content, kMaxGitContentBytes); !ok) return std::unexpected(ok.error());
  if (auto ok = check_subject(subject); !ok) return std::unexpected(ok.error());
  auto parts = repo_parts(repo);
  if (!parts) return std::unexpected(parts.error());

  Tags tags{{"a", std::move(parts->coordinate)}, {"p", std::move(parts->owner)}};
  if (auto ok = push_recipients(tags, meta.recipients); !ok) return std::unexpected(ok.error());
  tags.push_back({"subject", std::string(subject)});
  for (const std::string& label : meta.labels) tags.push_back({"t", label});
  return EventTemplate{.kind = 1621, .content = std::string(content), .tags = std::move(tags)};
}

// Splits text of the form id, id:relay or id:relay:pubkey. Parsing never fails: the id is taken as
// it stands, and build_git_status checks it later.
GitAppliedPatchRef GitAppliedPatchRef::parse(std::string_view text) {
  std::size_t first = text.find(':');
  if (first == std::string_view::npos) return GitAppliedPatchRef{std::string(text), std::nullopt, std::nullopt};
  GitAppliedPatchRef out{std::string(text.substr(0, first)), std::nullopt, std::nullopt};
  std::string_view rest = text.substr(first + 1);
  // A relay URL contains colons itself, so the first colon ends the id and only the last one can
  // start a key.
  std::size_t last = rest.rfind(':');
  if (last != std::string_view::npos) {
    std::string_view key = rest.substr(last + 1);
    if (key.size() == 64 && git_all_hex(key)) {
      out.relay = std::string(rest.substr(0, last));
      out.pubkey = platform::utf8::to_ascii_lower(key);
      return out;
    }
  }
  out.relay = std::string(rest);
  return out;
}

// The root event is required and its "e" tag comes first, with the marker "root" at index 3. An
// accepted revision adds a second "e" tag marked "reply".
SdkResult<EventTemplate> build_git_status(GitStatusKind status, std::string_view content, const GitStatusMeta& meta) {
  if (auto ok = check_content_len(content, kMaxGitContentBytes); !ok) return std::unexpected(ok.error());
  auto root = check_hex_exact(meta.root_event, "root_event");
  if (!root) return std::unexpected(root.error());
  Tags tags{{"e", std::move(*root), "", "root"}};
  if (meta.accepted_revision_root) {
    auto id = check_hex_exact(*meta.accepted_revision_root, "accepted_revision_root");
    if (!id) return std::unexpected(id.error());
    tags.push_back({"e", std::move(*id), "", "reply"});
  }
  if (auto ok = push_recipients(tags, meta.recipients); !ok) return std::unexpected(ok.error());
  // The repository is optional here, and only its coordinate is written. The owner gets no "p" tag
  // from this branch and has to be among the recipients to be tagged.
  if (meta.repo) {
    auto coord = meta.repo->to_a_tag_value();
    if (!coord) return std::unexpected(coord.error());
    tags.push_back({"a", std::move(*coord)});
  }
  if (meta.euc) {
    if (auto ok = check_commit_hex(*meta.euc, "euc"); !ok) return std::unexpected(ok.error());
    tags.push_back({"r", *meta.euc});
  }
  // Patch and commit details are accepted for the Merged status only. For other statuses they are
  // an error and not silently dropped, so a caller learns that the details would have been lost.
  if (status == GitStatusKind::Merged) {
    for (const GitAppliedPatchRef& p : meta.applied_patches) {
      auto id = check_hex_exact(p.event_id, "applied_patch");
      if (!id) return std::unexpected(id.error());
      // Hints are read by position: relay at index 2, key at index 3. A key without a relay would
      // slide into the relay's place, so the pair is refused.
      if (p.pubkey && !p.relay) return invalid("applied_patch pubkey hint requires a relay-url hint");
      Tag q{"q", std::move(*id)};
      if (p.relay) q.push_back(*p.relay);
      if (p.pubkey) {
        auto key = check_pubkey_hex(*p.pubkey, "applied_patch pubkey");
        if (!key) return std::unexpected(key.error());
        q.push_back(std::move(*key));
      }
      tags.push_back(std::move(q));
    }
  } else if (!meta.applied_patches.empty() || meta.merge_commit || !meta.applied_as_commits.empty()) {
    return invalid("applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved status");
  }
  // Reached with a merge commit only when the status is Merged, as the branch above has returned
  // in the other cases.
  if (meta.merge_commit) {
    if (auto ok = check_commit_hex(*meta.merge_commit, "merge_commit"); !ok) return std::unexpected(ok.error());
    tags.push_back({"merge-commit", *meta.merge_commit});
    tags.push_back({"r", *meta.merge_commit});
  }
  if (!meta.applied_as_commits.empty()) {
    // Checks the whole list first, so that the tags can then be built without a failure halfway.
    for (const std::string& c : meta.applied_as_commits) {
      if (auto ok = check_commit_hex(c, "applied_as_commit"); !ok) return std::unexpected(ok.error());
    }
    Tag applied{"applied-as-commits"};
    applied.insert(applied.end(), meta.applied_as_commits.begin(), meta.applied_as_commits.end());
    tags.push_back(std::move(applied));
    // The commits c1 and c2 give ["applied-as-commits", "c1", "c2"] followed by ["r", "c1"] and
    // ["r", "c2"], so each commit can also be looked up by itself.
    for (const std::string& c : meta.applied_as_commits) tags.push_back({"r", c});
  }
  // The kind is 1630 plus the numeric value of the enumerator, so value 1 gives 1631. Reordering
  // GitStatusKind would change the published kinds.
  return EventTemplate{.kind = static_cast<std::uint16_t>(1630 + static_cast<std::uint8_t>(status)),
                       .content = std::string(content),
                       .tags = std::move(tags)};
}

// Shared body of the four wrappers below, which fix the operation and say whether there is a prior
// one. It asks for the coordinate alone instead of calling repo_parts, because the "p" tags of
// this event stand for the assignees and the owner must not appear among them by default.
SdkResult<EventTemplate> build_git_issue_assignee_operation(const GitRepoCoord& repo, std::string_view issue_id,
                                                            std::span<const std::string> assignees,
                                                            std::string_view content, GitIssueAssigneeOp op,
                                                            std::optional<std::string_view> prior_operation_id) {
  if (auto ok = check_content_len(content, kMaxGitContentBytes); !ok) return std::unexpected(ok.error());
  auto issue = check_hex_exact(issue_id, "issue");
  if (!issue) return std::unexpected(issue.error());
  auto coord = repo.to_a_tag_value();
  if (!coord) return std::unexpected(coord.error());
  // Counts the list as given, before repeats are removed, so repeated keys use up the limit too.
  if (assignees.empty() || assignees.size() > kMaxAssignees) {
    return invalid("between 1 and " + std::to_string(kMaxAssignees) + " assignees are required");
  }
  auto keys = check_pubkey_hex_list(assignees, "assignee");
  if (!keys) return std::unexpected(keys.error());
  // std::unique removes only neighbouring equals, so the sort has to come first. It also makes the
  // result independent of the input order: b, a, b becomes a, b.
  std::sort(keys->begin(), keys->end());
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());

  Tags tags{{"e", std::move(*issue), "", "root"}, {"a", std::move(*coord)}};
  for (std::string& k : *keys) tags.push_back({"p", std::move(k)});
  tags.push_back({"t", op == GitIssueAssigneeOp::Assignment ? "assignment" : "unassignment"});
  // Links this operation to an earlier one by its event id. The id is checked here, so the
  // wrappers pass it on unchecked.
  if (prior_operation_id) {
    auto prior = check_hex_exact(*prior_operation_id, "prior assignment operation");
    if (!prior) return std::unexpected(prior.error());
    tags.push_back({"prior", std::move(*prior)});
  }
  // The assignees are the point of the note: a self-assignment keeps its
  // only "p" tag through signing.
  return EventTemplate{.kind = 1, .content = std::string(content), .tags = std::move(tags), .keep_self_mentions = true};
}

// Passes no prior operation, so the event has no "prior" tag.
SdkResult<EventTemplate> build_git_issue_assignment(const GitRepoCoord& repo, std::string_view issue_id,
                                                    std::span<const std::string> assignees, std::string_view content) {
  return build_git_issue_assignee_operation(repo, issue_id, assignees, content, GitIssueAssigneeOp::Assignment,
                                            std::nullopt);
}

// Differs from an assignment only in the "t" value; the listed keys are the ones being removed.
SdkResult<EventTemplate> build_git_issue_unassignment(const GitRepoCoord& repo, std::string_view issue_id,
                                                      std::span<const std::string> assignees,
                                                      std::string_view content) {
  return build_git_issue_assignee_operation(repo, issue_id, assignees, content, GitIssueAssigneeOp::Unassignment,
                                            std::nullopt);
}

// Same as build_git_issue_assignment, but the id of the earlier operation is mandatory and ends up
// in the "prior" tag; a malformed id fails the call.
SdkResult<EventTemplate> build_git_issue_assignment_with_prior(const GitRepoCoord& repo, std::string_view issue_id,
                                                               std::span<const std::string> assignees,
                                                               std::string_view content,
                                                               std::string_view prior_operation_id) {
  return build_git_issue_assignee_operation(repo, issue_id, assignees, content, GitIssueAssigneeOp::Assignment,
                                            prior_operation_id);
}

// The removing counterpart, again with a mandatory earlier operation.
SdkResult<EventTemplate> build_git_issue_unassignment_with_prior(const GitRepoCoord& repo, std::string_view issue_id,
                                                                 std::span<const std::string> assignees,
                                                                 std::string_view content,
                                                                 std::string_view prior_operation_id) {
  return build_git_issue_assignee_operation(repo, issue_id, assignees, content, GitIssueAssigneeOp::Unassignment,
                                            prior_operation_id);
}

}  // namespace tw_sdk::builders
