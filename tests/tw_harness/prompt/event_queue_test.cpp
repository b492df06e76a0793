// The event queue on a manual clock: caps, batching order, backoff and
// dead-lettering, cancellation, steer withholding, expiry and draining.
#include <gtest/gtest.h>

#include "../acp/test_util.hpp"
#include "platform/log.hpp"
#include "tw_harness/prompt/event_queue.hpp"
#include "tw_harness/relay/message.hpp"

using namespace tw_harness::queue;
using tw_harness::pool::EndingSignal;
using tw_harness::pool::requeue_cancelled_batch;
using namespace std::chrono_literals;

namespace {

using acp_test::logged;

const auto kChannelA = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
const auto kChannelB = *platform::uuid::Uuid::parse("11111111-2222-4333-8444-555555555555");

std::string id_hex(std::uint64_t n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), '0') + s;
}

struct QueueFixture {
  // Wall clock at a whole second: the jitter factor is exactly 0.8.
  platform::rt::ManualClock clock{platform::rt::Clock::time_point{},
                                  std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  EventQueue queue;
  std::uint64_t next = 1;

  explicit QueueFixture(DedupMode mode = DedupMode::Queue, std::chrono::seconds turn = 7200s) : queue(mode, turn, clock) {}

  QueuedEvent make(const SessionScope& scope, std::optional<std::uint64_t> created_at = std::nullopt) {
    std::uint64_t n = next++;
    QueuedEvent q{nostr::Event{}, "mention", scope, clock.now(), scope.channel_id()};
    q.event.id = id_hex(n);
    q.event.created_at = created_at.value_or(1000 + n);
    q.event.kind = 9;
    return q;
  }
  // Pushes one event (queued one tick after the previous) and returns its id.
  std::string push(const SessionScope& scope, std::optional<std::uint64_t> created_at = std::nullopt) {
    clock.advance(1ms);
    auto q = make(scope, created_at);
    std::string id = q.event.id;
    EXPECT_TRUE(queue.push(std::move(q)));
    return id;
  }
};

std::vector<std::string> ids(const std::vector<BatchEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event.id);
  return out;
}

// The event ids named by the warnings with `message`, in order.
std::vector<std::string> cap_warned_ids(const platform::log::CaptureGuard& logs, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.message != message || r.level != platform::log::Level::warn) continue;
    for (const auto& field : r.fields)
      if (field.key == "event_id") out.push_back(field.value);
  }
  return out;
}

const SessionScope kConv = SessionScope::conversation(kChannelA);
const SessionScope kThread1 = SessionScope::thread(kChannelA, std::string(64, 'a'));
const SessionScope kThread2 = SessionScope::thread(kChannelA, std::string(64, 'b'));
const SessionScope kOther = SessionScope::conversation(kChannelB);

}  // namespace

TEST(EventQueueTest, DedupModes) {
  for (auto mode : {DedupMode::Drop, DedupMode::Queue}) {
    QueueFixture f(mode);
    f.push(kConv);
    ASSERT_TRUE(f.queue.flush_next());
    auto late = f.make(kConv);
    EXPECT_EQ(f.queue.push(std::move(late)), mode == DedupMode::Queue);
    EXPECT_EQ(f.queue.pending_count(kConv), mode == DedupMode::Queue ? 1u : 0u);
    // Other scopes are never refused.
    EXPECT_TRUE(f.queue.push(f.make(kOther)));
  }
}

TEST(EventQueueTest, Caps) {
  platform::log::CaptureGuard logs;
  QueueFixture f;
  std::string first = f.push(kConv);
  for (int i = 0; i < 499; ++i) f.push(kConv);
  EXPECT_EQ(f.queue.pending_count(kConv), 500u);
  f.push(kConv);
  EXPECT_EQ(f.queue.pending_count(kConv), 500u);
  EXPECT_TRUE(logged(logs, "per-scope queue depth cap reached: dropped oldest event"));
  // A dropped event is named by its warning and handed out once, so that its
  // seen mark can be taken away.
  EXPECT_EQ(cap_warned_ids(logs, "per-scope queue depth cap reached: dropped oldest event"),
            std::vector<std::string>{first});
  EXPECT_EQ(f.queue.take_cap_dropped(), std::vector<std::string>{first});
  EXPECT_TRUE(f.queue.take_cap_dropped().empty());
  auto batch = f.queue.flush_next();
  ASSERT_TRUE(batch);
  EXPECT_NE(batch->events.front().event.id, first);
  // A failed batch put back in front of a full queue: the newest go, each named.
  std::vector<std::string> newest;
  for (int i = 0; i < 50; ++i) newest.insert(newest.begin(), f.push(kConv));
  f.queue.requeue(std::move(*batch));
  EXPECT_EQ(f.queue.pending_count(kConv), 500u);
  EXPECT_EQ(f.queue.take_cap_dropped(), newest);
  EXPECT_EQ(cap_warned_ids(logs, "requeue overflow: dropped newest event to enforce cap"), newest);

  // Two thread scopes of one channel: the channel's oldest goes, whichever scope holds it.
  QueueFixture g;
  std::string oldest = g.push(kThread2);
  for (int i = 0; i < 299; ++i) g.push(kThread1);
  for (int i = 0; i < 200; ++i) g.push(kThread2);
  EXPECT_EQ(g.queue.pending_count(kThread1) + g.queue.pending_count(kThread2), 500u);
  g.push(kThread1);
  EXPECT_EQ(g.queue.pending_count(kThread1), 300u);
  EXPECT_EQ(g.queue.pending_count(kThread2), 200u);
  EXPECT_TRUE(logged(logs, "aggregate per-channel queue cap reached: dropped oldest event"));
  EXPECT_EQ(cap_warned_ids(logs, "aggregate per-channel queue cap reached: dropped oldest event"),
            std::vector<std::string>{oldest});
  EXPECT_EQ(g.queue.take_cap_dropped(), std::vector<std::string>{oldest});
  // Leaving a channel is no cap: its events are handed back by drain_channel alone.
  EXPECT_EQ(g.queue.drain_channel(kChannelA).size(), 500u);
  EXPECT_TRUE(g.queue.take_cap_dropped().empty());
  g.queue.mark_native_steer_pending(kThread2, oldest);  // gone: nothing to withhold
  EXPECT_FALSE(g.queue.mark_native_steer_pending(kThread2, oldest));
}

// The room a caller asks about before it hands an event over: an event
// taken while has_room holds never makes a cap drop anything, neither when
// it is queued nor when its scope's batch in flight is handed back.
TEST(EventQueueTest, RoomCountsWhatAScopeHoldsInFlight) {
  QueueFixture f;
  for (std::size_t i = 0; f.queue.has_room(kConv); ++i) {
    ASSERT_LT(i, kScopeCap);
    f.push(kConv);
  }
  EXPECT_EQ(f.queue.pending_count(kConv), kScopeCap);
  EXPECT_TRUE(f.queue.has_room(kOther));
  auto batch = f.queue.flush_next();
  ASSERT_TRUE(batch);
  // The batch in flight still counts: it may come back.
  EXPECT_FALSE(f.queue.has_room(kConv));
  f.queue.requeue_preserve_timestamps(std::move(*batch));
  f.queue.mark_complete(kConv);
  EXPECT_TRUE(f.queue.take_cap_dropped().empty());
  batch = f.queue.flush_next();
  ASSERT_TRUE(batch);
  f.queue.mark_complete(kConv);
  EXPECT_TRUE(f.queue.has_room(kConv));

  // The channel's cap counts all its scopes.
  QueueFixture g;
  for (std::size_t i = 0; i < kChannelCap - 1; ++i) g.push(i % 2 ? kThread1 : kThread2);
  EXPECT_TRUE(g.queue.has_room(kThread1));
  g.push(kThread2);
  EXPECT_FALSE(g.queue.has_room(kThread1));
  EXPECT_FALSE(g.queue.has_room(kConv));
  EXPECT_TRUE(g.queue.has_room(kOther));
  EXPECT_TRUE(g.queue.take_cap_dropped().empty());
}

TEST(EventQueueTest, BatchOrder) {
  QueueFixture f;
  // The scope whose oldest event was queued first goes first, whatever created_at says.
  f.push(kOther, 5000);
  f.push(kConv, 1);
  auto first = f.queue.flush_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->scope, kOther);
  EXPECT_EQ(first->channel_id, kChannelB);

  // 120 events: 50, 50, 20, each sorted by created_at with ties in queue order.
  QueueFixture g;
  std::vector<std::string> pushed;
  for (int i = 0; i < 120; ++i) pushed.push_back(g.push(kConv, 100 - (i / 2)));
  std::vector<std::size_t> sizes;
  while (auto b = g.queue.flush_next()) {
    sizes.push_back(b->events.size());
    for (std::size_t i = 1; i < b->events.size(); ++i) {
      const auto& x = b->events[i - 1].event;
      const auto& y = b->events[i].event;
      EXPECT_TRUE(x.created_at < y.created_at || (x.created_at == y.created_at && x.id < y.id));
    }
    EXPECT_FALSE(g.queue.flush_next());  // in flight
    g.queue.mark_complete(kConv);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
}

// Events that carry the thread their answer belongs in (one session serving
// a channel's threads) go in batches of one thread each: the oldest event's
// thread first, the cancelled work's thread before it, the rest keeping their
// order; while a batch is in flight its thread is known. Events without one
// are batched together as before.
TEST(EventQueueTest, OneThreadPerBatch) {
  QueueFixture f;
  auto push_in = [&](const SessionScope& scope, std::optional<std::string> thread) {
    f.clock.advance(1ms);
    auto q = f.make(scope);
    q.reply_thread = std::move(thread);
    std::string id = q.event.id;
    EXPECT_TRUE(f.queue.push(std::move(q)));
    return id;
  };
  const std::string r1(64, '1'), r2(64, '2');
  const auto a1 = push_in(kConv, r1);
  const auto b1 = push_in(kConv, r2);
  const auto a2 = push_in(kConv, r1);
  const auto top = push_in(kConv, std::nullopt);  // (not mixed in practice; kept apart all the same)
  const auto b2 = push_in(kConv, r2);

  auto first = f.queue.flush_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(first->events), (std::vector<std::string>{a1, a2}));
  EXPECT_EQ(f.queue.in_flight_thread(kConv), r1);
  for (const auto& e : first->events) EXPECT_EQ(e.reply_thread, r1);
  EXPECT_FALSE(f.queue.flush_next());  // the scope is in flight

  // The turn is cancelled: its events come back first, with their thread's
  // newer events only.
  const auto a3 = push_in(kConv, r1);
  f.queue.requeue_as_cancelled(std::move(*first), CancelMode::Steer);
  f.queue.mark_complete(kConv);
  EXPECT_EQ(f.queue.in_flight_thread(kConv), std::nullopt);
  auto merged = f.queue.flush_next();
  ASSERT_TRUE(merged);
  EXPECT_EQ(ids(merged->cancelled_events), (std::vector<std::string>{a1, a2}));
  EXPECT_EQ(ids(merged->events), (std::vector<std::string>{a3}));
  f.queue.mark_complete(kConv);

  // A failed batch goes back with its thread and keeps its place.
  auto second = f.queue.flush_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(second->events), (std::vector<std::string>{b1, b2}));
  EXPECT_EQ(f.queue.in_flight_thread(kConv), r2);
  EXPECT_FALSE(f.queue.requeue(std::move(*second)));
  f.queue.mark_complete(kConv);
  f.clock.advance(10min);
  auto retried = f.queue.flush_next();
  ASSERT_TRUE(retried);
  EXPECT_EQ(ids(retried->events), (std::vector<std::string>{b1, b2}));
  f.queue.mark_complete(kConv);
  auto last = f.queue.flush_next();
  ASSERT_TRUE(last);
  EXPECT_EQ(ids(last->events), (std::vector<std::string>{top}));
  EXPECT_EQ(f.queue.in_flight_thread(kConv), std::nullopt);
  f.queue.mark_complete(kConv);
  EXPECT_FALSE(f.queue.flush_next());

  // A cancelled batch with nothing new of its thread is prompted alone,
  // even while another thread's events wait.
  const auto c1 = push_in(kConv, r1);
  auto c = f.queue.flush_next();
  ASSERT_TRUE(c);
  const auto d1 = push_in(kConv, r2);
  f.queue.requeue_as_cancelled(std::move(*c), CancelMode::Supersede);
  f.queue.mark_complete(kConv);
  auto alone = f.queue.flush_next();
  ASSERT_TRUE(alone);
  EXPECT_EQ(ids(alone->events), (std::vector<std::string>{c1}));
  EXPECT_TRUE(alone->cancelled_events.empty());
  EXPECT_EQ(alone->cancel_mode, CancelMode::Supersede);
  f.queue.mark_complete(kConv);
  auto other = f.queue.flush_next();
  ASSERT_TRUE(other);
  EXPECT_EQ(ids(other->events), (std::vector<std::string>{d1}));
}

TEST(EventQueueTest, BackoffLadderAndDeadLetter) {
  platform::log::CaptureGuard logs;
  QueueFixture f;
  f.push(kConv);
  const std::int64_t bases[] = {5, 10, 20, 40, 80, 160, 300, 300, 300, 300};
  for (std::uint32_t attempt = 1; attempt <= 10; ++attempt) {
    auto batch = f.queue.flush_next();
    ASSERT_TRUE(batch) << attempt;
    EXPECT_FALSE(f.queue.requeue(std::move(*batch))) << attempt;
    f.queue.mark_complete(kConv);
    EXPECT_EQ(f.queue.retry_count(kConv), attempt);  // survives the completion
    auto until = f.queue.backoff_until(kConv);
    ASSERT_TRUE(until);
    const auto base = std::chrono::seconds(bases[attempt - 1]);
    const auto wait = *until - f.clock.now();
    EXPECT_EQ(wait, tw_harness::relay::jittered_duration(base, f.clock)) << attempt;
    EXPECT_GE(wait, std::chrono::milliseconds(base) * 8 / 10) << attempt;
    EXPECT_LE(wait, std::chrono::microseconds(base) * 89314 / 100000) << attempt;
    EXPECT_FALSE(f.queue.has_flushable_work());
    EXPECT_TRUE(f.queue.has_undispatched_work());
    EXPECT_FALSE(f.queue.flush_next());
    f.clock.set(*until);
  }
  EXPECT_TRUE(logged(logs, "requeueing failed batch with backoff"));
  auto batch = f.queue.flush_next();
  ASSERT_TRUE(batch);
  auto dead = f.queue.requeue(std::move(*batch));
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->events.size(), 1u);
  EXPECT_TRUE(logged(logs, "dead-lettering batch after 10 retries: discarding 1 events"));
  EXPECT_FALSE(f.queue.retry_count(kConv));
  EXPECT_FALSE(f.queue.backoff_until(kConv));
  EXPECT_EQ(f.queue.pending_count(kConv), 0u);

  // The largest jitter stays below the base: factor 0.89314 at most.
  platform::rt::ManualClock late{platform::rt::Clock::time_point{},
                                 std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) +
                                     std::chrono::nanoseconds(999999999)};
  EventQueue q(DedupMode::Queue, 7200s, late);
  q.push(QueuedEvent{nostr::Event{}, "t", kConv, late.now(), kChannelA});
  auto b = q.flush_next();
  ASSERT_TRUE(b);
  q.requeue(std::move(*b));
  auto wait = *q.backoff_until(kConv) - late.now();
  EXPECT_GT(wait, 4465ms);
  EXPECT_LT(wait, 4466ms);
}

TEST(EventQueueTest, CompletionAfterBackoffResetsRetries) {
  QueueFixture f;
  f.push(kConv);
  auto b = f.queue.flush_next();
  f.queue.requeue(std::move(*b));
  f.queue.mark_complete(kConv);
  EXPECT_EQ(f.queue.retry_count(kConv), 1u);
  f.clock.set(*f.queue.backoff_until(kConv));
  b = f.queue.flush_next();
  ASSERT_TRUE(b);
  f.queue.mark_complete(kConv);
  EXPECT_FALSE(f.queue.retry_count(kConv));
  EXPECT_FALSE(f.queue.backoff_until(kConv));
}

// The main loop wakes at the end of a retry backoff: only scopes that wait
// for nothing else count, and only backoffs still to come.
TEST(EventQueueTest, NextRetryAt) {
  QueueFixture f;
  EXPECT_FALSE(f.queue.next_retry_at());
  f.push(kConv);
  f.push(kOther);
  EXPECT_FALSE(f.queue.next_retry_at()) << "pending without a backoff";

  auto conv = f.queue.flush_next();
  auto other = f.queue.flush_next();
  ASSERT_TRUE(conv && other);
  EXPECT_EQ(conv->scope, kConv);
  f.queue.requeue(std::move(*conv));
  EXPECT_FALSE(f.queue.next_retry_at()) << "still in flight";
  f.queue.mark_complete(kConv);
  const auto conv_at = *f.queue.backoff_until(kConv);
  EXPECT_EQ(f.queue.next_retry_at(), conv_at);

  // A second failure with a later backoff: the earlier one is next.
  f.clock.advance(1s);
  f.queue.requeue(std::move(*other));
  f.queue.mark_complete(kOther);
  const auto other_at = *f.queue.backoff_until(kOther);
  ASSERT_LT(conv_at, other_at);
  EXPECT_EQ(f.queue.next_retry_at(), conv_at);

  // Once a backoff has passed its scope is flushable, not waiting.
  f.clock.set(conv_at);
  EXPECT_TRUE(f.queue.has_flushable_work());
  EXPECT_EQ(f.queue.next_retry_at(), other_at);
  f.clock.set(other_at);
  EXPECT_FALSE(f.queue.next_retry_at());

  // A backoff whose events are gone (the steered event was removed) is no reason to wake.
  QueueFixture g;
  const std::string id = g.push(kConv);
  auto b = g.queue.flush_next();
  g.queue.requeue(std::move(*b));
  g.queue.mark_complete(kConv);
  ASSERT_TRUE(g.queue.next_retry_at());
  g.queue.remove_event(kConv, id);
  ASSERT_TRUE(g.queue.backoff_until(kConv));
  EXPECT_FALSE(g.queue.next_retry_at());
}

TEST(EventQueueTest, RequeueKeepsCancelledEvents) {
  // A failed batch that carried a cancelled turn's events puts those back
  // too, first, with their own queue times.
  QueueFixture f;
  std::string old_id = f.push(kConv);
  auto first = f.queue.flush_next();
  f.queue.requeue_as_cancelled(std::move(*first), CancelMode::Steer);
  f.queue.mark_complete(kConv);
  std::string new_id = f.push(kConv);
  auto merged = f.queue.flush_next();
  ASSERT_TRUE(merged);
  EXPECT_EQ(ids(merged->cancelled_events), std::vector<std::string>{old_id});
  f.queue.requeue(std::move(*merged));
  f.queue.mark_complete(kConv);
  f.clock.set(*f.queue.backoff_until(kConv));
  auto again = f.queue.flush_next();
  ASSERT_TRUE(again);
  EXPECT_EQ(ids(again->events), (std::vector<std::string>{old_id, new_id}));
  EXPECT_TRUE(again->cancelled_events.empty());
}

TEST(EventQueueTest, CancelledTurnsArePromptedAgain) {
  for (auto mode : {CancelMode::Steer, CancelMode::Supersede}) {
    QueueFixture f;
    std::string a = f.push(kConv);
    auto batch = f.queue.flush_next();
    f.queue.requeue_as_cancelled(std::move(*batch), mode);
    f.queue.mark_complete(kConv);
    EXPECT_TRUE(f.queue.has_pending_scope(kConv));
    // With one new event: the new event, the cancelled ones and the mode.
    std::string b = f.push(kConv);
    auto next = f.queue.flush_next();
    ASSERT_TRUE(next);
    EXPECT_EQ(ids(next->events), std::vector<std::string>{b});
    EXPECT_EQ(ids(next->cancelled_events), std::vector<std::string>{a});
    EXPECT_EQ(next->cancel_mode, mode);
    // Cancelled again with nothing new: the cancelled events alone are the batch.
    f.queue.requeue_as_cancelled(std::move(*next), mode);
    f.queue.mark_complete(kConv);
    auto alone = f.queue.flush_next();
    ASSERT_TRUE(alone);
    EXPECT_EQ(ids(alone->events), (std::vector<std::string>{a, b}));
    EXPECT_TRUE(alone->cancelled_events.empty());
    EXPECT_EQ(alone->cancel_mode, mode);
    EXPECT_TRUE(f.queue.is_in_flight(kConv));
  }
}

TEST(EventQueueTest, RequeueCancelledBatchBySignalAndMode) {
  struct Case {
    EndingSignal signal;
    DedupMode mode;
    std::optional<CancelMode> out;  // nullopt: no batch handed back
  } cases[] = {
      {EndingSignal::Cancel, DedupMode::Queue, std::nullopt},
      {EndingSignal::Rotate, DedupMode::Queue, std::nullopt},
      {EndingSignal::Steer, DedupMode::Queue, CancelMode::Steer},
      {EndingSignal::Interrupt, DedupMode::Queue, CancelMode::Supersede},
      {EndingSignal::SwitchModel, DedupMode::Queue, CancelMode::Supersede},
      // Drop mode drops what arrives during a turn, not what the turn took.
      {EndingSignal::Cancel, DedupMode::Drop, std::nullopt},
      {EndingSignal::Steer, DedupMode::Drop, CancelMode::Steer},
      {EndingSignal::Interrupt, DedupMode::Drop, CancelMode::Supersede},
      {EndingSignal::SwitchModel, DedupMode::Drop, CancelMode::Supersede},
  };
  for (const auto& c : cases) {
    FlushBatch batch{{}, {}, kConv, kChannelA, std::nullopt};
    auto r = requeue_cancelled_batch(c.mode, c.signal, batch);
    ASSERT_EQ(r.has_value(), c.out.has_value()) << static_cast<int>(c.signal);
    if (r) {
      EXPECT_EQ(r->cancel_mode, c.out);
    }
    EXPECT_FALSE(requeue_cancelled_batch(c.mode, c.signal, std::nullopt));
  }
}

TEST(EventQueueTest, PreserveTimestampsMergesCancelled) {
  QueueFixture f;
  std::string a = f.push(kOther);
  std::string b = f.push(kConv);
  auto first = f.queue.flush_next();
  ASSERT_EQ(first->scope, kOther);
  f.queue.requeue_preserve_timestamps(std::move(*first));
  f.queue.mark_complete(kOther);
  // Its first instant still wins against the later event of another scope.
  auto again = f.queue.flush_next();
  ASSERT_TRUE(again);
  EXPECT_EQ(ids(again->events), std::vector<std::string>{a});
  EXPECT_FALSE(f.queue.retry_count(kOther));
  (void)b;
}

TEST(EventQueueTest, NativeSteerWithholding) {
  QueueFixture f;
  std::string a = f.push(kConv);
  std::string b = f.push(kConv);
  EXPECT_TRUE(f.queue.mark_native_steer_pending(kConv, b));
  EXPECT_FALSE(f.queue.mark_native_steer_pending(kConv, id_hex(999)));
  EXPECT_EQ(f.queue.pending_count(kConv), 1u);
  // A failed steer puts it back at the front.
  f.queue.release_native_steer(kConv, b);
  auto batch = f.queue.flush_next();
  ASSERT_TRUE(batch);
  EXPECT_EQ(ids(batch->events), (std::vector<std::string>{a, b}));  // sorted by created_at
  // A delivered steer: the deadline only grows, the event is gone for good.
  std::string c = f.push(kConv);
  EXPECT_TRUE(f.queue.mark_native_steer_pending(kConv, c));
  auto deadline = *f.queue.in_flight_deadline(kConv);
  f.queue.extend_in_flight_deadline(kConv, 60);
  EXPECT_EQ(f.queue.in_flight_deadline(kConv), deadline);  // now + 160 s is earlier
  f.queue.extend_in_flight_deadline(kConv, 8000);
  EXPECT_EQ(f.queue.in_flight_deadline(kConv), f.clock.now() + 8100s);
  f.queue.remove_event(kConv, c);
  EXPECT_FALSE(f.queue.has_undispatched_work());
  f.queue.mark_complete(kConv);
  EXPECT_FALSE(f.queue.flush_next());
}

TEST(EventQueueTest, ExpirySweep) {
  platform::log::CaptureGuard logs;
  QueueFixture f;
  f.push(kConv);
  f.push(kConv);
  auto batch = f.queue.flush_next();
  ASSERT_TRUE(batch);
  const auto flushed_at = f.clock.now();
  std::string steer = f.push(kConv);
  f.push(kConv);
  ASSERT_TRUE(f.queue.mark_native_steer_pending(kConv, steer));
  f.clock.set(flushed_at + 7300s - 1ms);
  EXPECT_FALSE(f.queue.has_flushable_work());
  f.clock.advance(1ms);
  EXPECT_TRUE(f.queue.has_flushable_work());
  EXPECT_FALSE(f.queue.is_in_flight(kConv));
  EXPECT_TRUE(logged(logs, "BUG: in-flight scope expired without mark_complete: auto-releasing; 2 dispatched event(s) orphaned"));
  EXPECT_TRUE(logged(logs, "in-flight expiry recovered withheld steer event(s): steer ack never arrived; normal dispatch will deliver"));
  auto next = f.queue.flush_next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->events.size(), 2u);
  EXPECT_EQ(next->events.front().event.id, steer);

  // A longer maximum turn moves the expiry out.
  QueueFixture g(DedupMode::Queue, 10000s);
  EXPECT_EQ(g.queue.in_flight_ttl(), 10100s);
  EXPECT_EQ(QueueFixture(DedupMode::Queue, 60s).queue.in_flight_ttl(), 7300s);
}

TEST(EventQueueTest, DrainAndCompaction) {
  QueueFixture f;
  std::string a = f.push(kThread1);
  std::string b = f.push(kThread2);
  std::string c = f.push(kOther);
  auto batch = f.queue.flush_next();  // thread 1 in flight
  std::string d = f.push(kThread1);
  auto drained = f.queue.drain_channel(kChannelA);
  std::sort(drained.begin(), drained.end());
  EXPECT_EQ(drained, (std::vector<std::string>{b, d}));
  EXPECT_TRUE(f.queue.is_in_flight(kThread1));
  EXPECT_EQ(f.queue.pending_count(kOther), 1u);

  // Compaction drops passed backoffs and the retry counts they kept alive.
  f.queue.requeue(std::move(*batch));
  f.queue.mark_complete(kThread1);
  f.queue.drain_channel(kChannelA);
  EXPECT_FALSE(f.queue.retry_count(kThread1));
  auto other = f.queue.flush_next();
  f.queue.requeue(std::move(*other));
  f.queue.mark_complete(kOther);
  f.clock.advance(10s);
  f.queue.compact_expired_state();
  EXPECT_FALSE(f.queue.backoff_until(kOther));
  EXPECT_EQ(f.queue.retry_count(kOther), 1u);  // its events are pending again
  f.queue.drain_channel(kChannelB);
  EXPECT_FALSE(f.queue.retry_count(kOther));
  (void)a;
  (void)c;
}
