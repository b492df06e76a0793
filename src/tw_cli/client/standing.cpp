#include "tw_cli/client/standing.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"

namespace tw_cli::client {
namespace {

using Clock = std::chrono::system_clock;

void sleep_until(const TwClient& client, Clock::time_point when) {
  const auto now = client.now();
  if (now >= when) return;
  // Rounded up: waking a millisecond early would read too soon.
  client.sleep(std::chrono::ceil<std::chrono::milliseconds>(when - now));
}

std::uint64_t unix_secs(const TwClient& client) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(client.now().time_since_epoch()).count());
}

// A send held back at its deadline: nothing reached the relay.
bool is_withheld(const CliError& err) { return err.kind() == CliError::Kind::Network && err.net().is_withheld(); }

bool stands(const StandingSteps& steps, const std::optional<KeptVersion>& kept, const nostr::Event& sent) {
  if (steps.stands) return steps.stands(kept, sent);
  return kept && platform::utf8::to_ascii_lower(kept->id) == platform::utf8::to_ascii_lower(sent.id);
}

}  // namespace

Clock::time_point WriteWindow::second_end() const {
  return std::chrono::floor<std::chrono::seconds>(read_began) + std::chrono::seconds(1);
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
  for (unsigned attempt = 0;; ++attempt) {
    const WriteWindow window{attempt == 0 && first_read_began ? *first_read_began : client.now()};
    // Too late in the second to reach the relay within it: read again in
    // the next one. A version sent later could replace one that another
    // writer has already confirmed, without its change: when every attempt
    // comes this late, nothing is sent.
    const auto too_late = [&]() -> std::optional<CliError> {
      if (attempt + 1 >= kStandingReadAttempts)
        return CliError::network(
            {.flags = error::NetError::timeout,
             .message = "none of " + std::to_string(kStandingReadAttempts) +
                        " changes built on reads of the record could be sent in time (the relay answered the "
                        "read late, or the send took too long); nothing was written, run the command again"});
      sleep_until(client, window.second_end());
      return std::nullopt;
    };
    auto version = steps.prepare();
    if (!version) return std::unexpected(version.error());
    if (client.now() >= window.send_by()) {
      if (auto failed = too_late()) return std::unexpected(*failed);
      continue;
    }
    auto answer = steps.submit(*version, window.send_by());
    // The read back waits for the versions built on reads the relay served
    // before it stored ours: those reads began before its answer came, so
    // in its second or an earlier one, and were sent before that second's
    // end. A relay that answered late moves the read back with it.
    const Clock::time_point settled = WriteWindow{client.now()}.settled_at();
    if (!answer && is_withheld(answer.error())) {
      // Checked again as the request went out, and it was too late then.
      if (auto failed = too_late()) return std::unexpected(*failed);
      continue;
    }
    if (!answer && answer.error().kind() == CliError::Kind::DeliveryUnknown) {
      // Sent, and perhaps stored: whether it stands is read back as for an
      // answered write.
      sleep_until(client, settled);
      auto kept = steps.kept();
      if (!kept) return std::unexpected(answer.error());
      if (stands(steps, *kept, *version)) {
        // The answer that was lost, as the relay gives it for a stored event.
        std::string stored = nlohmann::json{{"accepted", true}, {"event_id", version->id}, {"message", ""}}.dump();
        return StoodWrite{std::move(*version), std::move(stored)};
      }
      return std::unexpected(CliError::conflict(steps.lost + kept_note(*kept)));
    }
    if (!answer) {
      if (answer.error().kind() != CliError::Kind::Conflict) return std::unexpected(answer.error());
      auto kept = steps.kept();
      if (!kept) return std::unexpected(answer.error());
      return std::unexpected(CliError::conflict(answer.error().detail() + kept_note(*kept)));
    }
    sleep_until(client, settled);
    auto kept = steps.kept();
    if (!kept) return std::unexpected(kept.error());
    if (stands(steps, *kept, *version)) return StoodWrite{std::move(*version), std::move(*answer)};
    return std::unexpected(CliError::conflict(steps.lost + kept_note(*kept)));
  }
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
  // A relay keeps one version; a few more leave room for one that has not
  // replaced yet.
  filter["limit"] = 10;
  return filter;
}

std::expected<StoodWrite, CliError> write_record_standing(const TwClient& client, const RecordWrite& write) {
  std::optional<nlohmann::json> record = write.record;
  StandingSteps steps;
  steps.prepare = [&]() -> std::expected<nostr::Event, CliError> {
    auto next = write.build();
    if (!next) return std::unexpected(next.error());
    if (!record) record = own_record_filter(client, next->event);
    return client.sign_event(next->event, next->created_at ? *next->created_at
                                                          : created_after(next->replaces, unix_secs(client)));
  };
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
  steps.kept = [&] { return read_kept(client, *record); };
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
