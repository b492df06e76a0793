#pragma once
// Relay-to-client messages, the connect-error classifications, the retry
// jitter and the event verification job of the relay connection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "nostr/event.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/uuid.hpp"
#include "tw_core/error.hpp"
#include "tw_harness/relay/error.hpp"

namespace platform::rt {
class BlockingPool;
struct JoinError;
}  // namespace platform::rt

namespace tw_harness::relay {

inline constexpr std::string_view kLogTarget = "tw_harness::relay";

struct RelayMessage {
  struct Event {
    std::string subscription_id;
    nostr::Event event;
  };
  struct Ok {
    std::string event_id;
    bool accepted = false;
    std::string message;
  };
  struct Eose {
    std::string subscription_id;
  };
  struct Closed {
    std::string subscription_id;
    std::string message;
  };
  struct Notice {
    std::string message;
  };
  struct Auth {
    std::string challenge;
  };
  std::variant<Event, Ok, Eose, Closed, Notice, Auth> value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get() {
    return std::get_if<T>(&value);
  }
};

// One inbound text frame. Not JSON or not an array: Json; an array that is
// no known message: UnexpectedMessage.
std::expected<RelayMessage, RelayError> parse_relay_message(std::string_view text);

// The common EVENT frame read straight into its event, without a JSON tree:
// ["EVENT", subscription id, {the seven event members, each once, nothing
// else}]. Whatever it gives, parse_relay_message gives alike; anything it
// does not take (another message, unknown or repeated members, numbers that
// are not plain integers, extra elements, faults of any kind) is nullopt, and
// the caller then reads the frame with parse_relay_message, which also words
// the fault.
std::optional<RelayMessage::Event> read_plain_event_frame(std::string_view text);

// The channel of a "ch-" + UUID subscription id (any UUID text form).
std::optional<platform::uuid::Uuid> channel_id_from_sub_id(std::string_view subscription_id);
// The UUID of the first "h" tag whose value parses as one.
std::optional<platform::uuid::Uuid> extract_h_tag_uuid(const nostr::Event& event);

// The number after the first "retry in ", if any.
std::optional<std::uint64_t> parse_rate_limit_retry_secs(std::string_view message);
// A name-resolution failure (counted apart from the reconnect ladders).
bool is_dns_error(const RelayError& error);
// True when retrying a connection attempt cannot help. A login the relay
// refused with "rate-limited:" is worth another try later.
bool is_terminal_connect_error(const RelayError& error);
// A login refused with "rate-limited:": how long the relay asked us to wait
// ("retry in N"), nothing when it gave no number. Not such a refusal: nullopt.
std::optional<std::optional<std::chrono::seconds>> login_rate_limit(const RelayError& error);
// The wait before the next login after `error`: the ladder's wait, or the
// relay's own "retry in" of a rate-limited login when that is longer.
platform::rt::Clock::duration login_retry_wait(const RelayError& error, platform::rt::Clock::duration ladder_wait);

// The nominal delay times 0.8 + 0.4 * n / 4294967295, n being the
// sub-second nanoseconds of `clock`'s wall time (0.8 before the epoch).
std::chrono::nanoseconds jittered_duration(std::uint64_t seconds, std::uint32_t nanos,
                                           const platform::rt::Clock& clock = platform::rt::real_clock());
std::chrono::nanoseconds jittered_duration(std::chrono::nanoseconds nominal,
                                           const platform::rt::Clock& clock = platform::rt::real_clock());

// The verification job: owns the event while it runs and hands it back when
// id and signature hold.
std::expected<nostr::Event, tw_core::error::VerificationError> verification_job(nostr::Event event);

// Runs the verification job on `pool` (the default blocking pool when null).
// The outer error is a job that did not complete (panic or cancellation).
boost::asio::awaitable<
    std::expected<std::expected<nostr::Event, tw_core::error::VerificationError>, platform::rt::JoinError>>
verify_on_pool(nostr::Event event, platform::rt::BlockingPool* pool = nullptr);

}  // namespace tw_harness::relay
