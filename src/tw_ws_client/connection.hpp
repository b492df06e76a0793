#pragma once
// One-shot publishing of a signed event over the relay's WebSocket: connect,
// answer the NIP-42 challenge, send the event, wait for its OK, close. A
// connection is never reused and nothing is retried.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/net/ws.hpp"
#include "tw_ws_client/error.hpp"
#include "tw_ws_client/message.hpp"

namespace tw_ws_client::connection {

using error::WsClientError;
using message::RelayMessage;

// The relay's answer to one event; a refusal (accepted false) is not an error.
struct OkOutcome {
  std::string event_id;
  bool accepted = false;
  std::string message;
  bool operator==(const OkOutcome&) const = default;
};

// The waits of one publish; the defaults are the real ones.
struct Limits {
  std::chrono::milliseconds overall{std::chrono::seconds(75)};
  std::chrono::milliseconds challenge{std::chrono::seconds(20)};
  std::chrono::milliseconds auth_ok{std::chrono::seconds(20)};
  std::chrono::milliseconds event_ok{std::chrono::seconds(30)};
  Limits() = default;
};

class NostrWsConnection {
 public:
  // Parses the URL (Url on failure, before any traffic) and opens the
  // WebSocket with only the standard upgrade headers. `limit` bounds the
  // opening at the transport level; callers race it with their own timer.
  static boost::asio::awaitable<std::expected<NostrWsConnection, WsClientError>> connect(
      std::string url, std::chrono::milliseconds limit);

  NostrWsConnection(NostrWsConnection&&) noexcept = default;
  NostrWsConnection& operator=(NostrWsConnection&&) noexcept = default;

  // Challenge wait, AUTH event, wait for its OK (refusal: AuthFailed).
  boost::asio::awaitable<std::expected<void, WsClientError>> authenticate(
      const nostr::SecretKey& keys, const std::optional<nostr::Tag>& auth_tag, const Limits& limits);
  boost::asio::awaitable<std::expected<std::string, WsClientError>> wait_for_auth_challenge(
      std::chrono::milliseconds timeout);
  // Sends ["EVENT", event] and waits `timeout` for the OK with its id.
  boost::asio::awaitable<std::expected<OkOutcome, WsClientError>> send_event(
      const nostr::Event& event, std::chrono::milliseconds timeout);
  boost::asio::awaitable<std::expected<OkOutcome, WsClientError>> wait_for_ok(
      std::string event_id, std::chrono::milliseconds timeout);
  // ["TYPE", event] as one text frame, the event's members in sorted order.
  boost::asio::awaitable<std::expected<void, WsClientError>> send_raw(std::string_view type,
                                                                      const nostr::Event& event);
  // A Close frame without status code; the outcome is ignored.
  boost::asio::awaitable<void> disconnect();

  const std::string& relay_url() const { return relay_url_; }
  // Messages read while a wait looked for something else, in arrival order.
  const std::deque<RelayMessage>& pending() const { return pending_; }

 private:
  NostrWsConnection(platform::ws::Connection ws, std::string relay_url)
      : ws_(std::move(ws)), relay_url_(std::move(relay_url)) {}
  enum class WaitFor { Challenge, Ok };
  // Reads one item; a parsed text frame, or nullopt for an item to skip.
  boost::asio::awaitable<std::expected<std::optional<RelayMessage>, WsClientError>> read_one(
      std::chrono::steady_clock::time_point deadline, WaitFor what);

  platform::ws::Connection ws_;
  std::string relay_url_;
  std::deque<RelayMessage> pending_;
};

// The whole exchange under `limits.overall`: on time-out the connection is
// dropped wherever it stands and the result is Timeout.
boost::asio::awaitable<std::expected<OkOutcome, WsClientError>> publish_event(
    std::string url, const nostr::SecretKey& keys, const nostr::Event& event,
    std::optional<nostr::Tag> auth_tag, std::uint64_t timeout_secs);
boost::asio::awaitable<std::expected<OkOutcome, WsClientError>> publish_event(
    std::string url, const nostr::SecretKey& keys, const nostr::Event& event,
    std::optional<nostr::Tag> auth_tag, Limits limits);

// For one-shot programs: runs publish_event on an io_context of its own.
std::expected<OkOutcome, WsClientError> publish_event_blocking(std::string url,
                                                               const nostr::SecretKey& keys,
                                                               const nostr::Event& event,
                                                               std::optional<nostr::Tag> auth_tag,
                                                               Limits limits = {});

}  // namespace tw_ws_client::connection
