#pragma once
// Writes of a record the relay keeps one version of (a replaceable or
// addressable event) while other writers change it too: several agents of
// one owner, or the owner in the app. The relay takes every version it is
// sent and keeps one (the newest; on equal created_at NIP-01's lower id, or
// on some relays the last arrival), so an accepted answer does not mean the
// version will stay. A write is reported done only once it stands:
//
// - the version is sent within the second in which its writer began reading
//   the head, short of a margin for the trip to the relay (a writer that
//   missed it reads again in the next second);
// - once that second is over (and the margin again), the writer reads which
//   version the relay keeps: its own, or it has lost.
//
// A version that could still replace ours after that read must come from a
// writer that read the head before ours arrived (anyone reading later builds
// on ours), hence in the same second or an earlier one, so it was sent before
// that second ended and was already there to be seen. Every `tw` writer of
// these records follows the same rule; writers on other machines need clocks
// within the margin.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli::client {

class TwClient;

inline constexpr std::chrono::milliseconds kSendMargin{300};
inline constexpr std::chrono::milliseconds kSettleGrace{300};
// Reads that missed their send time before the write goes out regardless.
inline constexpr unsigned kStandingReadAttempts = 3;

// The times of one write, from the instant its head read began.
struct WriteWindow {
  std::chrono::system_clock::time_point read_began;
  // The end of the whole second the read began in.
  std::chrono::system_clock::time_point second_end() const;
  // A version built from this read is sent before this instant.
  std::chrono::system_clock::time_point send_by() const { return second_end() - kSendMargin; }
  // Every competing version that could still replace ours is at the relay.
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
  // relay's answer: the answer text, or the error (a duplicate is a conflict).
  std::function<std::expected<std::string, CliError>(const nostr::Event&,
                                                     std::chrono::system_clock::time_point send_by)>
      submit;
  // The version the relay keeps now; none when it keeps none.
  std::function<std::expected<std::optional<KeptVersion>, CliError>()> kept;
  // The conflict text of a version that was accepted and did not stand.
  std::string lost;
};

struct StoodWrite {
  nostr::Event event;
  std::string answer;
};

// Prepares, sends and confirms one version as above. A version that does not
// stand is a conflict (exit 5) naming the version the relay keeps, so the
// caller can read it and try again.
// `first_read_began`: when the caller began the read its first `prepare`
// builds on (now, when it reads there).
std::expected<StoodWrite, CliError> write_standing(
    const TwClient& client, const StandingSteps& steps,
    std::optional<std::chrono::system_clock::time_point> first_read_began = std::nullopt);

// " (the relay keeps event {id})", or " (the relay keeps no version)".
std::string kept_note(const std::optional<KeptVersion>& kept);

}  // namespace tw_cli::client
