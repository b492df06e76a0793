// `tw issues`: issues (1621), their status events, and assignment notes.
#include "tw_cli/commands/issues.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/links.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_cli/commands/git_common.hpp"
#include "tw_cli/commands/project_channel.hpp"
#include "tw_core/builders_git.hpp"

namespace tw_cli::commands::issues {
namespace {

namespace b = tw_sdk::builders;
using git::lower;

// Counted in UTF-8 characters, not bytes, for typed and generated labels alike.
constexpr std::size_t kMaxLabelChars = 128;

// The non-empty values of the tags `name`, in tag order.
std::vector<std::string> values_of(const nostr::Tags& tags, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& t : tags)
    if (t.size() >= 2 && t[0] == name && !t[1].empty()) out.push_back(t[1]);
  return out;
}

bool is_hex64(std::string_view s) {
  // Either letter case passes, so callers lower the text before comparing it. The cast is needed
  // because isxdigit is undefined for negative char values.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// One assignment note reduced to what the replay needs, with ids and keys in lower case. prior is
// set only for notes in which a person changes their own assignment, and those have exactly one
// assignee.
struct ParsedOperation {
  std::string id;
  std::vector<std::string> assignees;
  std::optional<std::string> prior;
  IssueAssignmentOperation operation = IssueAssignmentOperation::Assignment;
};

// A member the context answer must carry, with its type.
std::expected<void, std::string> check_query_event(const nlohmann::json& e) {
  if (!e.is_object()) return std::unexpected(std::string("expected an event object"));
  for (const char* key : {"id", "pubkey"})
    if (!e.contains(key) || !e[key].is_string()) return std::unexpected("missing or invalid field `" + std::string(key) + "`");
  // Kinds must fit the 16 bits that an event kind has. The JSON library marks only non-negative
  // integers as unsigned, so -1 and 1.0 are refused too.
  if (!e.contains("kind") || !e["kind"].is_number_unsigned() || e["kind"].get<std::uint64_t>() > 65535)
    return std::unexpected(std::string("missing or invalid field `kind`"));
  if (!e.contains("created_at") || !e["created_at"].is_number_unsigned())
    return std::unexpected(std::string("missing or invalid field `created_at`"));
  if (!e.contains("tags") || !e["tags"].is_array()) return std::unexpected(std::string("missing or invalid field `tags`"));
  for (const auto& t : e["tags"]) {
    if (!t.is_array()) return std::unexpected(std::string("missing or invalid field `tags`"));
    for (const auto& v : t)
      if (!v.is_string()) return std::unexpected(std::string("missing or invalid field `tags`"));
  }
  return {};
}

}  // namespace

// With the label "Ann" the texts are "Assigned this issue to Ann" and "Unassigned Ann from this
// issue".
std::string assignment_content(IssueAssignmentOperation op, std::string_view label) {
  return op == IssueAssignmentOperation::Assignment ? "Assigned this issue to " + std::string(label)
                                                    : "Unassigned " + std::string(label) + " from this issue";
}

std::expected<std::string, CliError> assignment_note_label(std::span<const std::string> assignees,
                                                           const std::optional<std::string>& label) {
  if (label) {
    // Trimmed before counting, so a label of blanks only is refused, and surrounding blanks
    // neither use up the limit nor reach the note.
    std::string_view t = platform::utf8::trim(*label);
    std::size_t n = platform::utf8::count_chars(t);
    if (n < 1 || n > kMaxLabelChars)
      return std::unexpected(CliError::user("--label must be between 1 and 128 characters"));
    return std::string(t);
  }
  std::vector<std::string> shorts;
  for (const auto& a : assignees) {
    std::size_t pos = 0;
    // Steps by whole characters, so the cut cannot split a multi-byte one; keys shorter than eight
    // characters are kept entire.
    for (int i = 0; i < 8 && pos < a.size(); ++i) platform::utf8::next_char(a, pos);
    shorts.push_back(a.substr(0, pos) + "\u2026");
  }
  // Tries to name everyone, then folds one more key from the end into "others" until the text
  // fits. With full keys each short form has 9 characters, so 11 of them take 119. Twelve take
  // 130, eleven "and 1 other" take 132, and ten "and 2 others" take 122, which is used. An empty
  // list gives an empty text in the only round and ends in the error below; with at least one
  // assignee, the last round is just "12 others" or the like and fits.
  for (std::size_t n = 0; n <= shorts.size(); ++n) {
    std::string text;
    for (std::size_t i = 0; i + n < shorts.size(); ++i) text += (i ? ", " : "") + shorts[i];
    if (n > 0) {
      std::string others = std::to_string(n) + " other" + (n == 1 ? "" : "s");
      text = text.empty() ? others : text + ", and " + others;
    }
    std::size_t chars = platform::utf8::count_chars(text);
    if (chars >= 1 && chars <= kMaxLabelChars) return text;
  }
  return std::unexpected(CliError::user("Unable to generate an assignee label between 1 and 128 characters"));
}

// Replays the notes in three passes to find who is assigned and which operation last touched each
// person. Plain self-service notes go first, then those of the issue author or repository owner,
// and last the self-service notes that name a prior operation. A later plain note therefore cannot
// undo an owner's decision, whatever its timestamp; a note that refers to that decision can. The
// events must already be verified, since signers are taken from pubkey as it stands.
AssignmentState reduce_assignment_operations(std::string_view issue_id, std::string_view issue_author,
                                             std::string_view repo_owner, std::span<const AssignmentEvent> events) {
  std::string author = lower(issue_author), owner = lower(repo_owner), issue = lower(issue_id);
  std::vector<const AssignmentEvent*> sorted;
  for (const auto& e : events) sorted.push_back(&e);
  // Oldest first, with the id breaking ties, so the result does not depend on the order in which a
  // relay returned the notes.
  std::stable_sort(sorted.begin(), sorted.end(), [](const AssignmentEvent* a, const AssignmentEvent* b) {
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    return a->id < b->id;
  });
  std::vector<ParsedOperation> self_plain, trusted, self_prior;
  for (const AssignmentEvent* e : sorted) {
    bool rooted = std::any_of(e->tags.begin(), e->tags.end(), [&](const nostr::Tag& t) {
      return t.size() >= 2 && t[0] == "e" && lower(t[1]) == issue;
    });
    if (!rooted) continue;
    auto labels = values_of(e->tags, "t");
    bool assign = std::find(labels.begin(), labels.end(), "assignment") != labels.end();
    bool unassign = std::find(labels.begin(), labels.end(), "unassignment") != labels.end();
    // Skips notes with neither label and also those with both, as they state no single direction.
    if (assign == unassign) continue;
    std::string signer = lower(e->pubkey);
    ParsedOperation op;
    for (auto& p : values_of(e->tags, "p")) op.assignees.push_back(lower(p));
    op.operation = assign ? IssueAssignmentOperation::Assignment : IssueAssignmentOperation::Unassignment;
    op.id = lower(e->id);
    // The author and owner may name several people. Their notes go to the trusted pass without
    // their "prior" tags being read.
    if (signer == author || signer == owner) {
      trusted.push_back(std::move(op));
      continue;
    }
    // Everyone else may change only their own assignment: exactly one assignee, equal to the
    // signer.
    if (op.assignees.size() != 1 || op.assignees[0] != signer) continue;
    std::vector<const nostr::Tag*> priors;
    for (const auto& t : e->tags)
      if (!t.empty() && t[0] == "prior") priors.push_back(&t);
    if (priors.empty()) {
      self_plain.push_back(std::move(op));
    } else if (priors.size() == 1 && priors[0]->size() >= 2 && is_hex64((*priors[0])[1])) {
      op.prior = lower((*priors[0])[1]);
      self_prior.push_back(std::move(op));
    }
  }
  AssignmentState state;
  auto apply = [&](const ParsedOperation& op) {
    // Applies only if the named prior is still the latest operation for this person. Say the owner
    // removes K with operation A: K's note with prior A takes effect and becomes the latest, so a
    // second note with prior A is ignored. With no recorded operation for K the note is ignored as
    // well.
    if (op.prior) {
      auto it = state.latest_operation.find(op.assignees[0]);
      if (it == state.latest_operation.end() || it->second != *op.prior) return;
    }
    for (const auto& a : op.assignees) {
      if (op.operation == IssueAssignmentOperation::Assignment) state.assignees.insert(a);
      else state.assignees.erase(a);
      // Recorded for removals too, even of someone who was not assigned, so that a later note can
      // refer to them as its prior.
      state.latest_operation[a] = op.id;
    }
  };
  // The order of the passes is the precedence rule; within each pass the notes keep the time order
  // from the sort above.
  for (const auto* pass : {&self_plain, &trusted, &self_prior})
    for (const auto& op : *pass) apply(op);
  return state;
}

// Checks all input, fetches the issue and its assignment notes, makes sure the issue belongs to
// the repository, and then signs and submits one new note. The fetched notes serve two ends: a
// timestamp later than the signer's earlier notes, and the prior operation for a self-service
// change. Nothing is sent if any step before the submission fails.
std::expected<void, CliError> publish_issue_assignment_operation(const client::TwClient& client,
                                                                 IssueAssignmentOperation op, std::string_view issue_text,
                                                                 std::string_view repo_owner, std::string_view repo_id,
                                                                 std::span<const std::string> assignees,
                                                                 const std::optional<std::string>& label_text) {
  if (auto ok = validate::validate_hex64(issue_text); !ok) return ok;
  if (auto ok = validate::validate_hex64(repo_owner); !ok) return ok;
  if (auto ok = validate::validate_repo_id(repo_id); !ok) return ok;
  for (const auto& a : assignees)
    if (auto ok = validate::validate_hex64(a); !ok) return ok;
  auto label = assignment_note_label(assignees, label_text);
  if (!label) return std::unexpected(label.error());
  std::string content = assignment_content(op, *label);
  std::string issue = lower(issue_text);
  std::string signer = lower(client.pubkey_hex());
  // Only the repository owner is excluded here, so an issue author changing their own assignment
  // also gets a prior. That does not alter the outcome, because the reducer treats the author as
  // trusted without reading it.
  bool self_service = assignees.size() == 1 && lower(assignees[0]) == signer && signer != lower(repo_owner);

  // The issue itself, its assignment notes, and the signer's newest note on it with or without an
  // assignment label, which matters for the timestamp. A note can match both of the last two
  // filters; a repeated copy sorts next to the first and leaves the replayed state as it was.
  std::vector<nlohmann::json> filters{
      {{"kinds", {1621}}, {"ids", {issue}}, {"limit", 1}},
      {{"kinds", {1}}, {"#e", {issue}}, {"#t", {"assignment", "unassignment"}}, {"limit", 500}},
      {{"kinds", {1}}, {"#e", {issue}}, {"authors", {signer}}, {"limit", 1}}};
  auto answer = client.query_multi(filters);
  if (!answer) return std::unexpected(answer.error());
  auto parsed = platform::json::parse(*answer);
  if (!parsed) return std::unexpected(CliError::other("parse issue assignment context: " + parsed.error().message()));
  if (!parsed->is_array())
    return std::unexpected(CliError::other("parse issue assignment context: expected an array of events"));
  // Only genuine events count: an issue root of kind 1621 and notes of
  // kind 1 whose id and signature verify.
  std::optional<nostr::Event> root;
  std::vector<AssignmentEvent> notes;
  for (const auto& item : *parsed) {
    // An element of the wrong shape fails the command, whereas one that has the basic fields but
    // cannot be decoded or verified is merely left out.
    if (auto ok = check_query_event(item); !ok)
      return std::unexpected(CliError::other("parse issue assignment context: " + ok.error()));
    auto e = nostr::event_from_json(item.dump());
    if (!e) continue;
    if (!root && e->kind == 1621 && lower(e->id) == issue && git::is_genuine(*e, 1621)) root = *e;
    else if (git::is_genuine(*e, 1)) notes.push_back({e->id, e->pubkey, e->tags, e->created_at});
  }
  if (!root) return std::unexpected(CliError::other("issue root was not returned by the relay"));
  std::string coordinate = git::repo_coordinate(repo_owner, repo_id);
  // An exact comparison: the issue's "a" tag must carry the owner in lower case and the repository
  // id in the same case as typed.
  bool matches = std::any_of(root->tags.begin(), root->tags.end(),
                             [&](const nostr::Tag& t) { return t.size() >= 2 && t[0] == "a" && t[1] == coordinate; });
  if (!matches) return std::unexpected(CliError::other("issue root does not match the requested repository"));

  // The new note must be later than the signer's earlier ones, or the replay could sort it before
  // them. With the newest at 1000 and a clock at 990 the result is 1001; with a clock at 1005 it
  // is 1005. The largest possible time is kept as it is, since adding one would wrap to 0.
  std::uint64_t floor = 1;
  for (const auto& n : notes)
    if (lower(n.pubkey) == signer)
      floor = std::max(floor, n.created_at == std::numeric_limits<std::uint64_t>::max() ? n.created_at : n.created_at + 1);
  std::uint64_t created_at = std::max(floor, git::now_secs());

  std::optional<std::string> prior;
  if (self_service) {
    // Uses the same replay as readers of the state, so the prior named here is the one that the
    // reducer will compare against. Without an earlier operation on the signer, the note is built
    // in its plain form.
    auto state = reduce_assignment_operations(issue, root->pubkey, repo_owner, notes);
    if (auto it = state.latest_operation.find(signer); it != state.latest_operation.end()) prior = it->second;
  }
  b::GitRepoCoord repo{std::string(repo_owner), std::string(repo_id)};
  bool assign = op == IssueAssignmentOperation::Assignment;
  auto event = prior ? (assign ? b::build_git_issue_assignment_with_prior(repo, issue, assignees, content, *prior)
                               : b::build_git_issue_unassignment_with_prior(repo, issue, assignees, content, *prior))
                     : (assign ? b::build_git_issue_assignment(repo, issue, assignees, content)
                               : b::build_git_issue_unassignment(repo, issue, assignees, content));
  if (!event) return std::unexpected(validate::sdk_err(event.error()));
  // Signed with the time computed above; submit_with_provenance takes no timestamp and therefore
  // cannot be used here.
  auto signed_event = client.sign_event(*event, created_at);
  if (!signed_event) return std::unexpected(signed_event.error());
  auto submitted = client.submit_event(std::move(*signed_event));
  if (!submitted) return std::unexpected(submitted.error());
  return git::print_answer(*submitted);
}

namespace {

// The target is resolved and checked before the content is read, so a wrong repository fails
// without consuming standard input. The link is built from the id of the signed event, not from
// the relay's answer.
Result cmd_create(TwClient& client, const IssuesCmd::Create& c) {
  auto target = resolve_issue_repo_target(client, c.repo_owner, c.repo_id, c.channel);
  if (!target) return std::unexpected(target.error());
  if (auto ok = validate::validate_hex64(target->owner); !ok) return ok;
  if (auto ok = validate::validate_repo_id(target->id); !ok) return ok;
  auto content = validate::read_or_stdin(c.content);
  if (!content) return std::unexpected(content.error());
  b::GitIssueMeta meta{c.label, c.to};
  auto event = b::build_git_issue({target->owner, target->id}, c.title, *content, meta);
  if (!event) return std::unexpected(validate::sdk_err(event.error()));
  auto sent = git::submit_with_provenance(client, std::move(*event));
  if (!sent) return std::unexpected(sent.error());
  return finish_create(sent->answer, "link", links::issue_link(sent->event_id, target->owner, target->id));
}

Result cmd_status(TwClient& client, const IssuesCmd::Status& c) {
  if (auto ok = validate::validate_hex64(c.issue); !ok) return ok;
  auto index = git::parse_status(c.status);
  if (!index) return std::unexpected(index.error());
  // Stays empty when --content is missing; standard input is then not touched.
  std::string content;
  if (c.content) {
    auto read = validate::read_or_stdin(*c.content);
    if (!read) return std::unexpected(read.error());
    content = std::move(*read);
  }
  auto target = git::status_target(c.repo_owner, c.repo_id, c.to);
  if (!target) return std::unexpected(target.error());
  b::GitStatusMeta meta;
  meta.root_event = c.issue;
  meta.recipients = target->recipients;
  // Set only when owner and id were both given; status_target has already refused one without the
  // other.
  if (target->repo) meta.repo = b::GitRepoCoord{target->repo->first, target->repo->second};
  meta.euc = c.euc;
  // The cast relies on parse_status returning numbers in the order of GitStatusKind.
  auto event = b::build_git_status(static_cast<b::GitStatusKind>(*index), content, meta);
  if (!event) return std::unexpected(validate::sdk_err(event.error()));
  auto sent = git::submit_with_provenance(client, std::move(*event));
  if (!sent) return std::unexpected(sent.error());
  return git::print_answer(sent->answer);
}

}  // namespace

Result dispatch(IssuesCmd cmd, TwClient& client) {
  return std::visit(
      [&](const auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        // The tests are for exact types, which keeps Unassign apart from its base Assign. The
        // final else takes whatever is left, today only Assign, so a new subcommand needs its own
        // branch above it or it would be handled as an assignment if its fields happen to fit.
        if constexpr (std::is_same_v<T, IssuesCmd::Create>) return cmd_create(client, c);
        else if constexpr (std::is_same_v<T, IssuesCmd::Get>) return git::get_event(client, c.event, 1621);
        else if constexpr (std::is_same_v<T, IssuesCmd::List>)
          return git::list_events(client, {c.repo_owner, c.repo_id, c.author, c.label, c.limit}, 1621);
        else if constexpr (std::is_same_v<T, IssuesCmd::Status>) return cmd_status(client, c);
        else if constexpr (std::is_same_v<T, IssuesCmd::Unassign>)
          return publish_issue_assignment_operation(client, IssueAssignmentOperation::Unassignment, c.issue,
                                                    c.repo_owner, c.repo_id, c.assignee, c.label);
        else
          return publish_issue_assignment_operation(client, IssueAssignmentOperation::Assignment, c.issue,
                                                    c.repo_owner, c.repo_id, c.assignee, c.label);
      },
      cmd.cmd);
}

}  // namespace tw_cli::commands::issues
