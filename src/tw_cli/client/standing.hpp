#pragma once
// Writes of a record the relay keeps one version of (a replaceable or
// addressable event) while other writers change it too: several agents of
// one owner, or the owner in the app. The relay takes every version it is
// sent and keeps one (the newest; on equal created_at NIP-01's lower id, or
// on some relays the last arrival), so an accepted answer does not mean the
// version will stay. A write is reported done only once it stands:
//
// - the version is sent within the second in which its writer began reading
//   the head, short of a margin for the trip to the relay, checked as the
//   request is written (a writer that missed it reads again in the next
//   second, and one whose every attempt came that late fails without
//   sending anything);
// - once the second in which the relay's answer came is over (and the
//   margin again), the writer reads which version the relay keeps: its own,
//   or it has lost.
//
// A version that could still replace ours after that read must come from a
// writer whose read the relay served before it stored ours (anyone served
// later builds on ours). That read began before our answer came, hence in
// the answer's second or an earlier one, so its version was sent before
// that second ended and was already there to be seen. Every `tw` writer of
// these records follows the same rule; writers on other machines need clocks
// within the margin.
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

inline constexpr std::chrono::milliseconds kSendMargin{300};
inline constexpr std::chrono::milliseconds kSettleGrace{300};
// Reads that missed their send time before the write fails unsent.
inline constexpr unsigned kStandingReadAttempts = 3;

// The times of one write, from the instant its head read began.
struct WriteWindow {
  std::chrono::system_clock::time_point read_began;
  // The end of the whole second the read began in.
  std::chrono::system_clock::time_point second_end() const;
  // A version built from this read is sent before this instant.
  std::chrono::system_clock::time_point send_by() const { return second_end() - kSendMargin; }
  // Every version built on a read begun in that second or an earlier one
  // is at the relay.
  std::chrono::system_clock::time_point settled_at() const { return second_end() + kSettleGrace; }
};

// The version of a record the relay keeps.
struct KeptVersion {
  std::string id;
  std::uint64_t created_at = 0;
};

// Whether version a is kept over version b: the later created_at, on equal
// ones the smaller id (compared in lower case).
bool kept_over(std::uint64_t a_created_at, std::string_view a_id, std::uint64_t b_created_at, std::string_view b_id);

struct StandingSteps {
  // Reads the head and builds the next version, signed.
  std::function<std::expected<nostr::Event, CliError>()> prepare;
  // Sends a version (not after `send_by`, retries included) and judges the
  // relay's answer: the answer text, or the error (a duplicate of another
  // version is a conflict; an unknown outcome is settled by reading back).
  std::function<std::expected<std::string, CliError>(const nostr::Event&,
                                                     std::chrono::system_clock::time_point send_by)>
      submit;
  // The version the relay keeps now; none when it keeps none.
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
// answer lost, no resend left in its window) is read back the same way:
// kept, it is done.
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
// read came too late in its second); the version is stamped after the one
// it replaces; a refusal fails with "relay rejected event: <message>", a
// version that does not stand with Conflict `lost` naming the kept one.
// `record`: the filter of the record (`own_record_filter` of the version
// when empty).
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
