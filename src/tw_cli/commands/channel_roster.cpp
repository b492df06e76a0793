/*
 * Resolves a template's personas and teams to agent keys, with one live agent per persona.
 * build_roster_resolution gathers the persona ids, then scans the owner's agent records while the
 * archive snapshot is fetched beside it. assemble_roster_resolution asks for hints only where a
 * persona has two or more live agents, and finalize_roster_resolution sorts personas into agents,
 * skipped ones or an ambiguity error. A failed team query or scan ends the run, a failed snapshot
 * only leaves a warning, and failed hints only shorten the error text. Keys are matched in
 * key_form, and the caller must pass the owner already in that form.
 */
#include "tw_cli/commands/channel_roster.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "nostr/event.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/commands/archived_snapshot.hpp"
#include "tw_cli/commands/users.hpp"

namespace tw_cli::commands::channels {
namespace {

using nlohmann::json;

// Takes digits in either case, because key_form relies on it to recognise a key before lowering
// it.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Keys compare in their canonical lower-case form.
std::string key_form(std::string_view key) {
  // Only a full 64-digit hex string is folded. Other text comes back unchanged, so "ABC" stays
  // "ABC" and does not match "abc".
  return is_hex64(key) ? platform::utf8::to_ascii_lower(key) : std::string(key);
}

// A record counts only when its id and signature verify, the effective
// owner wrote it and it has the kind that was asked for.
bool genuine(const json& e, std::string_view owner, std::uint16_t kind) {
  // With the replace handler, invalid UTF-8 in the record is substituted while dumping. The
  // default handler would throw out of what is meant to be a yes-or-no check.
  auto event = nostr::event_from_json(e.dump(-1, ' ', false, json::error_handler_t::replace));
  // The owner is compared as given, so an upper-case hex owner would match no record. These cheap
  // tests come before the signature check.
  if (!event || event->kind != kind || key_form(event->pubkey) != owner) return false;
  return nostr::verify_event(*event).has_value();
}

// Decodes a whole answer as one array. Text that is not a JSON array gives the decoder's message,
// which callers either wrap in an error or treat as no answer.
std::expected<std::vector<json>, std::string> json_array(std::string_view text) {
  auto v = platform::json::decode_text_as<std::vector<json>>(text);
  if (!v) return std::unexpected(v.error().message());
  return std::move(*v);
}

// Keeps first-seen order, which later fixes the order of the resolved agents and of the
// candidates. The linear search suits short lists.
void push_unique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Runs `f` on a thread of its own with a client of its own.
template <class R, class F>
std::future<R> beside(const client::TwClient& client, F f) {
  // The sibling client is made here on the calling thread, before the new one starts, and the
  // lambda owns it for the whole call. The future's destructor waits for the thread, so an early
  // return or an exception in the caller cannot leave it running on dead references. R has to be a
  // std::expected whose error is that of sibling(), since a failed sibling is returned as the
  // result.
  return std::async(std::launch::async, [sibling = client.sibling(), f = std::move(f)]() -> R {
    if (!sibling) return std::unexpected(sibling.error());
    return f(*sibling);
  });
}

// Gives the UTC calendar day: 1700000000 becomes "2023-11-14". A time past the limit gives
// nothing, and format_candidate then leaves the date out.
std::optional<std::string> utc_date(std::uint64_t seconds) {
  using namespace std::chrono;
  constexpr std::uint64_t kMaxSeconds = 253402300799ull;  // 9999-12-31T23:59:59Z: four-digit years
  // This test comes before the cast to a signed type and keeps the year at four digits, so the
  // text is ten characters and fits the buffer.
  if (seconds > kMaxSeconds) return std::nullopt;
  year_month_day d{floor<days>(sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds))))};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return std::string(buf);
}

}  // namespace

// Reads the persona ids from the owner's team record. A missing team is an error, while a record
// found with unusable content yields an empty list.
std::expected<std::vector<std::string>, CliError> fetch_team_persona_slugs(const client::TwClient& client,
                                                                            std::string_view team_id,
                                                                            std::string_view owner) {
  // nlohmann reads a braced list of pairs that each start with a string as an object, so this
  // builds a filter object with array values.
  json filter = {{"kinds", {kTeamKind}}, {"authors", {owner}}, {"#d", {team_id}}, {"limit", 1}};
  auto answer = client.query(filter);
  if (!answer) return std::unexpected(answer.error());
  auto events = json_array(*answer);
  if (!events) return std::unexpected(CliError::other("failed to parse team query response: " + events.error()));
  // The filter is only a request, so the answer is checked here again: an event by another author,
  // of another kind or with a bad signature is passed over.
  auto first = std::find_if(events->begin(), events->end(), [&](const json& e) { return genuine(e, owner, kTeamKind); });
  if (first == events->end())
    return std::unexpected(CliError::not_found("team '" + std::string(team_id) + "' not found for effective owner " +
                                               std::string(owner)));
  std::vector<std::string> out;
  auto content = first->find("content");
  // From here on the team exists. Content that is not a string, not a JSON object or without a
  // persona_ids array means a team that adds no personas.
  if (content == first->end() || !content->is_string()) return out;
  auto parsed = platform::json::parse(content->get_ref<const std::string&>());
  if (!parsed || !parsed->is_object()) return out;
  auto ids = parsed->find("persona_ids");
  if (ids == parsed->end() || !ids->is_array()) return out;
  for (const auto& id : *ids)
    if (id.is_string()) out.push_back(id.get<std::string>());
  return out;
}

// Maps personas to agents: the d tag holds the agent's key, and the content names its persona. Two
// records with the same persona_id both come back, and the choice between them is left to
// finalize_roster_resolution.
std::expected<std::vector<ResolvedAgent>, CliError> scan_managed_agents_by_owner(const client::TwClient& client,
                                                                                  std::string_view owner,
                                                                                  const std::vector<std::string>& wanted) {
  auto events = client.query_all(json{{"kinds", {kManagedAgentKind}}, {"authors", {owner}}});
  if (!events) return std::unexpected(events.error());
  const std::set<std::string, std::less<>> wanted_set(wanted.begin(), wanted.end());
  std::vector<ResolvedAgent> out;
  for (const auto& e : *events) {
    std::string d = extract_d_tag(e);
    auto content = e.find("content");
    // Signature verification is the costly test, so it runs last. A record that fails is skipped
    // without failing the scan.
    if (d.empty() || content == e.end() || !content->is_string() || !genuine(e, owner, kManagedAgentKind)) continue;
    auto parsed = platform::json::parse(content->get_ref<const std::string&>());
    if (!parsed || !parsed->is_object()) continue;
    auto persona = parsed->find("persona_id");
    if (persona == parsed->end() || !persona->is_string()) continue;
    // The key is stored in key_form, which assemble_roster_resolution and the hint lookup depend
    // on, as they use it without folding it again.
    if (wanted_set.contains(persona->get_ref<const std::string&>()))
      out.push_back({persona->get<std::string>(), key_form(d)});
  }
  return out;
}

// Merges the two answers into hints by key. Either may have failed, in which case its half of the
// hints stays unset. The result only decorates the ambiguity message and has no say in which agent
// is taken.
HintMap hints_from_results(const std::vector<std::string>& candidates, const AnswerResult& presence,
                           const AnswerResult& profiles) {
  HintMap hints;
  std::vector<json> presence_events;
  bool usable = false;
  if (presence) {
    if (auto list = json_array(*presence)) {
      // One unfit event discards the whole presence answer, because silence about a candidate is
      // read as "offline" below and that needs an answer that can be relied on throughout. An
      // empty array passes, and then all candidates are offline.
      usable = std::all_of(list->begin(), list->end(), [&](const json& e) {
        auto event = nostr::event_from_json(e.dump(-1, ' ', false, json::error_handler_t::replace));
        if (!event || event->kind != kPresenceRecordKind) return false;
        const nostr::Tag* p = nullptr;
        for (const auto& t : event->tags) {
          if (t.size() < 2 || t[0] != "p") continue;
          // A second p tag makes the subject ambiguous, so the event is rejected instead of one
          // being picked.
          if (p) return false;
          p = &t;
        }
        return p && std::find(candidates.begin(), candidates.end(), key_form((*p)[1])) != candidates.end();
      });
      // Must come after the check above, which still reads the list. The events are used only when
      // that check passed.
      presence_events = std::move(*list);
    }
  }
  if (usable) {
    // Candidates start as offline, and the events then overwrite those they speak of. With
    // candidates a and b and one "online" event for a, b stays "offline".
    for (const auto& c : candidates) hints[c].status = "offline";
    for (const auto& e : presence_events) {
      std::string subject = key_form(users::presence_subject(e));
      auto content = e.find("content");
      if (!subject.empty() && content != e.end() && content->is_string()) hints[subject].status = content->get<std::string>();
    }
  }
  if (profiles) {
    if (auto list = json_array(*profiles)) {
      for (const auto& e : *list) {
        // The contains test has to precede the indexing: on a const json, operator[] with a
        // missing key is undefined behaviour.
        if (!e.is_object() || !e.contains("pubkey") || !e["pubkey"].is_string()) continue;
        auto& hint = hints[key_form(e["pubkey"].get_ref<const std::string&>())];
        auto ts = e.find("created_at");
        // Clears what an earlier profile for the same key left, so the last one in the answer
        // decides, even if it has no usable time.
        hint.profile_updated.reset();
        // nlohmann keeps signed and unsigned integers apart, so both are accepted when not
        // negative. A value such as -5 or 1.5 leaves the time unset.
        if (ts != e.end() && ts->is_number_unsigned()) hint.profile_updated = ts->get<std::uint64_t>();
        else if (ts != e.end() && ts->is_number_integer() && ts->get<std::int64_t>() >= 0)
          hint.profile_updated = static_cast<std::uint64_t>(ts->get<std::int64_t>());
      }
    }
  }
  return hints;
}

// Runs both queries at once, so the wait is about one hint_bound instead of two. Errors are passed
// on as results and not returned to the caller.
HintMap fetch_candidate_hints(const client::TwClient& client, const std::vector<std::string>& candidates,
                              const RosterLimits& limits) {
  const json presence_filter = {{"kinds", {kPresenceRecordKind}}, {"authors", candidates}, {"limit", candidates.size()}};
  const json profile_filter = {{"kinds", {0}}, {"authors", candidates}, {"limit", candidates.size()}};
  // The lambda borrows the filter and the limits from this frame. That holds because the future is
  // waited for before the function ends.
  auto presence = beside<AnswerResult>(client, [&](const client::TwClient& c) {
    return c.query_within(presence_filter, limits.hint_bound, "presence hint timeout");
  });
  AnswerResult profiles = client.query_within(profile_filter, limits.hint_bound, "profile hint timeout");
  return hints_from_results(candidates, presence.get(), profiles);
}

// Yields the bare key, or for example "key [offline, profile updated 2023-11-14]". A null hint or
// one with nothing set adds no brackets.
std::string format_candidate(std::string_view pubkey, const CandidateHint* hint) {
  std::vector<std::string> parts;
  if (hint && hint->status) parts.push_back(*hint->status);
  if (hint && hint->profile_updated)
    if (auto date = utc_date(*hint->profile_updated)) parts.push_back("profile updated " + *date);
  std::string out(pubkey);
  if (parts.empty()) return out;
  out += " [";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out + "]";
}

// Makes the decision without any queries. Personas are handled in the given order, and the first
// one with several live agents fails the whole resolution, so no partial roster is returned.
std::expected<RosterResolution, CliError> finalize_roster_resolution(const std::vector<std::string>& personas,
                                                                     const std::vector<ResolvedAgent>& items,
                                                                     const SnapshotResult& snapshot,
                                                                     const HintMap& hints, std::ostream& warnings) {
  RosterResolution out;
  std::set<std::string> archived;
  if (!snapshot) {
    out.archive_state_warning =
        "archived-identities snapshot untrusted, proceeding without archive filtering: " + snapshot.error().message();
    // Written as one JSON line and flushed before personas are examined, so the warning is out
    // even when an ambiguity error follows.
    warnings << json{{"warning", *out.archive_state_warning}}.dump(-1, ' ', false, json::error_handler_t::replace)
             << '\n';
    warnings.flush();
  } else {
    for (const auto& k : *snapshot) archived.insert(key_form(k));
  }
  // Holds pointers into `items`, which must stay unchanged until the function returns.
  std::vector<const ResolvedAgent*> live;
  for (const auto& item : items) {
    if (archived.contains(key_form(item.pubkey))) out.archived_excluded.push_back({item.persona_id, item.pubkey});
    else live.push_back(&item);
  }
  for (const auto& persona : personas) {
    std::vector<const ResolvedAgent*> mine;
    for (const auto* item : live)
      if (item->persona_id == persona) mine.push_back(item);
    if (mine.size() == 1) {
      out.agents.push_back(*mine.front());
    } else if (mine.empty()) {
      // Tells apart a persona whose agents were all filtered out from one that had no record.
      // Neither is an error; both land in `skipped`.
      bool any_archived = std::any_of(out.archived_excluded.begin(), out.archived_excluded.end(),
                                      [&](const ArchivedExclusion& x) { return x.persona_id == persona; });
      out.skipped.push_back({persona, any_archived ? "all instances archived" : "no live instances"});
    } else {
      std::string listed;
      for (const auto* item : mine) {
        // The item's key is looked up as it stands, so it must have the same lower-case form as
        // the map's keys.
        auto hint = hints.find(item->pubkey);
        listed += (listed.empty() ? "" : ", ") + format_candidate(item->pubkey, hint == hints.end() ? nullptr : &hint->second);
      }
      std::string message = "persona '" + persona + "' has " + std::to_string(mine.size()) +
                            " live instances for this owner (" + listed +
                            "); pass a template with a single instance per persona, or resolve the duplicate in "
                            "Tarnwick Desktop before creating the channel";
      // Without a snapshot, archived agents still count as live and may be the cause of the
      // duplicate, so the error carries the warning too.
      if (out.archive_state_warning) message += " (warning: " + *out.archive_state_warning + ")";
      return std::unexpected(CliError::user(std::move(message)));
    }
  }
  return out;
}

// Repeats the archive filter and the grouping of finalize_roster_resolution to learn which keys
// will need hints. The two must agree, or the message would lack hints or queries would be wasted.
std::expected<RosterResolution, CliError> assemble_roster_resolution(const client::TwClient& client,
                                                                     const std::vector<std::string>& personas,
                                                                     const std::vector<ResolvedAgent>& items,
                                                                     const SnapshotResult& snapshot,
                                                                     const RosterLimits& limits, std::ostream& warnings) {
  std::set<std::string> archived;
  if (snapshot)
    for (const auto& k : *snapshot) archived.insert(key_form(k));
  std::vector<std::string> candidates;
  for (const auto& persona : personas) {
    std::vector<std::string> keys;
    for (const auto& item : items)
      if (item.persona_id == persona && !archived.contains(item.pubkey)) keys.push_back(item.pubkey);
    // A persona with one live agent needs no explanation, so the usual roster costs no hint
    // queries.
    if (keys.size() >= 2)
      for (const auto& k : keys) push_unique(candidates, k);
  }
  HintMap hints;
  if (!candidates.empty()) hints = fetch_candidate_hints(client, candidates, limits);
  return finalize_roster_resolution(personas, items, snapshot, hints, warnings);
}

// Personas named directly come first, then those of each team in order, without repeats. If a team
// lists p1 and p2 and the roster already names p1, only p2 is added.
std::expected<RosterResolution, CliError> build_roster_resolution(const client::TwClient& client,
                                                                  const channel_templates::TemplateAgentRoster& roster,
                                                                  std::string_view owner, const RosterLimits& limits,
                                                                  std::ostream& warnings) {
  std::vector<std::string> personas;
  for (const auto& p : roster.personas) push_unique(personas, p.persona_id);
  for (const auto& team : roster.teams) {
    auto ids = fetch_team_persona_slugs(client, team.team_id, owner);
    if (!ids) return std::unexpected(ids.error());
    for (const auto& id : *ids) push_unique(personas, id);
  }
  // With nothing to look up, the scan and the snapshot are not started, and no archive warning can
  // arise.
  if (personas.empty()) return RosterResolution{};
  // The scan and the snapshot run together; both are awaited.
  auto snapshot = beside<SnapshotResult>(
      client, [](const client::TwClient& c) { return agents::fetch_archived_snapshot(c); });
  auto items = scan_managed_agents_by_owner(client, owner, personas);
  // The snapshot is collected before the scan's error is looked at. Its own failure travels on as
  // a value and becomes a warning later.
  SnapshotResult snap = snapshot.get();
  if (!items) return std::unexpected(items.error());
  return assemble_roster_resolution(client, personas, *items, snap, limits, warnings);
}

}  // namespace tw_cli::commands::channels
