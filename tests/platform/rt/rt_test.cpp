#include "platform/rt/rt.hpp"
#include "platform/rt/rt_lane.hpp"
#include "platform/rt/run_real.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rt = platform::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt_test::run_real;
using Clock_d = platform::rt::Clock::duration;

namespace {

// Runs `body` to completion on a fresh io_context driven by `clock`. Not a
// template: every test shares one co_spawn and its completion handler.
void run_manual_awaitable(rt::ManualClock& clock, asio::awaitable<void> body) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  rt::run_auto_advance(io, clock);
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(done) << "the test coroutine never finished";
}

// `body` outlives its coroutine, which may refer to what it captured.
template <typename F>
void run_manual(rt::ManualClock& clock, F body) {
  run_manual_awaitable(clock, body());
}

// Lets every other ready coroutine run before continuing.
asio::awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

struct DropFlag {
  bool* flag;
  explicit DropFlag(bool* f) : flag(f) {}
  ~DropFlag() { *flag = true; }
};

}  // namespace

// ---------------------------------------------------------------- select

TEST(RtSelect, LowerIndexReadySourceWins) {
  struct Case {
    bool fill0, fill1, enable0;
    std::size_t expect;
  };
  const Case cases[] = {
      {true, true, true, 0},    // both ready: the first in order wins
      {false, true, true, 1},   // only the second ready
      {true, true, false, 1},   // a disabled source is skipped even when ready
  };
  for (const auto& c : cases) {
    rt::ManualClock clock;
    run_manual(clock, [&]() -> asio::awaitable<void> {
      auto [tx0, rx0] = rt::channel<int>(4);
      auto [tx1, rx1] = rt::channel<int>(4);
      if (c.fill0) (void)tx0.try_send(1);
      if (c.fill1) (void)tx1.try_send(2);
      auto i = co_await rt::select_biased(rt::when(c.enable0, rt::ready_source(rx0)),
                                          rt::ready_source(rx1));
      EXPECT_EQ(i, c.expect);
    });
  }
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::channel<int>(1);
    // Every source disabled (by its guard, or because the receiver is absent).
    rt::Receiver<int> absent;
    EXPECT_EQ(co_await rt::select_biased(rt::when(false, rt::ready_source(rx)), rt::ready_source(absent)),
              rt::kNoSource);
    // A select repeated in a loop keeps preferring source 0 while it stays ready.
    auto [txa, rxa] = rt::unbounded_channel<int>();
    auto [txb, rxb] = rt::unbounded_channel<int>();
    for (int i = 0; i < 3; ++i) (void)txa.try_send(i);
    (void)txb.try_send(9);
    std::vector<int> order;
    for (int n = 0; n < 4; ++n) {
      auto i = co_await rt::select_biased(rt::ready_source(rxa), rt::ready_source(rxb));
      order.push_back(i == 0 ? *rxa.try_recv() : *rxb.try_recv());
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 9}));
    // A rotated start gives the first ready source from that position on.
    (void)txa.try_send(1);
    (void)txb.try_send(2);
    std::vector<rt::Source> both{rt::ready_source(rxa), rt::ready_source(rxb)};
    EXPECT_EQ(co_await rt::select_from(std::move(both), 1), 1u);
    std::vector<rt::Source> first_only{rt::ready_source(rxa), rt::never_source()};
    EXPECT_EQ(co_await rt::select_from(std::move(first_only), 1), 0u);
  });
}

TEST(RtSelect, WaitsForTheFirstSourceThatBecomesReady) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::channel<int>(2);
    auto [wtx, wrx] = rt::watch<int>(0);
    rt::TaskSet<void> tasks(ex);
    // Nothing ready: a deadline 5 s ahead, a task finishing after 2 s.
    tasks.spawn([](rt::Clock& c) -> asio::awaitable<void> { co_await c.sleep_for(2s); }(clock));
    auto start = clock.now();
    auto i = co_await rt::select_biased(rt::ready_source(rx), rt::ready_source(wrx),
                                        rt::join_source(tasks),
                                        rt::deadline_source(clock, start + 5s));
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(clock.now() - start, 2s);
    CO_ASSERT_TRUE(tasks.try_join_next());
    // The empty task set is disabled; the deadline fires.
    i = co_await rt::select_biased(rt::join_source(tasks), rt::deadline_source(clock, start + 5s));
    EXPECT_EQ(i, 1u);
    EXPECT_EQ(clock.now() - start, 5s);
    // A watch change from another task wakes the select.
    auto sender = rt::spawn(ex, [](rt::Clock& c, rt::WatchSender<int>& w) -> asio::awaitable<void> {
      co_await c.sleep_for(1s);
      w.send(7);
    }(clock, wtx));
    i = co_await rt::select_biased(rt::ready_source(rx), rt::ready_source(wrx));
    EXPECT_EQ(i, 1u);
    EXPECT_EQ(wrx.borrow_and_update(), 7);
    co_await sender.join();
  });
}

TEST(RtSelect, RoomTicksAndNotify) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::channel<int>(4);
    for (int i = 0; i < 4; ++i) (void)tx.try_send(i);
    // A consumer takes one value per second.
    auto consumer = rt::spawn(ex, [](rt::Receiver<int>& r, rt::Clock& c) -> asio::awaitable<void> {
      for (int i = 0; i < 4; ++i) {
        co_await c.sleep_for(1s);
        (void)r.try_recv();
      }
    }(rx, clock));
    auto start = clock.now();
    // Ready once two slots are free: after the second value was taken.
    auto i = co_await rt::select_biased(rt::room_source(tx, 2));
    EXPECT_EQ(i, 0u);
    EXPECT_EQ(clock.now() - start, 2s);
    EXPECT_TRUE(co_await tx.wait_free(2));
    co_await consumer.join();

    // An interval as a source: first tick at once, then one per period.
    rt::Interval iv(clock, 10s, rt::FirstTick::Immediate, rt::MissedTick::Delay);
    rt::Notify notify;
    start = clock.now();
    std::vector<std::pair<std::size_t, Clock_d>> seen;
    for (int n = 0; n < 3; ++n) {
      if (n == 2) notify.notify_one();  // a stored permit makes the notify source ready
      auto k = co_await rt::select_biased(rt::ready_source(notify), rt::tick_source(iv));
      if (k == 0) {
        EXPECT_TRUE(notify.take_permit());
      } else {
        EXPECT_TRUE(iv.try_tick());
      }
      seen.emplace_back(k, clock.now() - start);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, Clock_d>>{{1, 0s}, {1, 10s}, {0, 10s}}));
    // A waiting select is woken by notify_one from another task.
    auto waker = rt::spawn(ex, [](rt::Notify& n, rt::Clock& c) -> asio::awaitable<void> {
      co_await c.sleep_for(3s);
      n.notify_one();
    }(notify, clock));
    auto k = co_await rt::select_biased(rt::ready_source(notify), rt::tick_source(iv));
    EXPECT_EQ(k, 0u);
    EXPECT_EQ(clock.now() - start, 13s);
    co_await waker.join();
  });
}

// ---------------------------------------------------------------- channels

TEST(RtChannel, FreeSlotsAndWaitingSendersInOrder) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::channel<int>(2);
    EXPECT_EQ(tx.free_slots(), 2u);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.free_slots(), 1u);
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_EQ(tx.free_slots(), 0u);
    auto full = tx.try_send(3);
    CO_ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().full());
    EXPECT_EQ(full.error().value, 3);
    EXPECT_EQ(full.error().message(), "no available capacity");

    // Five senders start waiting, in this order.
    rt::TaskSet<void> senders(ex);
    for (int v = 10; v < 15; ++v) {
      auto t = tx;
      senders.spawn([](rt::Sender<int> t, int v) -> asio::awaitable<void> {
        auto r = co_await t.send(v);
        EXPECT_TRUE(r);
      }(std::move(t), v));
    }
    co_await settle();
    EXPECT_EQ(tx.free_slots(), 0u);
    // A try_send does not overtake the waiting senders.
    EXPECT_FALSE(tx.try_send(99));

    std::vector<int> got;
    for (int n = 0; n < 7; ++n) {
      got.push_back(*rx.try_recv());
      // A freed slot goes straight to the first waiting sender.
      EXPECT_EQ(tx.free_slots(), n < 5 ? 0u : std::size_t(n - 4)) << n;
      co_await settle();
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 10, 11, 12, 13, 14}));
    EXPECT_EQ(tx.free_slots(), 2u);
    while (co_await senders.join_next()) {
    }
  });
}

// A producer waiting for several free slots returns once that many are free,
// not at the first, and with false once the channel closes.
TEST(RtChannel, WaitFreeWaitsForItsNumberOfSlots) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::channel<int>(4);
    for (int i = 0; i < 4; ++i) (void)tx.try_send(i);
    std::optional<bool> room;
    auto waiter = rt::spawn(ex, [](rt::Sender<int>& t, std::optional<bool>& out) -> asio::awaitable<void> {
      out = co_await t.wait_free(3);
    }(tx, room));
    for (int taken = 1; taken <= 3; ++taken) {
      (void)rx.try_recv();
      co_await settle();
      EXPECT_EQ(room.has_value(), taken == 3) << taken;
    }
    EXPECT_EQ(room, std::optional<bool>(true));
    co_await waiter.join();

    // Never that much room: the wait ends when the channel closes.
    room.reset();
    auto closed = rt::spawn(ex, [](rt::Sender<int>& t, std::optional<bool>& out) -> asio::awaitable<void> {
      out = co_await t.wait_free(4);
    }(tx, room));
    (void)tx.try_send(7);
    co_await settle();
    EXPECT_FALSE(room.has_value());
    rx.close();
    co_await settle();
    EXPECT_EQ(room, std::optional<bool>(false));
    co_await closed.join();
  });
}

TEST(RtChannel, CloseGivesWaitingSendersTheirValueBack) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::channel<std::string>(1);
    EXPECT_TRUE(tx.try_send("a"));
    auto waiter = rt::spawn(ex, [](rt::Sender<std::string> t) -> asio::awaitable<std::string> {
      auto r = co_await t.send("b");
      co_return r ? std::string("sent") : r.error().value;
    }(tx));
    co_await settle();
    rx.close();
    auto r = co_await waiter.join();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, "b");
    // Queued values are still delivered after close, then the end.
    EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("a"));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    auto closed = tx.try_send("c");
    CO_ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().closed());
  });
}

TEST(RtChannel, ReceiverSeesEndWhenAllSendersAreGone) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto producer = rt::spawn(ex, [](rt::Sender<int> t, rt::Clock& c) -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        co_await c.sleep_for(1s);
        (void)co_await t.send(i);
      }
    }(std::move(tx), clock));
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    co_await producer.join();
  });
}

TEST(RtChannel, OneshotWatchBroadcast) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    // oneshot: a value, or Closed when the sender is dropped.
    {
      auto [tx, rx] = rt::oneshot<int>();
      EXPECT_TRUE(tx.send(5));
      EXPECT_EQ(co_await rx.recv(), 5);
      auto [tx2, rx2] = rt::oneshot<int>();
      { auto gone = std::move(tx2); }
      EXPECT_EQ(co_await rx2.recv(), std::unexpected(rt::RecvError::Closed));
      auto [tx3, rx3] = rt::oneshot<int>();
      { auto gone = std::move(rx3); }
      EXPECT_EQ(tx3.send(1), std::unexpected(1));
    }
    // watch: receivers see the latest value; closed when senders are gone.
    {
      auto [tx, rx] = rt::watch<int>(1);
      EXPECT_FALSE(rx.has_changed());
      EXPECT_TRUE(tx.send(2));
      EXPECT_TRUE(tx.send(3));
      EXPECT_TRUE(co_await rx.changed());
      EXPECT_EQ(rx.borrow(), 3);
      EXPECT_FALSE(rx.has_changed());
      { auto gone = std::move(tx); }
      EXPECT_EQ(co_await rx.changed(), std::unexpected(rt::RecvError::Closed));
    }
    // broadcast: each receiver gets every value; a slow one is told how many it lost.
    {
      auto [tx, fast] = rt::broadcast<int>(2);
      auto slow = tx.subscribe();
      for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(tx.send(i), 2u);
        EXPECT_EQ(co_await fast.recv(), i);
      }
      auto lag = co_await slow.recv();
      CO_ASSERT_FALSE(lag);
      EXPECT_EQ(lag.error().kind, rt::BroadcastRecvError::Kind::Lagged);
      EXPECT_EQ(lag.error().lagged, 3u);
      EXPECT_EQ(lag.error().message(), "channel lagged by 3");
      EXPECT_EQ(co_await slow.recv(), 4);
      EXPECT_EQ(co_await slow.recv(), 5);
      { auto gone = std::move(tx); }
      auto end = co_await slow.recv();
      CO_ASSERT_FALSE(end);
      EXPECT_EQ(end.error().kind, rt::BroadcastRecvError::Kind::Closed);
    }
  });
}

// A broadcast bounded by bytes as well: values past the byte bound are lost
// for a slow receiver exactly as values past the count are, the newest is
// kept whatever it weighs, and a receiver that keeps up gets every value.
TEST(RtChannel, BroadcastByteBound) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto [tx, fast] = rt::broadcast<int>(100, 10);
    auto slow = tx.subscribe();
    struct Send {
      int value;
      std::size_t bytes;
    };
    // 4 + 4 + 4 > 10: the first goes; the 11-byte value alone is over the
    // bound, yet kept as the newest until the next value arrives.
    const Send sends[] = {{1, 4}, {2, 4}, {3, 4}, {4, 11}, {5, 1}, {6, 1}};
    for (const Send& s : sends) {
      EXPECT_EQ(tx.send(s.value, s.bytes), 2u);
      EXPECT_EQ(co_await fast.recv(), s.value) << s.value;
    }
    auto lag = co_await slow.recv();
    CO_ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().kind, rt::BroadcastRecvError::Kind::Lagged);
    EXPECT_EQ(lag.error().lagged, 4u);
    EXPECT_EQ(co_await slow.recv(), 5);
    EXPECT_EQ(co_await slow.recv(), 6);
    EXPECT_FALSE(slow.try_recv());
  });
  // The ring itself: the count still rules light values, the bytes heavy ones.
  struct Case {
    std::size_t count;
    std::size_t bytes;
    std::size_t each;
    std::size_t pushes;
    std::size_t kept;
    std::size_t kept_bytes;
  } cases[] = {
      {3, 0, 1000, 10, 3, 3000},   // no byte bound
      {3, 100, 1, 10, 3, 3},       // light values: the count
      {10, 100, 30, 10, 3, 90},    // heavy values: the bytes
      {10, 100, 250, 10, 1, 250},  // each over the bound: the newest alone
  };
  for (const auto& c : cases) {
    rt::BoundedRing<int> ring(c.count, c.bytes);
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < c.pushes; ++i) dropped += ring.push(static_cast<int>(i), c.each);
    EXPECT_EQ(ring.size(), c.kept) << c.count << "/" << c.bytes << "/" << c.each;
    EXPECT_EQ(ring.bytes(), c.kept_bytes) << c.count << "/" << c.bytes << "/" << c.each;
    EXPECT_EQ(dropped, c.pushes - c.kept);
    EXPECT_EQ(ring.front(), static_cast<int>(c.pushes - c.kept));
    EXPECT_EQ(ring[ring.size() - 1], static_cast<int>(c.pushes - 1));
  }
}

// ---------------------------------------------------------------- tasks

TEST(RtTask, AbortRunsDestructorsBeforeAbortReturns) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::channel<int>(1);
    // Tasks parked on different kinds of waits: an rt channel, the manual
    // clock, a real Asio timer.
    bool dropped[3] = {false, false, false};
    rt::TaskSet<int> set(ex);
    auto on_channel = set.spawn([](rt::Receiver<int>& r, bool* f) -> asio::awaitable<int> {
      DropFlag guard(f);
      auto v = co_await r.recv();
      co_return v.value_or(-1);
    }(rx, &dropped[0]));
    auto on_clock = set.spawn([](rt::Clock& c, bool* f) -> asio::awaitable<int> {
      DropFlag guard(f);
      co_await c.sleep_for(24h);
      co_return 1;
    }(clock, &dropped[1]));
    auto on_timer = set.spawn([](bool* f) -> asio::awaitable<int> {
      DropFlag guard(f);
      asio::steady_timer t(co_await asio::this_coro::executor, 24h);
      co_await t.async_wait(asio::use_awaitable);
      co_return 2;
    }(&dropped[2]));
    co_await settle();
    for (auto id : {on_channel, on_clock, on_timer}) {
      co_await set.abort(id);
      int idx = id == on_channel ? 0 : id == on_clock ? 1 : 2;
      EXPECT_TRUE(dropped[idx]) << idx;
    }
    for (int n = 0; n < 3; ++n) {
      auto j = co_await set.join_next();
      CO_ASSERT_TRUE(j);
      CO_ASSERT_FALSE(j->result);
      EXPECT_TRUE(j->result.error().is_cancelled());
      EXPECT_EQ(j->result.error().message(), "task " + std::to_string(j->id) + " was cancelled");
    }
    EXPECT_EQ(co_await set.join_next(), std::nullopt);
    // Abort of a task that never started running.
    bool never_ran = true;
    auto h = rt::spawn(ex, [](bool* f) -> asio::awaitable<void> {
      *f = false;
      co_return;
    }(&never_ran));
    co_await h.abort();
    EXPECT_TRUE(never_ran);
    auto r = co_await h.join();
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
  });
}

TEST(RtTask, EscapedExceptionIsAPanicWithItsText) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::TaskSet<int> set(ex);
    auto bad = set.spawn([]() -> asio::awaitable<int> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    auto good = set.spawn([](rt::Clock& c) -> asio::awaitable<int> {
      co_await c.sleep_for(1s);
      co_return 42;
    }(clock));
    auto first = co_await set.join_next();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->id, bad);
    CO_ASSERT_FALSE(first->result);
    EXPECT_TRUE(first->result.error().is_panic());
    EXPECT_EQ(first->result.error().panic_text, "boom");
    EXPECT_EQ(first->result.error().message(),
              "task " + std::to_string(bad) + " panicked with message \"boom\"");
    auto second = co_await set.join_next();
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(second->id, good);
    EXPECT_EQ(second->result, 42);
  });
}

TEST(RtTask, DroppingATaskSetAbortsItsTasks) {
  rt::ManualClock clock;
  bool dropped = false;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      rt::TaskSet<void> set(ex);
      set.spawn([](rt::Clock& c, bool* f) -> asio::awaitable<void> {
        DropFlag guard(f);
        co_await c.sleep_for(24h);
      }(clock, &dropped));
      co_await settle();
    }
    co_await settle();
    EXPECT_TRUE(dropped);
  });
}

// ---------------------------------------------------------------- time

TEST(RtTime, WithTimeoutCancelsTheInnerOperation) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    bool dropped = false;
    auto slow = [](rt::Clock& c, bool* f) -> asio::awaitable<int> {
      DropFlag guard(f);
      co_await c.sleep_for(10s);
      co_return 1;
    };
    auto start = clock.now();
    auto r = co_await rt::with_timeout(clock, slow(clock, &dropped), 3s);
    EXPECT_EQ(r, std::unexpected(rt::Elapsed{}));
    EXPECT_EQ(r.error().message(), "deadline has elapsed");
    EXPECT_TRUE(dropped);
    EXPECT_EQ(clock.now() - start, 3s);
    // In time: the value.
    bool dropped2 = false;
    auto ok = co_await rt::with_timeout(clock, slow(clock, &dropped2), 11s);
    EXPECT_EQ(ok, 1);
    // An error of the operation comes out at once, not at the deadline.
    start = clock.now();
    auto failing = []() -> asio::awaitable<void> {
      throw std::runtime_error("bad");
      co_return;
    };
    EXPECT_THROW((void)co_await rt::with_timeout(clock, failing(), 60s), std::runtime_error);
    EXPECT_EQ(clock.now(), start);
  });
}

// The limit's sleep loses the race on every clock: the operation's value
// when it is in time, and the whole wait cancelled from outside ends as
// cancelled, never as elapsed (the real clock's sleep ends quietly when it
// loses; a test clock's ends with a throw).
TEST(RtTime, WithTimeoutRacedByItsOperationOrCancelledFromOutside) {
  rt::ManualClock manual;
  const std::pair<const char*, rt::Clock*> clocks[] = {{"real", &rt::real_clock()}, {"manual", &manual}};
  for (const auto& [name, clock] : clocks) {
    SCOPED_TRACE(name);
    run_real([&, clock = clock]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = rt::channel<int>(1);
      (void)tx.try_send(7);
      auto got = co_await rt::with_timeout(*clock, 1h, rx.recv());
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(*got, std::optional<int>(7));

      asio::cancellation_signal cancel;
      bool dropped = false, cancelled = false, ended = false;
      auto waits = [](rt::Receiver<int>& r, bool* f) -> asio::awaitable<std::optional<int>> {
        DropFlag guard(f);
        co_return co_await r.recv();
      };
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        try {
          (void)co_await rt::with_timeout(*clock, 1h, waits(rx, &dropped));
        } catch (const boost::system::system_error& e) {
          cancelled = e.code() == asio::error::operation_aborted;
        }
        ended = true;
      }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      co_await settle();
      EXPECT_FALSE(ended);
      cancel.emit(asio::cancellation_type::all);
      co_await settle();
      EXPECT_TRUE(ended);
      EXPECT_TRUE(cancelled);
      EXPECT_TRUE(dropped);
    });
  }
}

TEST(RtTime, IntervalFirstTickAndMissedTickPolicies) {
  struct Case {
    const char* name;
    rt::FirstTick first;
    rt::MissedTick missed;
    // Tick times (seconds from start) when the consumer sleeps 3.5 s after the
    // second tick, then ticks five more times.
    std::vector<double> expect_consumed_at;
  };
  const Case cases[] = {
      {"burst", rt::FirstTick::Immediate, rt::MissedTick::Burst, {0, 1, 4.5, 4.5, 4.5, 5, 6}},
      {"delay", rt::FirstTick::Immediate, rt::MissedTick::Delay, {0, 1, 4.5, 5.5, 6.5, 7.5, 8.5}},
      {"skip", rt::FirstTick::Immediate, rt::MissedTick::Skip, {0, 1, 4.5, 5, 6, 7, 8}},
      {"after-period", rt::FirstTick::AfterPeriod, rt::MissedTick::Burst, {1, 2, 5.5, 5.5, 5.5, 6, 7}},
  };
  for (const auto& c : cases) {
    rt::ManualClock clock;
    run_manual(clock, [&]() -> asio::awaitable<void> {
      auto start = clock.now();
      rt::Interval iv(clock, 1s, c.first, c.missed);
      std::vector<double> at;
      for (int n = 0; n < 7; ++n) {
        co_await iv.tick();
        at.push_back(std::chrono::duration<double>(clock.now() - start).count());
        if (n == 1) co_await clock.sleep_for(3500ms);
      }
      EXPECT_EQ(at, c.expect_consumed_at) << c.name;
    });
  }
}

// ---------------------------------------------------------------- sync

TEST(RtSync, SemaphoreFifoAndTimedAcquire) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::Semaphore sem(2);
    auto held = sem.try_acquire(2);
    CO_ASSERT_TRUE(held);
    EXPECT_EQ(sem.available(), 0u);
    // Timed acquire runs out.
    auto start = clock.now();
    auto t = co_await sem.acquire_for(clock, 2s);
    EXPECT_EQ(t.error(), rt::AcquireError::Timeout);
    EXPECT_EQ(clock.now() - start, 2s);
    // Waiters are served in order: a request for 2 is not overtaken by a later
    // request for 1.
    std::vector<int> order;
    rt::TaskSet<void> set(ex);
    set.spawn([](rt::Semaphore& s, std::vector<int>& o) -> asio::awaitable<void> {
      auto p = co_await s.acquire(2);
      o.push_back(2);
    }(sem, order));
    set.spawn([](rt::Semaphore& s, std::vector<int>& o) -> asio::awaitable<void> {
      auto p = co_await s.acquire(1);
      o.push_back(1);
    }(sem, order));
    co_await settle();
    held->forget();
    sem.add_permits(1);
    co_await settle();
    EXPECT_TRUE(order.empty());
    sem.add_permits(1);
    while (co_await set.join_next()) {
    }
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_EQ(sem.available(), 2u);
    // A timed acquire that gets its permit in time.
    auto p = co_await sem.acquire_for(clock, 1s, 2);
    CO_ASSERT_TRUE(p);
    EXPECT_EQ(p->count(), 2u);
  });
}

TEST(RtSync, MutexAndOnceCell) {
  rt::ManualClock clock;
  run_manual(clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::Mutex m;
    int inside = 0, max_inside = 0;
    rt::TaskSet<void> set(ex);
    for (int i = 0; i < 4; ++i) {
      set.spawn([](rt::Mutex& m, rt::Clock& c, int& inside, int& max_inside) -> asio::awaitable<void> {
        auto g = co_await m.lock();
        max_inside = std::max(max_inside, ++inside);
        co_await c.sleep_for(1s);
        --inside;
      }(m, clock, inside, max_inside));
    }
    while (co_await set.join_next()) {
    }
    EXPECT_EQ(max_inside, 1);
    EXPECT_FALSE(m.is_locked());

    rt::OnceCell<int> cell;
    int runs = 0;
    struct Init {
      int* runs;
      rt::Clock* clock;
      asio::awaitable<int> operator()() const {
        ++*runs;
        co_await clock->sleep_for(1s);
        co_return 7;
      }
    };
    rt::TaskSet<int> readers(ex);
    for (int i = 0; i < 3; ++i)
      readers.spawn([](rt::OnceCell<int>& cell, Init init) -> asio::awaitable<int> {
        co_return (co_await cell.get_or_init(init)).get();
      }(cell, Init{&runs, &clock}));
    while (auto j = co_await readers.join_next()) EXPECT_EQ(j->result, 7);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(cell.set(8));
    EXPECT_EQ(*cell.get(), 7);
  });
}

// ---------------------------------------------------------------- blocking pool

TEST(RtBlocking, CpuJobCompletesWhileTheIoThreadKeepsAwaiting) {
  rt::BlockingPool pool(2);
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto io_thread = std::this_thread::get_id();
    // The job cannot finish before the io thread has gone through 50 awaits of
    // its own: it only proceeds once the io side counted them.
    std::latch io_side_busy(1);
    std::atomic<bool> job_started{false};
    std::thread::id job_thread;
    auto job = rt::spawn(ex, pool.run([&] {
      job_thread = std::this_thread::get_id();
      job_started = true;
      io_side_busy.wait();
      long sum = 0;
      for (long i = 1; i <= 1000000; ++i) sum += i % 7;
      return sum;
    }));
    while (!job_started) co_await asio::post(ex, asio::use_awaitable);
    int awaits = 0;
    auto [tx, rx] = rt::channel<int>(1);
    for (; awaits < 50; ++awaits) {
      (void)co_await tx.send(awaits);
      (void)co_await rx.recv();
    }
    io_side_busy.count_down();
    auto r = co_await job.join();
    CO_ASSERT_TRUE(r);
    CO_ASSERT_TRUE(**r > 0);
    EXPECT_EQ(std::this_thread::get_id(), io_thread);
    EXPECT_NE(job_thread, io_thread);
    EXPECT_EQ(awaits, 50);
    // A panicking job.
    auto bad = co_await pool.run([]() -> int { throw std::runtime_error("cpu boom"); });
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().panic_text, "cpu boom");
    EXPECT_EQ(std::this_thread::get_id(), io_thread);
  });
}

// A job's callable, with everything it captured, is gone before the waiter
// resumes: captures shared with the io side are never destroyed on the pool
// thread concurrently with it (nor after its io_context has ended).
TEST(RtBlocking, CallableEndsBeforeTheWaiterResumes) {
  rt::BlockingPool pool(2);
  run_real([&]() -> asio::awaitable<void> {
    struct Capture {
      std::atomic<bool>* destroyed;
      std::atomic<bool>* waiter_resumed;
      std::atomic<bool>* seen_resumed;
      ~Capture() {
        if (destroyed) {
          // Give a waiter that could already resume every chance to do so. The
          // window is bounded in time: a yield can cost a whole time slice on a
          // loaded machine, and this loop always runs to its end when all is well.
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
          while (!waiter_resumed->load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          seen_resumed->store(waiter_resumed->load());
          destroyed->store(true);
        }
      }
      Capture(std::atomic<bool>* d, std::atomic<bool>* w, std::atomic<bool>* s)
          : destroyed(d), waiter_resumed(w), seen_resumed(s) {}
      Capture(Capture&& o) noexcept
          : destroyed(std::exchange(o.destroyed, nullptr)), waiter_resumed(o.waiter_resumed),
            seen_resumed(o.seen_resumed) {}
    };
    for (int round = 0; round < 10; ++round) {
      std::atomic<bool> destroyed{false}, waiter_resumed{false}, seen_resumed{false};
      Capture c(&destroyed, &waiter_resumed, &seen_resumed);
      auto r = co_await pool.run([c = std::move(c)] { return 7; });
      waiter_resumed = true;
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(*r, 7);
      EXPECT_TRUE(destroyed.load()) << "round " << round;
      EXPECT_FALSE(seen_resumed.load()) << "round " << round;
      // A panicking job's callable ends just as early.
      destroyed = false;
      Capture c2(&destroyed, &waiter_resumed, &seen_resumed);
      waiter_resumed = false;
      auto bad = co_await pool.run([c2 = std::move(c2)]() -> int { throw std::runtime_error("boom"); });
      waiter_resumed = true;
      CO_ASSERT_FALSE(bad);
      EXPECT_TRUE(destroyed.load()) << "round " << round;
      EXPECT_FALSE(seen_resumed.load()) << "round " << round;
    }
  });
}

namespace {

// Pool jobs, by number, held until released (bounded, so a failing run
// still ends).
struct HeldPoolJobs {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<int> started, released;
  int finished = 0;

  void run(int job) {
    std::unique_lock lock(mutex);
    started.insert(job);
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return released.count(job) > 0; });
    ++finished;
    changed.notify_all();
  }
  void release(int job) {
    std::lock_guard lock(mutex);
    released.insert(job);
    changed.notify_all();
  }
  bool until_started(int job) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return started.count(job) > 0; });
  }
  bool until_finished(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return finished >= n; });
  }
};

// An io thread for jobs submitted from the test's own thread.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    thread.join();
  }
};

// A pool clock that moves only when told, and the CPU time of its threads:
// one that computes has used the CPU all along, the others none.
struct PoolClock {
  std::atomic<std::int64_t> ms{0};
  std::mutex mutex;
  std::set<std::thread::id> computing;
  void advance(std::int64_t by) { ms += by; }
  void compute(bool on) {
    std::lock_guard lock(mutex);
    if (on) {
      computing.insert(std::this_thread::get_id());
    } else {
      computing.erase(std::this_thread::get_id());
    }
  }
  rt::BlockingPool::Growth growth(std::size_t max_threads) {
    rt::BlockingPool::Growth g;
    g.max_threads = max_threads;
    g.busy_for = 200ms;
    g.idle_for = 1s;
    g.now = [this] { return rt::BlockingPool::TimePoint(std::chrono::milliseconds(ms.load())); };
    g.cpu_time = [this](std::thread::id id) {
      std::lock_guard lock(mutex);
      return computing.contains(id) ? rt::BlockingPool::CpuTime(std::chrono::milliseconds(ms.load()))
                                    : rt::BlockingPool::CpuTime{};
    };
    return g;
  }
};

}  // namespace

// A job stuck for good keeps its thread: the pool adds one once every thread
// has been on its current job for busy_for, never before, and never past
// its cap; an added thread that stays idle for idle_for ends.
TEST(RtBlocking, PoolGrowsWhenEveryThreadStaysOnItsJobAndLetsAddedThreadsGo) {
  PoolClock clock;
  HeldPoolJobs held;
  IoThread io;
  rt::BlockingPool pool(2, clock.growth(3));
  auto submit = [&](int job) { asio::co_spawn(io.io, pool.run([&held, job] { held.run(job); }), asio::detached); };
  EXPECT_EQ(pool.live_threads(), 2u);
  submit(1);
  submit(2);
  ASSERT_TRUE(held.until_started(1) && held.until_started(2)) << "waited 60 s for two jobs to start";
  submit(3);  // waits behind them
  clock.advance(150);
  pool.check_now();
  EXPECT_EQ(pool.live_threads(), 2u) << "both threads on their jobs for 150 ms only";
  held.release(1);  // its thread takes job 3 at 150 ms
  ASSERT_TRUE(held.until_started(3)) << "waited 60 s for job 3 to start";
  submit(4);
  clock.advance(100);
  pool.check_now();
  EXPECT_EQ(pool.live_threads(), 2u) << "one thread started its job 100 ms ago";
  clock.advance(100);
  pool.check_now();
  ASSERT_TRUE(held.until_started(4)) << "waited 60 s for an added thread to take job 4";
  EXPECT_EQ(pool.live_threads(), 3u);
  submit(5);
  clock.advance(10'000);
  pool.check_now();
  EXPECT_EQ(pool.live_threads(), 3u) << "the cap";
  for (int job : {2, 3, 4, 5}) held.release(job);
  ASSERT_TRUE(held.until_finished(5)) << "waited 60 s for the jobs to end";
  // The added thread goes once idle long enough; the two kept ones stay.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (pool.live_threads() > 2 && std::chrono::steady_clock::now() < until) {
    clock.advance(1000);
    pool.check_now();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool.live_threads(), 2u) << "waited 60 s for the added thread to end";
  clock.advance(100'000);
  pool.check_now();
  EXPECT_EQ(pool.live_threads(), 2u);
}

// A burst of short jobs runs on the threads the pool keeps, however long
// the whole burst takes: each job is short, so no thread stays on one.
TEST(RtBlocking, PoolDoesNotGrowForABurstOfShortJobs) {
  PoolClock clock;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> done{0};
  {
    IoThread io;
    rt::BlockingPool pool(1, clock.growth(8));
    // 500 jobs of 1 ms each, queued at once: the last waits 500 ms.
    for (int i = 0; i < 500; ++i) {
      asio::co_spawn(io.io, pool.run([&] {
        clock.advance(1);
        pool.check_now();
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++done;
      }), asio::detached);
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (done.load() < 500 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(done.load(), 500) << "waited 60 s for the burst to run";
    EXPECT_EQ(pool.live_threads(), 1u);
  }
  EXPECT_EQ(threads.size(), 1u);
}

// A long job that computes is no stuck one: the pool adds no thread while
// one of its threads computes, and adds one once every thread waits.
TEST(RtBlocking, PoolDoesNotGrowWhileAThreadComputes) {
  PoolClock clock;
  HeldPoolJobs held;
  IoThread io;
  rt::BlockingPool pool(2, clock.growth(3));
  auto submit = [&](int job, bool computes) {
    asio::co_spawn(io.io, pool.run([&, job, computes] {
      clock.compute(computes);
      held.run(job);
      clock.compute(false);
    }), asio::detached);
  };
  submit(1, true);
  submit(2, false);
  ASSERT_TRUE(held.until_started(1) && held.until_started(2)) << "waited 60 s for two jobs to start";
  submit(3, false);
  clock.advance(1000);
  pool.check_now();
  EXPECT_EQ(pool.live_threads(), 2u) << "job 1 computes";
  held.release(1);  // its thread takes job 3, which waits
  ASSERT_TRUE(held.until_started(3)) << "waited 60 s for job 3 to start";
  submit(4, false);
  clock.advance(1000);
  pool.check_now();
  ASSERT_TRUE(held.until_started(4)) << "waited 60 s for an added thread to take job 4";
  EXPECT_EQ(pool.live_threads(), 3u);
  for (int job : {2, 3, 4}) held.release(job);
  ASSERT_TRUE(held.until_finished(4)) << "waited 60 s for the jobs to end";
}

// A lane queues items without waking a thread until one is awaited or a batch
// has gathered, runs them in order, and gives each result, or its panic, once.
TEST(RtBlocking, LaneStartsOnAwaitOrBatchAndKeepsOrder) {
  rt::BlockingPool pool(2);
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::PoolLane<int> lane(ex, pool);
    std::atomic<int> ran{0};
    std::vector<rt::PoolLane<int>::Ticket> few;
    for (int i = 0; i < 3; ++i) few.push_back(lane.submit([&ran, i] { ++ran; return i; }));
    co_await settle();
    EXPECT_EQ(ran.load(), 0);  // three items wake nobody
    for (int i = 0; i < 3; ++i) {
      auto r = co_await few[i].get();  // the first await starts the job
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(*r, i);
    }
    EXPECT_EQ(ran.load(), 3);

    // A full batch starts by itself; results come back in order, a panic as
    // the item's error, and the items after it still run.
    constexpr int kBatch = static_cast<int>(rt::PoolLane<int>::batch);
    static_assert(kBatch > 5);
    std::vector<rt::PoolLane<int>::Ticket> batch;
    for (int i = 0; i < kBatch; ++i) {
      batch.push_back(lane.submit([&ran, i]() -> int {
        ++ran;
        if (i == 5) throw std::runtime_error("lane boom");
        return i * 10;
      }));
    }
    asio::steady_timer pause(ex);
    for (int spins = 0; ran.load() < kBatch + 3 && spins < 20000; ++spins) {
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(ran.load(), kBatch + 3);  // with nobody awaiting
    for (int i = 0; i < kBatch; ++i) {
      auto r = co_await batch[i].get();
      if (i == 5) {
        CO_ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_panic());
        EXPECT_EQ(r.error().panic_text, "lane boom");
      } else {
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(*r, i * 10);
      }
    }
    EXPECT_EQ(ran.load(), kBatch + 3);
  });
}

// What an item's function holds is let go before its result is given, for
// a result as for a panic, so the caller may take it back at once.
TEST(RtBlocking, LaneLetsGoOfAnItemsFunctionBeforeItsResult) {
  rt::BlockingPool pool(1);
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::PoolLane<int> lane(ex, pool);
    for (const bool panics : {false, true}) {
      auto lent = std::make_shared<std::string>("frame");
      auto ticket = lane.submit([lent, panics]() -> int {
        if (panics) throw std::runtime_error("lane boom");
        return static_cast<int>(lent->size());
      });
      auto r = co_await ticket.get();
      EXPECT_EQ(r.has_value(), !panics);
      EXPECT_EQ(lent.use_count(), 1);
    }
  });
}

// A waiter cancelled while its item runs loses nothing: the ticket awaited
// again gives the result. A lane dropped with results still on their way
// keeps the loop from ending no longer than its last waiter, and every
// result is let go once the pool is done with it.
TEST(RtBlocking, LaneCancelledWaiterAndDroppedLaneLoseAndKeepNothing) {
  auto sentinel = std::make_shared<int>(7);
  std::atomic<bool> open{false};
  auto gate = [&open] {
    for (int spins = 0; !open.load() && spins < 60000; ++spins) std::this_thread::sleep_for(1ms);
  };
  {
    rt::BlockingPool pool(1);
    run_real([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<rt::PoolLane<std::shared_ptr<int>>> lane(std::in_place, ex, pool);
      auto held = lane->submit([&] {
        gate();
        return sentinel;
      });
      asio::cancellation_signal cancel;
      bool aborted = false;
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        try {
          (void)co_await held.get();
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      co_await settle();
      cancel.emit(asio::cancellation_type::all);
      co_await settle();
      EXPECT_TRUE(aborted);
      open = true;
      auto r = co_await held.get();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(*r, sentinel);

      // Results on their way when the lane and its tickets go: a waiter
      // parked on a held item is cancelled, then everything is dropped
      // while the pool's job still has items to run.
      open = false;
      constexpr int kBatch = static_cast<int>(rt::PoolLane<std::shared_ptr<int>>::batch);
      std::vector<rt::PoolLane<std::shared_ptr<int>>::Ticket> tickets;
      for (int i = 0; i < kBatch + 13; ++i)
        tickets.push_back(lane->submit([&, i] {
          if (i >= kBatch + 2) gate();
          return sentinel;
        }));
      auto first = co_await tickets[0].get();  // handed back after a batch more
      CO_ASSERT_TRUE(first);
      asio::cancellation_signal cancel_late;
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        (void)co_await tickets[kBatch + 4].get();
        ADD_FAILURE() << "a waiter of a dropped lane was resumed";
      }, asio::bind_cancellation_slot(cancel_late.slot(), asio::detached));
      co_await settle();
      cancel_late.emit(asio::cancellation_type::all);
      co_await settle();
      tickets.clear();
      lane.reset();
      open = true;
    });
    // The pool's job still runs the items here; the pool waits for it.
  }
  EXPECT_EQ(sentinel.use_count(), 1);
}

// Results somebody waits for go back together, but a waiter is not held
// behind a long queue: it is woken after at most a batch of further items,
// while a later item still runs. Every waiter of the run is woken.
TEST(RtBlocking, LaneWakesWaitersWithinABatchOfItems) {
  rt::BlockingPool pool(1);
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::PoolLane<int> lane(ex, pool);
    std::atomic<bool> open_first{false};
    std::atomic<bool> open_last{false};
    // A held item lets go by itself only long after the waiters gave up.
    auto gate = [](std::atomic<bool>& g) {
      for (int spins = 0; !g.load() && spins < 60000; ++spins) std::this_thread::sleep_for(1ms);
    };
    constexpr int kBatch = static_cast<int>(rt::PoolLane<int>::batch);
    constexpr int kHeld = kBatch + 4, kItems = kBatch + 14;
    std::vector<rt::PoolLane<int>::Ticket> tickets;
    tickets.push_back(lane.submit([&] { gate(open_first); return 0; }));
    for (int i = 1; i < kItems; ++i)
      tickets.push_back(lane.submit([&, i] {
        if (i == kHeld) gate(open_last);
        return i;
      }));
    // Two waiters park while the first item is held.
    std::atomic<int> woken{0};
    for (int t : {0, 3})
      asio::co_spawn(ex, [&, t]() -> asio::awaitable<void> {
        auto r = co_await tickets[t].get();
        EXPECT_TRUE(r && *r == t);
        ++woken;
      }, asio::detached);
    co_await settle();
    EXPECT_EQ(woken.load(), 0);
    open_first = true;
    asio::steady_timer pause(ex);
    for (int spins = 0; woken.load() < 2 && spins < 10000; ++spins) {
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(woken.load(), 2);  // while item kHeld is still held
    open_last = true;
    for (int i = 1; i < kItems; ++i) {
      if (i == 3) continue;
      auto r = co_await tickets[i].get();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(*r, i);
    }
  });
}

// notify_all_here, from a handler of the io_context: the waiters run before
// it returns; one that waits again is not woken a second time; what they wake
// in turn runs later, through the io_context.
TEST(RtCore, NotifyAllHereRunsTheWaitersBeforeItReturns) {
  namespace d = rt::detail;
  asio::io_context io;
  d::WaitList list;
  d::WaitList later;
  int first_runs = 0, second_runs = 0, third_runs = 0;
  // Waits on `list` and, each time it is woken, waits there again.
  asio::co_spawn(io, [](d::WaitList& l, int& runs) -> asio::awaitable<void> {
    for (;;) {
      d::Parker p;
      co_await d::park(l, p);
      ++runs;
      if (runs > 1) co_return;
    }
  }(list, first_runs), asio::detached);
  // Woken once, it wakes the waiter on `later`.
  asio::co_spawn(io, [](d::WaitList& l, d::WaitList& next, int& runs) -> asio::awaitable<void> {
    d::Parker p;
    co_await d::park(l, p);
    ++runs;
    next.notify_all();
  }(list, later, second_runs), asio::detached);
  asio::co_spawn(io, [](d::WaitList& l, int& runs) -> asio::awaitable<void> {
    d::Parker p;
    co_await d::park(l, p);
    ++runs;
  }(later, third_runs), asio::detached);
  io.poll();
  ASSERT_EQ(list.size(), 2u);
  bool checked = false;
  asio::post(io, [&] {
    list.notify_all_here();
    EXPECT_EQ(first_runs, 1);
    EXPECT_EQ(second_runs, 1);
    EXPECT_EQ(third_runs, 0);
    EXPECT_EQ(list.size(), 1u);  // the first waits again
    checked = true;
  });
  io.poll();
  EXPECT_TRUE(checked);
  EXPECT_EQ(third_runs, 1);
  EXPECT_EQ(first_runs, 1);
  list.notify_all();
  io.poll();
  EXPECT_EQ(first_runs, 2);
  EXPECT_TRUE(list.empty());
}

TEST(RtCore, PendingWaitsAreFreedWithTheIoContext) {
  // Coroutines left parked on rt primitives are destroyed with the io_context
  // (no leak, destructors run).
  bool dropped = false;
  {
    asio::io_context io;
    auto [tx, rx] = rt::channel<int>(1);
    asio::co_spawn(io, [](rt::Receiver<int>& r, bool* f) -> asio::awaitable<void> {
      DropFlag guard(f);
      (void)co_await r.recv();
    }(rx, &dropped), asio::detached);
    io.poll();  // run() would not return: the parked coroutine counts as work
    EXPECT_FALSE(dropped);
  }
  EXPECT_TRUE(dropped);
}

namespace {

// Blocking jobs are built in plain functions, never inside a coroutine frame.
rt::Task<std::expected<ssize_t, rt::JoinError>> read_one_byte(int fd) {
  return rt::spawn_blocking([fd] {
    char c;
    return ::read(fd, &c, 1);
  });
}

asio::awaitable<void> read_in_background(int fd) { (void)co_await read_one_byte(fd); }

asio::awaitable<void> print_and_end() {
  std::fputs("main task done\n", stdout);
  co_return;
}

// A program whose main task ends while a blocking job it started is stuck in
// a read that never returns (the pipe's write end stays open). Its stdout is
// a file with a buffer that only a flush writes out.
void end_with_a_stuck_job(const std::string& out_path) {
  if (!std::freopen(out_path.c_str(), "w", stdout)) std::_Exit(90);
  static char buffer[4096];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(91);
  asio::io_context io;
  rt::ExitWatch watch(50ms);
  asio::co_spawn(io, read_in_background(fds[0]), asio::detached);
  asio::co_spawn(io, print_and_end(), [&](std::exception_ptr) {
    watch.main_done([] {
      std::fputs("final report\n", stdout);
      std::fputs("reported on stderr\n", stderr);
      return 3;
    });
  });
  io.run();
  std::_Exit(0);  // not reached while the read is stuck
}

}  // namespace

TEST(RtExitDeathTest, StuckBlockingJobDoesNotHoldTheProgramsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it takes the parent's
  // file name from the environment.
  const char* inherited = std::getenv("TW_RT_EXIT_TEST_OUT");
  const std::string out =
      inherited ? inherited : testing::TempDir() + "rt-exit-" + std::to_string(::getpid()) + ".out";
  ::setenv("TW_RT_EXIT_TEST_OUT", out.c_str(), 1);
  EXPECT_EXIT(end_with_a_stuck_job(out), testing::ExitedWithCode(3), "reported on stderr");
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "main task done\nfinal report\n");
  std::remove(out.c_str());
  ::unsetenv("TW_RT_EXIT_TEST_OUT");
}

TEST(RtExit, WatchLetsARunThatEndsInTimeFinishNormally) {
  // The grace is far longer than the test may take: the watch must stop as
  // soon as the run has ended, not wait the grace out.
  asio::io_context io;
  bool status_called = false;
  {
    rt::ExitWatch watch(std::chrono::hours(1));
    asio::co_spawn(io, read_in_background(-1), [&](std::exception_ptr) {
      watch.main_done([&] {
        status_called = true;
        return 1;
      });
    });
    io.run();
  }
  EXPECT_FALSE(status_called);
}
