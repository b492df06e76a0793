// Everything the relay task writes on the live socket for the rest of the
// harness: REQ, CLOSE and EVENT frames, queued commands, the drain after a
// reconnect and the re-sending of every recorded subscription.
#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/rt/rt_select.hpp"
#include "tw_harness/relay/task.hpp"
#include "tw_harness/relay/rest.hpp"
#include "tw_harness/relay/task_log.hpp"

namespace tw_harness::relay {

namespace {

namespace rt = platform::rt;
namespace ws = platform::ws;
using nlohmann::json;

std::uint64_t since_value(std::optional<std::uint64_t> since, std::uint64_t unix_now) {
  if (!since) return unix_now;
  return *since > kReqSinceSlackSecs ? *since - kReqSinceSlackSecs : 0;
}

boost::asio::awaitable<std::expected<void, RelayError>> write_text(TaskContext& ctx, std::string text) {
  ws::Message frame;
  frame.kind = ws::Message::Kind::text;
  frame.data = std::move(text);
  co_return co_await ws_send_timeout(ctx.socket(), std::move(frame), ctx.send_limit());
}

bool gate_up(BgState& state) { return state.check_rate_gate().has_value(); }

std::string close_text(const std::string& sub) { return json::array({"CLOSE", sub}).dump(); }

}  // namespace

// ---------------------------------------------------------------- frame texts

std::string channel_req_text(const platform::uuid::Uuid& channel, const ChannelFilter& filter,
                             std::string_view pubkey_hex, std::optional<std::uint64_t> since,
                             std::uint64_t unix_now) {
  json f = json::object();
  f["#h"] = json::array({channel.to_string()});
  if (filter.require_mention) f["#p"] = json::array({std::string(pubkey_hex)});
  if (filter.kinds) f["kinds"] = *filter.kinds;
  f["since"] = since_value(since, unix_now);
  return json::array({"REQ", channel_sub_id(channel), std::move(f)}).dump();
}

std::string membership_req_text(std::string_view pubkey_hex, std::optional<std::uint64_t> since,
                                std::uint64_t unix_now) {
  json f = json::object();
  f["#p"] = json::array({std::string(pubkey_hex)});
  f["kinds"] = json::array({44100, 44101});
  f["since"] = since_value(since, unix_now);
  return json::array({"REQ", std::string(kMembershipSubId), std::move(f)}).dump();
}

std::string observer_control_req_text(std::string_view pubkey_hex, std::uint64_t unix_now) {
  json f = json::object();
  f["#p"] = json::array({std::string(pubkey_hex)});
  f["kinds"] = json::array({kObserverFrameKind});
  f["since"] = unix_now;
  return json::array({"REQ", std::string(kObserverControlSubId), std::move(f)}).dump();
}

std::optional<std::uint64_t> membership_since(const BgState& state) {
  const auto& mark = state.membership_recovery_mark;
  const auto water = state.membership_watermark_since();
  if (mark && water) return std::min(*mark, *water);
  if (mark) return mark;
  if (water) return water;
  // Subscribed without a watermark and nothing seen since: from where it began.
  if (state.membership_base_since) return state.membership_base_since;
  return state.startup_watermark;
}

// ---------------------------------------------------------------- writes

boost::asio::awaitable<bool> send_subscribe(TaskContext& ctx, const platform::uuid::Uuid& channel,
                                            const ChannelFilter& filter, std::optional<std::uint64_t> since) {
  std::string text = channel_req_text(channel, filter, ctx.pubkey_hex, since, ctx.state.unix_now());
  auto sent = co_await write_text(ctx, std::move(text));
  if (!sent) {
    task_log::warn("failed to send REQ for channel " + channel.to_string() + ": " + platform::log::peer_text(sent.error().message()));
    co_return false;
  }
  task_log::debug([&] {
    return "subscribed to channel " + channel.to_string() + (since ? " (with since filter)" : " (since=now)");
  });
  // The stored answer, up to its EOSE, is the first page of a whole read.
  // A REQ written before the last one's answer ended keeps that read's lower
  // floor: the older part it had still to bring is read below this answer.
  const std::uint64_t floor = since_value(since, ctx.state.unix_now());
  auto [read, fresh] = ctx.state.stored_reads.try_emplace(channel);
  read->second.floor = fresh ? floor : std::min(read->second.floor, floor);
  read->second.req_since = floor;
  read->second.cursor = PageCursor();
  read->second.cursor.set_limits(std::nullopt, ctx.largest_query_limit());
  co_return true;
}

std::string page_req_text(const std::string& sub, const platform::uuid::Uuid& channel, const ChannelFilter& filter,
                          std::string_view pubkey_hex, std::uint64_t floor, std::uint64_t until,
                          std::optional<std::uint64_t> limit) {
  json f = json::object();
  f["#h"] = json::array({channel.to_string()});
  if (filter.require_mention) f["#p"] = json::array({std::string(pubkey_hex)});
  if (filter.kinds) f["kinds"] = *filter.kinds;
  f["since"] = floor;
  f["until"] = until;
  if (limit) f["limit"] = *limit;
  return json::array({"REQ", sub, std::move(f)}).dump();
}

boost::asio::awaitable<bool> send_page(TaskContext& ctx, const std::string& sub) {
  BgState& st = ctx.state;
  auto read = st.page_reads.find(sub);
  if (read == st.page_reads.end() || !read->second.cursor.until()) co_return false;
  auto filter = st.channel_filters.find(read->second.channel);
  if (filter == st.channel_filters.end()) {
    // The channel was forgotten meanwhile: nothing is left to read.
    st.page_reads.erase(read);
    co_return false;
  }
  std::string text = page_req_text(sub, read->second.channel, filter->second, ctx.pubkey_hex, read->second.floor,
                                   *read->second.cursor.until(), read->second.cursor.limit());
  auto sent = co_await write_text(ctx, std::move(text));
  // The write may have let other work run: look the read up again.
  auto after = st.page_reads.find(sub);
  if (after == st.page_reads.end()) co_return false;
  after->second.in_flight = sent.has_value();
  if (!sent) {
    task_log::warn("failed to send page REQ " + sub + ": " + platform::log::peer_text(sent.error().message()));
    co_return false;
  }
  co_return true;
}

namespace {

void warn_gap(const platform::uuid::Uuid& channel, PageCursor& cursor) {
  if (auto gap = cursor.take_gap())
    task_log::warn("relay gave only part of second " + std::to_string(*gap) + " of channel " + channel.to_string() +
                   ": events of that second may be missing");
}

}  // namespace

boost::asio::awaitable<void> continue_read(TaskContext& ctx, const std::string& sub) {
  BgState& st = ctx.state;
  auto read = st.page_reads.find(sub);
  if (read == st.page_reads.end()) co_return;
  read->second.in_flight = false;
  read->second.cursor.set_largest(ctx.largest_query_limit());
  auto next = read->second.cursor.end_answer();
  warn_gap(read->second.channel, read->second.cursor);
  if (next) {
    (void)next;
    // Gated (or not written): the drain pass sends it when it may.
    if (!st.check_rate_gate()) (void)co_await send_page(ctx, sub);
    co_return;
  }
  const std::size_t pages = read->second.cursor.pages();
  const std::size_t events = read->second.cursor.events();
  const std::string channel = read->second.channel.to_string();
  st.page_reads.erase(read);
  st.closed_repairs.erase(sub);
  std::string text = close_text(sub);
  (void)co_await write_text(ctx, std::move(text));
  // Two answers are the cost of any read (the second shows the first was
  // whole); more mean the relay cut its answers, which is worth telling.
  std::string text_done = "channel " + channel + " read whole: " + std::to_string(events) + " event(s) in " +
                          std::to_string(pages) + " answer(s)";
  if (pages > 2) task_log::info(text_done + " (the relay caps its answers)");
  else task_log::debug([&] { return text_done; });
}

boost::asio::awaitable<void> end_stored_answer(TaskContext& ctx, const platform::uuid::Uuid& channel) {
  BgState& st = ctx.state;
  auto stored = st.stored_reads.find(channel);
  if (stored == st.stored_reads.end()) co_return;
  BgState::StoredRead done = std::move(stored->second);
  st.stored_reads.erase(stored);
  done.cursor.set_largest(ctx.largest_query_limit());
  std::optional<std::uint64_t> next = done.cursor.end_answer();
  warn_gap(channel, done.cursor);
  PageCursor cursor = std::move(done.cursor);
  // An answer with nothing new still leaves the older part of an earlier,
  // unfinished answer to read (below this REQ's since).
  if (!next && done.floor < done.req_since) {
    cursor = PageCursor::below(done.req_since);
    cursor.set_limits(std::nullopt, ctx.largest_query_limit());
  }
  else if (!next) co_return;
  const std::string sub = page_sub_id(channel, ++st.page_read_number);
  BgState::PageRead read;
  read.channel = channel;
  read.floor = done.floor;
  read.cursor = std::move(cursor);
  st.page_reads.emplace(sub, std::move(read));
  task_log::debug([&] { return "reading channel " + channel.to_string() + " below its first answer on " + sub; });
  if (!st.check_rate_gate()) (void)co_await send_page(ctx, sub);
}

boost::asio::awaitable<std::optional<bool>> send_channel_from_marks(TaskContext& ctx,
                                                                    const platform::uuid::Uuid& channel) {
  BgState& st = ctx.state;
  auto filter = st.channel_filters.find(channel);
  if (filter == st.channel_filters.end()) co_return std::nullopt;
  ChannelFilter f = filter->second;
  const bool written = co_await send_subscribe(ctx, channel, f, st.channel_since(channel));
  if (written) st.recovery_marks.erase(channel);
  co_return written;
}

boost::asio::awaitable<bool> send_membership_subscribe(TaskContext& ctx, std::optional<std::uint64_t> since) {
  const std::uint64_t now = ctx.state.unix_now();
  std::string text = membership_req_text(ctx.pubkey_hex, since, now);
  auto sent = co_await write_text(ctx, std::move(text));
  if (!sent) {
    task_log::warn("failed to send membership notification REQ: " + platform::log::peer_text(sent.error().message()));
    co_return false;
  }
  task_log::debug([&] {
    return "subscribed to membership notifications (since=" + std::to_string(since_value(since, now)) + ")";
  });
  co_return true;
}

boost::asio::awaitable<bool> send_observer_control_subscribe(TaskContext& ctx) {
  std::string text = observer_control_req_text(ctx.pubkey_hex, ctx.state.unix_now());
  auto sent = co_await write_text(ctx, std::move(text));
  if (!sent) {
    task_log::warn("failed to send observer control REQ: " + platform::log::peer_text(sent.error().message()));
    co_return false;
  }
  task_log::debug([] { return std::string("subscribed to observer control frames"); });
  co_return true;
}

boost::asio::awaitable<bool> send_publish_event_frame(TaskContext& ctx, const nostr::Event& event) {
  std::string text = "[\"EVENT\"," + nostr::to_json(event) + "]";
  auto sent = co_await write_text(ctx, std::move(text));
  if (!sent) {
    task_log::warn("failed to publish event: " + platform::log::peer_text(sent.error().message()));
    co_return false;
  }
  co_return true;
}

// ---------------------------------------------------------------- commands

boost::asio::awaitable<bool> execute_connected_command(TaskContext& ctx, RelayCommand command) {
  BgState& st = ctx.state;
  if (auto* c = std::get_if<RelayCommand::Subscribe>(&command.value)) {
    if (auto gate = st.check_rate_gate()) {
      apply_command_to_state(st, command);
      st.rate_limited_pending[c->channel] = *gate;
      task_log::debug([&] {
        return "rate-gated: deferring REQ for channel " + c->channel.to_string() + " to rate_limited_pending";
      });
      co_return true;
    }
    if (!st.subscribe_since.contains(c->channel))
      st.subscribe_since[c->channel] = c->since ? *c->since : st.startup_watermark ? *st.startup_watermark
                                                                                    : st.unix_now();
    std::optional<std::uint64_t> since = st.newest_seen_since(c->channel);
    if (!since) since = st.subscribe_since.at(c->channel);
    const bool written = co_await send_subscribe(ctx, c->channel, c->filter, since);
    if (written) {
      st.subscription_ids[c->channel] = channel_sub_id(c->channel);
      st.channel_filters[c->channel] = c->filter;
      st.rate_limited_pending.erase(c->channel);
      st.resubscribe_retry.erase(c->channel);
      co_return true;
    }
    task_log::warn("subscribe REQ failed for channel " + c->channel.to_string() + ": recording intent for reconnect");
    apply_command_to_state(st, command);
    co_return false;
  }
  if (auto* c = std::get_if<RelayCommand::Unsubscribe>(&command.value)) {
    auto it = st.subscription_ids.find(c->channel);
    if (it != st.subscription_ids.end()) {
      std::string sub = it->second;
      st.subscription_ids.erase(it);
      std::string text = close_text(sub);
      (void)co_await write_text(ctx, std::move(text));
      task_log::debug([&] { return "unsubscribed from channel " + c->channel.to_string(); });
    }
    st.clear_channel_state(c->channel);
    co_return true;
  }
  if (command.is<RelayCommand::SubscribeMembership>()) {
    st.membership_wanted = true;
    if (gate_up(st)) {
      st.membership_pending = true;
      task_log::debug([] { return std::string("rate-gated: deferring membership subscription"); });
      co_return true;
    }
    std::optional<std::uint64_t> since = st.membership_watermark_since();
    if (!since) since = st.startup_watermark;
    if (co_await send_membership_subscribe(ctx, since)) {
      st.membership_pending = false;
      if (since) st.seed_membership_watermark(*since);
      // Subscribed from now: no notice before it was asked for.
      else if (!st.membership_base_since) st.membership_base_since = st.unix_now();
      co_return true;
    }
    task_log::warn("membership subscribe REQ failed: recording intent for reconnect");
    st.membership_pending = true;
    co_return false;
  }
  if (command.is<RelayCommand::SubscribeObserverControl>()) {
    st.observer_control_wanted = true;
    if (gate_up(st)) {
      st.observer_control_pending = true;
      task_log::debug([] { return std::string("rate-gated: deferring observer control subscription"); });
      co_return true;
    }
    if (co_await send_observer_control_subscribe(ctx)) {
      st.observer_control_pending = false;
      co_return true;
    }
    task_log::warn("observer control subscribe REQ failed: recording intent for reconnect");
    st.observer_control_pending = true;
    co_return false;
  }
  if (auto* c = std::get_if<RelayCommand::PublishEvent>(&command.value)) {
    const bool observer = c->event.kind == kObserverFrameKind;
    const bool up = gate_up(st);
    if (observer && (up || !st.parked_observer_frames.empty())) {
      task_log::debug([] { return std::string("rate-gated: parking observer frame for paced drain"); },
                      {{"pending", std::to_string(st.parked_observer_frames.size())}});
      st.park_gated_observer_frame(std::move(c->event));
      co_return true;
    }
    if (up) {
      task_log::debug([] { return std::string("rate-gated: dropping ephemeral PublishEvent (typing indicator)"); });
      co_return true;
    }
    const bool written = co_await send_publish_event_frame(ctx, c->event);
    if (observer) {
      if (written) st.track_observer_in_flight(std::move(c->event));
      else st.park_gated_observer_frame(std::move(c->event));
    }
    co_return true;
  }
  if (auto* c = std::get_if<RelayCommand::SetStartupWatermark>(&command.value)) {
    st.startup_watermark = c->timestamp;
    st.seed_membership_watermark(c->timestamp);
    task_log::debug([&] { return "startup watermark set to " + std::to_string(c->timestamp); });
    co_return true;
  }
  if (auto* c = std::get_if<RelayCommand::HandBack>(&command.value)) {
    task_log::debug([&] { return "event handed back for channel " + c->channel.to_string() + ": targeted recovery pending"; });
    apply_command_to_state(st, command);
    co_return true;
  }
  if (command.is<RelayCommand::HoldReplays>()) {
    apply_command_to_state(st, command);
    co_return true;
  }
  co_return true;  // Reconnect and Shutdown are the caller's
}

// ---------------------------------------------------------------- drains

boost::asio::awaitable<bool> wait_serving_commands(TaskContext& ctx, rt::Clock::duration d,
                                                   const std::function<void(RelayCommand&&)>& take) {
  rt::Clock& clock = ctx.clock();
  const auto until = clock.now() + d;
  for (;;) {
    std::vector<rt::Source> sources;
    sources.push_back(rt::deadline_source(clock, until));
    sources.push_back(rt::ready_source(ctx.cmd_rx));
    const std::size_t fired = co_await rt::select_fair(std::move(sources));
    if (fired == 0) co_return true;
    auto cmd = ctx.cmd_rx.try_recv();
    if (!cmd) {
      if (cmd.error() == rt::TryRecvError::Closed) co_return false;
      continue;
    }
    if (cmd->is<RelayCommand::Shutdown>()) co_return false;
    take(std::move(*cmd));
  }
}

boost::asio::awaitable<bool> pacing_sleep(TaskContext& ctx, rt::Clock::duration d, CommandQueue& deferred) {
  std::function<void(RelayCommand&&)> take = [&deferred](RelayCommand&& c) { deferred.push_back(std::move(c)); };
  co_return co_await wait_serving_commands(ctx, d, take);
}

namespace {

boost::asio::awaitable<void> write_close(TaskContext& ctx) {
  ws::Message close;
  close.kind = ws::Message::Kind::close;
  (void)co_await ws_send_timeout(ctx.socket(), std::move(close), ctx.send_limit());
}

bool paced_kind(const RelayCommand& c) {
  return c.is<RelayCommand::Subscribe>() || c.is<RelayCommand::SubscribeMembership>() ||
         c.is<RelayCommand::SubscribeObserverControl>();
}

}  // namespace

boost::asio::awaitable<DrainOutcome> drain_commands(TaskContext& ctx, CommandQueue& deferred) {
  bool failed = false;
  for (;;) {
    std::optional<RelayCommand> next;
    if (!deferred.empty()) {
      next.emplace(std::move(deferred.front()));
      deferred.pop_front();
    } else {
      auto got = ctx.cmd_rx.try_recv();
      if (!got) {
        if (got.error() == rt::TryRecvError::Closed) co_return DrainOutcome::Stop;
        co_return failed ? DrainOutcome::Incomplete : DrainOutcome::Done;
      }
      next.emplace(std::move(*got));
    }
    RelayCommand cmd = std::move(*next);
    if (failed) {
      if (cmd.is<RelayCommand::Shutdown>()) {
        co_await write_close(ctx);
        co_return DrainOutcome::Stop;
      }
      if (!cmd.is<RelayCommand::Reconnect>()) retain_failed_command_intent(ctx.state, cmd);
      continue;
    }
    if (cmd.is<RelayCommand::Reconnect>()) {
      task_log::debug([] { return std::string("drained stale Reconnect after reconnect"); });
      continue;
    }
    if (cmd.is<RelayCommand::Shutdown>()) {
      task_log::debug([] { return std::string("shutdown received during post-reconnect drain"); });
      co_await write_close(ctx);
      co_return DrainOutcome::Stop;
    }
    if (paced_kind(cmd)) {
      const bool down = !gate_up(ctx.state);
      if (!co_await execute_connected_command(ctx, std::move(cmd))) {
        task_log::warn("send failed during post-reconnect drain: recording remaining commands as intent");
        failed = true;
      } else if (down) {
        if (!co_await pacing_sleep(ctx, kPacing, deferred)) co_return DrainOutcome::Stop;
      }
      continue;
    }
    if (!co_await execute_connected_command(ctx, std::move(cmd))) {
      task_log::warn("send failed during post-reconnect drain: recording remaining commands as intent");
      failed = true;
    }
  }
}

boost::asio::awaitable<DrainOutcome> drain_post_reconnect(TaskContext& ctx) {
  CommandQueue deferred;
  co_return co_await drain_commands(ctx, deferred);
}

namespace {

void retain_deferred(TaskContext& ctx, CommandQueue& deferred) {
  for (auto& c : deferred)
    if (!c.is<RelayCommand::Reconnect>() && !c.is<RelayCommand::Shutdown>()) retain_failed_command_intent(ctx.state, c);
  deferred.clear();
}

}  // namespace

boost::asio::awaitable<DrainOutcome> resubscribe_after_reconnect(TaskContext& ctx, bool reset) {
  BgState& st = ctx.state;
  if (reset) {
    st.rate_limited_pending.clear();
    st.resubscribe_retry.clear();
    // Every subscription is about to be sent again: no closed one waits.
    for (auto& [sub, repair] : st.closed_repairs) repair.due.reset();
  }
  // Reads below capped answers went with the old socket: each asks again
  // from where it stood, by the drain pass.
  for (auto& [sub, read] : st.page_reads) read.in_flight = false;
  CommandQueue deferred;
  std::vector<platform::uuid::Uuid> channels;
  for (const auto& [channel, sub] : st.subscription_ids) channels.push_back(channel);
  if (!channels.empty())
    task_log::info("resubscribing to " + std::to_string(channels.size()) + " channel(s) after reconnect");
  for (const auto& channel : channels) {
    if (auto gate = st.check_rate_gate()) {
      st.rate_limited_pending[channel] = *gate;
      task_log::debug([&] {
        return "rate-gated mid-resubscribe: parking channel " + channel.to_string() + " in rate_limited_pending";
      });
      continue;
    }
    const auto written = co_await send_channel_from_marks(ctx, channel);
    if (!written) {
      task_log::warn("missing filter for channel " + channel.to_string() + ": skipping resubscribe (fail-closed)");
      st.resubscribe_retry.insert(channel);
      continue;
    }
    if (!*written) {
      task_log::warn("failed to resubscribe channel " + channel.to_string() + " after reconnect: parking for retry");
      st.resubscribe_retry.insert(channel);
      continue;
    }
    if (!co_await pacing_sleep(ctx, kPacing, deferred)) co_return DrainOutcome::Stop;
  }
  if (st.membership_wanted) {
    if (gate_up(st)) {
      task_log::debug([] { return std::string("rate-gated: parking membership resubscribe after reconnect"); });
      st.membership_pending = true;
    } else {
      if (!st.subscription_ids.empty() && !co_await pacing_sleep(ctx, kPacing, deferred)) co_return DrainOutcome::Stop;
      if (co_await send_membership_subscribe(ctx, membership_since(st))) {
        st.membership_recovery_mark.reset();
        st.membership_pending = false;
      } else {
        task_log::warn("failed to resubscribe membership after reconnect");
        retain_deferred(ctx, deferred);
        co_return DrainOutcome::Incomplete;
      }
    }
  }
  if (st.observer_control_wanted) {
    if (gate_up(st)) {
      task_log::debug([] { return std::string("rate-gated: parking observer control resubscribe after reconnect"); });
      st.observer_control_pending = true;
    } else {
      if (!co_await pacing_sleep(ctx, kPacing, deferred)) co_return DrainOutcome::Stop;
      if (co_await send_observer_control_subscribe(ctx)) {
        st.observer_control_pending = false;
      } else {
        task_log::warn("failed to resubscribe observer controls after reconnect");
        retain_deferred(ctx, deferred);
        co_return DrainOutcome::Incomplete;
      }
    }
  }
  co_return co_await drain_commands(ctx, deferred);
}

}  // namespace tw_harness::relay
