#include "platform/rt/rt.hpp"
#include "platform/rt/line_outlet.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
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

// ---------------------------------------------------------------- blocking pool

struct BlockingPool::Core {
  struct Worker {
    bool busy = false;
    TimePoint since;  // when its current job started, or when it went idle
    std::thread::id id;
    pthread_t thread{};
    CpuTime cpu_at_start{};  // its CPU time when its current job started
  };
  using WorkerRef = std::list<Worker>::iterator;

  std::size_t kept = 0;
  std::optional<Growth> growth;  // none: a fixed size
  mutable std::mutex mutex;
  std::condition_variable work;     // idle workers wait here
  std::condition_variable monitor;  // the growth monitor waits here
  std::condition_variable ended;    // the destructor waits here
  std::deque<std::move_only_function<void()>> queue;
  std::list<Worker> workers;
  std::size_t idle = 0;
  bool monitor_running = false;
  bool monitor_parked = false;  // waiting for a backlog, not for a time
  bool stopping = false;

  TimePoint now() const { return growth && growth->now ? growth->now() : std::chrono::steady_clock::now(); }

  // The CPU time `w` has used; zero when it cannot be read.
  CpuTime cpu_time(const Worker& w) const {
    if (growth->cpu_time) return growth->cpu_time(w.id);
    clockid_t clock;
    struct timespec ts {};
    if (::pthread_getcpuclockid(w.thread, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  // On its job for busy_for, mostly not on a CPU: waiting for the system.
  bool waits_long(const Worker& w, TimePoint t) const {
    const auto on_job = t - w.since;
    return w.busy && on_job >= growth->busy_for && (cpu_time(w) - w.cpu_at_start) * 10 < on_job;
  }

  // More jobs queued than idle threads to take them.
  bool backlog() const { return queue.size() > idle; }

  // Jobs wait, and every thread waits for the system on its current job.
  bool stuck(TimePoint t) const {
    if (queue.empty() || workers.size() >= growth->max_threads) return false;
    for (const auto& w : workers) {
      if (!waits_long(w, t)) return false;
    }
    return true;
  }

  // How long the monitor may sleep, while jobs wait, before the pool can be
  // stuck: until the next busy thread reaches busy_for, at most busy_for
  // (an idle thread may take a job and stay on it).
  std::chrono::steady_clock::duration until_stuck(TimePoint t) const {
    auto wait = growth->busy_for;
    for (const auto& w : workers) {
      if (w.busy && w.since + growth->busy_for > t) wait = std::min(wait, w.since + growth->busy_for - t);
    }
    return std::max(wait, std::chrono::steady_clock::duration(std::chrono::milliseconds(1)));
  }

  // Starts a detached thread with every signal blocked: signals go to the
  // threads that wait for them. Threads hold the core, so they may outlive
  // the pool object (a job stuck at the end of the process). Called with
  // the mutex held; false when the system refused the thread.
  static bool start(std::function<void()> body) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    bool started = true;
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
  }

  // A new idle worker. Called with the mutex held.
  static bool add_worker(const std::shared_ptr<Core>& core) {
    WorkerRef self = core->workers.insert(core->workers.end(), Worker{false, core->now()});
    ++core->idle;
    if (start([core, self] { work_loop(core, self); })) return true;
    core->workers.erase(self);
    --core->idle;
    return false;
  }

  static void work_loop(const std::shared_ptr<Core>& core, WorkerRef self) {
    std::unique_lock lock(core->mutex);
    self->id = std::this_thread::get_id();
    self->thread = ::pthread_self();
    for (;;) {
      if (!core->queue.empty()) {
        auto fn = std::move(core->queue.front());
        core->queue.pop_front();
        --core->idle;
        self->busy = true;
        self->since = core->now();
        if (core->growth) self->cpu_at_start = core->cpu_time(*self);
        lock.unlock();
        fn();
        fn = nullptr;  // its captures end before the thread counts as idle
        lock.lock();
        self->busy = false;
        self->since = core->now();
        ++core->idle;
        continue;
      }
      if (core->stopping) break;
      if (core->growth && core->workers.size() > core->kept) {
        // An added thread: it ends once idle for long enough.
        const auto idle_for = core->now() - self->since;
        if (idle_for >= core->growth->idle_for) break;
        core->work.wait_for(lock, core->growth->idle_for - idle_for);
      } else {
        core->work.wait(lock);
      }
    }
    --core->idle;
    core->workers.erase(self);
    core->ended.notify_all();
  }

  // Adds a thread whenever the pool is stuck; asleep while no job waits.
  static void monitor_loop(const std::shared_ptr<Core>& core) {
    std::unique_lock lock(core->mutex);
    while (!core->stopping) {
      const TimePoint t = core->now();
      if (core->stuck(t) && add_worker(core)) {
        core->work.notify_one();
      } else if (core->backlog()) {
        core->monitor.wait_for(lock, core->until_stuck(t));
      } else {
        core->monitor_parked = true;
        core->monitor.wait(lock);
        core->monitor_parked = false;
      }
    }
    core->monitor_running = false;
    core->ended.notify_all();
  }
};

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)), core_(std::make_shared<Core>()) {
  std::unique_lock lock(core_->mutex);
  core_->kept = threads_;
  for (std::size_t i = 0; i < threads_; ++i) {
    if (!Core::add_worker(core_)) {
      core_->stopping = true;
      core_->work.notify_all();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "cannot start a pool thread");
    }
  }
}

BlockingPool::BlockingPool(std::size_t threads, Growth growth) : BlockingPool(threads) {
  std::lock_guard lock(core_->mutex);
  growth.max_threads = std::max(growth.max_threads, threads_);
  core_->growth = std::move(growth);
  if (core_->growth->max_threads > threads_) {
    core_->monitor_running = Core::start([core = core_] { Core::monitor_loop(core); });
  }
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(core_->mutex);
  core_->stopping = true;
  core_->work.notify_all();
  core_->monitor.notify_all();
  // The jobs still queued run first, as they would have.
  core_->ended.wait(lock, [&] { return core_->workers.empty() && !core_->monitor_running; });
}

void BlockingPool::submit(std::move_only_function<void()> fn) {
  bool wake_worker = false, wake_monitor = false;
  {
    std::lock_guard lock(core_->mutex);
    core_->queue.push_back(std::move(fn));
    wake_worker = core_->idle > 0;
    // The monitor is woken once per backlog; while one lasts it looks by itself.
    if (core_->monitor_parked && core_->backlog()) {
      core_->monitor_parked = false;
      wake_monitor = true;
    }
  }
  // Woken after the lock is let go, so the thread does not wake only to wait for it.
  if (wake_worker) core_->work.notify_one();
  if (wake_monitor) core_->monitor.notify_one();
}

std::size_t BlockingPool::live_threads() const {
  std::lock_guard lock(core_->mutex);
  return core_->workers.size();
}

void BlockingPool::check_now() {
  std::lock_guard lock(core_->mutex);
  if (!core_->growth) return;
  if (core_->stuck(core_->now())) (void)Core::add_worker(core_);
  // Idle threads take jobs and look at their idle time again.
  core_->work.notify_all();
  core_->monitor.notify_all();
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
  // Never destroyed: the exit of the process must not wait for a job stuck
  // in a system call.
  static BlockingPool* pool = new BlockingPool(std::max<std::size_t>(2, usable_cpus()), BlockingPool::Growth{});
  return *pool;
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
