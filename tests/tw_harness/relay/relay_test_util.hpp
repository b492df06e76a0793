#pragma once
// Helpers of the relay tests: a clock that runs faster than real time (so
// the real limits and ladders of the relay code pass in milliseconds), a
// manual clock the test steps through the waits of code that also does real
// I/O, runners for a coroutine on a fresh io_context, and searches of the
// logs and of an event's tags.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_core.hpp"

namespace relay_test {

// now() advances `factor` times faster than the steady clock. The wall clock
// stands still at `wall` (so the retry jitter is fixed) unless moved.
class FastClock final : public platform::rt::Clock {
 public:
  explicit FastClock(double factor, std::chrono::nanoseconds sub_second = std::chrono::nanoseconds(0))
      : factor_(factor), base_(std::chrono::steady_clock::now()) {
    const auto real = std::chrono::system_clock::now();
    wall_ = std::chrono::floor<std::chrono::seconds>(real) +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(sub_second);
  }

  time_point now() const override {
    const auto real = std::chrono::steady_clock::now() - base_;
    return base_ + std::chrono::duration_cast<duration>(std::chrono::duration<double, std::nano>(real) * factor_);
  }
  system_time_point system_now() const override { return wall_; }
  boost::asio::awaitable<void> sleep_until(time_point t) override {
    requested.push_back(t - now());
    const auto scaled = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::nano>(t - base_) / factor_);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, base_ + scaled);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  void set_wall(system_time_point w) { wall_ = w; }

  std::vector<duration> requested;  // every sleep asked for, in clock time

 private:
  double factor_;
  time_point base_;
  system_time_point wall_;
};

// A ManualClock the test moves itself, with every sleep asked of it on
// record. The relay code also does real socket I/O, so nothing moves the
// clock on its own: a test moves it (with `step`) only once the code waits on
// the clock alone. The wall clock stands still at a whole second unless set,
// so every retry jitter factor (read from its sub-second part) is 0.8.
class StepClock final : public platform::rt::Clock {
 public:
  struct Sleep {
    duration requested;  // deadline - now when it was asked for
    time_point deadline;
    bool pending = true;  // still waiting (not woken, not cancelled)
  };

  StepClock()
      : manual_(time_point(std::chrono::hours(1)),
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
        wall_(manual_.system_now()) {}

  time_point now() const override { return manual_.now(); }
  system_time_point system_now() const override { return wall_; }
  boost::asio::awaitable<void> sleep_until(time_point t) override {
    const std::size_t index = sleeps_.size();
    sleeps_.push_back(Sleep{t - now(), t, true});
    struct Done {
      std::vector<Sleep>& sleeps;
      std::size_t index;
      ~Done() { sleeps[index].pending = false; }
    } done{sleeps_, index};
    co_await manual_.sleep_until(t);
  }

  void set_wall(system_time_point w) { wall_ = w; }
  // Moves the clock to `t`, waking the sleeps due by then.
  void move_to(time_point t) { manual_.set(t); }
  void advance(duration d) { manual_.advance(d); }

  // Every sleep asked for, in order.
  const std::vector<Sleep>& sleeps() const { return sleeps_; }
  // The sleeps still waiting for a time after now, from sleep number `from` on.
  std::vector<Sleep> waiting(std::size_t from = 0) const {
    std::vector<Sleep> out;
    for (std::size_t i = from; i < sleeps_.size(); ++i)
      if (sleeps_[i].pending && sleeps_[i].deadline > now()) out.push_back(sleeps_[i]);
    return out;
  }

 private:
  platform::rt::ManualClock manual_;
  system_time_point wall_;
  std::vector<Sleep> sleeps_;
};

// Waits on short real timers, at most `limit`, until `pred` holds.
// (Predicates and the like are template parameters here, not std::function:
// g++ 12 mishandles such temporaries in a coroutine call inside a co_await.)
template <class Pred>
boost::asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

inline std::string describe_waiting(const StepClock& clock) {
  std::string out;
  for (const auto& s : clock.waiting()) {
    if (!out.empty()) out += ", ";
    out += std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(s.requested).count()) + "us";
  }
  return out.empty() ? "nothing" : out;
}

struct Always {
  bool operator()() const { return true; }
};

// Waits until the one thing the clock holds is a sleep of `wait` (begun at or
// after sleep number `from`) and `ready` holds, without moving the clock.
// Any other sleep still pending (a time limit on real I/O) means the code is
// not yet waiting on the clock alone.
template <class Ready>
boost::asio::awaitable<bool> sleeping(StepClock& clock, platform::rt::Clock::duration wait, std::size_t from,
                                      Ready ready) {
  const bool ok = co_await eventually([&] {
    auto w = clock.waiting();
    if (w.size() != 1 || w[0].requested != wait || !ready()) return false;
    return !clock.waiting(from).empty();
  });
  if (!ok)
    ADD_FAILURE() << "no sole sleep of " << std::chrono::duration_cast<std::chrono::microseconds>(wait).count()
                  << "us; waiting: " << describe_waiting(clock);
  co_return ok;
}
inline boost::asio::awaitable<bool> sleeping(StepClock& clock, platform::rt::Clock::duration wait) {
  return sleeping(clock, wait, 0, Always{});
}

// The same, then moves the clock to the end of that sleep.
template <class Ready>
boost::asio::awaitable<bool> step(StepClock& clock, platform::rt::Clock::duration wait, std::size_t from,
                                  Ready ready) {
  auto found = sleeping(clock, wait, from, std::move(ready));
  if (!co_await std::move(found)) co_return false;
  clock.move_to(clock.waiting().at(0).deadline);
  co_return true;
}
inline boost::asio::awaitable<bool> step(StepClock& clock, platform::rt::Clock::duration wait,
                                         std::size_t from = 0) {
  return step(clock, wait, from, Always{});
}

// Steps through `waits` in order; false at the first that does not come.
inline boost::asio::awaitable<bool> step_all(StepClock& clock, std::vector<platform::rt::Clock::duration> waits) {
  for (std::size_t i = 0; i < waits.size(); ++i) {
    auto next = step(clock, waits[i]);
    if (!co_await std::move(next)) {
      ADD_FAILURE() << "at wait " << i;
      co_return false;
    }
  }
  co_return true;
}

// Runs `a` and `b` side by side until both end.
inline boost::asio::awaitable<void> both(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  namespace ex = boost::asio::experimental;
  auto exec = co_await boost::asio::this_coro::executor;
  auto [order, ea, eb] =
      co_await ex::make_parallel_group(boost::asio::co_spawn(exec, std::move(a), boost::asio::deferred),
                                       boost::asio::co_spawn(exec, std::move(b), boost::asio::deferred))
          .async_wait(ex::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  if (ea) std::rethrow_exception(ea);
  if (eb) std::rethrow_exception(eb);
}

// Messages of the relay's log target at `level` that start with `prefix`.
inline std::vector<std::string> relay_messages(const platform::log::CaptureGuard& guard, platform::log::Level level,
                                               std::string_view prefix = {}) {
  std::vector<std::string> out;
  for (const auto& r : guard.records())
    if (r.target == "tw_harness::relay" && r.level == level && r.message.starts_with(prefix)) out.push_back(r.message);
  return out;
}

// The tags of `e` named `name`, in order.
inline nostr::Tags tags_named(const nostr::Event& e, std::string_view name) {
  nostr::Tags out;
  for (const auto& t : e.tags)
    if (!t.empty() && t[0] == name) out.push_back(t);
  return out;
}

template <class MakeAwaitable>
auto run_io(MakeAwaitable make) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, make(), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

namespace detail {
// Awaits `work`, then ends the watchdog's wait (also when `work` throws).
inline boost::asio::awaitable<void> cancel_after(boost::asio::awaitable<void> work, boost::asio::steady_timer& w) {
  try {
    co_await std::move(work);
  } catch (...) {
    w.cancel();
    throw;
  }
  w.cancel();
}

// A test body behind a plain pointer: `make` calls the lambda at `body`.
using MakeBody = boost::asio::awaitable<void> (*)(void*);
template <typename F>
boost::asio::awaitable<void> make_body(void* body) {
  return (*static_cast<F*>(body))();
}

// run_bounded, one instance for every test: the body is made once the
// watchdog waits.
inline void run_bounded_made(MakeBody make, void* body, std::chrono::seconds limit) {
  boost::asio::io_context ioc;
  boost::asio::steady_timer watchdog(ioc, limit);
  bool expired = false;
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    expired = true;
    ioc.stop();
  });
  auto fut = boost::asio::co_spawn(ioc, cancel_after(make(body), watchdog), boost::asio::use_future);
  ioc.run();
  if (expired) {
    ADD_FAILURE() << "the test body did not finish within " << limit.count() << "s";
    return;
  }
  fut.get();
}

// The body, made when this starts, beside the steps of the clock.
inline boost::asio::awaitable<void> stepping(StepClock& clock, std::vector<platform::rt::Clock::duration> waits,
                                             MakeBody make, void* body) {
  auto drive = [&]() -> boost::asio::awaitable<void> { EXPECT_TRUE(co_await step_all(clock, waits)); };
  co_await both(make(body), drive());
}
}  // namespace detail

// run_io with a limit: when the body has not ended after `limit` of real time
// (it waits on a clock nobody moves, say), the test fails and the io_context
// stops, so the test ends by itself.
template <class MakeAwaitable>
void run_bounded(MakeAwaitable make, std::chrono::seconds limit = std::chrono::seconds(60)) {
  detail::run_bounded_made(&detail::make_body<MakeAwaitable>, &make, limit);
}

// run_bounded for a body that waits on `clock`: beside it, the clock is
// stepped through `waits` in order, each once the body waits on it alone.
template <class MakeAwaitable>
void run_stepping(StepClock& clock, std::vector<platform::rt::Clock::duration> waits, MakeAwaitable make) {
  run_bounded([&] { return detail::stepping(clock, std::move(waits), &detail::make_body<MakeAwaitable>, &make); });
}

}  // namespace relay_test
