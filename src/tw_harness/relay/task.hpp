#pragma once
// The relay background task: the one owner of the WebSocket. It serves the
// command channel, hands verified events to the main loop, keeps the
// connection alive with pings, writes what the rate-limit gate held back one
// frame at a time, replays events lost to a full inbound channel and
// reconnects on its ladders. Its procedures take the task's context, lent
// one call at a time.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/net/ws.hpp"
#include "platform/rt/rt_channel.hpp"
#include "platform/rt/rt_lane.hpp"
#include "tw_harness/relay/connection.hpp"
#include "tw_harness/relay/message.hpp"
#include "tw_harness/relay/notice_log.hpp"
#include "tw_harness/relay/rest.hpp"
#include "tw_harness/relay/state.hpp"

namespace tw_harness::relay {

using EventItem = std::optional<TwEvent>;  // nullopt: the connection-lost marker
using CommandQueue = std::deque<RelayCommand>;

inline constexpr auto kPingPeriod = std::chrono::seconds(30);
inline constexpr auto kPongLimit = std::chrono::seconds(10);
inline constexpr auto kStableAfter = std::chrono::seconds(60);
inline constexpr auto kPacing = std::chrono::milliseconds(125);
inline constexpr auto kReplayGap = std::chrono::seconds(5);
inline constexpr auto kPendingPenalty = std::chrono::seconds(5);
inline constexpr auto kDnsRetry = std::chrono::seconds(2);
inline constexpr std::size_t kAutonomousAttempts = 5;
inline constexpr std::size_t kAutonomousDnsRetries = 10;

// The outcome of an event's verification job, as `verify_on_pool` gives it.
using VerifyOutcome =
    std::expected<std::expected<nostr::Event, tw_core::error::VerificationError>, platform::rt::JoinError>;

// An EVENT frame parsed and its event verified by one blocking-pool job.
struct PreparedFrame {
  std::expected<RelayMessage, RelayError> parsed;  // an Event's event is moved into `verified`
  std::string event_id;
  std::optional<std::expected<nostr::Event, tw_core::error::VerificationError>> verified;
};
// Parses `text` and, for an EVENT, verifies its event (runs on the pool).
PreparedFrame prepare_frame(std::string_view text);

// What one read of the socket gave. The reader hands the job of an EVENT
// text frame to the pool at once, so that parsing and checking overlap with
// the handling of the frames before it; the handler still takes the frames,
// and awaits each job, strictly in order.
struct SocketItem {
  std::expected<platform::ws::Message, platform::ws::Error> frame;
  std::optional<platform::rt::PoolLane<PreparedFrame>::Ticket> prepared;
  // The frame's text while its job reads it (the frame's own is empty then):
  // shared rather than copied, and given back once the job is done.
  std::shared_ptr<std::string> lent_text;
};

// Everything the background task owns.
struct TaskContext {
  TaskContext(boost::asio::any_io_executor executor, Connected connection,
              platform::rt::Receiver<RelayCommand> cmd_rx,
              platform::rt::Sender<EventItem> event_tx, platform::rt::Sender<nostr::Event> control_tx,
              std::string relay_url, std::string pubkey_hex, nostr::SecretKey keys,
              std::optional<OwnerAttestation> auth_tag, ConnectEnv env, platform::rt::BlockingPool* pool = nullptr);
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;
  ~TaskContext();

  platform::rt::Clock& clock() const { return env.clock_ref(); }
  std::chrono::milliseconds send_limit() const { return env.timings.send; }
  // The current socket (replaced in place by a reconnect).
  platform::ws::Connection& socket() { return *socket_; }
  // Replaces the socket; the old one is dropped without a Close frame.
  void replace_socket(platform::ws::Connection socket);

  // The socket as a select source: frames are read ahead by a reader task
  // into a small channel. Started on demand for the current socket.
  platform::rt::Receiver<SocketItem>& socket_items();
  void stop_reader();

  BgState state;
  HandshakeBuffer handshake;
  platform::rt::Receiver<RelayCommand> cmd_rx;
  platform::rt::Sender<EventItem> event_tx;
  platform::rt::Sender<nostr::Event> control_tx;
  std::string relay_url;
  std::string pubkey_hex;
  nostr::SecretKey keys;
  std::optional<OwnerAttestation> auth_tag;
  ConnectEnv env;
  platform::rt::BlockingPool* pool;
  // The relay's NOTICEs, logged in bounded form.
  NoticeLog notices;
  // Reads the relay's information document, once for each connection
  // (unset: none is read, and no limits are known).
  std::shared_ptr<const RestClient> information_client;

  // Starts reading the document for the current connection, beside its
  // events: nothing waits for it, and what an earlier connection's said is
  // forgotten (a relay may come back with other limits).
  void read_information();
  // The current connection's limits, once its document was read.
  const std::optional<RelayLimitation>& limitation() const { return information_->limitation; }
  // The largest `limit` a whole read asks on this connection: the maximum
  // its document published, else kLargestAskedLimit (not yet read, or none).
  std::uint64_t largest_query_limit() const;

  // What the document of the current connection gave (shared with the read
  // that fills it).
  struct Information {
    std::optional<RelayLimitation> limitation;
  };

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<platform::ws::Connection> socket_;
  std::optional<platform::rt::Receiver<SocketItem>> items_;
  std::optional<platform::rt::JoinHandle<void>> reader_;
  std::shared_ptr<Information> information_ = std::make_shared<Information>();
  std::optional<platform::rt::JoinHandle<void>> information_read_;
};

// ---------------------------------------------------------------- frames

// ["REQ", "ch-" + channel, {"#h", "#p" (mention), "kinds" (listed), "since"}];
// a given since is written minus 5 (not below 0), none as the current time.
std::string channel_req_text(const platform::uuid::Uuid& channel, const ChannelFilter& filter,
                             std::string_view pubkey_hex, std::optional<std::uint64_t> since,
                             std::uint64_t unix_now);
std::string membership_req_text(std::string_view pubkey_hex, std::optional<std::uint64_t> since,
                                std::uint64_t unix_now);
std::string observer_control_req_text(std::string_view pubkey_hex, std::uint64_t unix_now);

boost::asio::awaitable<bool> send_subscribe(TaskContext& ctx, const platform::uuid::Uuid& channel,
                                            const ChannelFilter& filter, std::optional<std::uint64_t> since);
boost::asio::awaitable<bool> send_membership_subscribe(TaskContext& ctx, std::optional<std::uint64_t> since);
boost::asio::awaitable<bool> send_observer_control_subscribe(TaskContext& ctx);
boost::asio::awaitable<bool> send_publish_event_frame(TaskContext& ctx, const nostr::Event& event);
// A channel's REQ from its marks (`BgState::channel_since`) with its
// recorded filter; a written REQ clears the recovery mark. Nothing is written
// without a filter (nullopt then); otherwise whether it was written.
boost::asio::awaitable<std::optional<bool>> send_channel_from_marks(TaskContext& ctx,
                                                                    const platform::uuid::Uuid& channel);
// One filter object of a shared live subscription: channels of one filter.
struct SharedObject {
  ChannelFilter filter;
  std::vector<platform::uuid::Uuid> channels;
  std::uint64_t floor = 0;  // the since as written
};
// The channels of a slot as filter objects (at most kDiscoveryFilterValues
// `#h` values each), from each channel's since as written.
std::vector<SharedObject> shared_objects(const BgState& st, const std::vector<platform::uuid::Uuid>& channels,
                                         const std::map<platform::uuid::Uuid, std::uint64_t>& floors);
std::string shared_req_text(const std::string& sub, const std::vector<SharedObject>& objects,
                            std::string_view pubkey_hex);
// The since a slot's REQ asks for a channel (unset: `BgState::channel_since`).
using SinceOf = std::function<std::optional<std::uint64_t>(const platform::uuid::Uuid&)>;
// Writes a slot's REQ (its channels from their marks), or its CLOSE when it
// holds none; whether it was written.
boost::asio::awaitable<bool> write_slot(TaskContext& ctx, std::size_t slot, const SinceOf& since_of = {});
// The relay closed the shared subscription `sub` for lack of access to one
// of its channels: each is checked alone, one at a time.
boost::asio::awaitable<void> check_slot_access(TaskContext& ctx, const std::string& sub, const std::string& message);
// Writes the next waiting access check when none is out; whether one was written.
boost::asio::awaitable<bool> send_access_check(TaskContext& ctx);
// The check `sub` ended without a refusal of access: answered (its EOSE),
// or closed for another reason; the channel stays, and the next is checked.
// Refused for the relay's rate, the same channel is checked again later.
enum class CheckEnd { answered, closed, rate_limited };
boost::asio::awaitable<void> end_access_check(TaskContext& ctx, const std::string& sub, CheckEnd how);
// Takes the limit the relay publishes (else the assumed one) and keeps
// within it: slots beyond it are merged, page reads beyond their turns wait.
boost::asio::awaitable<void> refresh_subscription_limit(TaskContext& ctx);
boost::asio::awaitable<void> fit_within_limit(TaskContext& ctx);
// A read of one channel below `cursor`'s bound, from `floor`; sent when a
// page turn is free.
boost::asio::awaitable<void> start_page_read(TaskContext& ctx, const platform::uuid::Uuid& channel,
                                             std::uint64_t floor, PageCursor cursor);
// A shared subscription's stored answer ended (its EOSE).
boost::asio::awaitable<void> end_shared_answer(TaskContext& ctx, const std::string& sub);
// The REQ of one page of a whole read: the channel's filter between `floor`
// and `until` (both as written), and the limit the read asks where it asks one.
std::string page_req_text(const std::string& sub, const platform::uuid::Uuid& channel, const ChannelFilter& filter,
                          std::string_view pubkey_hex, std::uint64_t floor, std::uint64_t until,
                          std::optional<std::uint64_t> limit = std::nullopt);
// Writes the next page of the read `sub`; whether it was written.
boost::asio::awaitable<bool> send_page(TaskContext& ctx, const std::string& sub);
// A channel REQ's stored answer ended (its EOSE): unless it brought nothing
// new, a whole read goes on below it.
boost::asio::awaitable<void> end_stored_answer(TaskContext& ctx, const platform::uuid::Uuid& channel);
// A page of the read `sub` ended: the next page, or the read is whole.
boost::asio::awaitable<void> continue_read(TaskContext& ctx, const std::string& sub);
// The since of a membership REQ: the earlier of the recovery mark and the
// watermark's since (`BgState::membership_watermark_since`), else whichever
// is set, else the since the subscription began from, else the startup
// watermark.
std::optional<std::uint64_t> membership_since(const BgState& state);

// ---------------------------------------------------------------- commands

// False only when a subscription REQ could not be written.
boost::asio::awaitable<bool> execute_connected_command(TaskContext& ctx, RelayCommand command);

enum class DrainOutcome { Done = 0, Incomplete = 1, Stop = 2 };
boost::asio::awaitable<DrainOutcome> drain_commands(TaskContext& ctx, CommandQueue& deferred);
boost::asio::awaitable<DrainOutcome> drain_post_reconnect(TaskContext& ctx);
// Waits `d` (no jitter); every command that arrives meanwhile but Shutdown
// goes to `take`. False on Shutdown (consumed) or a closed command channel.
boost::asio::awaitable<bool> wait_serving_commands(TaskContext& ctx, platform::rt::Clock::duration d,
                                                   const std::function<void(RelayCommand&&)>& take);
// Waits `d` (no jitter) while queueing arriving commands in `deferred`;
// false on Shutdown (consumed) or a closed command channel.
boost::asio::awaitable<bool> pacing_sleep(TaskContext& ctx, platform::rt::Clock::duration d, CommandQueue& deferred);
boost::asio::awaitable<DrainOutcome> resubscribe_after_reconnect(TaskContext& ctx, bool reset);

// ---------------------------------------------------------------- inbound

// True while the connection stays in use.
boost::asio::awaitable<bool> handle_ws_message(TaskContext& ctx, platform::ws::Message frame);
// The same for a frame from the socket reader (its event check may be running).
boost::asio::awaitable<bool> handle_socket_frame(TaskContext& ctx, SocketItem item);
// The same without a wait, for a frame whose job is done and whose handling
// waits for nothing (nearly every EVENT): nullopt leaves the item as it was,
// for handle_socket_frame.
std::optional<bool> handle_ready_frame(TaskContext& ctx, SocketItem& item);
// Feeds the login's leftover messages through the handler; false = drop signal.
boost::asio::awaitable<bool> process_handshake_buffer(TaskContext& ctx);
// The relay's JSON text of a buffered message; nullopt for AUTH.
std::optional<std::string> relay_message_text(const RelayMessage& message);

// ---------------------------------------------------------------- reconnect

enum class ReconnectOutcome { Reconnected, Incomplete, GaveUp, Stop };
// The main ladder. After a connection that served less than a minute it
// waits on the ladder before the first attempt (that connection was a failed
// attempt too).
boost::asio::awaitable<ReconnectOutcome> wait_for_reconnect(TaskContext& ctx, bool after_short_connection = false);
boost::asio::awaitable<ReconnectOutcome> try_autonomous_reconnect(TaskContext& ctx);
// Waits `base` with jitter, applying arriving commands to the state; false on
// Shutdown or a closed command channel.
boost::asio::awaitable<bool> dns_flat_sleep(TaskContext& ctx, platform::rt::Clock::duration base);
// The main ladder's wait for a rung, before jitter.
std::chrono::seconds main_ladder_wait(std::uint64_t rung);

// ---------------------------------------------------------------- drains and replay

// One drain pass; returns the next drain deadline (or `current` when it has
// nothing to schedule).
boost::asio::awaitable<std::optional<BgState::Deadline>> drain_pass(TaskContext& ctx,
                                                                    std::optional<BgState::Deadline> current);
// When the next targeted replay may run, if there is a target.
std::optional<BgState::Deadline> recovery_deadline(BgState& state);
// Slots of the inbound channel that must be free for a replay.
std::size_t replay_room(std::size_t capacity);

namespace recovery {
boost::asio::awaitable<void> recover_one(TaskContext& ctx);
}  // namespace recovery

// ---------------------------------------------------------------- the task

boost::asio::awaitable<void> run_background_task(std::unique_ptr<TaskContext> ctx);

}  // namespace tw_harness::relay
