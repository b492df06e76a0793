// What the relay task does with each frame the relay sends: verification,
// de-duplication and delivery of events, since marks, the rate-limit gate,
// overflow marks, repair of closed subscriptions and mid-session AUTH.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/relay/task.hpp"
#include "tw_harness/relay/task_log.hpp"

namespace tw_harness::relay {

namespace {

namespace rt = platform::rt;
namespace ws = platform::ws;
using nlohmann::json;

double seconds_until(const BgState& st, BgState::Deadline deadline) {
  return std::chrono::duration<double>(deadline - st.clock().now()).count();
}

// Arms the gate from a "rate-limited:" message; returns the deadline in force.
BgState::Deadline arm_gate(BgState& st, std::string_view message) {
  return st.set_rate_limit_gate(parse_rate_limit_retry_secs(message).value_or(0));
}

bool rate_limited(std::string_view message) { return message.starts_with("rate-limited:"); }

// Schedules the delayed re-send of a subscription the relay closed: the
// delay doubles from 1 s to 60 s and only that subscription's EOSE resets it.
void schedule_repair(BgState& st, const std::string& sub) {
  auto& repair = st.closed_repairs[sub];
  const auto delay = repair.next_delay;
  const auto wait = jittered_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay), st.clock());
  repair.due = st.clock().now() + std::chrono::duration_cast<rt::Clock::duration>(wait);
  repair.next_delay = std::min<std::chrono::seconds>(delay * 2, std::chrono::seconds(60));
  task_log::debug([&] {
    return "subscription " + sub + " will be re-sent in " +
           task_log::one_decimal(std::chrono::duration<double>(wait).count()) + "s";
  });
}

using platform::log::peer_text;

// The log line of a frame that is no relay message. The parser's text may
// quote the frame itself, so it gets a shorter share of the line.
std::string unparsed_text(const RelayError& error, std::string_view frame) {
  return "failed to parse relay message: " + peer_text(error.message(), platform::log::kPeerTextLimit / 2) +
         ": raw: " + peer_text(frame);
}

// A backlog is said in a few lines, not one per event: the 80 % warning
// once as the channel fills, the first event held back, and the count of
// those held back once the channel has drained to half (counted before the
// offer).
void fill_check(BgState& st, const rt::Sender<EventItem>& tx) {
  const std::size_t capacity = tx.capacity();
  const std::size_t used = capacity - std::min(capacity, tx.free_slots());
  BgState::Backlog& b = st.backlog;
  if (used * 5 >= capacity * 4) {
    if (!b.filling)
      task_log::warn("event channel at \xE2\x89\xA5" "80% capacity: backpressure imminent",
                     {{"used", std::to_string(used)}, {"capacity", std::to_string(capacity)}});
    b.filling = true;
    return;
  }
  if (used * 2 >= capacity) return;
  if (b.held_back > 0)
    task_log::warn("event channel drained: " + std::to_string(b.held_back) +
                       " event(s) held back meanwhile, to be read again from the relay",
                   {{"capacity", std::to_string(capacity)}});
  b = BgState::Backlog{};
}

// An event the full channel could not take.
void note_held_back(BgState& st, std::string_view what, const std::vector<platform::log::Field>& fields) {
  if (st.backlog.held_back++ == 0)
    task_log::warn(std::string(what) + ": targeted recovery pending (further ones are counted)", fields);
  else
    task_log::debug([&] { return std::string(what); }, fields);
}

// An event its subscription's filter does not take (a relay that matches
// only kinds and times live delivers every channel's events to every
// subscription): dropped at DEBUG; the first is told at WARN, later ones
// counted (`flush_unmatched`).
void note_unmatched(BgState& st, const std::string& sub, const nostr::Event& event) {
  task_log::debug([&] { return "dropping event " + event.id + " outside the filter of subscription " + peer_text(sub); });
  if (st.unmatched_said) {
    ++st.unmatched_unsaid;
    return;
  }
  st.unmatched_said = true;
  task_log::warn("relay delivered an event outside its subscription's filter: dropped (further ones are counted)",
                 {{"subscription_id", peer_text(sub)}, {"event_id", event.id}});
}

// The channel of an event a live channel subscription delivered: its `h`
// tag, when the subscription holds that channel and its filter takes the
// event.
std::optional<platform::uuid::Uuid> slot_channel(const BgState& st, std::size_t slot, const nostr::Event& event,
                                                 std::string_view pubkey_hex) {
  auto channel = extract_h_tag_uuid(event);
  if (!channel || slot >= st.slots.size()) return std::nullopt;
  auto at = st.slot_of.find(*channel);
  if (at == st.slot_of.end() || at->second != slot) return std::nullopt;
  auto filter = st.channel_filters.find(*channel);
  if (filter == st.channel_filters.end()) return std::nullopt;
  const auto& floors = st.slots[slot].floors;
  auto floor = floors.find(*channel);
  if (!matches_channel_filter(filter->second, event, pubkey_hex, floor == floors.end() ? 0 : floor->second))
    return std::nullopt;
  return channel;
}

// A membership or owner control subscription's filter: its kinds, addressed
// to the agent.
bool matches_agent_filter(const nostr::Event& event, std::initializer_list<std::uint16_t> kinds,
                          std::string_view pubkey_hex) {
  return std::find(kinds.begin(), kinds.end(), event.kind) != kinds.end() && has_tag_value(event, "p", pubkey_hex);
}

// An EVENT after its check: logged and dropped when the check failed,
// otherwise routed by its subscription. Nothing here waits, so it is a plain
// call, not one more coroutine for each event; the event is moved out of
// `checked` only where it is queued.
bool on_verified_event(TaskContext& ctx, const std::string& sub, const std::string& event_id,
                       std::expected<nostr::Event, tw_core::error::VerificationError>& checked) {
  BgState& st = ctx.state;
  if (!checked) {
    task_log::warn("relay event failed NIP-01 verification: dropping",
                   {{"subscription_id", sub}, {"event_id", event_id}, {"error", checked.error().message()}});
    return true;
  }
  nostr::Event& event = *checked;

  if (sub == kMembershipSubId) {
    if (!matches_agent_filter(event, {44100, 44101}, ctx.pubkey_hex)) {
      note_unmatched(st, sub, event);
      return true;
    }
    auto channel = extract_h_tag_uuid(event);
    if (!channel) {
      task_log::warn("membership notification missing h tag: dropping");
      return true;
    }
    if (!st.record_membership_notice(event)) {
      task_log::debug([] { return std::string("duplicate membership notification: skipping"); },
                      {{"channel_id", channel->to_string()}, {"event_id", event.id}});
      return true;
    }
    const std::uint64_t ts = event.created_at;
    fill_check(st, ctx.event_tx);
    auto sent = ctx.event_tx.try_send(EventItem(std::in_place, std::move(event), st.generation, *channel, true));
    if (sent) {
      st.advance_membership_watermark(ts);
      return true;
    }
    if (sent.error().closed()) return false;
    st.forget_membership_notice(event_id);
    if (!st.membership_recovery_mark || ts < *st.membership_recovery_mark) st.membership_recovery_mark = ts;
    note_held_back(st, "membership notification dropped (backpressure)",
                   {{"channel_id", channel->to_string()}, {"ts", std::to_string(ts)}});
    return true;
  }
  if (sub == kObserverControlSubId) {
    if (!matches_agent_filter(event, {kObserverFrameKind}, ctx.pubkey_hex)) {
      note_unmatched(st, sub, event);
      return true;
    }
    auto sent = ctx.control_tx.try_send(std::move(event));
    if (sent) return true;
    if (sent.error().closed()) return false;
    task_log::warn("observer control event dropped because control channel is full");
    return true;
  }
  // An event is its own channel's (its `h` tag), taken only where the
  // subscription that delivered it asked for it. Each one taken places its
  // read's cursor, delivered before or not.
  std::optional<platform::uuid::Uuid> channel;
  if (auto slot = st.slot_by_sub.find(sub); slot != st.slot_by_sub.end()) {
    channel = slot_channel(st, slot->second, event, ctx.pubkey_hex);
    if (channel) {
      if (auto shared = st.shared_reads.find(sub); shared != st.shared_reads.end()) {
        if (auto object = shared->second.object_of.find(*channel); object != shared->second.object_of.end())
          shared->second.cursors[object->second].take(event.id, event.created_at);
      } else if (auto read = st.stored_reads.find(*channel); read != st.stored_reads.end()) {
        read->second.cursor.take(event.id, event.created_at);
      }
    }
  } else if (auto read = st.page_reads.find(sub); read != st.page_reads.end()) {
    auto own = extract_h_tag_uuid(event);
    auto filter = st.channel_filters.find(read->second.channel);
    if (own && *own == read->second.channel && filter != st.channel_filters.end() &&
        matches_channel_filter(filter->second, event, ctx.pubkey_hex, read->second.floor)) {
      channel = own;
      read->second.cursor.take(event.id, event.created_at);
    }
  } else if (channel_id_from_access_check_sub_id(sub)) {
    // Only whether the relay answered a check counts: its channel is read
    // again by its slot's next REQ.
    task_log::debug([&] { return "dropping event " + event.id + " of access check " + peer_text(sub); });
    return true;
  } else if (!channel_id_from_sub_id(sub) && !channel_id_from_page_sub_id(sub) && !sub.starts_with("chs-")) {
    task_log::warn("received EVENT for unknown subscription " + peer_text(sub));
    return true;
  }
  if (!channel) {
    // Outside the filter, or of a subscription given up meanwhile.
    note_unmatched(st, sub, event);
    return true;
  }
  if (!st.record_event(*channel, event)) {
    task_log::debug([&] { return "dropping duplicate event for channel " + channel->to_string(); });
    return true;
  }
  const std::uint64_t ts = event.created_at;
  fill_check(st, ctx.event_tx);
  auto sent = ctx.event_tx.try_send(EventItem(std::in_place, std::move(event), st.generation, *channel, false));
  if (sent) return true;
  if (sent.error().closed()) return false;
  st.mark_for_replay(*channel, event_id, ts);
  note_held_back(st, "event channel full, dropping event for channel " + channel->to_string(),
                 {{"channel_id", channel->to_string()}, {"ts", std::to_string(ts)}});
  return true;
}

// The same after a verification job, which may itself have failed.
bool on_checked_event(TaskContext& ctx, const std::string& sub, const std::string& event_id, VerifyOutcome checked) {
  if (!checked) {
    task_log::warn("relay event verification task failed: dropping",
                   {{"subscription_id", sub}, {"event_id", event_id}, {"error", checked.error().message()}});
    return true;
  }
  return on_verified_event(ctx, sub, event_id, *checked);
}

// Whether `event_id` is one of our answers to a mid-session challenge (it is
// forgotten: its OK has come).
bool take_auth_answer(BgState& st, std::string_view event_id) {
  auto it = std::find(st.auth_answers.begin(), st.auth_answers.end(), event_id);
  if (it == st.auth_answers.end()) return false;
  st.auth_answers.erase(it);
  return true;
}

bool on_ok(BgState& st, const RelayMessage::Ok& ok) {
  const bool auth_answer = take_auth_answer(st, ok.event_id);
  st.answer_ok(ok.event_id, ok.accepted, ok.message);
  if (ok.accepted || ok.message.size() < 4) {
    st.acknowledge_observer_frame(ok.event_id);
    task_log::debug([&] {
      return "OK for event " + peer_text(ok.event_id) + ": accepted=" + (ok.accepted ? "true" : "false") +
             " message=" + peer_text(ok.message);
    });
    return true;
  }
  if (ok.message.starts_with("auth") && auth_answer) {
    task_log::warn("mid-session AUTH rejected (event " + peer_text(ok.event_id) + "): " + peer_text(ok.message) +
                   ": triggering reconnect");
    return false;
  }
  if (ok.message.starts_with("auth")) {
    // One of our events, refused on a connection whose login the relay took:
    // logging in again would not make it take the event, and sending it again
    // would only be refused again. It is dropped like any refused event.
    st.acknowledge_observer_frame(ok.event_id);
    task_log::warn("relay refused event " + peer_text(ok.event_id) + ": " + peer_text(ok.message) +
                   ": dropping it");
    return true;
  }
  if (rate_limited(ok.message)) {
    const auto deadline = arm_gate(st, ok.message);
    st.requeue_rejected_observer_frame(ok.event_id);
    task_log::warn("rate-limit gate armed via OK for event " + peer_text(ok.event_id) + " until ~" +
                   task_log::one_decimal(seconds_until(st, deadline)) + "s from now");
    return true;
  }
  st.acknowledge_observer_frame(ok.event_id);
  task_log::debug([&] { return "OK for event " + peer_text(ok.event_id) + ": accepted=false message=" + peer_text(ok.message);
  });
  return true;
}

// A refusal of a subscription as one more than the relay keeps: it names
// subscriptions (or concurrent REQs) and a bound. One that counts the
// filters, tags or values of a REQ is about that REQ's size instead.
bool too_many_subscriptions(std::string_view message) {
  const std::string m = platform::utf8::to_ascii_lower(message);
  auto has = [&m](std::string_view word) { return m.find(word) != std::string::npos; };
  if (has("filter") || has("tag") || has("value")) return false;
  const bool names_them = has("subscription") || has("concurrent req");
  return names_them && (has("too many") || has("max") || has("limit") || has("exceed"));
}

// The relay refused `sub` as one too many: the subscriptions are fitted
// within what it held then (the slots merged, page reads waiting for fewer
// turns), and the refused one is asked again within that.
boost::asio::awaitable<void> on_too_many(TaskContext& ctx, const std::string& sub, const std::string& message) {
  BgState& st = ctx.state;
  std::size_t held = st.open_subscriptions();
  if (auto read = st.page_reads.find(sub); read != st.page_reads.end()) {
    held -= read->second.opened ? 1 : 0;
    read->second.opened = false;
    read->second.in_flight = false;
  } else if (auto slot = st.slot_by_sub.find(sub); slot != st.slot_by_sub.end()) {
    held -= 1;
    st.slots[slot->second].written.clear();
    st.slots[slot->second].floors.clear();
    st.slots[slot->second].dirty = true;
    st.give_up_answer(sub);
    st.slot_by_sub.erase(slot);
  } else if (sub == kMembershipSubId || sub == kObserverControlSubId) {
    held -= held > 0 ? 1 : 0;
    schedule_repair(st, sub);
  }
  const std::size_t before = st.subscription_limit();
  const std::size_t limit = std::max<std::size_t>(kReservedSubscriptions + 2, std::min(held, before - 1));
  if (limit < before) st.refused_limit = limit;
  const std::string text = "relay refused subscription " + peer_text(sub) + " as one too many (" + peer_text(message) +
                           "): keeping within " + std::to_string(st.subscription_limit()) +
                           " subscription(s), channels spread over " + std::to_string(st.live_slots());
  if (!st.refused_limit_said) task_log::warn(text);
  else task_log::debug([&] { return text; });
  st.refused_limit_said = true;
  co_await fit_within_limit(ctx);
}

boost::asio::awaitable<bool> on_closed(TaskContext& ctx, const RelayMessage::Closed& closed) {
  BgState& st = ctx.state;
  const std::string& sub = closed.subscription_id;
  const std::string& message = closed.message;
  if (drop_channel_on_access_denied(st, sub, message)) {
    // A refused check: the next channel of its shared subscription is checked.
    (void)co_await send_access_check(ctx);
    co_return true;
  }
  if (channel_id_from_access_check_sub_id(sub)) {
    task_log::debug([&] { return "access check " + peer_text(sub) + " closed by relay: " + peer_text(message); });
    if (rate_limited(message)) (void)arm_gate(st, message);
    co_await end_access_check(ctx, sub, rate_limited(message) ? CheckEnd::rate_limited : CheckEnd::closed);
    co_return true;
  }
  // One channel of a shared subscription is no longer the agent's: only
  // that one is dropped, the others are served again. Refused again before
  // any answer, the refusal is not one channel's: it waits like any other.
  if (access_denied_text(message) && st.slot_by_sub.contains(sub) && !channel_id_from_sub_id(sub)) {
    auto& repair = st.closed_repairs[sub];
    if (repair.next_delay <= std::chrono::seconds(1)) {
      repair.next_delay = std::chrono::seconds(2);
      co_await check_slot_access(ctx, sub, message);
      co_return true;
    }
  }
  if (!rate_limited(message) && too_many_subscriptions(message)) {
    co_await on_too_many(ctx, sub, message);
    co_return true;
  }
  if (auto read = st.page_reads.find(sub); read != st.page_reads.end()) {
    // A page of a whole read: asked again when the gate opens, or after the
    // delay of a closed subscription; the read never ends on a refusal.
    read->second.in_flight = false;
    if (rate_limited(message)) {
      const auto deadline = arm_gate(st, message);
      task_log::warn("subscription " + peer_text(sub) + " rate-limited: parking until ~" +
                     task_log::one_decimal(seconds_until(st, deadline)) + "s, gate armed");
    } else {
      task_log::warn("subscription " + peer_text(sub) + " closed by relay: " + peer_text(message));
      schedule_repair(st, sub);
    }
    co_return true;
  }
  if (rate_limited(message)) {
    const auto deadline = arm_gate(st, message);
    task_log::warn("subscription " + peer_text(sub) + " rate-limited: parking until ~" +
                   task_log::one_decimal(seconds_until(st, deadline)) + "s, gate armed");
    // Parked at the back of the line: the others go out first when the gate opens.
    if (auto channel = channel_id_from_sub_id(sub)) {
      st.rate_limited_pending[*channel] = deadline;
      st.park_at_back(channel_sub_id(*channel));
    } else if (sub == kMembershipSubId) {
      st.membership_pending = true;
      st.park_at_back(sub);
    } else if (sub == kObserverControlSubId) {
      st.observer_control_pending = true;
      st.park_at_back(sub);
    }
    co_return true;
  }
  // Only an explicit demand to log in again replaces the connection.
  if (message.starts_with("auth-required:")) {
    task_log::warn("subscription " + peer_text(sub) + " closed by relay: " + peer_text(message) +
                   " [auth error: reconnect required]");
    co_return false;
  }
  if (message.starts_with("restricted")) {
    // Only the two access texts above drop a channel. Any other restriction
    // of a channel asks for a new login (which waits on the reconnect
    // ladder); membership and control are retried after the delay.
    if (auto channel = channel_id_from_sub_id(sub)) {
      if (!st.subscription_ids.contains(*channel)) {
        task_log::debug([&] { return "ignoring CLOSED for already-unsubscribed channel " + channel->to_string(); });
        co_return true;
      }
      task_log::warn("subscription " + peer_text(sub) + " closed by relay: " + peer_text(message) +
                     " [auth error: reconnect required]");
      co_return false;
    }
  }
  task_log::warn("subscription " + peer_text(sub) + " closed by relay: " + peer_text(message));
  if (sub == kMembershipSubId || sub == kObserverControlSubId ||
      (st.slot_by_sub.contains(sub) && !channel_id_from_sub_id(sub))) {
    schedule_repair(st, sub);
    co_return true;
  }
  if (auto channel = channel_id_from_sub_id(sub)) {
    if (!st.subscription_ids.contains(*channel)) {
      task_log::debug([&] { return "ignoring CLOSED for already-unsubscribed channel " + channel->to_string(); });
      co_return true;
    }
    if (!st.channel_filters.contains(*channel)) {
      task_log::warn("missing filter for channel " + channel->to_string() +
                     " after CLOSED: triggering reconnect (fail-closed)");
      co_return false;
    }
    schedule_repair(st, sub);
    co_return true;
  }
  task_log::warn("CLOSED for unknown subscription " + peer_text(sub) + ": ignoring");
  co_return true;
}

boost::asio::awaitable<bool> on_event(TaskContext& ctx, RelayMessage::Event msg) {
  const std::string event_id = msg.event.id;
  VerifyOutcome checked = co_await verify_on_pool(std::move(msg.event), ctx.pool);
  co_return on_checked_event(ctx, msg.subscription_id, event_id, std::move(checked));
}

// One parsed relay message (an EVENT not yet verified).
boost::asio::awaitable<bool> dispatch(TaskContext& ctx, RelayMessage message);

boost::asio::awaitable<bool> on_text(TaskContext& ctx, const std::string& text) {
  auto parsed = parse_relay_message(text);
  if (!parsed) {
    task_log::warn(unparsed_text(parsed.error(), text));
    co_return true;
  }
  RelayMessage message = std::move(*parsed);
  co_return co_await dispatch(ctx, std::move(message));
}

boost::asio::awaitable<bool> dispatch(TaskContext& ctx, RelayMessage message) {
  RelayMessage* parsed = &message;
  BgState& st = ctx.state;
  if (auto* ev = parsed->get<RelayMessage::Event>()) co_return co_await on_event(ctx, std::move(*ev));
  if (auto* ok = parsed->get<RelayMessage::Ok>()) co_return on_ok(st, *ok);
  if (auto* eose = parsed->get<RelayMessage::Eose>()) {
    task_log::debug([&] { return "EOSE for subscription " + peer_text(eose->subscription_id); });
    // The subscription stands again: its next refusal starts from 1 s.
    if (auto it = st.closed_repairs.find(eose->subscription_id); it != st.closed_repairs.end()) {
      if (it->second.due) it->second.next_delay = std::chrono::seconds(1);
      else st.closed_repairs.erase(it);
    }
    if (channel_id_from_access_check_sub_id(eose->subscription_id))
      co_await end_access_check(ctx, eose->subscription_id, CheckEnd::answered);
    else if (st.shared_reads.contains(eose->subscription_id)) co_await end_shared_answer(ctx, eose->subscription_id);
    else if (auto channel = channel_id_from_sub_id(eose->subscription_id)) co_await end_stored_answer(ctx, *channel);
    else if (st.page_reads.contains(eose->subscription_id)) co_await continue_read(ctx, eose->subscription_id);
    co_return true;
  }
  if (auto* closed = parsed->get<RelayMessage::Closed>()) co_return co_await on_closed(ctx, *closed);
  if (auto* notice = parsed->get<RelayMessage::Notice>()) {
    // A repeat is counted rather than shown, and so is the gate it arms.
    const bool shown = ctx.notices.note(notice->message, st.clock().now());
    if (rate_limited(notice->message)) {
      const auto deadline = arm_gate(st, notice->message);
      st.requeue_observer_in_flight();
      if (shown)
        task_log::warn("rate-limit gate armed via NOTICE until ~" +
                       task_log::one_decimal(seconds_until(st, deadline)) + "s from now");
    }
    co_return true;
  }
  if (auto* auth = parsed->get<RelayMessage::Auth>()) {
    task_log::debug([] { return std::string("received mid-session AUTH challenge: re-authenticating"); });
    auto sent = co_await send_auth_response(ctx.socket(), ctx.relay_url, auth->challenge, ctx.keys, ctx.auth_tag,
                                            ctx.env);
    if (!sent) {
      task_log::warn("failed to respond to mid-session AUTH challenge: " + platform::log::peer_text(sent.error().message()) +
                     ": triggering reconnect");
      co_return false;
    }
    st.auth_answers.push_back(*sent);
    if (st.auth_answers.size() > BgState::kAuthAnswersKept) st.auth_answers.pop_front();
    co_return true;
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<bool> handle_ws_message(TaskContext& ctx, ws::Message frame) {
  switch (frame.kind) {
    case ws::Message::Kind::text: co_return co_await on_text(ctx, frame.data);
    case ws::Message::Kind::ping: {
      ws::Message pong;
      pong.kind = ws::Message::Kind::pong;
      pong.data = std::move(frame.data);
      auto sent = co_await ws_send_timeout(ctx.socket(), std::move(pong), ctx.send_limit());
      if (!sent) {
        task_log::warn("failed to send pong: " + platform::log::peer_text(sent.error().message()));
        co_return false;
      }
      co_return true;
    }
    case ws::Message::Kind::close:
      task_log::debug([] { return std::string("relay sent Close frame"); });
      co_return false;
    case ws::Message::Kind::binary:
    case ws::Message::Kind::pong: co_return true;
  }
  co_return true;
}

namespace {

// The end of a frame whose job gave its result, when nothing is left to
// wait for: a text that did not parse, or an EVENT with its check. nullopt
// for a message still to be dispatched.
std::optional<bool> end_prepared(TaskContext& ctx, const SocketItem& item, PreparedFrame& p) {
  if (!p.parsed) {
    task_log::warn(unparsed_text(p.parsed.error(), item.frame->data));
    return true;
  }
  if (const auto* ev = p.parsed->get<RelayMessage::Event>(); ev && p.verified) {
    return on_verified_event(ctx, ev->subscription_id, p.event_id, *p.verified);
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> handle_ready_frame(TaskContext& ctx, SocketItem& item) {
  if (!item.frame || !item.prepared) return std::nullopt;
  auto* job = item.prepared->ready_result();
  if (!job || !*job) return std::nullopt;
  PreparedFrame& p = **job;
  if (p.parsed && !(p.parsed->get<RelayMessage::Event>() && p.verified)) return std::nullopt;
  // The job has let go of the text (its function is gone before its result
  // is given).
  if (item.lent_text) item.frame->data = std::move(*item.lent_text);
  return end_prepared(ctx, item, p);
}

boost::asio::awaitable<bool> handle_socket_frame(TaskContext& ctx, SocketItem item) {
  if (!item.frame) co_return false;
  if (item.prepared) {
    auto job = co_await item.prepared->get();
    // The job has let go of the text (its function is gone before its
    // result is given), whether it ran to its end or not.
    if (item.lent_text) item.frame->data = std::move(*item.lent_text);
    if (job) {
      if (auto done = end_prepared(ctx, item, *job)) co_return *done;
      RelayMessage message = std::move(*job->parsed);
      co_return co_await dispatch(ctx, std::move(message));
    }
    // The job did not run to its end: the frame is handled the ordinary way.
  }
  ws::Message frame = std::move(*item.frame);
  co_return co_await handle_ws_message(ctx, std::move(frame));
}

std::optional<std::string> relay_message_text(const RelayMessage& message) {
  if (const auto* e = message.get<RelayMessage::Event>())
    return "[\"EVENT\"," + json(e->subscription_id).dump() + "," + nostr::to_json(e->event) + "]";
  if (const auto* ok = message.get<RelayMessage::Ok>())
    return json::array({"OK", ok->event_id, ok->accepted, ok->message}).dump();
  if (const auto* eose = message.get<RelayMessage::Eose>()) return json::array({"EOSE", eose->subscription_id}).dump();
  if (const auto* c = message.get<RelayMessage::Closed>())
    return json::array({"CLOSED", c->subscription_id, c->message}).dump();
  if (const auto* n = message.get<RelayMessage::Notice>()) return json::array({"NOTICE", n->message}).dump();
  return std::nullopt;
}

boost::asio::awaitable<bool> process_handshake_buffer(TaskContext& ctx) {
  HandshakeBuffer buffer = std::move(ctx.handshake);
  ctx.handshake.clear();
  if (buffer.empty()) co_return true;
  task_log::debug([&] { return "processing " + std::to_string(buffer.size()) + " buffered handshake message(s)"; });
  for (const auto& message : buffer) {
    auto text = relay_message_text(message);
    if (!text) continue;
    ws::Message frame;
    frame.kind = ws::Message::Kind::text;
    frame.data = std::move(*text);
    if (!co_await handle_ws_message(ctx, std::move(frame))) co_return false;
  }
  co_return true;
}

}  // namespace tw_harness::relay
