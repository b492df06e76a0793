#pragma once
// Writes of a record the relay keeps one version of (a replaceable or
// addressable event) while other writers change it too: several agents of
// one owner, or the owner in the app. The relay takes every version it is
// sent and keeps one (the newest; on equal created_at NIP-01's lower id, or
// on some relays the last arrival), so an accepted answer does not mean the
// version will stay. A write is reported done only once it stands:
//
// - the head is read once and the version stamped after it (a created_at
//   later than the head's, or now), then sent; the request is written only
//   while it can reach the relay within `kSettleWindow` of the instant the
//   head read began (its trip taken as the longest round trip the write has
//   seen, at least `kSendMargin`). A slow relay moves that instant on with
//   the read, so latency makes a write slower; only a round trip near half
//   the window leaves a write unsent (it reads again, then gives up);
// - once `kSettleWindow` has passed since the relay's answer came, the
//   writer reads back which version the relay keeps: its own, or it lost.
//
// A version that could still replace ours after that read must come from a
// writer whose head read the relay served before it stored ours (anyone
// served later builds on ours). That read began before our answer came, so
// its version reached the relay within the window of that, before our read
// back. Every `tw` writer of these records follows the same rule; writers on
// other machines need clocks within the margin.
//
// The read back asks for the version sent by its id, beside the record's
// versions from its created_at on, in one request: an answer a relay kept
// from an earlier filter cannot stand for it, and a relay that still holds a
// replaced version by id shows the one that replaced it too.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>  // RecordWrite holds an optional json by value
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.hpp"
#include "tw_cli/client/error.hpp"
#include "tw_core/builders.hpp"

namespace tw_cli::client {

class TwClient;

// From the start of a head read to the arrival of the version built on it,
// and from the relay's answer to the read back.
inline constexpr std::chrono::milliseconds kSettleWindow{2000};
// The least a request is taken to need to reach the relay.
inline constexpr std::chrono::milliseconds kSendMargin{500};
// Head reads (and sends) of one write: a version that missed its window or
// was refused for the moment (429, 502-504) is built again from a new read.
inline constexpr unsigned kStandingReadAttempts = 3;
// How long a relay may keep its answer to a filter (a relay library's
// result cache): a head read older than a version already seen is read
// again once this has passed.
inline constexpr std::chrono::milliseconds kAnswerCacheLife{1100};

// The version of a record the relay keeps.
struct KeptVersion {
  std::string id;
  std::uint64_t created_at = 0;
};

// Whether version a is kept over version b: the later created_at, on equal
// ones the smaller id (compared in lower case).
bool kept_over(std::uint64_t a_created_at, std::string_view a_id, std::uint64_t b_created_at, std::string_view b_id);

// When a version built from a head read begun at `read_began` may still be
// written, given the longest round trip seen.
std::chrono::system_clock::time_point send_deadline(std::chrono::system_clock::time_point read_began,
                                                    std::chrono::milliseconds longest_trip);

struct StandingSteps {
  // Reads the head and builds the next version, signed.
  std::function<std::expected<nostr::Event, CliError>()> prepare;
  // The created_at of the version the last `prepare` built on (none: there
  // was none, or the caller does not say).
  std::function<std::optional<std::uint64_t>()> built_on;
  // Sends a version once (not at or after `send_by`) and judges the relay's
  // answer: the answer text, or the error (a duplicate of another version
  // is a conflict; a refusal for the moment is retried here).
  std::function<std::expected<std::string, CliError>(const nostr::Event&,
                                                     std::chrono::system_clock::time_point send_by)>
      submit;
  // The filter of the record (kinds, authors and, for an addressable one,
  // "#d"): the read back asks for its versions from the sent one's
  // created_at on, beside the sent one by id.
  std::optional<nlohmann::json> record;
  // Without `record`: the version the relay keeps now; none when it keeps none.
  std::function<std::expected<std::optional<KeptVersion>, CliError>()> kept;
  // The conflict text of a version that was accepted and did not stand.
  std::string lost;
  // Whether the write stands, given the version kept: by default when the
  // kept version is the one sent (a deletion stands when none is kept).
  std::function<bool(const std::optional<KeptVersion>& kept, const nostr::Event& sent)> stands;
};

struct StoodWrite {
  nostr::Event event;
  std::string answer;
};

// Prepares, sends and confirms one version as above. A version that does not
// stand is a conflict (exit 5) naming the version the relay keeps, so the
// caller can read it and try again. A send whose outcome is unknown (its
// answer lost) is read back the same way: kept, it is done; another version
// kept, a conflict; else the delivery stays unknown (exit 2). A refusal for
// the moment (429 with its Retry-After, 502-504, a refused connection) is
// built again from a new head read and sent again, up to
// `kStandingReadAttempts` sends, then the delivery is unknown (exit 2).
// `first_read_began`: when the caller began the read its first `prepare`
// builds on (now, when it reads there).
std::expected<StoodWrite, CliError> write_standing(
    const TwClient& client, const StandingSteps& steps,
    std::optional<std::chrono::system_clock::time_point> first_read_began = std::nullopt);

// " (the relay keeps event {id})", or " (the relay keeps no version)".
std::string kept_note(const std::optional<KeptVersion>& kept);

// The version the relay keeps among the versions a query of one record
// answers (by `kept_over`); none for none.
std::optional<KeptVersion> kept_among(const nlohmann::json& events);
// The version the relay keeps of the record `filter` names (its kind,
// author and, for an addressable one, "#d").
std::expected<std::optional<KeptVersion>, CliError> read_kept(const TwClient& client, const nlohmann::json& filter);
// The filter of the signer's own record that `event` replaces: its kind and
// author, and its "d" for an addressable kind.
nlohmann::json own_record_filter(const TwClient& client, const tw_sdk::EventTemplate& event);

// A version built from a read of its record: the event, and the created_at
// of the version it replaces (none when there was none).
struct NextVersion {
  tw_sdk::EventTemplate event;
  std::optional<std::uint64_t> replaces;
  // A created_at of the record's own rule (after `replaces`), instead of the
  // later of now and one second after `replaces`.
  std::optional<std::uint64_t> created_at = std::nullopt;
};

// A read-modify-write of the signer's own record as a standing write:
// `build` reads the record and builds the next version (called again when a
// version missed its window or was refused for the moment); the version is
// stamped after the one it replaces; a refusal fails with "relay rejected
// event: <message>", a version that does not stand with Conflict `lost`
// naming the kept one. `record`: the filter of the record
// (`own_record_filter` of the version when empty).
struct RecordWrite {
  std::function<std::expected<NextVersion, CliError>()> build;
  std::string lost;
  std::optional<nlohmann::json> record;
  // Whether a refusal prints the relay's answer before failing.
  bool show_refusal = true;
  // As StandingSteps::stands; unset: the version sent is the one kept.
  std::function<bool(const std::optional<KeptVersion>&, const nostr::Event&)> stands;
};
std::expected<StoodWrite, CliError> write_record_standing(const TwClient& client, const RecordWrite& write);

// Signs a version of the signer's own replaceable or addressable record
// stamped after the version the relay holds now (read here), so a write
// right after another of the same record replaces it rather than tying
// with it in the same second.
std::expected<nostr::Event, CliError> sign_replacing(const TwClient& client, const tw_sdk::EventTemplate& event);

}  // namespace tw_cli::client
