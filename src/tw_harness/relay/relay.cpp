/*
 * Opens a relay login, hands the live socket to a spawned background task, and turns later calls
 * on the handle into commands queued to that task. Success from a queueing call therefore means
 * only that the command was accepted, not that the relay has seen it. Events and control frames
 * come back through two other channels made in `connect`. Channel discovery goes over HTTP
 * instead, through a RestClient built from the handle's URL, keys and clock, so it does not pass
 * through the command queue. Shutting down runs in order: ask the task to end, wait for a bounded
 * time, then abort it.
 */
#include "tw_harness/relay/relay.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>

#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "tw_harness/relay/task_log.hpp"

namespace tw_harness::relay {

namespace {

namespace rt = platform::rt;
namespace ws = platform::ws;
using nlohmann::json;

// Waits between tries, so five entries make six tries. Both `connect` and
// `discover_channels_retrying` take their try count from this array's size; adding an entry
// lengthens both.
constexpr std::array<std::uint64_t, 5> kInitialLadderSecs = {1, 2, 4, 8, 16};

// Whole seconds since 1970, rounded down. A clock set before 1970 gives 0, since a negative count
// cast to an unsigned type would wrap to a huge time.
std::uint64_t relay_unix_seconds(const rt::Clock& clock) {
  auto d = clock.system_now().time_since_epoch();
  if (d < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// ---------------------------------------------------------------- publisher

boost::asio::awaitable<std::expected<void, RelayError>> RelayEventPublisher::publish_event(nostr::Event event) {
  RelayCommand cmd{RelayCommand::PublishEvent{std::move(event)}};
  auto sent = co_await cmd_tx_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(RelayError::connection_closed());
  co_return std::expected<void, RelayError>();
}

boost::asio::awaitable<std::expected<rt::OneshotReceiver<PublishAnswer>, RelayError>>
RelayEventPublisher::publish_awaiting_ok(nostr::Event event) {
  auto [tx, rx] = rt::oneshot<PublishAnswer>();
  // The sending half travels inside the command, so whoever holds the command decides the answer.
  // If the queue is closed, the receiver is dropped here as well and the caller gets just the
  // error.
  RelayCommand cmd{RelayCommand::PublishEvent{std::move(event), std::make_shared<rt::OneshotSender<PublishAnswer>>(std::move(tx))}};
  auto sent = co_await cmd_tx_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(RelayError::connection_closed());
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  co_return std::move(rx);
}

// ---------------------------------------------------------------- handle

HarnessRelay::HarnessRelay(RelayParts parts)
    : relay_url_(std::move(parts.relay_url)),
      keys_(std::move(parts.keys)),
      auth_tag_(std::move(parts.auth_tag)),
      event_rx_(std::move(parts.event_rx)),
      control_rx_(std::move(parts.control_rx)),
      cmd_tx_(std::move(parts.cmd_tx)),
      task_(std::move(parts.task)),
      http_(std::move(parts.http)),
      clock_(parts.clock ? parts.clock : &rt::real_clock()),
      shutdown_wait_(parts.shutdown_wait) {}

// Also runs for handles that were moved from, and at the end of `shutdown` for its local copy, so
// each member is tested before use. A full queue loses the Shutdown, which is why the abort
// follows regardless.
HarnessRelay::~HarnessRelay() {
  if (cmd_tx_) (void)cmd_tx_.try_send(RelayCommand{RelayCommand::Shutdown{}});
  // Both tests are needed: moving from a std::optional leaves it engaged, with a moved-from handle
  // inside.
  if (task_ && *task_) {
    // The returned wait is not needed: the abort request takes effect now.
    (void)task_->abort();
    task_.reset();
  }
}

// The common path of the subscribe, watermark, reconnect and replay methods: it suspends while the
// queue is full, and a refused send becomes ConnectionClosed. Commands from one caller that awaits
// each call in turn enter the queue in that order.
boost::asio::awaitable<std::expected<void, RelayError>> HarnessRelay::queue(RelayCommand command) {
  auto sent = co_await cmd_tx_.send(std::move(command));
  if (!sent) co_return std::unexpected(RelayError::connection_closed());
  co_return std::expected<void, RelayError>();
}

boost::asio::awaitable<std::expected<void, RelayError>> HarnessRelay::subscribe_channel(platform::uuid::Uuid channel,
                                                                                        ChannelFilter filter) {
  co_return co_await subscribe_channel_from(channel, std::move(filter), std::nullopt);
}

boost::asio::awaitable<std::expected<void, RelayError>> HarnessRelay::subscribe_channel_from(
    platform::uuid::Uuid channel, ChannelFilter filter, std::optional<std::uint64_t> since) {
  // Commands are built apart from the co_await: g++ 12 mishandles aggregate
  // temporaries inside one.
  RelayCommand cmd{RelayCommand::Subscribe{channel, std::move(filter), since}};
  auto r = co_await queue(std::move(cmd));
  if (r) platform::log::debug(kLogTarget, "queued subscribe for channel " + channel.to_string());
  co_return r;
}

boost::asio::awaitable<std::expected<void, RelayError>> HarnessRelay::unsubscribe_channel(platform::uuid::Uuid channel) {
  RelayCommand cmd{RelayCommand::Unsubscribe{channel}};
  auto r = co_await queue(std::move(cmd));
  if (r) platform::log::debug(kLogTarget, "queued unsubscribe for channel " + channel.to_string());
  co_return r;
}

boost::asio::awaitable<std::expected<void, RelayError>> HarnessRelay::set_startup_watermark(std::uint64_t unix_secs) {
  RelayCommand cmd{RelayCommand::SetStartupWatermark{unix_secs}};
  co_return co_await queue(std::move(cmd));
}

boost::asio::awaitable<std::expected<void, RelayError>> HarnessRelay::subscribe_membership_notifications() {
  RelayCommand cmd{RelayCommand::SubscribeMembership{}};
  co_return co_await queue(std::move(cmd));
}

boost::asio::awaitable<std::expected<void, RelayError>> HarnessRelay::subscribe_observer_control() {
  RelayCommand cmd{RelayCommand::SubscribeObserverControl{}};
  co_return co_await queue(std::move(cmd));
}

boost::asio::awaitable<std::expected<void, RelayError>> HarnessRelay::reconnect() {
  // Logged before the command is queued, so the line appears even when the task has already ended
  // and the call fails. The call returns once the command is queued, without waiting for a new
  // connection.
  platform::log::warn(kLogTarget, "relay connection lost: reconnecting\xE2\x80\xA6");
  RelayCommand cmd{RelayCommand::Reconnect{}};
  co_return co_await queue(std::move(cmd));
}

boost::asio::awaitable<std::expected<void, RelayError>> HarnessRelay::hand_back(const TwEvent& event) {
  // Only the channel, id and creation time go back, not the event's content, so the caller may
  // drop the event once this returns.
  RelayCommand cmd{RelayCommand::HandBack{event.channel_id, event.event.id, event.event.created_at}};
  co_return co_await queue(std::move(cmd));
}

boost::asio::awaitable<std::expected<void, RelayError>> HarnessRelay::hold_replays(bool held) {
  RelayCommand cmd{RelayCommand::HoldReplays{held}};
  co_return co_await queue(std::move(cmd));
}

// Not a coroutine, so code that cannot suspend may call it; the price is that it cannot wait for
// room.
std::expected<void, RelayError> HarnessRelay::try_publish_event(nostr::Event event) {
  auto r = cmd_tx_.try_send(RelayCommand{RelayCommand::PublishEvent{std::move(event)}});
  if (!r) return std::unexpected(RelayError::connection_closed());
  return {};
}

std::expected<nostr::Event, RelayError> HarnessRelay::build_typing_event(const platform::uuid::Uuid& channel,
                                                                        std::optional<std::string> thread_root,
                                                                        std::optional<std::string> reply_to) const {
  nostr::UnsignedEvent ev;
  ev.kind = kTypingKind;
  ev.created_at = relay_unix_seconds(*clock_);
  ev.tags.push_back({"h", channel.to_string()});
  // With root A and reply B the event gets two "e" tags, A marked "root" and B marked "reply".
  // When both are A, one "reply" tag is enough. A thread root without a reply target adds no tag
  // at all.
  if (reply_to) {
    if (thread_root && *thread_root != *reply_to) ev.tags.push_back({"e", *thread_root, "", "root"});
    ev.tags.push_back({"e", *reply_to, "", "reply"});
  }
  return nostr::sign_event(ev, keys_);
}

// Building a client for each call does not lose rate-limit state: RestClient keeps its waiting
// windows in a process-wide table by base URL, public key and clock, all the same here. The client
// keeps the clock's address, so the clock must outlive it.
RestClient HarnessRelay::rest_client() const {
  std::optional<std::string> tag;
  if (auth_tag_) tag = auth_tag_->to_json();
  return RestClient(rest_base_url(relay_url_), std::move(tag), http_, keys_, *clock_);
}

boost::asio::awaitable<std::expected<std::map<platform::uuid::Uuid, DiscoveredChannel>, RelayError>>
HarnessRelay::discover_channels() const {
  // A named local because the retrying read takes the client by reference; it must live in this
  // coroutine's frame until that read ends.
  RestClient client = rest_client();
  co_return co_await relay::discover_channels_retrying(client, keys_.public_key_hex(), *clock_);
}

std::optional<rt::Receiver<nostr::Event>> HarnessRelay::take_control_rx() {
  auto rx = std::move(control_rx_);
  // The moved-from optional would still be engaged, so without the reset a second call would hand
  // out an empty receiver instead of nullopt.
  control_rx_.reset();
  return rx;
}

boost::asio::awaitable<void> HarnessRelay::shutdown() && {
  // Moves the handle into the coroutine's frame, so everything it owns is released when this
  // coroutine ends. The body starts only when the awaitable is awaited, so the original handle
  // must still exist then.
  HarnessRelay self = std::move(*this);
  if (self.cmd_tx_) {
    RelayCommand cmd{RelayCommand::Shutdown{}};
    (void)co_await self.cmd_tx_.send(std::move(cmd));
  }
  // The task is taken out of `self` so that the destructor, which runs at the end, finds no task
  // and does not abort it a second time.
  std::optional<rt::JoinHandle<void>> task = std::move(self.task_);
  self.task_.reset();
  if (task && *task) {
    auto joined = co_await rt::with_timeout(*self.clock_, self.shutdown_wait_, task->join());
    if (!joined) {
      platform::log::warn(kLogTarget, "relay background task did not finish in " +
                                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                             self.shutdown_wait_)
                                                             .count()) +
                                          "s: aborting");
      // Unlike the destructor, this can suspend, so it awaits what abort returns.
      co_await task->abort();
    }
  }
}

// ---------------------------------------------------------------- discovery

boost::asio::awaitable<std::expected<std::map<platform::uuid::Uuid, DiscoveredChannel>, RelayError>>
discover_channels(const RestClient& client, std::string pubkey_hex) {
  using Result = std::map<platform::uuid::Uuid, DiscoveredChannel>;
  nostr::Filter members;
  members.kinds = std::vector<std::uint16_t>{39002};
  members.tags["p"] = {pubkey_hex};
  std::vector<platform::uuid::Uuid> ids;
  // Both reads are whole: a relay that caps an answer without a limit (to
  // its newest hundred, say) must not hide the agent's other channels. The
  // member lists can run to megabytes: each page is read as the reader's
  // tree and only the channel ids are kept.
  auto listed = co_await client.query_whole(std::move(members), [&](const platform::json::Node& ev) {
    auto tags = ev.find("tags");
    if (!tags || !tags->is_array()) return;
    for (const platform::json::Node& tag : tags->items()) {
      std::optional<std::string_view> name;
      std::optional<std::string_view> value;
      std::size_t entries = 0;
      // Looks at the first two entries only. ["d", id, "x"] yields the name "d" and the id; ["d"]
      // has no value and is skipped, as is a value that does not parse as a UUID.
      for (const platform::json::Node& entry : tag.items()) {
        if (entries == 0 && entry.is_string()) name = entry.as_string();
        if (entries == 1 && entry.is_string()) value = entry.as_string();
        if (++entries == 2) break;
      }
      if (!name || !value || *name != "d") continue;
      if (auto id = platform::uuid::Uuid::parse(*value)) ids.push_back(*id);
    }
  });
  if (!listed) {
    // Matched by wording: the text comes from `query_whole_json` in the REST client, and changing
    // it there makes this branch stop matching.
    if (listed.error().message().ends_with("query response is not an array"))
      co_return std::unexpected(RelayError::http("expected JSON array from /query (members)"));
    co_return std::unexpected(listed.error());
  }
  if (ids.empty()) {
    platform::log::debug(kLogTarget, "discovered 0 channel(s)");
    co_return Result{};
  }
  // Metadata in filters of at most kDiscoveryFilterValues channels each:
  // relays refuse longer tag lists (a common library at 256 values).
  std::vector<std::string> d_values;
  {
    // One channel may be listed by several events or tags. Each id is asked for once, in the order
    // first seen, so repeats do not use up places in a filter.
    std::set<platform::uuid::Uuid> listed;
    for (const auto& id : ids)
      if (listed.insert(id).second) d_values.push_back(id.to_string());
  }
  nlohmann::json found = nlohmann::json::array();
  // Half-open slices. If the bound were 100, 250 ids would be read as [0, 100), [100, 200) and
  // [200, 250).
  for (std::size_t from = 0; from < d_values.size(); from += kDiscoveryFilterValues) {
    const std::size_t to = std::min(d_values.size(), from + kDiscoveryFilterValues);
    nostr::Filter meta;
    meta.kinds = std::vector<std::uint16_t>{39000};
    meta.tags["d"] = std::vector<std::string>(d_values.begin() + static_cast<std::ptrdiff_t>(from),
                                              d_values.begin() + static_cast<std::ptrdiff_t>(to));
    // Each event is copied into `found` because its page's tree is gone once the next page is
    // read.
    auto metadata = co_await client.query_whole(
        std::move(meta), [&](const platform::json::Node& ev) { found.push_back(platform::json::to_value(ev)); });
    // One failed slice fails the whole discovery. Merging without it would list its channels as
    // "unknown", and archived ones, normally left out, would appear as live.
    if (!metadata) co_return std::unexpected(metadata.error());
  }
  Result result = merge_discovered_channels(ids, found);
  platform::log::debug(kLogTarget, "discovered " + std::to_string(result.size()) + " channel(s)");
  co_return result;
}

boost::asio::awaitable<std::expected<std::map<platform::uuid::Uuid, DiscoveredChannel>, RelayError>>
discover_channels_retrying(const RestClient& client, std::string pubkey_hex, rt::Clock& clock) {
  for (std::size_t attempt = 0;; ++attempt) {
    auto found = co_await discover_channels(client, pubkey_hex);
    // The last test also guards the array index below: attempts 0 to 4 have a wait, and attempt 5,
    // the sixth try, returns its result whatever it is.
    if (found || found.error().lasting() || attempt == kInitialLadderSecs.size()) co_return found;
    const auto wait =
        std::chrono::duration_cast<rt::Clock::duration>(jittered_duration(kInitialLadderSecs[attempt], 0, clock));
    // Tries are numbered from 1 in this message, while `connect` numbers its tries from 0.
    platform::log::warn(kLogTarget, "channel discovery attempt " + std::to_string(attempt + 1) + " failed: " +
                                        platform::log::peer_text(found.error().message()) + ": retrying in " +
                                        task_log::one_decimal(std::chrono::duration<double>(wait).count()) + "s");
    co_await clock.sleep_for(wait);
  }
}

// ---------------------------------------------------------------- connect

boost::asio::awaitable<std::expected<HarnessRelay, RelayError>> HarnessRelay::connect(
    std::string relay_url, std::string pubkey_hex, nostr::SecretKey keys, std::optional<OwnerAttestation> auth_tag,
    RelayOptions options) {
  // The finished handle and the REST clients keep this clock's address, so it must outlive them.
  rt::Clock& clock = options.connect.clock_ref();
  std::optional<Connected> connected;
  std::optional<RelayError> last_error;
  // Try 0 goes at once; try n first waits entry n - 1, so try 3 waits about 4 s. Reaching a later
  // try means the one before failed and set `last_error`, which the wait reads.
  for (std::size_t attempt = 0; attempt <= kInitialLadderSecs.size(); ++attempt) {
    if (attempt > 0) {
      // A login the relay refused as rate-limited waits at least as long as it asked.
      const auto wait = login_retry_wait(
          *last_error,
          std::chrono::duration_cast<rt::Clock::duration>(jittered_duration(kInitialLadderSecs[attempt - 1], 0, clock)));
      platform::log::info(kLogTarget, "retrying initial relay connect (attempt " + std::to_string(attempt) + ") in " +
                                          task_log::one_decimal(std::chrono::duration<double>(wait).count()) + "s");
      co_await clock.sleep_for(std::chrono::duration_cast<rt::Clock::duration>(wait));
    }
    // URL, keys and tag are not moved here: later tries, the task and the handle still need them.
    auto r = co_await do_connect(relay_url, keys, auth_tag, options.connect);
    if (r) {
      connected.emplace(std::move(*r));
      break;
    }
    if (is_terminal_connect_error(r.error())) {
      platform::log::warn(kLogTarget, "initial relay connect failed with terminal error: " + platform::log::peer_text(r.error().message()));
      co_return std::unexpected(r.error());
    }
    platform::log::warn(kLogTarget, "initial relay connect attempt " + std::to_string(attempt) +
                                        " failed: " + platform::log::peer_text(r.error().message()));
    last_error = r.error();
  }
  if (!connected) co_return std::unexpected(*last_error);

  // Made only after a login succeeded, so a failed connect has no task to stop. The task gets the
  // event and control senders and the command receiver; the handle keeps the opposite ends.
  auto [event_tx, event_rx] = rt::channel<EventItem>(event_channel_capacity());
  auto [control_tx, control_rx] = rt::channel<nostr::Event>(event_channel_capacity());
  auto [cmd_tx, cmd_rx] = rt::channel<RelayCommand>(kCommandChannelCapacity);

  auto exec = co_await boost::asio::this_coro::executor;
  platform::http::ClientOptions http_options;
  http_options.timeout = options.http_timeout;
  http_options.connect_timeout = options.http_connect_timeout;
  http_options.extra_ca_file = options.connect.extra_ca_file;
  // A turn's set-up sends its half a dozen reads at once, and a pool's
  // agents start their turns together after a start or a burst: behind six
  // places their reads went out in waves, a round trip each, so that at a
  // far relay a new session's set-up took four round trips instead of two.
  http_options.max_connections_per_origin = kRestConnections;
  auto http = platform::http::Client::create(exec, http_options);
  if (!http) co_return std::unexpected(RelayError::http("failed to build HTTP client: " + http.error().chain_text()));

  auto context = std::make_unique<TaskContext>(exec, std::move(*connected), std::move(cmd_rx), std::move(event_tx),
                                               std::move(control_tx), relay_url, std::move(pubkey_hex), keys,
                                               auth_tag, options.connect);
  // Each connection's document, for the limits of its reads.
  std::optional<std::string> tag;
  if (auth_tag) tag = auth_tag->to_json();
  // Must be set before the spawn below, which gives the context away to the task. It uses the same
  // URL, key and clock as `rest_client()`, so both wait out the same rate-limit windows.
  context->information_client =
      std::make_shared<const RestClient>(rest_base_url(relay_url), std::move(tag), *http, keys, clock);
  auto task = rt::spawn(exec, run_background_task(std::move(context)));

  // The moves come last, since the task's context and the information client above were built from
  // copies of the same values.
  RelayParts parts{std::move(relay_url),
                   std::move(keys),
                   std::move(auth_tag),
                   std::move(event_rx),
                   std::move(control_rx),
                   std::move(cmd_tx),
                   std::move(task),
                   std::move(*http),
                   &clock,
                   options.shutdown_wait};
  co_return HarnessRelay(std::move(parts));
}

}  // namespace tw_harness::relay
