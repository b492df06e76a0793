/*
 * Carries the steps that git commands share on their way to and from the relay. Reads build a JSON
 * filter from checked input and go through print_query, which prints the answer as it came; code
 * that must rely on the content instead parses it and keeps only events whose id and signature
 * verify. Writes add provenance, sign and submit, and print_answer then turns a refusal by the
 * relay into an error. Keys are compared in lower case or put into that form for filters, while
 * repository ids keep their case.
 */
#include "tw_cli/commands/git_common.hpp"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/common.hpp"
#include "tw_core/verification.hpp"

namespace tw_cli::commands::git {

// All or nothing: a single element that is no valid event fails the whole answer. Signatures are
// not checked here, so callers still need is_genuine or newest_genuine.
std::expected<std::vector<nostr::Event>, CliError> parse_events(std::string_view response) {
  auto v = platform::json::parse(response);
  if (!v) return std::unexpected(CliError::other("failed to parse relay response: " + v.error().message()));
  if (!v->is_array())
    return std::unexpected(CliError::other("failed to parse relay response: expected a JSON array of events"));
  std::vector<nostr::Event> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // event_from_json reads text, so each parsed element is written out as JSON again before it is
    // decoded.
    auto e = nostr::event_from_json(item.dump());
    if (!e) return std::unexpected(CliError::other("failed to parse relay response: " + e.error().message()));
    out.push_back(std::move(*e));
  }
  return out;
}

bool is_genuine(const nostr::Event& event, std::uint16_t kind) {
  // The kind is compared first, so the costly signature check is skipped for events of another
  // kind.
  return event.kind == kind && tw_core::verification::verify_event(event).has_value();
}

// Tags with an empty value are passed over, not taken as the answer: with ["d",""] followed by
// ["d","x"] the result is "x".
std::optional<std::string> first_value(const nostr::Tags& tags, std::string_view name) {
  for (const auto& t : tags)
    if (t.size() >= 2 && t[0] == name && !t[1].empty()) return t[1];
  return std::nullopt;
}

std::string channel_key(std::string_view text) {
  auto u = platform::uuid::Uuid::parse(text);
  return u ? u->to_string() : std::string(text);
}

std::optional<nostr::Event> newest_genuine(std::vector<nostr::Event> events, std::uint16_t kind,
                                           std::string_view author, std::string_view d) {
  // The cheap comparisons come before the signature check. The author is compared exactly, so it
  // must be in the same case as the events' pubkey. An empty d matches nothing, because
  // first_value never returns an empty string.
  std::erase_if(events, [&](const nostr::Event& e) {
    return e.pubkey != author || first_value(e.tags, "d") != std::optional<std::string>(d) || !is_genuine(e, kind);
  });
  // Newest first, with ties left in their incoming order: times 5, 9, 9 yield the first of the two
  // 9s.
  std::stable_sort(events.begin(), events.end(),
                   [](const nostr::Event& a, const nostr::Event& b) { return a.created_at > b.created_at; });
  if (events.empty()) return std::nullopt;
  return std::move(events.front());
}

std::uint64_t now_secs() { return tw_sdk::builders::unix_now(); }


std::string lower(std::string_view text) { return platform::utf8::to_ascii_lower(text); }

std::string repo_coordinate(std::string_view owner, std::string_view repo_id) {
  // Only the owner is lowered. Tag values are compared as whole strings, so a changed case in the
  // repository id would name another repository.
  return "30617:" + lower(owner) + ":" + std::string(repo_id);
}

std::expected<void, CliError> print_query(const client::TwClient& client, const nlohmann::json& filter) {
  std::vector<nlohmann::json> filters{filter};
  bool cut = false;
  auto answer = client.query_multi_whole(filters, &cut);
  if (!answer) return std::unexpected(answer.error());
  std::cout << *answer << '\n' << std::flush;
  // The limit is looked up only after contains(), because operator[] on a const JSON object
  // requires the key to exist. Without a limit, 0 is passed on.
  note_list_cut(cut, filter.contains("limit") ? filter["limit"].get<std::uint64_t>() : 0);
  return {};
}

std::expected<void, CliError> get_event(const client::TwClient& client, std::string_view event, std::uint16_t kind) {
  auto id = validate::canonical_hex64(event);
  if (!id) return std::unexpected(id.error());
  // The inner braces build one-element JSON arrays, the form in which a filter lists its ids and
  // kinds.
  return print_query(client, {{"ids", {*id}}, {"kinds", {kind}}});
}

std::expected<void, CliError> list_events(const client::TwClient& client, const ListFilter& list, std::uint16_t kind) {
  // The owner is only checked here, not converted, since repo_coordinate lowers it; the author
  // below goes into the filter directly and therefore needs its canonical form.
  if (auto ok = validate::validate_hex64(list.repo_owner); !ok) return ok;
  if (auto ok = validate::validate_repo_id(list.repo_id); !ok) return ok;
  nlohmann::json filter = {{"#a", {repo_coordinate(list.repo_owner, list.repo_id)}}, {"kinds", {kind}}};
  if (list.author) {
    auto author = validate::canonical_hex64(*list.author);
    if (!author) return std::unexpected(author.error());
    filter["authors"] = {*author};
  }
  if (list.label) filter["#t"] = {*list.label};
  if (list.limit) filter["limit"] = *list.limit;
  return print_query(client, filter);
}

std::expected<Submitted, CliError> submit_with_provenance(const client::TwClient& client,
                                                          tw_sdk::EventTemplate event) {
  // Provenance must be added before signing, because the event id and signature cover the tags.
  auto marked = with_git_provenance(std::move(event));
  if (!marked) return std::unexpected(marked.error());
  auto signed_event = client.sign_event(*marked);
  if (!signed_event) return std::unexpected(signed_event.error());
  // Copied out now, since submit_event receives the event by move on the next line.
  std::string id = lower(signed_event->id);
  auto answer = client.submit_event(std::move(*signed_event));
  if (!answer) return std::unexpected(answer.error());
  return Submitted{std::move(*answer), std::move(id)};
}

std::expected<void, CliError> print_answer(std::string_view answer) {
  // Printed and flushed before the check, so the relay's answer is visible even when the command
  // then fails.
  std::cout << answer << '\n' << std::flush;
  return check_write_accepted(answer);
}

// Words are matched exactly, so "Open" is refused. The issue status handler casts the number
// straight to GitStatusKind, so these values must stay in step with that enum.
std::expected<std::uint8_t, CliError> parse_status(std::string_view word) {
  if (word == "open") return 0;
  if (word == "merged" || word == "resolved") return 1;
  if (word == "closed") return 2;
  if (word == "draft") return 3;
  return std::unexpected(CliError::user("invalid status '" + std::string(word) +
                                        "': expected one of: open, merged, resolved, closed, draft"));
}

std::expected<StatusTarget, CliError> status_target(const std::optional<std::string>& repo_owner,
                                                    const std::optional<std::string>& repo_id,
                                                    std::span<const std::string> to) {
  StatusTarget out;
  if (repo_owner.has_value() != repo_id.has_value())
    return std::unexpected(CliError::user("--repo-owner and --repo-id must be given together"));
  if (repo_owner) {
    if (auto ok = validate::validate_hex64(*repo_owner); !ok) return std::unexpected(ok.error());
    if (auto ok = validate::validate_repo_id(*repo_id); !ok) return std::unexpected(ok.error());
    out.repo = std::make_pair(*repo_owner, *repo_id);
    out.recipients.push_back(*repo_owner);
  }
  for (const auto& key : to) {
    if (auto ok = validate::validate_hex64(key); !ok) return std::unexpected(ok.error());
    // Compares in lower case but stores the key as typed: an owner given in capitals and repeated
    // in small letters under --to stays one recipient, in capitals. Repeats within --to collapse
    // the same way.
    bool listed = std::any_of(out.recipients.begin(), out.recipients.end(),
                              [&](const std::string& r) { return lower(r) == lower(key); });
    if (!listed) out.recipients.push_back(key);
  }
  return out;
}

std::expected<std::string, CliError> read_optional_body(const std::optional<std::string>& body,
                                                        const std::optional<std::string>& body_file) {
  // Presence decides, not content: an option given with an empty string still counts as given.
  if (body && body_file) return std::unexpected(CliError::user("--body and --body-file are mutually exclusive"));
  if (body) return validate::read_or_stdin(*body);
  if (body_file) return validate::read_file_or_stdin(*body_file);
  return std::string();
}

}  // namespace tw_cli::commands::git
