// Coordination: semaphore (with timed acquire), async mutex, once-cell, notify.
// All belong to the io thread (see rt_core.hpp).
#pragma once

#include "platform/rt/rt_core.hpp"

#include <string>

namespace platform::rt {

enum class AcquireError { Closed, Timeout };

inline std::string message(AcquireError e) {
  return e == AcquireError::Closed ? "semaphore closed" : "acquire timed out";
}

namespace detail {
struct SemState;
struct AcquireParker : Parker {
  std::size_t want = 0;
  bool granted = false;
  SemState* sem = nullptr;
  void on_cancelled() override;
};
struct SemState {
  std::size_t available = 0;
  bool closed = false;
  WaitList waiters;  // FIFO of AcquireParker
  void serve() {
    for (;;) {
      auto* p = static_cast<AcquireParker*>(waiters.front());
      if (!p || closed || available < p->want) break;
      available -= p->want;
      p->granted = true;
      p->wake();
    }
  }
};
inline void AcquireParker::on_cancelled() {
  if (sem) sem->serve();
}
}  // namespace detail

// A counting semaphore; waiters are served in the order they started waiting.
class Semaphore {
 public:
  // Holds acquired permits; returns them when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)), n_(std::exchange(o.n_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }
    std::size_t count() const { return n_; }
    // Keeps the permits out of the semaphore for good.
    void forget() {
      st_.reset();
      n_ = 0;
    }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<detail::SemState> st, std::size_t n) : st_(std::move(st)), n_(n) {}
    void release() {
      if (st_ && n_) {
        st_->available += n_;
        st_->serve();
      }
      st_.reset();
      n_ = 0;
    }
    std::shared_ptr<detail::SemState> st_;
    std::size_t n_ = 0;
  };

  explicit Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemState>()) {
    st_->available = permits;
  }

  std::size_t available() const { return st_->available; }
  bool is_closed() const { return st_->closed; }
  void add_permits(std::size_t n) {
    st_->available += n;
    st_->serve();
  }
  // Fails every waiting and future acquire.
  void close() {
    st_->closed = true;
    st_->waiters.notify_all();
  }

  std::optional<Permit> try_acquire(std::size_t n = 1) {
    if (st_->closed || !st_->waiters.empty() || st_->available < n) return std::nullopt;
    st_->available -= n;
    return Permit(st_, n);
  }

  asio::awaitable<std::expected<Permit, AcquireError>> acquire(std::size_t n = 1) {
    auto st = st_;
    if (st->closed) co_return std::unexpected(AcquireError::Closed);
    if (st->waiters.empty() && st->available >= n) {
      st->available -= n;
      co_return Permit(st, n);
    }
    detail::AcquireParker p;
    p.want = n;
    p.sem = st.get();
    co_await detail::park(st->waiters, p);
    if (!p.granted) co_return std::unexpected(AcquireError::Closed);
    co_return Permit(st, n);
  }

  // acquire() bounded by `d` on `clock`; Timeout when it runs out.
  asio::awaitable<std::expected<Permit, AcquireError>> acquire_for(Clock& clock, Clock::duration d,
                                                                   std::size_t n = 1) {
    auto r = co_await with_timeout(clock, d, acquire(n));
    if (!r) co_return std::unexpected(AcquireError::Timeout);
    co_return std::move(*r);
  }

 private:
  std::shared_ptr<detail::SemState> st_;
};

// An async mutex (no data); lock() waits in FIFO order.
class Mutex {
 public:
  using Guard = Semaphore::Permit;
  Mutex() : sem_(1) {}
  asio::awaitable<Guard> lock() {
    auto r = co_await sem_.acquire(1);
    co_return std::move(*r);
  }
  std::optional<Guard> try_lock() { return sem_.try_acquire(1); }
  bool is_locked() const { return sem_.available() == 0; }

 private:
  Semaphore sem_;
};

// A value set at most once; concurrent initialisers wait for the first one.
template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  const T* get() const { return value_ ? &*value_ : nullptr; }
  bool initialized() const { return value_.has_value(); }
  // Stores `v` unless a value is already there (or being made); false then.
  bool set(T v) {
    if (value_ || initializing_) return false;
    value_.emplace(std::move(v));
    waiters_.notify_all();
    return true;
  }

  // The value, running `init` (a callable returning awaitable<T>) when there is
  // none. If `init` throws, the exception propagates and a waiting caller runs
  // its own initialiser.
  template <typename F>
  asio::awaitable<std::reference_wrapper<const T>> get_or_init(F init) {
    for (;;) {
      if (value_) co_return std::cref(*value_);
      if (!initializing_) {
        initializing_ = true;
        try {
          T v = co_await init();
          value_.emplace(std::move(v));
        } catch (...) {
          initializing_ = false;
          waiters_.notify_one();
          throw;
        }
        initializing_ = false;
        waiters_.notify_all();
        co_return std::cref(*value_);
      }
      detail::Parker p;
      co_await detail::park(waiters_, p);
    }
  }

 private:
  std::optional<T> value_;
  bool initializing_ = false;
  detail::WaitList waiters_;
};

// Wakes waiting coroutines. notify_one() leaves a permit when nobody waits, so
// the next notified() completes at once; notify_waiters() wakes all current ones.
class Notify {
 public:
  void notify_one() {
    if (waiters_.notify_one()) return;
    permit_ = true;
    watchers_.notify_all();
  }
  void notify_waiters() { waiters_.notify_all(); }
  asio::awaitable<void> notified() {
    if (permit_) {
      permit_ = false;
      co_return;
    }
    detail::Parker p;
    co_await detail::park(waiters_, p);
  }
  // Select support: a stored permit is consumed with take_permit().
  bool ready() const { return permit_; }
  bool take_permit() { return std::exchange(permit_, false); }
  detail::WaitList& wait_list() { return watchers_; }

 private:
  bool permit_ = false;
  detail::WaitList waiters_;
  detail::WaitList watchers_;  // selects: woken when a permit is stored
};

}  // namespace platform::rt
