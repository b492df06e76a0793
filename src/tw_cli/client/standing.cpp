#include "tw_cli/client/standing.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"

namespace tw_cli::client {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

// Versions asked for in one read of a record: a relay keeps one, a few more
// leave room for some that have not replaced yet.
constexpr std::uint32_t kRecordReadLimit = 16;

void sleep_until(const TwClient& client, Clock::time_point when) {
  const auto now = client.now();
  if (now >= when) return;
  // Rounded up: waking a millisecond early would read too soon.
  client.sleep(std::chrono::ceil<milliseconds>(when - now));
}

milliseconds since(const TwClient& client, Clock::time_point from) {
  const auto now = client.now();
  return now > from ? std::chrono::ceil<milliseconds>(now - from) : milliseconds(0);
}

std::uint64_t unix_secs(const TwClient& client) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(client.now().time_since_epoch()).count());
}

// A send held back at its deadline: nothing reached the relay.
bool is_withheld(const CliError& err) { return err.kind() == CliError::Kind::Network && err.net().is_withheld(); }

// A refusal the relay may take back: asked to come again (429), a gateway
// or an overloaded relay (502-504), or no connection at all.
bool is_refused_for_now(const CliError& err) {
  if (err.kind() == CliError::Kind::Http)
    return err.status() == 429 || err.status() == 502 || err.status() == 503 || err.status() == 504;
  return err.kind() == CliError::Kind::Network && err.net().is_connect();
}

// Whether the relay may have stored a version whose send failed so.
bool may_be_stored(const CliError& err) {
  return err.kind() == CliError::Kind::DeliveryUnknown || is_stored_event_exhaustion_ambiguous(err);
}

bool same_id(std::string_view a, std::string_view b) {
  return platform::utf8::to_ascii_lower(a) == platform::utf8::to_ascii_lower(b);
}

bool stands(const StandingSteps& steps, const std::optional<KeptVersion>& kept, const nostr::Event& sent) {
  if (steps.stands) return steps.stands(kept, sent);
  return kept && same_id(kept->id, sent.id);
}

std::expected<nlohmann::json, CliError> events_of(const std::string& answer) {
  auto events = parse_relay_json(answer);
  if (!events) return std::unexpected(events.error());
  if (!events->is_array()) return std::unexpected(CliError::other("failed to parse relay response: expected an array"));
  return std::move(*events);
}

// The version the relay keeps, as a read back after `sent` sees it: the
// record's versions from the sent one's created_at on (any that replaced it
// is among them) beside the sent version by its id, in one request. Only when neither finds
// anything is the record read as a whole, to name what is kept.
std::expected<std::optional<KeptVersion>, CliError> read_back(const TwClient& client, const StandingSteps& steps,
                                                              const nostr::Event& sent) {
  if (!steps.record) return steps.kept();
  nlohmann::json newer = *steps.record;
  newer["since"] = sent.created_at;
  newer["limit"] = kRecordReadLimit;
  const nlohmann::json filters[] = {std::move(newer),
                                    nlohmann::json{{"ids", {platform::utf8::to_ascii_lower(sent.id)}}, {"limit", 1}}};
  nlohmann::json whole = *steps.record;
  whole["limit"] = kRecordReadLimit;
  auto answer = client.query_multi(filters);
  // A relay that cannot answer that form is asked for the record alone.
  if (!answer) return read_kept(client, whole);
  auto events = events_of(*answer);
  if (!events) return std::unexpected(events.error());
  // Only versions of the record count: the event sent may be of another
  // kind (a deletion of it).
  const auto kinds = steps.record->find("kinds");
  const auto of_record = [&](const nlohmann::json& kind) {
    if (kinds == steps.record->end() || !kinds->is_array()) return true;
    return std::find(kinds->begin(), kinds->end(), kind) != kinds->end();
  };
  nlohmann::json own = nlohmann::json::array();
  for (auto& e : *events) {
    if (!e.is_object()) continue;
    auto kind = e.find("kind");
    if (kind == e.end() || !of_record(*kind)) continue;
    own.push_back(std::move(e));
  }
  if (auto kept = kept_among(own)) return kept;
  return read_kept(client, whole);
}

// Whether one of the versions sent is stored, asked by their ids (or, from a
// relay that cannot answer that, whether the record's kept version is one).
std::expected<std::optional<nostr::Event>, CliError> stored_one(const TwClient& client, const StandingSteps& steps,
                                                                const std::vector<nostr::Event>& sent) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& e : sent) ids.push_back(platform::utf8::to_ascii_lower(e.id));
  auto answer = client.query(nlohmann::json{{"ids", ids}, {"limit", sent.size()}});
  if (!answer && steps.record) {
    nlohmann::json whole = *steps.record;
    whole["limit"] = kRecordReadLimit;
    auto kept = read_kept(client, whole);
    if (!kept) return std::unexpected(kept.error());
    for (const auto& s : sent)
      if (*kept && same_id((*kept)->id, s.id)) return std::optional<nostr::Event>(s);
    return std::optional<nostr::Event>();
  }
  if (!answer) return std::unexpected(answer.error());
  auto events = events_of(*answer);
  if (!events) return std::unexpected(events.error());
  for (const auto& e : *events) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) continue;
    for (const auto& s : sent)
      if (same_id(s.id, id->get<std::string>())) return std::optional<nostr::Event>(s);
  }
  return std::optional<nostr::Event>();
}

}  // namespace

Clock::time_point send_deadline(Clock::time_point read_began, milliseconds longest_trip) {
  return read_began + kSettleWindow - std::max(kSendMargin, longest_trip);
}

bool kept_over(std::uint64_t a_created_at, std::string_view a_id, std::uint64_t b_created_at, std::string_view b_id) {
  if (a_created_at != b_created_at) return a_created_at > b_created_at;
  return platform::utf8::to_ascii_lower(a_id) < platform::utf8::to_ascii_lower(b_id);
}

std::string kept_note(const std::optional<KeptVersion>& kept) {
  if (!kept) return " (the relay keeps no version)";
  return " (the relay keeps event " + kept->id + ")";
}

std::expected<StoodWrite, CliError> write_standing(const TwClient& client, const StandingSteps& steps,
                                                   std::optional<Clock::time_point> first_read_began) {
  milliseconds longest_trip{0};
  // The created_at of the newest head a read of this write showed.
  std::optional<std::uint64_t> newest_base;
  // Versions sent whose storing is unknown (their answer lost, or a gateway's).
  std::vector<nostr::Event> maybe_stored;
  std::optional<CliError> refusal;  // the last refusal for the moment, when the last attempt ended so
  // The answer a relay gives for a stored event, for one whose answer was lost.
  const auto stored_answer = [](const nostr::Event& e) {
    return nlohmann::json{{"accepted", true}, {"event_id", e.id}, {"message", ""}}.dump();
  };
  // Waits out the window after the relay took a version, then reads back.
  const auto confirm = [&](nostr::Event version, std::string answer,
                           Clock::time_point answered) -> std::expected<StoodWrite, CliError> {
    sleep_until(client, answered + kSettleWindow);
    auto kept = read_back(client, steps, version);
    if (!kept) return std::unexpected(kept.error());
    if (stands(steps, *kept, version)) return StoodWrite{std::move(version), std::move(answer)};
    return std::unexpected(CliError::conflict(steps.lost + kept_note(*kept)));
  };

  for (unsigned attempt = 0; attempt < kStandingReadAttempts; ++attempt) {
    const bool last = attempt + 1 >= kStandingReadAttempts;
    const Clock::time_point read_began = attempt == 0 && first_read_began ? *first_read_began : client.now();
    auto version = steps.prepare();
    if (!version) return std::unexpected(version.error());
    longest_trip = std::max(longest_trip, since(client, read_began));
    if (steps.built_on) {
      // A head older than one this write already saw is an answer the relay
      // kept from before: it is read again once such an answer is gone.
      const auto base = steps.built_on();
      const bool stale = newest_base && (!base || *base < *newest_base);
      if (base && (!newest_base || *base > *newest_base)) newest_base = base;
      if (stale && !last) {
        refusal.reset();
        client.sleep(kAnswerCacheLife);
        continue;
      }
    }
    const Clock::time_point send_by = send_deadline(read_began, longest_trip);
    if (client.now() >= send_by) {
      refusal.reset();
      continue;
    }
    const Clock::time_point sent_at = client.now();
    auto answer = steps.submit(*version, send_by);
    const Clock::time_point answered = client.now();
    if (answer) return confirm(std::move(*version), std::move(*answer), answered);
    const CliError err = answer.error();
    // Checked again as the request went out, and it was too late then.
    if (is_withheld(err)) {
      refusal.reset();
      continue;
    }
    longest_trip = std::max(longest_trip, std::chrono::ceil<milliseconds>(answered - sent_at));
    if (err.kind() == CliError::Kind::Conflict) {
      auto kept = read_back(client, steps, *version);
      if (!kept) return std::unexpected(err);
      return std::unexpected(CliError::conflict(err.detail() + kept_note(*kept)));
    }
    const bool unknown = may_be_stored(err);
    if (!unknown && !is_refused_for_now(err)) return std::unexpected(err);
    if (unknown) maybe_stored.push_back(*version);
    refusal = err;
    if (last) break;
    // Sent again as the relay asks (its Retry-After, capped), built anew
    // from a read made then; one that was stored after all is confirmed.
    auto pause = retry_pause(err, attempt, client.jitter_source());
    client.sleep(pause ? *pause : jitter_delay(attempt, client.jitter_source()()));
    if (!maybe_stored.empty()) {
      auto found = stored_one(client, steps, maybe_stored);
      if (found && *found) return confirm(**found, stored_answer(**found), client.now());
    }
  }

  if (!maybe_stored.empty()) {
    // Perhaps stored: whether one of them stands is read back as for an
    // answered write. Another version kept is a conflict only when it is
    // newer than the head this write built on; else the delivery stays unknown.
    sleep_until(client, client.now() + kSettleWindow);
    const nostr::Event& newest = maybe_stored.back();
    auto kept = read_back(client, steps, newest);
    if (kept) {
      for (const auto& v : maybe_stored)
        if (stands(steps, *kept, v)) return StoodWrite{v, stored_answer(v)};
      const bool other = *kept && steps.built_on && (!newest_base || (*kept)->created_at > *newest_base);
      if (other) return std::unexpected(CliError::conflict(steps.lost + kept_note(*kept)));
    }
    const CliError& why = refusal ? *refusal : CliError::other("no answer");
    return std::unexpected(CliError::delivery_unknown("event " + newest.id + " (kind " + std::to_string(newest.kind) +
                                                      "): the relay's answer was lost or refused (" + why.message() +
                                                      "); it is not kept now, read the record before writing again"));
  }
  if (refusal)
    return std::unexpected(CliError::delivery_unknown(
        "the relay refused each of " + std::to_string(kStandingReadAttempts) + " sends of the change for the moment (last: " +
        refusal->message() + "); nothing is known to be written, run the command again"));
  return std::unexpected(CliError::network(
      {.flags = error::NetError::timeout,
       .message = "none of " + std::to_string(kStandingReadAttempts) +
                  " changes built on reads of the record could be sent in time (the relay answered the read late, "
                  "or the send took too long); nothing was written, run the command again"}));
}

std::optional<KeptVersion> kept_among(const nlohmann::json& events) {
  std::optional<KeptVersion> kept;
  if (!events.is_array()) return kept;
  for (const auto& e : events) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    auto at = e.find("created_at");
    if (id == e.end() || !id->is_string() || at == e.end() || !at->is_number_unsigned()) continue;
    KeptVersion v{id->get<std::string>(), at->get<std::uint64_t>()};
    if (!kept || kept_over(v.created_at, v.id, kept->created_at, kept->id)) kept = std::move(v);
  }
  return kept;
}

std::expected<std::optional<KeptVersion>, CliError> read_kept(const TwClient& client, const nlohmann::json& filter) {
  auto answer = client.query(filter);
  if (!answer) return std::unexpected(answer.error());
  auto events = parse_relay_json(*answer);
  if (!events) return std::unexpected(events.error());
  if (!events->is_array()) return std::unexpected(CliError::other("failed to parse relay response: expected an array"));
  return kept_among(*events);
}

nlohmann::json own_record_filter(const TwClient& client, const tw_sdk::EventTemplate& event) {
  nlohmann::json filter = {{"kinds", {event.kind}}, {"authors", {platform::utf8::to_ascii_lower(client.pubkey_hex())}}};
  if (event.kind >= 30000 && event.kind < 40000) {
    std::string d;
    for (const auto& t : event.tags)
      if (t.size() >= 2 && t[0] == "d") {
        d = t[1];
        break;
      }
    filter["#d"] = {d};
  }
  filter["limit"] = kRecordReadLimit;
  return filter;
}

std::expected<StoodWrite, CliError> write_record_standing(const TwClient& client, const RecordWrite& write) {
  StandingSteps steps;
  steps.record = write.record;
  std::optional<std::uint64_t> replaces;
  steps.prepare = [&]() -> std::expected<nostr::Event, CliError> {
    auto next = write.build();
    if (!next) return std::unexpected(next.error());
    if (!steps.record) steps.record = own_record_filter(client, next->event);
    replaces = next->replaces;
    return client.sign_event(next->event, next->created_at ? *next->created_at
                                                          : created_after(next->replaces, unix_secs(client)));
  };
  steps.built_on = [&] { return replaces; };
  steps.submit = [&](const nostr::Event& event, Clock::time_point send_by) -> std::expected<std::string, CliError> {
    auto answer = client.submit_event_by(event, send_by);
    if (!answer) return std::unexpected(answer.error());
    if (auto accepted = check_write_accepted(*answer); !accepted) {
      if (write.show_refusal) print_line(normalize_write_response(*answer));
      return std::unexpected(accepted.error());
    }
    if (auto current = check_not_superseded(*answer, write.lost); !current) return std::unexpected(current.error());
    return std::move(*answer);
  };
  steps.lost = write.lost;
  steps.stands = write.stands;
  return write_standing(client, steps);
}

std::expected<nostr::Event, CliError> sign_replacing(const TwClient& client, const tw_sdk::EventTemplate& event) {
  // An event that cannot be signed is refused before anything is asked.
  if (auto checked = client.sign_event(event); !checked) return std::unexpected(checked.error());
  auto held = read_kept(client, own_record_filter(client, event));
  if (!held) return std::unexpected(held.error());
  std::optional<std::uint64_t> replaces;
  if (*held) replaces = (*held)->created_at;
  return client.sign_event(event, created_after(replaces, unix_secs(client)));
}

}  // namespace tw_cli::client
