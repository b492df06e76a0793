#pragma once
// HarnessRelay: the harness's one relay connection as the rest of the harness
// sees it. The first login happens in `connect`; from then on a background
// task owns the socket and the handle talks to it through three bounded
// channels (commands in; events and owner control frames out).
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/rt_channel.hpp"
#include "platform/rt/rt_task.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/relay/connection.hpp"
#include "tw_harness/relay/error.hpp"
#include "tw_harness/relay/rest.hpp"
#include "tw_harness/relay/state.hpp"
#include "tw_harness/relay/task.hpp"

namespace tw_harness::relay {

inline constexpr std::size_t kCommandChannelCapacity = 64;
inline constexpr std::uint16_t kTypingKind = 20002;
// Places of the REST client's connection pool to the relay.
inline constexpr std::size_t kRestConnections = 12;

// Settings of the connection; the defaults are the production values.
struct RelayOptions {
  ConnectEnv connect;
  std::chrono::milliseconds http_timeout{std::chrono::seconds(10)};
  // A TLS connection over a slow link (2 s round trips) needs about 5 s.
  std::chrono::milliseconds http_connect_timeout{std::chrono::seconds(10)};
  // How long `shutdown` waits for the background task.
  std::chrono::milliseconds shutdown_wait{std::chrono::seconds(5)};
};

// A cheap handle that publishes events through the connection.
class RelayEventPublisher {
 public:
  explicit RelayEventPublisher(platform::rt::Sender<RelayCommand> cmd_tx) : cmd_tx_(std::move(cmd_tx)) {}
  // Waits for room; fails only when the relay task has ended.
  boost::asio::awaitable<std::expected<void, RelayError>> publish_event(nostr::Event event);
  // Queues the event with a waiter for the relay's OK (waits for room; fails
  // only when the relay task has ended). The receiver gets the OK, or is
  // closed when the event could not be written or its connection was lost.
  boost::asio::awaitable<std::expected<platform::rt::OneshotReceiver<PublishAnswer>, RelayError>>
  publish_awaiting_ok(nostr::Event event);

 private:
  platform::rt::Sender<RelayCommand> cmd_tx_;
};

// What a handle is made of (for `connect` and for tests that supply their
// own background task).
struct RelayParts {
  std::string relay_url;
  nostr::SecretKey keys;
  std::optional<OwnerAttestation> auth_tag;
  platform::rt::Receiver<EventItem> event_rx;
  platform::rt::Receiver<nostr::Event> control_rx;
  platform::rt::Sender<RelayCommand> cmd_tx;
  std::optional<platform::rt::JoinHandle<void>> task;
  platform::http::Client http;
  platform::rt::Clock* clock = nullptr;
  std::chrono::milliseconds shutdown_wait{std::chrono::seconds(5)};
};

class HarnessRelay {
 public:
  // Logs in (initial ladder: six attempts, waits of 1, 2, 4, 8 and 16 s with
  // jitter; a terminal error stops at once), then starts the background task.
  static boost::asio::awaitable<std::expected<HarnessRelay, RelayError>> connect(
      std::string relay_url, std::string pubkey_hex, nostr::SecretKey keys,
      std::optional<OwnerAttestation> auth_tag, RelayOptions options = {});

  static HarnessRelay from_parts(RelayParts parts) { return HarnessRelay(std::move(parts)); }

  HarnessRelay(HarnessRelay&&) noexcept = default;
  HarnessRelay& operator=(HarnessRelay&&) = delete;
  HarnessRelay(const HarnessRelay&) = delete;
  HarnessRelay& operator=(const HarnessRelay&) = delete;
  // Queues Shutdown without waiting, then aborts the background task.
  ~HarnessRelay();

  // Queueing methods: wait for room; ConnectionClosed once the task has ended.
  boost::asio::awaitable<std::expected<void, RelayError>> subscribe_channel(platform::uuid::Uuid channel,
                                                                            ChannelFilter filter);
  boost::asio::awaitable<std::expected<void, RelayError>> subscribe_channel_from(platform::uuid::Uuid channel,
                                                                                 ChannelFilter filter,
                                                                                 std::optional<std::uint64_t> since);
  boost::asio::awaitable<std::expected<void, RelayError>> unsubscribe_channel(platform::uuid::Uuid channel);
  boost::asio::awaitable<std::expected<void, RelayError>> set_startup_watermark(std::uint64_t unix_seconds);
  boost::asio::awaitable<std::expected<void, RelayError>> subscribe_membership_notifications();
  boost::asio::awaitable<std::expected<void, RelayError>> subscribe_observer_control();
  boost::asio::awaitable<std::expected<void, RelayError>> reconnect();
  // An event from `events()` that the caller took but cannot keep: the task
  // forgets it and its channel's next targeted replay brings it again.
  boost::asio::awaitable<std::expected<void, RelayError>> hand_back(const TwEvent& event);
  // Holds (or lets go) the channels' targeted replays.
  boost::asio::awaitable<std::expected<void, RelayError>> hold_replays(bool held);
  RelayEventPublisher event_publisher() const { return RelayEventPublisher(cmd_tx_); }

  // Queues PublishEvent without waiting; a full or closed queue discards the
  // event and gives ConnectionClosed.
  std::expected<void, RelayError> try_publish_event(nostr::Event event);
  // The signed kind 20002 typing indicator for a channel (not sent).
  std::expected<nostr::Event, RelayError> build_typing_event(const platform::uuid::Uuid& channel,
                                                            std::optional<std::string> thread_root,
                                                            std::optional<std::string> reply_to) const;
  RestClient rest_client() const;
  boost::asio::awaitable<std::expected<std::map<platform::uuid::Uuid, DiscoveredChannel>, RelayError>>
  discover_channels() const;

  // Queues Shutdown, waits up to 5 s for the task (then aborts it) and
  // releases the handle.
  boost::asio::awaitable<void> shutdown() &&;

  platform::rt::Receiver<EventItem>& events() { return event_rx_; }
  // The observer control receiver, once.
  std::optional<platform::rt::Receiver<nostr::Event>> take_control_rx();
  const std::string& relay_url() const { return relay_url_; }

 private:
  explicit HarnessRelay(RelayParts parts);
  boost::asio::awaitable<std::expected<void, RelayError>> queue(RelayCommand command);

  std::string relay_url_;
  nostr::SecretKey keys_;
  std::optional<OwnerAttestation> auth_tag_;
  platform::rt::Receiver<EventItem> event_rx_;
  std::optional<platform::rt::Receiver<nostr::Event>> control_rx_;
  platform::rt::Sender<RelayCommand> cmd_tx_;
  std::optional<platform::rt::JoinHandle<void>> task_;
  platform::http::Client http_;
  platform::rt::Clock* clock_;
  std::chrono::milliseconds shutdown_wait_;
};

// Channel discovery through a REST client (member lists naming the agent,
// then the channels' metadata).
boost::asio::awaitable<std::expected<std::map<platform::uuid::Uuid, DiscoveredChannel>, RelayError>>
discover_channels(const RestClient& client, std::string pubkey_hex);
// The same read as start-up makes it: a failure that may pass (a dropped or
// reset connection, a timeout, a 5xx, an answer cut short) is tried again on
// the initial connect's ladder (waits of 1, 2, 4, 8 and 16 s with jitter);
// a lasting refusal (RelayError::lasting) ends it at once, and after the
// last attempt its failure is the answer.
boost::asio::awaitable<std::expected<std::map<platform::uuid::Uuid, DiscoveredChannel>, RelayError>>
discover_channels_retrying(const RestClient& client, std::string pubkey_hex, platform::rt::Clock& clock);


}  // namespace tw_harness::relay
