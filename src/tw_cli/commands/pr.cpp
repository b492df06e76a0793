// `tw pr`: pull requests (1618), their updates (1619), status events and
// the owner's review decision at one commit.
#include "tw_cli/commands/pr.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/links.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_cli/commands/git_common.hpp"
#include "tw_core/builders_git.hpp"

namespace tw_cli::commands::pr {
namespace {

namespace b = tw_sdk::builders;

// The length is tested before either element is read, so a tag with a name and no value counts as
// no match.
std::optional<std::string> tag_value(const nostr::Tag& t, std::string_view name) {
  if (t.size() >= 2 && t[0] == name) return t[1];
  return std::nullopt;
}

// Arguments are checked first, then the body is read, then the event is built and submitted; a
// failure at any step returns before the later ones run, so nothing is sent from incomplete input.
Result cmd_open(TwClient& client, const PrCmd::Open& c) {
  if (auto ok = validate::validate_hex64(c.repo_owner); !ok) return ok;
  if (auto ok = validate::validate_repo_id(c.repo_id); !ok) return ok;
  auto body = git::read_optional_body(c.body, c.body_file);
  if (!body) return std::unexpected(body.error());
  b::GitPullRequestMeta meta;
  meta.recipients = c.to;
  meta.subject = c.subject;
  meta.labels = c.label;
  meta.commit = c.commit;
  meta.clone_urls = c.clone;
  meta.euc = c.euc;
  meta.channel_id = c.channel;
  meta.branch_name = c.branch_name;
  meta.merge_base = c.merge_base;
  meta.revision_of = c.revision_of;
  auto event = b::build_git_pull_request({c.repo_owner, c.repo_id}, *body, meta);
  if (!event) return std::unexpected(validate::sdk_err(event.error()));
  auto sent = git::submit_with_provenance(client, std::move(*event));
  if (!sent) return std::unexpected(sent.error());
  // The link names the submitted event by its id, so it can be made just after
  // submit_with_provenance has returned that id.
  return finish_create(sent->answer, "link", links::pull_request_link(sent->event_id, c.repo_owner, c.repo_id));
}

// Unlike cmd_open, this also checks the pull request's id and its author's key, since the update
// refers to an event that exists already.
Result cmd_update(TwClient& client, const PrCmd::Update& c) {
  if (auto ok = validate::validate_hex64(c.repo_owner); !ok) return ok;
  if (auto ok = validate::validate_repo_id(c.repo_id); !ok) return ok;
  if (auto ok = validate::validate_hex64(c.pr); !ok) return ok;
  if (auto ok = validate::validate_hex64(c.pr_author); !ok) return ok;
  auto body = git::read_optional_body(c.body, c.body_file);
  if (!body) return std::unexpected(body.error());
  b::GitPrUpdateMeta meta;
  meta.recipients = c.to;
  meta.pr_event = c.pr;
  meta.pr_author = c.pr_author;
  meta.commit = c.commit;
  meta.clone_urls = c.clone;
  meta.euc = c.euc;
  meta.merge_base = c.merge_base;
  auto event = b::build_git_pr_update({c.repo_owner, c.repo_id}, *body, meta);
  if (!event) return std::unexpected(validate::sdk_err(event.error()));
  auto sent = git::submit_with_provenance(client, std::move(*event));
  if (!sent) return std::unexpected(sent.error());
  return git::print_answer(sent->answer);
}

// Follows the same path as the status of a patch series, with the pull request as the root event
// and without the fields for revisions and applied patches.
Result cmd_status(TwClient& client, const PrCmd::Status& c) {
  if (auto ok = validate::validate_hex64(c.pr); !ok) return ok;
  auto index = git::parse_status(c.status);
  if (!index) return std::unexpected(index.error());
  auto body = git::read_optional_body(c.body, c.body_file);
  if (!body) return std::unexpected(body.error());
  auto target = git::status_target(c.repo_owner, c.repo_id, c.to);
  if (!target) return std::unexpected(target.error());
  b::GitStatusMeta meta;
  meta.root_event = c.pr;
  meta.recipients = target->recipients;
  if (target->repo) meta.repo = b::GitRepoCoord{target->repo->first, target->repo->second};
  meta.euc = c.euc;
  meta.merge_commit = c.merge_commit;
  // parse_status and GitStatusKind must keep the same order, as the index is cast without a
  // further check.
  auto event = b::build_git_status(static_cast<b::GitStatusKind>(*index), *body, meta);
  if (!event) return std::unexpected(validate::sdk_err(event.error()));
  auto sent = git::submit_with_provenance(client, std::move(*event));
  if (!sent) return std::unexpected(sent.error());
  return git::print_answer(sent->answer);
}

// Asks the relay for the owner's labelled notes on the pull request, then lets
// latest_owner_decision choose among them. Having no decision is a normal result, printed as
// "none", not an error.
Result cmd_approval(TwClient& client, const PrCmd::Approval& c) {
  // The filter needs the canonical form of the id, since relays match tag values as exact text.
  auto pr = validate::canonical_hex64(c.pr);
  if (!pr) return std::unexpected(pr.error());
  if (auto ok = validate_commit_sha(c.commit); !ok) return ok;
  auto owner = client.auth_tag_owner_hex();
  if (!owner)
    return std::unexpected(CliError::auth("tw pr approval needs an agent identity with an owner (TW_AUTH_TAG)"));
  std::string owner_hex = git::lower(*owner);
  // The conditions of one filter must all hold, while the values inside a list are alternatives.
  // The commit is not part of the filter; latest_owner_decision checks it for each note.
  std::vector<nlohmann::json> filters{{{"#e", {*pr}},
                                       {"#t", {"approval", "changes-requested"}},
                                       {"authors", {owner_hex}},
                                       {"kinds", {1}}}};
  // The owner's latest word on this commit may lie below any number of
  // newer notes about other commits: every note is read.
  auto answer = client.query_multi_whole(filters);
  if (!answer) return std::unexpected(answer.error());
  auto parsed = platform::json::parse(*answer);
  if (!parsed) return std::unexpected(CliError::other("unexpected relay response: " + parsed.error().message()));
  if (!parsed->is_array())
    return std::unexpected(CliError::other("unexpected relay response: expected a JSON array"));
  std::vector<nostr::Event> notes;
  for (const auto& item : *parsed) {
    auto e = nostr::event_from_json(item.dump());
    // An item that does not parse or is no genuine kind 1 event is dropped, so a single bad note
    // does not fail the command.
    if (e && git::is_genuine(*e, 1)) notes.push_back(std::move(*e));
  }
  auto decision = latest_owner_decision(notes, *pr, owner_hex, c.commit);
  nlohmann::ordered_json out;
  // False both for "none" and for "changes-requested"; the "decision" field tells the two apart.
  // The test for a decision must come first, as there may be nothing to read.
  out["approved"] = decision && decision->approved;
  out["commit"] = git::lower(c.commit);
  out["decision"] = !decision ? "none" : decision->approved ? "approved" : "changes-requested";
  // The key is kept with a JSON null when there is no decision, so that readers find the same set
  // of fields each time.
  out["decision_event_id"] = decision ? nlohmann::ordered_json(decision->event_id) : nlohmann::ordered_json(nullptr);
  out["owner"] = owner_hex;
  // Echoed as the user typed it, whereas the query used the canonical form.
  out["pr"] = c.pr;
  std::cout << out.dump() << '\n' << std::flush;
  return {};
}

}  // namespace

// all_of is true for an empty text, so it is the length test that refuses one, along with
// abbreviated hashes. The cast to unsigned char is needed because isxdigit is undefined for
// negative values.
std::expected<void, CliError> validate_commit_sha(std::string_view commit) {
  bool hex = std::all_of(commit.begin(), commit.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
  if (!hex || (commit.size() != 40 && commit.size() != 64))
    return std::unexpected(CliError::user("--commit must be a full 40- or 64-character hex SHA: " + std::string(commit)));
  return {};
}

// Goes through each event once and keeps the best so far. The filter sent by cmd_approval is not
// relied on: author, pull request, commit and label are all tested again here, so the function
// also gives the right answer for an unfiltered list.
std::optional<Decision> latest_owner_decision(std::span<const nostr::Event> events, std::string_view pr,
                                              std::string_view owner, std::string_view commit) {
  std::optional<Decision> best;
  for (const auto& e : events) {
    if (git::lower(e.pubkey) != git::lower(owner)) continue;
    bool names_pr = false;
    std::optional<std::string> first_commit;
    bool approval = false, changes = false;
    for (const auto& t : e.tags) {
      // Any "e" tag may name the pull request, whereas for "c" the first value alone counts and
      // later ones are ignored.
      if (auto v = tag_value(t, "e"); v && git::lower(*v) == git::lower(pr)) names_pr = true;
      if (auto v = tag_value(t, "c"); v && !first_commit) first_commit = *v;
      if (auto v = tag_value(t, "t")) {
        approval = approval || *v == "approval";
        changes = changes || *v == "changes-requested";
      }
    }
    // approval == changes covers two cases at once: a note with neither label and a note with
    // both. Neither states a clear decision, so an older, clear note stays in force.
    if (!names_pr || !first_commit || git::lower(*first_commit) != git::lower(commit) || approval == changes) continue;
    Decision d{approval, e.id, e.created_at};
    // The tie-break makes the result independent of the order of the events: of two notes at time
    // 100 with ids "a1" and "b2", "b2" wins whichever comes first.
    if (!best || d.created_at > best->created_at || (d.created_at == best->created_at && d.event_id > best->event_id))
      best = std::move(d);
  }
  return best;
}

// Get and List share the git helpers, which are told the event kind to look for; List also passes
// the label. Status is the final else, so each new alternative needs its own branch above it.
Result dispatch(PrCmd cmd, TwClient& client) {
  return std::visit(
      [&](const auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, PrCmd::Open>) return cmd_open(client, c);
        else if constexpr (std::is_same_v<T, PrCmd::Update>) return cmd_update(client, c);
        else if constexpr (std::is_same_v<T, PrCmd::Get>) return git::get_event(client, c.event, 1618);
        else if constexpr (std::is_same_v<T, PrCmd::List>)
          return git::list_events(client, {c.repo_owner, c.repo_id, c.author, c.label, c.limit}, 1618);
        else if constexpr (std::is_same_v<T, PrCmd::Approval>) return cmd_approval(client, c);
        else return cmd_status(client, c);
      },
      cmd.cmd);
}

}  // namespace tw_cli::commands::pr
