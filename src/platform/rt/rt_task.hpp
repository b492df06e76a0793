// Tasks: spawned coroutines with join handles, task sets and the blocking pool
// for CPU work. An exception escaping a task is its "panic"; aborting a task
// cancels it (its destructors run) and its join result is Cancelled.
#pragma once

#include "platform/rt/rt_core.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

namespace platform::rt {

using TaskId = std::uint64_t;

// Why a task produced no value.
struct JoinError {
  enum class Kind { Cancelled, Panic };
  Kind kind = Kind::Cancelled;
  TaskId task_id = 0;
  std::string panic_text;  // what() of the escaped exception

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_panic() const { return kind == Kind::Panic; }
  std::string message() const;
};

namespace detail {

TaskId next_task_id();
JoinError panic_error(TaskId id, std::exception_ptr e);

struct TaskSetCore {
  std::deque<TaskId> finished;  // completion order, not yet joined
  WaitList join_waiters;        // woken when a task of the set finishes
};

struct TaskCore {
  TaskId id = next_task_id();
  bool started = false;
  bool finished = false;
  bool abort_requested = false;
  asio::cancellation_signal cancel;
  WaitList done_waiters;
  TaskSetCore* set = nullptr;

  void request_abort() {
    if (finished || abort_requested) return;
    abort_requested = true;
    if (started) cancel.emit(asio::cancellation_type::terminal);
  }
  void mark_finished() {
    finished = true;
    done_waiters.notify_all();
    if (set) {
      set->finished.push_back(id);
      set->join_waiters.notify_all();
    }
  }
  asio::awaitable<void> wait_finished() {
    while (!finished) {
      Parker p;
      co_await park(done_waiters, p);
    }
  }
};

template <typename T>
struct TaskState : TaskCore {
  std::optional<std::expected<T, JoinError>> result;
};

template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  st->started = true;
  if (st->abort_requested) {
    st->result.emplace(std::unexpected(JoinError{JoinError::Kind::Cancelled, st->id, {}}));
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        st->result.emplace();
      } else {
        st->result.emplace(co_await std::move(body));
      }
    } catch (...) {
      if (st->abort_requested) {
        st->result.emplace(std::unexpected(JoinError{JoinError::Kind::Cancelled, st->id, {}}));
      } else {
        st->result.emplace(std::unexpected(panic_error(st->id, std::current_exception())));
      }
    }
  }
  {
    // The body's frame (and everything it owned) is gone before anyone learns
    // that the task finished.
    asio::awaitable<T> gone = std::move(body);
  }
  st->mark_finished();
}

// Tasks start from the executor's queue, never inline in spawn().
template <typename T>
void launch(const asio::any_io_executor& ex, const std::shared_ptr<TaskState<T>>& st,
            asio::awaitable<T> body) {
  asio::post(ex, [ex, st, body = std::move(body)]() mutable {
    asio::co_spawn(ex, run_task<T>(st, std::move(body)),
                   asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr) {}));
  });
}

}  // namespace detail

// Handle of one spawned task. Dropping it detaches the task.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  TaskId id() const { return st_->id; }
  bool is_finished() const { return st_->finished; }
  explicit operator bool() const { return static_cast<bool>(st_); }

  // Requests cancellation at once; the returned awaitable completes when the
  // task has ended and its destructors have run. It may be ignored.
  asio::awaitable<void> abort() {
    st_->request_abort();
    return st_->wait_finished();
  }

  // The task's value, or why there is none. Once only.
  asio::awaitable<std::expected<T, JoinError>> join() {
    auto st = st_;
    co_await st->wait_finished();
    co_return std::move(*st->result);
  }

  // Select support.
  bool ready() const { return st_->finished; }
  detail::WaitList& wait_list() const { return st_->done_waiters; }

 private:
  template <typename U>
  friend JoinHandle<U> spawn(const asio::any_io_executor&, asio::awaitable<U>);
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `body` as a task on `ex`.
template <typename T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  JoinHandle<T> h;
  h.st_ = std::make_shared<detail::TaskState<T>>();
  detail::launch(ex, h.st_, std::move(body));
  return h;
}

// A set of tasks joined in completion order. Destroying the set aborts its tasks.
template <typename T>
class TaskSet {
 public:
  struct Joined {
    TaskId id;
    std::expected<T, JoinError> result;
  };

  explicit TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)), core_(std::make_unique<detail::TaskSetCore>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    for (auto& t : tasks_) {
      t->set = nullptr;
      t->request_abort();
    }
  }

  TaskId spawn(asio::awaitable<T> body) {
    auto st = std::make_shared<detail::TaskState<T>>();
    st->set = core_.get();
    tasks_.push_back(st);
    detail::launch(ex_, st, std::move(body));
    return st->id;
  }

  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }
  bool contains(TaskId id) const { return find(id) != nullptr; }

  // Requests cancellation of one task at once; the returned awaitable completes
  // when it has ended and its destructors have run. It may be ignored. The
  // task's Cancelled result is still delivered by join_next().
  asio::awaitable<void> abort(TaskId id) {
    auto st = find(id);
    if (!st) return done();
    st->request_abort();
    return wait_one(std::move(st));
  }

  // The same for every task of the set.
  asio::awaitable<void> abort_all() {
    std::vector<std::shared_ptr<detail::TaskState<T>>> all(tasks_.begin(), tasks_.end());
    for (auto& t : all) t->request_abort();
    return wait_all(std::move(all));
  }

  // Aborts every task and waits until all have ended; the set is then empty.
  asio::awaitable<void> shutdown() {
    co_await abort_all();
    while (try_join_next()) {
    }
  }

  // The next finished task; nullopt when the set is empty.
  asio::awaitable<std::optional<Joined>> join_next() {
    for (;;) {
      if (auto j = try_join_next()) co_return j;
      if (tasks_.empty()) co_return std::nullopt;
      detail::Parker p;
      co_await detail::park(core_->join_waiters, p);
    }
  }

  std::optional<Joined> try_join_next() {
    while (!core_->finished.empty()) {
      TaskId id = core_->finished.front();
      core_->finished.pop_front();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if ((*it)->id == id) {
          auto st = *it;
          tasks_.erase(it);
          return Joined{id, std::move(*st->result)};
        }
      }
    }
    return std::nullopt;
  }

  // Select support: a finished task waits to be joined.
  bool ready() const { return !core_->finished.empty(); }
  detail::WaitList& wait_list() const { return core_->join_waiters; }

 private:
  std::shared_ptr<detail::TaskState<T>> find(TaskId id) const {
    for (auto& t : tasks_)
      if (t->id == id) return t;
    return nullptr;
  }
  static asio::awaitable<void> done() { co_return; }
  static asio::awaitable<void> wait_one(std::shared_ptr<detail::TaskState<T>> st) {
    co_await st->wait_finished();
  }
  static asio::awaitable<void> wait_all(std::vector<std::shared_ptr<detail::TaskState<T>>> all) {
    for (auto& t : all) co_await t->wait_finished();
  }

  asio::any_io_executor ex_;
  std::unique_ptr<detail::TaskSetCore> core_;
  std::deque<std::shared_ptr<detail::TaskState<T>>> tasks_;
};

// ---------------------------------------------------------------- blocking pool

// Threads for CPU and file work. run() executes a callable on a pool thread and
// resumes the awaiting coroutine on its own executor (the io thread).
// Abandoning the wait (cancellation, timeout) does not stop the job; it runs to
// its end, and its result is dropped.
//
// A pool may grow: a job whose system call never returns (a read on a hung
// mount, a kernel pipe file) holds its thread for good, and a pool of fixed
// size would end up with every thread so held. So when jobs wait while every
// thread has been on its current job for `busy_for` and has spent less than
// a tenth of that time on a CPU (it waits for the system, it does not
// compute), the pool adds one thread, up to `max_threads`; an added thread
// that stays idle for `idle_for` ends. Computing never grows the pool: a
// burst of short jobs keeps its threads starting new ones, and long jobs
// that compute keep to the threads the CPUs can run, as they always did.
class BlockingPool {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using CpuTime = std::chrono::nanoseconds;
  struct Growth {
    std::size_t max_threads = 128;
    std::chrono::steady_clock::duration busy_for = std::chrono::milliseconds(200);
    std::chrono::steady_clock::duration idle_for = std::chrono::seconds(10);
    // Tests put clocks of their own here (see check_now()): the time, and
    // the CPU time a pool thread (by its id) has used.
    std::function<TimePoint()> now;
    std::function<CpuTime(std::thread::id)> cpu_time;
  };

  // A pool of `threads` threads, no more, no fewer.
  explicit BlockingPool(std::size_t threads);
  // `threads` threads kept, more added as `growth` says.
  BlockingPool(std::size_t threads, Growth growth);
  // Waits until every job queued or running has ended.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <typename F, typename R = std::invoke_result_t<F&>>
  asio::awaitable<std::expected<R, JoinError>> run(F f) {
    struct Job {
      TaskId id = detail::next_task_id();
      std::optional<std::expected<R, JoinError>> result;
      detail::WaitList done;
    };
    auto io = co_await asio::this_coro::executor;
    auto job = std::make_shared<Job>();
    auto work = asio::prefer(io, asio::execution::outstanding_work.tracked);
    submit([job, f = std::move(f), io, work]() mutable {
      std::optional<std::expected<R, JoinError>> r;
      {
        // The callable and its captures end here, on the pool thread, before
        // the waiter can resume: nothing of it outlives the result.
        auto fn = std::move(f);
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            r.emplace();
          } else {
            r.emplace(fn());
          }
        } catch (...) {
          r.emplace(std::unexpected(detail::panic_error(job->id, std::current_exception())));
        }
      }
      // The tracked work travels with the result and ends on the io thread,
      // after the waiter is notified: the io_context cannot finish its run
      // (and be destroyed) while this thread still holds anything of it.
      asio::post(io, [job = std::move(job), r = std::move(r), work = std::move(work)]() mutable {
        job->result = std::move(r);
        job->done.notify_all();
      });
    });
    while (!job->result) {
      detail::Parker p;
      co_await detail::park(job->done, p);
    }
    co_return std::move(*job->result);
  }

  // The threads the pool keeps: what CPU work may use at once.
  std::size_t threads() const { return threads_; }
  // The threads it has now, added ones included.
  std::size_t live_threads() const;
  // Tests: after moving the injected clock, adds a thread or lets idle ones
  // go at once, as the pool would once that time had passed.
  void check_now();

 private:
  template <typename R>
  friend class PoolLane;
  struct Core;
  void submit(std::move_only_function<void()> fn);
  std::size_t threads_;
  std::shared_ptr<Core> core_;
};

// The CPUs this process may run on (its affinity mask), at least one.
std::size_t usable_cpus();

// The process-wide pool: one thread per CPU the process may run on, at
// least two, kept; more added while jobs wait behind threads stuck on theirs.
BlockingPool& default_blocking_pool();

template <typename F>
auto spawn_blocking(F f) {
  return default_blocking_pool().run(std::move(f));
}

}  // namespace platform::rt
