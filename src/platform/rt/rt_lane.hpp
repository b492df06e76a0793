// A pool lane: a stream of small CPU jobs handed to the blocking pool in
// bursts, for producers that submit many at a high rate.
#pragma once

#include "platform/rt/rt_task.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::rt {

// A stream of small jobs for the pool, run in submission order by at most as
// many pool jobs as the pool has threads. Items queue up without waking a
// thread until the io thread waits for one of them or a batch has gathered; a
// running job then takes everything queued, so a burst costs a few thread
// wake-ups instead of one per item. A result is posted back to the io thread
// only when the io thread already waits for it, and those results go back
// together (see drain); one that is ready first is taken without a round
// trip. An item's function, with what it holds, is destroyed before its
// result is ready, so a caller may take back what it lent to the job once
// the result is there. Submit and await from the io thread only.
template <typename R>
class PoolLane {
  enum : int { kPending, kWaiting, kReady };
  // Queued items that start a job without anybody waiting yet.
  static constexpr std::size_t kBatch = 8;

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
  struct State {
    State(asio::any_io_executor io_, BlockingPool& pool_) : io(std::move(io_)), pool(pool_) {}
    asio::any_io_executor io;
    BlockingPool& pool;
    std::mutex mutex;
    std::deque<Item> queue;
    std::size_t running = 0;
  };

 public:
  // One submitted job's result; awaited once, on the io thread.
  class Ticket {
   public:
    asio::awaitable<std::expected<R, JoinError>> get() {
      if (slot_->state.load(std::memory_order_acquire) != kReady) {
        bool start = false;
        {
          std::lock_guard lock(state_->mutex);
          if (state_->running == 0 && !state_->queue.empty()) {
            ++state_->running;
            start = true;
          }
        }
        if (start) start_job(state_);
        int expected = kPending;
        if (slot_->state.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel)) {
          while (!slot_->woken) {
            detail::Parker p;
            co_await detail::park(slot_->done, p);
          }
        }
      }
      co_return std::move(*slot_->result);
    }

   private:
    friend class PoolLane;
    Ticket(std::shared_ptr<Slot> slot, std::shared_ptr<State> state) : slot_(std::move(slot)), state_(std::move(state)) {}
    std::shared_ptr<Slot> slot_;
    std::shared_ptr<State> state_;
  };

  PoolLane(asio::any_io_executor io, BlockingPool& pool) : state_(std::make_shared<State>(std::move(io), pool)) {}

  template <typename F>
  Ticket submit(F f) {
    auto slot = std::make_shared<Slot>();
    bool start = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->queue.push_back(Item{slot, std::move(f)});
      if (state_->queue.size() >= kBatch && state_->running < state_->pool.threads()) {
        ++state_->running;
        start = true;
      }
    }
    if (start) start_job(state_);
    return Ticket(std::move(slot), state_);
  }

 private:
  // Work is tracked while a job runs, so the io thread cannot finish its run
  // before a result it waits for has been posted back.
  static void start_job(const std::shared_ptr<State>& state) {
    auto work = asio::prefer(state->io, asio::execution::outstanding_work.tracked);
    state->pool.submit([state, work]() { drain(*state, work); });
  }

  // Results somebody already waits for are posted back together: once the
  // queue has run dry, or after kBatch more items, whichever comes first. The
  // waiting io thread is then woken once for a run of results and takes the
  // rest of them ready, instead of sleeping and waking again per item; a
  // result waits at most kBatch items for its wake-up.
  template <typename Work>
  static void drain(State& state, const Work& work) {
    std::vector<std::shared_ptr<Slot>> wake;
    std::size_t since_first = 0;  // items finished since `wake` got its first slot
    auto flush = [&] {
      if (wake.empty()) return;
      asio::post(work, [slots = std::move(wake)]() {
        for (const auto& slot : slots) {
          slot->woken = true;
          slot->done.notify_all();
        }
      });
      wake = {};
      since_first = 0;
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

  std::shared_ptr<State> state_;
};

}  // namespace platform::rt
