// Core of the async toolkit: parking of coroutines on wait lists, clocks and
// sleeping, and timeouts.
//
// Threading model: every primitive of platform::rt belongs to the one thread
// that runs the io_context (the "io thread"). Nothing here takes a lock; code on
// another thread reaches these objects only by posting to the io executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::rt {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

namespace detail {

class Parker;
class WaitList;

// One entry of a wait list; a parked coroutine owns one node per list it waits on.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  WaitList* list = nullptr;
  Parker* owner = nullptr;
};

// FIFO of parked coroutines. Waking a node removes every node of its parker from
// every list, so a parker is woken at most once.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  void push_back(WaitNode* n);
  void remove(WaitNode* n);
  // The parker at the front, or nullptr.
  Parker* front() const { return head_ ? head_->owner : nullptr; }
  // Wakes the front parker; false when the list was empty.
  bool notify_one();
  void notify_all();
  // Wakes every parker waiting now and resumes each of them on this thread
  // before returning, instead of through the io_context: one trip through
  // the scheduler less per wake-up. Only for a completion handler that wakes
  // its waiters as its last act, called from the io_context itself (never
  // from inside a coroutine). A parker that waits again while it runs is
  // left waiting. Wake-ups it makes in turn go through the io_context.
  void notify_all_here();
  // Visits parkers in order; the visitor may wake (and so remove) the visited one.
  template <typename F>
  void for_each(F&& f) const {
    WaitNode* n = head_;
    while (n) {
      WaitNode* next = n->next;
      f(n->owner);
      n = next;
    }
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

class ParkService;

// A coroutine waiting for a wake-up. Lives in the waiting coroutine's frame.
// Subclasses carry hand-off data (a value to send, permits granted, ...).
class Parker {
 public:
  Parker() { first_.owner = this; }
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;
  virtual ~Parker();

  // Enqueue on another list (for waits on several lists at once).
  void also_wait_on(WaitList& list);
  // Completes the wait successfully; no effect once completed.
  void wake();
  bool woken() const { return woken_; }
  bool pending() const { return static_cast<bool>(resume_); }

  // Internal: used by park().
  void arm(WaitList* first, std::move_only_function<void(boost::system::error_code)> resume,
           asio::cancellation_slot slot, ParkService* service);
  void cancel();
  void destroy_handler();  // io_context shutdown: drop without resuming

 protected:
  // Called after a cancellation removed this parker from its lists.
  virtual void on_cancelled() {}

 private:
  void unlink_all();
  void finish(boost::system::error_code ec);

  // The node on the first list is its own: nearly every wait is on one
  // list, and a wait then allocates nothing. The nodes on further lists
  // are kept for the parker's next waits.
  WaitNode first_;
  std::vector<std::unique_ptr<WaitNode>> more_;
  std::vector<WaitList*> pending_lists_;
  std::move_only_function<void(boost::system::error_code)> resume_;
  asio::cancellation_slot slot_;
  ParkService* service_ = nullptr;
  bool woken_ = false;
  friend class ParkService;
  friend class WaitList;
};

// Tracks parked coroutines of one execution context so that destroying the
// io_context frees them (as it frees its own pending operations).
class ParkService : public asio::execution_context::service {
 public:
  using key_type = ParkService;
  static inline asio::execution_context::id id;
  explicit ParkService(asio::execution_context& ctx);
  void add(Parker* p);
  void remove(Parker* p);
  bool shutting_down() const { return shutting_down_; }

 private:
  void shutdown() override;
  std::vector<Parker*> parked_;
  bool shutting_down_ = false;
};

ParkService* park_service_for(const asio::any_io_executor& ex);

// Suspends the calling coroutine until `p` is woken. Cancellation (per-operation
// cancellation of the awaiting coroutine) removes it and throws
// system_error(operation_aborted).
asio::awaitable<void> park(WaitList& list, Parker& p);
// The same, waiting on several lists; any of them wakes it.
asio::awaitable<void> park_any(const std::vector<WaitList*>& lists, Parker& p);

}  // namespace detail

// ---------------------------------------------------------------- clocks

// Time source and sleeping. Everything with a timeout, ladder or jitter takes a
// Clock so tests can run it on a ManualClock.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using system_time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual system_time_point system_now() const = 0;
  // Completes at or after `t`; cancellable (throws operation_aborted).
  virtual asio::awaitable<void> sleep_until(time_point t) = 0;
  asio::awaitable<void> sleep_for(duration d);
  // The same for a sleep raced against other work (a time limit): true once
  // `t` is reached, false when cancelled first. Losing the race is its
  // common end, and a thrown operation_aborted costs many times the wait
  // itself, so a clock that can should end it without one.
  virtual asio::awaitable<bool> sleep_until_or_cancelled(time_point t);
};

// The process clocks (steady_clock / system_clock), sleeping on Asio timers.
class RealClock final : public Clock {
 public:
  time_point now() const override;
  system_time_point system_now() const override;
  asio::awaitable<void> sleep_until(time_point t) override;
  asio::awaitable<bool> sleep_until_or_cancelled(time_point t) override;
};

// The shared real clock.
Clock& real_clock();

// A clock that only moves when told. Sleepers due after an advance are woken
// (resumed through the io_context, so run it afterwards).
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(time_point start, system_time_point system_start);
  ~ManualClock() override;

  time_point now() const override { return now_; }
  system_time_point system_now() const override;
  asio::awaitable<void> sleep_until(time_point t) override;

  void advance(duration d);
  void set(time_point t);
  // Moves to the earliest pending sleeper's deadline; false when none sleeps.
  bool advance_to_next();
  std::size_t sleepers() const { return sleepers_.size(); }
  // The earliest pending sleeper's deadline; none when nobody sleeps. Lets a
  // test move the clock only once the timer it means to fire has been set.
  std::optional<time_point> next_deadline() const;

 private:
  void wake_due();
  time_point start_;
  time_point now_;
  system_time_point system_start_;
  detail::WaitList sleepers_;
};

// Runs `io` until it has nothing left to do, moving `clock` to the next sleeper's
// deadline whenever every coroutine is blocked. Only for tests whose waits are
// all on `clock` or on rt primitives (not on real I/O).
void run_auto_advance(asio::io_context& io, ManualClock& clock);

// ---------------------------------------------------------------- timeouts

// The error of an operation that ran out of time.
struct Elapsed {
  std::string message() const { return "deadline has elapsed"; }
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

namespace detail {
template <typename T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> a) {
  co_return std::optional<T>(co_await std::move(a));
}
// A time limit's sleep ended the race: it failed, or it was cancelled with
// the whole wait (which goes on as operation_aborted), or the limit passed.
inline void throw_unless_elapsed(const std::exception_ptr& e, bool reached) {
  if (e) std::rethrow_exception(e);
  if (!reached) throw boost::system::system_error(asio::error::operation_aborted);
}
}  // namespace detail

// Runs `op` with a time limit measured on `clock`. When the limit passes first,
// `op` is cancelled (its destructors have run when this returns) and the
// result is Elapsed. An exception from `op` propagates.
template <typename T>
asio::awaitable<std::expected<T, Elapsed>> with_timeout(Clock& clock, Clock::duration d,
                                                        asio::awaitable<T> op) {
  namespace ex = asio::experimental;
  auto exec = co_await asio::this_coro::executor;
  const Clock::time_point limit = clock.now() + d;
  if constexpr (std::is_void_v<T>) {
    auto [order, e0, e1, reached] =
        co_await ex::make_parallel_group(asio::co_spawn(exec, std::move(op), asio::deferred),
                                         asio::co_spawn(exec, clock.sleep_until_or_cancelled(limit), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return std::expected<void, Elapsed>();
    }
    detail::throw_unless_elapsed(e1, reached);
    co_return std::unexpected(Elapsed{});
  } else {
    auto [order, e0, r0, e1, reached] =
        co_await ex::make_parallel_group(
            asio::co_spawn(exec, detail::wrap_optional(std::move(op)), asio::deferred),
            asio::co_spawn(exec, clock.sleep_until_or_cancelled(limit), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return std::expected<T, Elapsed>(std::move(*r0));
    }
    detail::throw_unless_elapsed(e1, reached);
    co_return std::unexpected(Elapsed{});
  }
}

// The same on the real clock.
template <typename T>
asio::awaitable<std::expected<T, Elapsed>> with_timeout(asio::awaitable<T> op, Clock::duration d) {
  return with_timeout(real_clock(), d, std::move(op));
}

template <typename T>
asio::awaitable<std::expected<T, Elapsed>> with_timeout(Clock& clock, asio::awaitable<T> op,
                                                        Clock::duration d) {
  return with_timeout(clock, d, std::move(op));
}

}  // namespace platform::rt
