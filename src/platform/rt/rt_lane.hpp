// A pool lane: a stream of small CPU jobs handed to the blocking pool in
// bursts, for producers that submit many at a high rate.
#pragma once

#include "platform/rt/rt_task.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace platform::rt {

// A stream of small jobs for the pool, run in submission order by at most as
// many pool jobs as the pool has threads. Items queue up without waking a
// thread until the io thread waits for one of them or a batch has gathered; a
// running job then takes everything queued, so a burst costs a few thread
// wake-ups instead of one per item. A result is handed back to the io thread
// only when the io thread already waits for it, and those results go back
// together with one wake-up (see drain); one that is ready first is taken
// without a round trip. An item's function, with what it holds, is destroyed before its
// result is ready, so a caller may take back what it lent to the job once
// the result is there. Submit and await from the io thread only.
template <typename R>
class PoolLane {
  enum : int { kPending, kWaiting, kReady };
  // Queued items that start a job without anybody waiting yet, and the run
  // of results handed back with one wake-up. Where the io thread and the
  // pool share a CPU, each hand-back costs a pair of thread switches (some
  // microseconds with the caches they cool), so a run is as long as a
  // socket reader's read-ahead.
  static constexpr std::size_t kBatch = 16;

  struct Slot {
    TaskId id = detail::next_task_id();
    std::optional<std::expected<R, JoinError>> result;  // written before `state` becomes kReady
    std::atomic<int> state{kPending};
    bool woken = false;     // io thread only
    detail::WaitList done;  // io thread only
  };
  struct Item {
    std::shared_ptr<Slot> slot;
    std::move_only_function<R()> fn;
  };
  // What the pool's jobs and the io thread share.
  struct State {
    explicit State(BlockingPool& pool_) : pool(pool_), bell_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
      if (bell_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~State() { ::close(bell_fd); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    BlockingPool& pool;
    std::mutex mutex;
    std::deque<Item> queue;
    std::size_t running = 0;
    // Results whose waiter is parked, not yet taken by the io thread.
    std::vector<std::shared_ptr<Slot>> ready;
    // The bell was rung since the io thread last took `ready`: rung again
    // only after that, so a thread that is already woken is not woken twice.
    bool rung = false;
    const int bell_fd;  // an eventfd; open as long as anything may ring it
  };
  // The io thread's side: the bell's descriptor on the io_context and the
  // parked waiters. The state outlives it, so the descriptor is let go
  // (never closed by asio) before the eventfd closes.
  struct Bell : std::enable_shared_from_this<Bell> {
    Bell(asio::any_io_executor io, BlockingPool& pool)
        : state(std::make_shared<State>(pool)), descriptor(io, state->bell_fd) {}
    ~Bell() {
      // Cancels a pending wait; its handler holds no part of this.
      (void)descriptor.release();
    }
    std::shared_ptr<State> state;
    asio::posix::stream_descriptor descriptor;
    std::size_t parked = 0;
    bool listening = false;

    // Keeps one wait for the bell pending while anybody is parked. A ring
    // whose edge came while no wait was pending is lost to the io_context,
    // but its results are still in `ready` with the bell marked rung: they
    // are taken here before waiting.
    void listen() {
      if (listening) return;
      bool missed = false;
      {
        std::lock_guard lock(state->mutex);
        missed = state->rung;
      }
      if (missed) take_ready();
      listening = true;
      descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                            [weak = this->weak_from_this()](boost::system::error_code ec) {
                              auto self = weak.lock();
                              if (!self) return;
                              self->listening = false;
                              if (ec == asio::error::operation_aborted) return;
                              self->take_ready();
                              if (self->parked > 0) self->listen();
                            });
    }

    // Wakes the waiters of every result handed back so far.
    void take_ready() {
      // Emptied before `ready` is taken: a ring after this is a new edge.
      std::uint64_t count = 0;
      (void)!::read(state->bell_fd, &count, sizeof count);
      std::vector<std::shared_ptr<Slot>> slots;
      {
        std::lock_guard lock(state->mutex);
        slots.swap(state->ready);
        state->rung = false;
      }
      for (const auto& slot : slots) {
        slot->woken = true;
        slot->done.notify_all();
      }
    }
  };

 public:
  // The items that start a job by themselves, and the longest run of
  // results handed back with one wake-up.
  static constexpr std::size_t batch = kBatch;

  // One submitted job's result, awaited on the io thread; once given, it is
  // moved out.
  class Ticket {
   public:
    asio::awaitable<std::expected<R, JoinError>> get() {
      if (slot_->state.load(std::memory_order_acquire) != kReady) {
        State& state = *bell_->state;
        bool start = false;
        {
          std::lock_guard lock(state.mutex);
          if (state.running == 0 && !state.queue.empty()) {
            ++state.running;
            start = true;
          }
        }
        if (start) start_job(bell_->state);
        // A waiter cancelled before its result came back left the slot
        // waiting: awaiting again waits for the same hand-back.
        int expected = kPending;
        if (slot_->state.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel) ||
            (expected == kWaiting && !slot_->woken)) {
          ++bell_->parked;
          struct Unpark {
            Bell& bell;
            ~Unpark() { --bell.parked; }
          } unpark{*bell_};
          bell_->listen();
          while (!slot_->woken) {
            detail::Parker p;
            co_await detail::park(slot_->done, p);
          }
        }
      }
      co_return std::move(*slot_->result);
    }
    // The result when it is there already, for a caller that can then go on
    // without waiting (and without a coroutine of its own); null before.
    // What it points to may be moved out: the ticket is spent then.
    std::expected<R, JoinError>* ready_result() {
      if (slot_->state.load(std::memory_order_acquire) != kReady) return nullptr;
      return &*slot_->result;
    }

   private:
    friend class PoolLane;
    Ticket(std::shared_ptr<Slot> slot, std::shared_ptr<Bell> bell) : slot_(std::move(slot)), bell_(std::move(bell)) {}
    std::shared_ptr<Slot> slot_;
    std::shared_ptr<Bell> bell_;
  };

  PoolLane(asio::any_io_executor io, BlockingPool& pool) : bell_(std::make_shared<Bell>(std::move(io), pool)) {}

  template <typename F>
  Ticket submit(F f) {
    auto slot = std::make_shared<Slot>();
    State& state = *bell_->state;
    bool start = false;
    {
      std::lock_guard lock(state.mutex);
      state.queue.push_back(Item{slot, std::move(f)});
      if (state.queue.size() >= kBatch && state.running < state.pool.threads()) {
        ++state.running;
        start = true;
      }
    }
    if (start) start_job(bell_->state);
    return Ticket(std::move(slot), bell_);
  }

 private:
  static void start_job(const std::shared_ptr<State>& state) {
    state->pool.submit([state]() { drain(*state); });
  }

  // Results somebody already waits for are handed back together: once the
  // queue has run dry, or after kBatch more items, whichever comes first. The
  // waiting io thread is then woken once for a run of results and takes the
  // rest of them ready, instead of sleeping and waking again per item; a
  // result waits at most kBatch items for its wake-up. The wake-up is an
  // eventfd write made with no lock held: a post to the io_context would
  // wake the io thread while holding the io_context's own lock, and on a
  // shared CPU the woken io thread would then wait for this thread to let
  // go of it.
  static void drain(State& state) {
    std::vector<std::shared_ptr<Slot>> wake;
    std::size_t since_first = 0;  // items finished since `wake` got its first slot
    auto flush = [&] {
      if (wake.empty()) return;
      bool ring = false;
      {
        std::lock_guard lock(state.mutex);
        if (state.ready.empty()) state.ready.swap(wake);
        else state.ready.insert(state.ready.end(), std::make_move_iterator(wake.begin()), std::make_move_iterator(wake.end()));
        ring = !state.rung;
        state.rung = true;
      }
      wake.clear();
      since_first = 0;
      if (ring) {
        const std::uint64_t one = 1;
        // Fails only when the counter is full, when it is rung already.
        (void)!::write(state.bell_fd, &one, sizeof one);
      }
    };
    for (;;) {
      Item item;
      bool idle = false;
      {
        std::lock_guard lock(state.mutex);
        if (state.queue.empty()) {
          --state.running;
          idle = true;
        } else {
          item = std::move(state.queue.front());
          state.queue.pop_front();
        }
      }
      if (idle) {
        flush();
        return;
      }
      try {
        item.slot->result.emplace(item.fn());
      } catch (...) {
        item.slot->result.emplace(std::unexpected(detail::panic_error(item.slot->id, std::current_exception())));
      }
      item.fn = nullptr;
      if (!wake.empty()) ++since_first;
      if (item.slot->state.exchange(kReady, std::memory_order_acq_rel) == kWaiting) wake.push_back(std::move(item.slot));
      if (since_first >= kBatch) flush();
    }
  }

  std::shared_ptr<Bell> bell_;
};

}  // namespace platform::rt
