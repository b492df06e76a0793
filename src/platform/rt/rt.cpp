#include "platform/rt/rt.hpp"
#include "platform/rt/line_outlet.hpp"

#include <boost/asio/thread_pool.hpp>

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "platform/log.hpp"

namespace platform::rt {

// ---------------------------------------------------------------- tasks

std::string JoinError::message() const {
  if (kind == Kind::Panic)
    return "task " + std::to_string(task_id) + " panicked with message \"" + panic_text + "\"";
  return "task " + std::to_string(task_id) + " was cancelled";
}

namespace detail {

TaskId next_task_id() {
  static std::atomic<TaskId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

JoinError panic_error(TaskId id, std::exception_ptr e) {
  JoinError err{JoinError::Kind::Panic, id, {}};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    err.panic_text = ex.what();
  } catch (...) {
    err.panic_text = "unknown exception";
  }
  return err;
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)),
      pool_(std::make_unique<asio::thread_pool>(threads_)) {}

BlockingPool::~BlockingPool() { pool_->join(); }

void BlockingPool::submit(std::move_only_function<void()> fn) {
  asio::post(*pool_, std::move(fn));
}

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

BlockingPool& default_blocking_pool() {
  // Sized by the CPUs the process may run on (taskset, a container's cpuset),
  // not the machine's: more threads than those only share them, and each
  // running job holds its memory at once.
  static BlockingPool pool(std::max<std::size_t>(2, usable_cpus()));
  return pool;
}

// ---------------------------------------------------------------- bounded exit

struct ExitWatch::State {
  std::chrono::milliseconds grace;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  std::thread thread;
};

ExitWatch::ExitWatch(std::chrono::milliseconds grace) : state_(std::make_unique<State>()) {
  state_->grace = grace;
}

ExitWatch::~ExitWatch() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->changed.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void ExitWatch::main_done(std::function<int()> status) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped || state_->thread.joinable()) return;
  state_->thread = std::thread([s = state_.get(), status = std::move(status)] {
    std::unique_lock lock(s->mutex);
    if (s->changed.wait_for(lock, s->grace, [s] { return s->stopped; })) return;
    // The lock stays held: an owner that finishes now waits in its
    // destructor and never returns, so the status is reported once.
    platform::log::warn("platform::rt", "work still running after the main task ended; exiting without it",
                        {{"grace_ms", std::to_string(s->grace.count())}});
    end_process_now(status());
  });
}

void end_process_now(int status) {
  // Lines handed to an outlet still go out, unless nothing reads them.
  flush_line_outlets(kOutletExitFlush);
  std::fflush(nullptr);
  std::_Exit(status);
}

// ---------------------------------------------------------------- select

namespace {

asio::awaitable<void> wait_lists(std::vector<detail::WaitList*> lists) {
  detail::WaitList never;  // keeps a select with no list waiting (until a deadline)
  if (lists.empty()) lists.push_back(&never);
  detail::Parker p;
  co_await detail::park_any(lists, p);
}

}  // namespace

asio::awaitable<std::size_t> select(std::vector<Source> sources) {
  return select_from(std::move(sources), 0);
}

asio::awaitable<std::size_t> select_fair(std::vector<Source> sources) {
  thread_local std::minstd_rand rng(std::random_device{}());
  std::size_t start = sources.empty() ? 0 : rng() % sources.size();
  return select_from(std::move(sources), start);
}

asio::awaitable<std::size_t> select_from(std::vector<Source> sources, std::size_t start) {
  const std::size_t n = sources.size();
  if (n) start %= n;
  for (;;) {
    bool any_enabled = false;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (start + k) % n;
      if (!sources[i].enabled) continue;
      any_enabled = true;
      if (sources[i].ready()) co_return i;
    }
    if (!any_enabled) co_return kNoSource;

    std::vector<detail::WaitList*> lists;
    Clock* clock = nullptr;
    std::optional<Clock::time_point> earliest;
    for (auto& s : sources) {
      if (!s.enabled) continue;
      if (s.list && std::find(lists.begin(), lists.end(), s.list) == lists.end())
        lists.push_back(s.list);
      if (s.deadline && (!earliest || *s.deadline < *earliest)) {
        earliest = s.deadline;
        clock = s.clock;
      }
    }
    if (earliest) {
      (void)co_await with_timeout(*clock, *earliest - clock->now(), wait_lists(std::move(lists)));
    } else {
      co_await wait_lists(std::move(lists));
    }
  }
}

// ---------------------------------------------------------------- intervals

Interval::Interval(Clock& clock, Clock::duration period, FirstTick first, MissedTick missed)
    : clock_(&clock),
      period_(std::max(period, Clock::duration(1))),
      missed_(missed),
      next_(first == FirstTick::Immediate ? clock.now() : clock.now() + period_) {}

Clock::time_point Interval::consume() {
  Clock::time_point t = next_;
  Clock::time_point now = clock_->now();
  if (now <= t) {
    next_ = t + period_;
    return t;
  }
  switch (missed_) {
    case MissedTick::Burst:
      next_ = t + period_;
      break;
    case MissedTick::Delay:
      next_ = now + period_;
      break;
    case MissedTick::Skip:
      next_ = now + period_ - (now - t) % period_;
      break;
  }
  return t;
}

asio::awaitable<Clock::time_point> Interval::tick() {
  if (clock_->now() < next_) co_await clock_->sleep_until(next_);
  co_return consume();
}

std::optional<Clock::time_point> Interval::try_tick() {
  if (!ready()) return std::nullopt;
  return consume();
}

void Interval::reset() { next_ = clock_->now() + period_; }

}  // namespace platform::rt
