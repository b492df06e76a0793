// The relay background task's loop, its socket reader, the paced drain pass
// and the targeted overflow replay.
#include "tw_harness/relay/task.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/log.hpp"
#include "platform/rt/rt_select.hpp"
#include "tw_harness/relay/task_log.hpp"

namespace tw_harness::relay {

namespace {

namespace rt = platform::rt;
namespace ws = platform::ws;

// Frames read ahead of the task; a few are enough to keep the socket busy.
constexpr std::size_t kReadAhead = 16;
// Frames the loop handles in one run before it looks at its other sources.
constexpr std::size_t kFramesPerPass = kReadAhead;

boost::asio::awaitable<void> read_socket(std::shared_ptr<ws::Connection> socket, rt::Sender<SocketItem> out,
                                         rt::BlockingPool* pool) {
  auto exec = co_await boost::asio::this_coro::executor;
  // One lane per connection: the frames of a burst are prepared by one pool
  // job, in order.
  rt::PoolLane<PreparedFrame> lane(exec, pool ? *pool : rt::default_blocking_pool());
  for (;;) {
    // A full read-ahead is topped up once half of it is taken, not frame by
    // frame: the reader then wakes once per half instead of once per frame.
    if (out.free_slots() == 0 && !co_await out.wait_free(kReadAhead / 2)) co_return;
    auto frame = co_await socket->read(std::nullopt);
    SocketItem item;
    item.frame = std::move(frame);
    const bool last = !item.frame.has_value();
    if (!last && item.frame->kind == ws::Message::Kind::text && item.frame->data.starts_with("[\"EVENT\"")) {
      item.lent_text = std::make_shared<std::string>(std::move(item.frame->data));
      item.prepared.emplace(lane.submit([text = item.lent_text] { return prepare_frame(*text); }));
    }
    if (!co_await out.send(std::move(item))) co_return;
    if (last) co_return;
  }
}

}  // namespace

namespace task_log {
std::string one_decimal(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}
}  // namespace task_log

PreparedFrame prepare_frame(std::string_view text) {
  // Nearly every frame here is a plain EVENT the light reader takes; the
  // rest, and every fault, get the full reader.
  PreparedFrame p;
  if (auto plain = read_plain_event_frame(text))
    p.parsed = RelayMessage{std::move(*plain)};
  else
    p.parsed = parse_relay_message(text);
  if (p.parsed) {
    if (auto* ev = p.parsed->get<RelayMessage::Event>()) {
      p.event_id = ev->event.id;
      p.verified = verification_job(std::move(ev->event));
    }
  }
  return p;
}

// ---------------------------------------------------------------- context

TaskContext::TaskContext(boost::asio::any_io_executor executor, Connected connection, rt::Receiver<RelayCommand> cmd_rx_, rt::Sender<EventItem> event_tx_,
                         rt::Sender<nostr::Event> control_tx_, std::string relay_url_, std::string pubkey_hex_,
                         nostr::SecretKey keys_, std::optional<OwnerAttestation> auth_tag_, ConnectEnv env_,
                         rt::BlockingPool* pool_)
    : state(env_.clock_ref()),
      handshake(std::move(connection.buffer)),
      cmd_rx(std::move(cmd_rx_)),
      event_tx(std::move(event_tx_)),
      control_tx(std::move(control_tx_)),
      relay_url(std::move(relay_url_)),
      pubkey_hex(std::move(pubkey_hex_)),
      keys(std::move(keys_)),
      auth_tag(std::move(auth_tag_)),
      env(std::move(env_)),
      pool(pool_),
      executor_(std::move(executor)),
      socket_(std::make_shared<ws::Connection>(std::move(connection.socket))) {}

TaskContext::~TaskContext() {
  stop_reader();
  if (information_read_ && *information_read_) (void)information_read_->abort();
}

namespace {

boost::asio::awaitable<void> read_information_into(std::shared_ptr<const RestClient> client,
                                                   std::shared_ptr<TaskContext::Information> into) {
  auto info = co_await client->information();
  if (!info) {
    // The author gate says a document it cannot read; the reads go on with
    // the limits of a relay that publishes none.
    task_log::debug([&] { return "relay information document not read: " + info.error().message(); });
    co_return;
  }
  into->limitation = info->limitation;
  task_log::debug([&] {
    const auto& l = info->limitation;
    return "relay information document read: max_limit " + (l.max_limit ? std::to_string(*l.max_limit) : "unset") +
           ", max_subscriptions " + (l.max_subscriptions ? std::to_string(*l.max_subscriptions) : "unset");
  });
}

}  // namespace

void TaskContext::read_information() {
  if (information_read_ && *information_read_) (void)information_read_->abort();
  information_read_.reset();
  // A fresh slot: a read of the last connection still under way fills only its own.
  information_ = std::make_shared<Information>();
  if (!information_client) return;
  information_read_.emplace(rt::spawn(executor_, read_information_into(information_client, information_)));
}

std::uint64_t TaskContext::largest_query_limit() const {
  const auto& l = information_->limitation;
  return l && l->max_limit ? *l->max_limit : kLargestAskedLimit;
}

void TaskContext::replace_socket(ws::Connection socket) {
  stop_reader();
  socket_ = std::make_shared<ws::Connection>(std::move(socket));
}

void TaskContext::stop_reader() {
  if (reader_ && *reader_) (void)reader_->abort();
  reader_.reset();
  items_.reset();
}

rt::Receiver<SocketItem>& TaskContext::socket_items() {
  if (!items_) {
    auto [tx, rx] = rt::channel<SocketItem>(kReadAhead);
    items_.emplace(std::move(rx));
    reader_.emplace(rt::spawn(executor_, read_socket(socket_, std::move(tx), pool)));
  }
  return *items_;
}

// ---------------------------------------------------------------- drain pass

namespace {

// Re-sends subscriptions the relay closed once their delay has passed.
boost::asio::awaitable<std::size_t> drain_closed_repairs(TaskContext& ctx, std::size_t budget) {
  BgState& st = ctx.state;
  const auto now = st.clock().now();
  std::vector<std::string> due;
  for (const auto& [sub, repair] : st.closed_repairs)
    if (repair.due && *repair.due <= now && due.size() < budget) due.push_back(sub);
  std::size_t written = 0;
  for (const auto& sub : due) {
    auto& repair = st.closed_repairs[sub];
    bool ok = false;
    if (sub == kMembershipSubId) {
      if (!st.membership_wanted) {
        repair.due.reset();
        continue;
      }
      ok = co_await send_membership_subscribe(ctx, membership_since(st));
      if (ok) st.membership_recovery_mark.reset();
    } else if (sub == kObserverControlSubId) {
      ok = co_await send_observer_control_subscribe(ctx);
    } else if (st.page_reads.contains(sub)) {
      ok = co_await send_page(ctx, sub);
    } else if (auto slot = st.slot_by_sub.find(sub); slot != st.slot_by_sub.end() && !channel_id_from_sub_id(sub)) {
      ok = co_await write_slot(ctx, slot->second);
    } else if (auto channel = channel_id_from_sub_id(sub)) {
      std::optional<bool> written;
      if (st.subscription_ids.contains(*channel)) written = co_await send_channel_from_marks(ctx, *channel);
      if (!written) {
        repair.due.reset();
        continue;
      }
      ok = *written;
    } else {
      repair.due.reset();
      continue;
    }
    auto& after = st.closed_repairs[sub];
    if (ok) {
      after.due.reset();
      ++written;
    } else {
      after.due = st.clock().now() + std::chrono::duration_cast<rt::Clock::duration>(
                                         jittered_duration(after.next_delay, st.clock()));
    }
  }
  co_return written;
}

std::optional<BgState::Deadline> earliest_repair(const BgState& st) {
  std::optional<BgState::Deadline> out;
  for (const auto& [sub, repair] : st.closed_repairs)
    if (repair.due && (!out || *repair.due < *out)) out = repair.due;
  return out;
}

// Pages of whole reads waiting to be asked: not in flight and not waiting
// out the delay of a subscription the relay closed.
std::vector<std::string> due_reads(const BgState& st) {
  std::vector<std::string> out;
  const bool turn = st.open_page_reads() < st.page_read_slots();
  for (const auto& [sub, read] : st.page_reads) {
    if (read.in_flight || (!read.opened && !turn)) continue;
    auto repair = st.closed_repairs.find(sub);
    if (repair != st.closed_repairs.end() && repair->second.due) continue;
    out.push_back(sub);
  }
  return out;
}

// When the earliest parked subscription may go out, the gate aside.
std::optional<BgState::Deadline> earliest_parked(const BgState& st) {
  std::optional<BgState::Deadline> out;
  auto consider = [&](BgState::Deadline at) {
    if (!out || at < *out) out = at;
  };
  const auto now = st.clock().now();
  const bool dirty = std::any_of(st.slots.begin(), st.slots.end(), [](const auto& s) { return s.dirty; });
  const bool check = !st.access_checks.empty() && !st.access_check_sent;
  if (st.membership_pending || st.observer_control_pending || !st.resubscribe_retry.empty() || !due_reads(st).empty() ||
      dirty || check)
    consider(now);
  for (const auto& [channel, next] : st.rate_limited_pending) consider(next);
  return out;
}

}  // namespace

boost::asio::awaitable<std::optional<BgState::Deadline>> drain_pass(TaskContext& ctx,
                                                                    std::optional<BgState::Deadline> current) {
  BgState& st = ctx.state;
  std::size_t budget = 1;
  bool sent = false;
  auto take = [&](std::size_t n) {
    budget = n >= budget ? 0 : budget - n;
    if (n > 0) sent = true;
  };

  co_await refresh_subscription_limit(ctx);
  if (!st.check_rate_gate()) {
    // The parked subscriptions that are due, in the order of their line.
    struct Parked {
      std::uint64_t place;
      std::string sub;
      std::optional<platform::uuid::Uuid> channel;
    };
    std::vector<Parked> line;
    if (st.membership_pending) line.push_back({st.parked_place(std::string(kMembershipSubId)), std::string(kMembershipSubId), {}});
    if (st.observer_control_pending)
      line.push_back({st.parked_place(std::string(kObserverControlSubId)), std::string(kObserverControlSubId), {}});
    const auto now = st.clock().now();
    std::size_t due_channels = 0;
    for (const auto& [channel, next] : st.rate_limited_pending) {
      if (now < next) continue;
      const std::string sub = channel_sub_id(channel);
      line.push_back({st.parked_place(sub), sub, channel});
      ++due_channels;
    }
    std::stable_sort(line.begin(), line.end(), [](const Parked& a, const Parked& b) { return a.place < b.place; });
    if (due_channels > 0)
      task_log::debug([&] { return "draining " + std::to_string(std::min(due_channels, budget)) + " rate_limited_pending channel(s)"; });
    for (const auto& item : line) {
      if (budget == 0) break;
      if (!item.channel && item.sub == kMembershipSubId) {
        if (co_await send_membership_subscribe(ctx, membership_since(st))) {
          st.membership_pending = false;
          st.membership_recovery_mark.reset();
          st.parked_line.erase(item.sub);
          take(1);
        } else {
          task_log::warn("membership control resub after rate-limit failed: will retry next drain");
        }
        continue;
      }
      if (!item.channel) {
        if (co_await send_observer_control_subscribe(ctx)) {
          st.observer_control_pending = false;
          st.parked_line.erase(item.sub);
          take(1);
        } else {
          task_log::warn("observer control resub after rate-limit failed: will retry next drain");
        }
        continue;
      }
      const auto& channel = *item.channel;
      if (auto gate = st.check_rate_gate()) {
        st.rate_limited_pending[channel] = *gate;
        continue;
      }
      const auto written = co_await send_channel_from_marks(ctx, channel);
      if (!written) {
        task_log::warn("missing filter for channel " + channel.to_string() + " in rate_limited_pending: dropping");
        st.rate_limited_pending.erase(channel);
        st.parked_line.erase(item.sub);
        continue;
      }
      if (*written) {
        st.rate_limited_pending.erase(channel);
        st.parked_line.erase(item.sub);
        take(1);
      } else {
        st.rate_limited_pending[channel] = st.clock().now() + kPendingPenalty;
        task_log::warn("drain_rate_limited_pending: REQ failed for channel " + channel.to_string() +
                       ": re-queued with +5s penalty");
      }
    }
    // Slots whose channels changed: their REQ again (or their CLOSE). A
    // channel parked or waiting for a retry is written by its own turn.
    for (std::size_t i = 0; i < st.slots.size() && budget > 0; ++i) {
      const auto& slot = st.slots[i];
      if (!slot.dirty || std::any_of(slot.channels.begin(), slot.channels.end(), [&](const auto& c) {
            return st.rate_limited_pending.contains(c) || st.resubscribe_retry.contains(c) || st.access_check_waits(c);
          }))
        continue;
      if (co_await write_slot(ctx, i)) take(1);
      else break;
    }
    if (budget > 0 && co_await send_access_check(ctx)) take(1);
    if (budget > 0 && !st.closed_repairs.empty()) take(co_await drain_closed_repairs(ctx, budget));
    if (budget > 0) {
      std::size_t written = 0;
      for (const auto& sub : due_reads(st)) {
        if (written >= budget || st.check_rate_gate()) break;
        if (co_await send_page(ctx, sub)) ++written;
      }
      take(written);
    }
  } else {
    // Gated: a pending REQ that is due waits for the gate.
    const auto gate = *st.check_rate_gate();
    const auto now = st.clock().now();
    for (auto& [channel, next] : st.rate_limited_pending)
      if (now >= next) next = gate;
  }

  // drain_resubscribe_retry
  if (budget > 0 && !st.resubscribe_retry.empty()) {
    std::vector<platform::uuid::Uuid> taken;
    for (const auto& channel : st.resubscribe_retry) {
      if (taken.size() >= budget) break;
      taken.push_back(channel);
    }
    task_log::debug([&] { return "draining " + std::to_string(taken.size()) + " resubscribe_retry channel(s)"; });
    std::size_t count = 0;
    for (const auto& channel : taken) {
      if (auto gate = st.check_rate_gate()) {
        st.resubscribe_retry.erase(channel);
        st.rate_limited_pending[channel] = *gate;
        continue;
      }
      const auto written = co_await send_channel_from_marks(ctx, channel);
      if (!written) {
        task_log::warn("missing filter for channel " + channel.to_string() + " in resubscribe_retry: dropping");
        st.resubscribe_retry.erase(channel);
        continue;
      }
      if (*written) {
        st.resubscribe_retry.erase(channel);
        ++count;
      } else {
        task_log::warn("drain_resubscribe_retry: REQ still failing for channel " + channel.to_string() +
                       ": will retry");
      }
    }
    take(count);
  }

  // drain_gated_observer_pending
  if (!st.parked_observer_frames.empty()) {
    std::size_t written = 0;
    while (written < budget) {
      if (st.check_rate_gate() || st.parked_observer_frames.empty()) break;
      nostr::Event frame = std::move(st.parked_observer_frames.front());
      st.parked_observer_frames.pop_front();
      if (co_await send_publish_event_frame(ctx, frame)) {
        st.track_observer_in_flight(std::move(frame));
        ++written;
      } else {
        st.parked_observer_frames.push_front(std::move(frame));
        break;
      }
    }
    if (st.parked_observer_frames.empty() && st.observer_frames_dropped > 0) {
      task_log::warn("observer frames lost to gated-queue overflow",
                     {{"observer_frames_dropped", std::to_string(st.observer_frames_dropped)}});
      st.observer_frames_dropped = 0;
    }
    if (written > 0) sent = true;
  }

  const auto now = st.clock().now();
  std::optional<BgState::Deadline> next = current;
  const auto gate = st.check_rate_gate();
  if (sent) next = now + kPacing;
  else if (st.parked_observer_frames.empty()) next = current;
  else if (gate) next = *gate;
  else next = now + kPacing;
  // Parked subscriptions need a pass when the gate opens (or, for a REQ that
  // failed, when its next attempt is due), even on a quiet socket.
  if (auto parked = earliest_parked(st)) {
    BgState::Deadline at = std::max(*parked, now + kPacing);
    if (gate && *gate > at) at = *gate;
    if (!next || *next <= now || at < *next) next = at;
  }
  // A closed subscription waiting for its delay needs a pass when it is due
  // (not before the gate opens).
  if (auto repair = earliest_repair(st)) {
    BgState::Deadline at = *repair;
    if (gate && *gate > at) at = *gate;
    if (!next || *next <= now || at < *next) next = at;
  }
  co_return next;
}

// ---------------------------------------------------------------- replay

std::size_t replay_room(std::size_t capacity) { return capacity - capacity / 2; }

std::optional<BgState::Deadline> recovery_deadline(BgState& state) {
  if (!recovery::next_channel(state)) return std::nullopt;
  const auto now = state.clock().now();
  BgState::Deadline at = state.next_replay_at.value_or(now);
  if (at < now) at = now;
  if (auto gate = state.check_rate_gate(); gate && *gate > at) at = *gate;
  return at;
}

namespace recovery {

boost::asio::awaitable<void> recover_one(TaskContext& ctx) {
  BgState& st = ctx.state;
  auto& tx = ctx.event_tx;
  const auto now = st.clock().now();
  if (tx.is_closed() || tx.free_slots() < replay_room(tx.capacity())) co_return;
  if (st.next_replay_at && *st.next_replay_at > now) co_return;
  if (st.check_rate_gate()) co_return;
  auto target = next_channel(st);
  if (!target) co_return;
  const auto* channel = std::get_if<platform::uuid::Uuid>(&*target);
  const std::string sub = channel ? channel_sub_id(*channel) : std::string(kMembershipSubId);
  st.last_replay_at[sub] = now;
  task_log::info("attempting targeted overflow replay", {{"subscription", sub}});
  if (channel) {
    // What did not reach the main loop lies between the mark and its
    // ceiling: read on a page read of its own, the live subscription left
    // as it stands. Asked again from the mark up to now, it brought back
    // every newer event already taken, once more with each replay.
    auto mark = st.recovery_marks.find(*channel);
    if (mark != st.recovery_marks.end()) {
      const std::uint64_t floor = mark->second;
      auto ceiling = st.recovery_ceilings.find(*channel);
      const std::uint64_t until = ceiling != st.recovery_ceilings.end() ? ceiling->second : st.unix_now();
      st.clear_recovery_mark(*channel);
      PageCursor cursor = PageCursor::below(std::max(until, floor));
      cursor.set_limits(std::nullopt, ctx.largest_query_limit());
      co_await start_page_read(ctx, *channel, floor, std::move(cursor));
    }
  } else if (co_await send_membership_subscribe(ctx, membership_since(st))) {
    st.membership_recovery_mark.reset();
  }
  st.next_replay_at = st.clock().now() + kReplayGap;
}

}  // namespace recovery

// ---------------------------------------------------------------- the task

namespace {

struct Markers {
  rt::Clock::time_point last_pong;
  rt::Clock::time_point connected_since;
  bool awaiting_pong = false;
  bool stable = false;

  void reset(rt::Clock::time_point now) {
    awaiting_pong = false;
    last_pong = now;
    connected_since = now;
    stable = false;
  }
};

// Whether the connection opened at `since` ended before it served long
// enough to count as a good one; a good one starts the ladder again.
bool served_briefly(TaskContext& ctx, rt::Clock::time_point since) {
  if (ctx.clock().now() - since <= kStableAfter) return true;
  ctx.state.reconnect_attempt = 0;
  return false;
}

// Step 5: every lost connection but the Reconnect command. False: stop.
// A connection lost soon after it opened goes straight to the main ladder,
// which waits first: the quick retries of the short ladder are for a
// connection that had served well.
boost::asio::awaitable<bool> reconnect_sequence(TaskContext& ctx, rt::Clock::time_point connected_since) {
  (void)ctx.event_tx.try_send(EventItem());
  if (served_briefly(ctx, connected_since)) co_return co_await wait_for_reconnect(ctx, true) != ReconnectOutcome::Stop;
  const ReconnectOutcome autonomous = co_await try_autonomous_reconnect(ctx);
  if (autonomous == ReconnectOutcome::Stop) co_return false;
  if (autonomous == ReconnectOutcome::GaveUp) {
    const ReconnectOutcome main = co_await wait_for_reconnect(ctx);
    co_return main != ReconnectOutcome::Stop;
  }
  const DrainOutcome drained = co_await drain_post_reconnect(ctx);
  co_return drained != DrainOutcome::Stop;
}

boost::asio::awaitable<void> close_and_end(TaskContext& ctx) {
  task_log::debug([] { return std::string("background task shutting down: sending close frame"); });
  ctx.stop_reader();
  ws::Message close;
  close.kind = ws::Message::Kind::close;
  (void)co_await ws_send_timeout(ctx.socket(), std::move(close), ctx.send_limit());
}

bool stream_ended(const ws::Error& e) {
  return e.kind() == ws::Error::Kind::connection_closed || e.kind() == ws::Error::Kind::already_closed;
}

std::string duration_debug(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

// The loop's own timer: the earliest moment it has work without any input.
// Every deadline the loop keeps besides the ping tick and a replay's (which
// are sources of their own) is planned here, in one place:
// - the drain it planned (pacing, a parked subscription's or a closed one's
//   next attempt);
// - the gate's opening, when that comes before the planned drain: what the
//   gate parked goes out then, so the drain is brought forward to it (a
//   quiet socket must not keep it waiting for a later plan or a ping tick);
// - the end of the second whose NOTICE counts are open, so that a burst's
//   count is told within the second after it, not at the next ping tick.
std::optional<BgState::Deadline> loop_wake(TaskContext& ctx, std::optional<BgState::Deadline>& drain) {
  if (auto gate = ctx.state.check_rate_gate(); gate && drain && *gate < *drain) drain = *gate;
  std::optional<BgState::Deadline> wake = drain;
  if (auto flush = ctx.notices.next_flush(); flush && (!wake || *flush < *wake)) wake = *flush;
  return wake;
}

}  // namespace

boost::asio::awaitable<void> run_background_task(std::unique_ptr<TaskContext> owned) {
  TaskContext& ctx = *owned;
  rt::Clock& clock = ctx.clock();
  ctx.read_information();
  if (!co_await process_handshake_buffer(ctx)) {
    task_log::warn("handshake buffer contained a drop signal: attempting autonomous reconnect");
    if (!co_await reconnect_sequence(ctx, clock.now())) co_return;
  }
  rt::Interval ping(clock, kPingPeriod, rt::FirstTick::Immediate, rt::MissedTick::Delay);
  Markers m;
  m.reset(clock.now());
  std::optional<BgState::Deadline> drain_deadline;

  enum Src : std::size_t { Recovery = 0, Socket, Commands, Ping, Timer };
  for (;;) {
    // Whatever woke the loop, the NOTICE counts whose second is over are told.
    ctx.notices.tick(clock.now());
    if (!drain_deadline || clock.now() >= *drain_deadline) drain_deadline = co_await drain_pass(ctx, drain_deadline);
    const auto wake = loop_wake(ctx, drain_deadline);
    const auto replay_at = recovery_deadline(ctx.state);
    const bool replay_waits = replay_at && clock.now() < *replay_at;

    std::vector<rt::Source> sources;
    sources.reserve(5);
    if (!replay_at || ctx.event_tx.is_closed()) sources.push_back(rt::never_source());
    else if (replay_waits) sources.push_back(rt::deadline_source(clock, *replay_at));
    else sources.push_back(rt::room_source(ctx.event_tx, replay_room(ctx.event_tx.capacity())));
    sources.push_back(rt::ready_source(ctx.socket_items()));
    sources.push_back(rt::ready_source(ctx.cmd_rx));
    sources.push_back(rt::tick_source(ping));
    sources.push_back(wake ? rt::deadline_source(clock, *wake) : rt::never_source());
    const std::size_t fired = co_await rt::select_fair(std::move(sources));

    bool lost = false;
    switch (fired) {
      case Recovery:
        if (!replay_waits) co_await recovery::recover_one(ctx);
        break;
      case Socket:
        // The frames read ahead are taken in a run, up to a burst's worth,
        // before the loop looks at its other sources again: a busy socket
        // costs one pass of the loop per run instead of one per frame.
        for (std::size_t taken_in_run = 0; taken_in_run < kFramesPerPass && !lost; ++taken_in_run) {
          auto item = ctx.socket_items().try_recv();
          if (!item) {
            if (item.error() == rt::TryRecvError::Empty) break;
            task_log::debug([] { return std::string("WebSocket stream ended"); });
            lost = true;
            break;
          }
          if (!item->frame) {
            const auto& error = item->frame.error();
            if (stream_ended(error)) task_log::debug([] { return std::string("WebSocket stream ended"); });
            else task_log::warn("WebSocket error in background task: " + platform::log::peer_text(error.message()));
            lost = true;
            break;
          }
          if (item->frame->kind == ws::Message::Kind::pong) {
            m.last_pong = clock.now();
            m.awaiting_pong = false;
            continue;
          }
          if (auto done = handle_ready_frame(ctx, *item)) {
            lost = !*done;
            continue;
          }
          SocketItem taken = std::move(*item);
          lost = !co_await handle_socket_frame(ctx, std::move(taken));
        }
        break;
      case Commands: {
        auto cmd = ctx.cmd_rx.try_recv();
        if (!cmd) {
          if (cmd.error() == rt::TryRecvError::Empty) break;
          co_await close_and_end(ctx);
          co_return;
        }
        if (cmd->is<RelayCommand::Shutdown>()) {
          co_await close_and_end(ctx);
          co_return;
        }
        if (cmd->is<RelayCommand::Reconnect>()) {
          if (co_await wait_for_reconnect(ctx, served_briefly(ctx, m.connected_since)) == ReconnectOutcome::Stop)
            co_return;
          m.reset(clock.now());
          break;
        }
        RelayCommand command = std::move(*cmd);
        if (!co_await execute_connected_command(ctx, std::move(command))) {
          task_log::warn("command send failed: triggering reconnect");
          lost = true;
        }
        break;
      }
      case Ping: {
        (void)ping.try_tick();
        if (ctx.state.unmatched_unsaid > 0) {
          task_log::warn(std::to_string(ctx.state.unmatched_unsaid) +
                         " more event(s) outside their subscription's filter dropped");
          ctx.state.unmatched_unsaid = 0;
        }
        if (m.awaiting_pong) {
          if (clock.now() - m.last_pong > kPongLimit) {
            task_log::warn("no pong received within " + duration_debug(kPongLimit) +
                           ": connection dead, reconnecting");
            lost = true;
          }
          break;
        }
        ws::Message frame;
        frame.kind = ws::Message::Kind::ping;
        auto sent = co_await ws_send_timeout(ctx.socket(), std::move(frame), ctx.send_limit());
        if (sent) {
          m.awaiting_pong = true;
          task_log::debug([] { return std::string("sent ping to relay"); });
        } else {
          task_log::warn("failed to send ping: " + platform::log::peer_text(sent.error().message()) + ": triggering reconnect");
          lost = true;
        }
        break;
      }
      case Timer:
        // A due drain runs at the top of the loop (the pass plans the next);
        // so do the NOTICE counts.
        if (drain_deadline && clock.now() >= *drain_deadline) drain_deadline.reset();
        break;
      default: break;
    }
    if (lost) {
      if (!co_await reconnect_sequence(ctx, m.connected_since)) co_return;
      m.reset(clock.now());
    }
    if (!m.stable && clock.now() - m.connected_since > kStableAfter) {
      m.stable = true;
      ctx.state.reconnect_attempt = 0;
      task_log::debug([] { return "connection stable for >" + std::to_string(kStableAfter.count()) +
                                  "s: backoff ladder reset"; });
    }
  }
}

}  // namespace tw_harness::relay
