// Biased select over a fixed order of sources, and interval timers.
//
// A select polls its sources in the order given and returns the index of the
// first ready one; when none is ready it waits on all of them at once and polls
// again. The caller then takes the value with the source's non-waiting call
// (try_recv, try_join_next, try_tick, ...): nothing else runs on the io thread
// in between, so the value is still there.
//
// Sources are polled, never started: an I/O operation that is not safe to
// cancel half-way (a WebSocket or pipe read) becomes a source through a reader
// task that feeds a channel.
#pragma once

#include "platform/rt/rt_channel.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/rt/rt_sync.hpp"
#include "platform/rt/rt_task.hpp"

#include <climits>
#include <cstdint>

namespace platform::rt {

// One source of a select.
struct Source {
  bool enabled = true;
  std::function<bool()> ready;              // polled in order; must not wait
  detail::WaitList* list = nullptr;         // woken when readiness may have changed
  Clock* clock = nullptr;                   // for deadline sources
  std::optional<Clock::time_point> deadline;
};

inline constexpr std::size_t kNoSource = SIZE_MAX;

// Anything with ready() and wait_list(): channel receivers, oneshot, watch and
// broadcast receivers, join handles, Notify. An empty handle (moved from or
// default made) gives a disabled source.
template <typename X>
Source ready_source(X& x) {
  Source s;
  if constexpr (requires { static_cast<bool>(x); }) {
    if (!static_cast<bool>(x)) {
      s.enabled = false;
      s.ready = [] { return false; };
      return s;
    }
  }
  s.ready = [&x] { return x.ready(); };
  s.list = &x.wait_list();
  return s;
}

// A task set: enabled only while the set holds tasks.
template <typename T>
Source join_source(TaskSet<T>& set) {
  Source s = ready_source(set);
  s.enabled = !set.empty();
  return s;
}

// Ready when at least `n` slots of the channel are free; never while it is closed.
template <typename T>
Source room_source(Sender<T>& tx, std::size_t n) {
  Source s;
  s.ready = [&tx, n] { return !tx.is_closed() && tx.free_slots() >= n; };
  s.list = &tx.room_list();
  return s;
}

// Ready once `clock` reaches `t`.
inline Source deadline_source(Clock& clock, Clock::time_point t) {
  Source s;
  s.ready = [&clock, t] { return clock.now() >= t; };
  s.clock = &clock;
  s.deadline = t;
  return s;
}

// Never ready.
inline Source never_source() {
  Source s;
  s.ready = [] { return false; };
  return s;
}

// A source with a guard: disabled sources are skipped.
inline Source when(bool enabled, Source s) {
  s.enabled = s.enabled && enabled;
  return s;
}

// The index of the first ready source in the given order, waiting while none is
// ready; kNoSource when every source is disabled.
asio::awaitable<std::size_t> select(std::vector<Source> sources);

// The same, polling from index `start` round to `start - 1`.
asio::awaitable<std::size_t> select_from(std::vector<Source> sources, std::size_t start);

// Unbiased: every poll starts at a random index, so no source has priority.
asio::awaitable<std::size_t> select_fair(std::vector<Source> sources);

template <typename... S>
asio::awaitable<std::size_t> select_biased(S... sources) {
  std::vector<Source> v;
  v.reserve(sizeof...(S));
  (v.push_back(std::move(sources)), ...);
  return select(std::move(v));
}

// ---------------------------------------------------------------- intervals

// What an interval does after ticks were missed (the consumer came late).
enum class MissedTick {
  Burst,  // fire the missed ticks at once, then keep the original schedule
  Delay,  // the next tick is one period after the late one
  Skip,   // drop the missed ticks; stay aligned to the original schedule
};

enum class FirstTick { Immediate, AfterPeriod };

class Interval {
 public:
  Interval(Clock& clock, Clock::duration period, FirstTick first = FirstTick::Immediate,
           MissedTick missed = MissedTick::Burst);

  // Waits for the next tick and returns its scheduled time.
  asio::awaitable<Clock::time_point> tick();
  // Non-waiting: consumes a due tick (use after a select reported it ready).
  std::optional<Clock::time_point> try_tick();
  bool ready() const { return clock_->now() >= next_; }
  Clock::time_point deadline() const { return next_; }
  Clock::duration period() const { return period_; }
  // The next tick comes one period from now.
  void reset();
  void set_missed_tick(MissedTick m) { missed_ = m; }
  Clock& clock() const { return *clock_; }

 private:
  Clock::time_point consume();
  Clock* clock_;
  Clock::duration period_;
  MissedTick missed_;
  Clock::time_point next_;
};

// Ready when the interval's next tick is due.
inline Source tick_source(Interval& iv) { return deadline_source(iv.clock(), iv.deadline()); }

}  // namespace platform::rt
