/*
 * Suspends coroutines on linked wait lists and resumes them later, and builds a real and a
 * hand-driven clock. park() and park_any() store the suspended coroutine as a handler in a Parker
 * and link its nodes into the given WaitLists. A wake, a cancellation or the shutdown of the
 * execution context then takes the handler out, so one wait ends once. Resumption is normally
 * posted to the waiter's executor; only notify_all_here() runs it in place. ManualClock keeps its
 * sleepers in such a list and wakes them as its time is moved.
 */
#include "platform/rt/rt_core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>

namespace platform::rt {
namespace detail {

// ---------------------------------------------------------------- WaitList

WaitList::~WaitList() {
  // The object waited on is going away: its waiters are cancelled.
  while (head_) {
    Parker* p = head_->owner;
    // cancel() unlinks the node even when the parker has no handler left, which is what lets this
    // loop end.
    p->cancel();
  }
}

void WaitList::push_back(WaitNode* n) {
  n->list = this;
  n->prev = tail_;
  n->next = nullptr;
  if (tail_) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  ++size_;
}

void WaitList::remove(WaitNode* n) {
  // A node that is unlinked or on another list is left alone, so unlinking twice does not upset
  // size_.
  if (n->list != this) return;
  if (n->prev) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
  n->list = nullptr;
  --size_;
}

bool WaitList::notify_one() {
  if (!head_) return false;
  // wake() unlinks the parker itself, so the next call reaches the next waiter.
  head_->owner->wake();
  return true;
}

void WaitList::notify_all() {
  while (head_) head_->owner->wake();
}

namespace {
// Set while notify_all_here wakes its parkers: their resumption then runs
// the waiting coroutine at once. Cleared while one runs, so that what it
// wakes goes through the io_context and the stack stays one level deep.
thread_local bool resume_here = false;
}  // namespace

void WaitList::notify_all_here() {
  // Those waiting now: one that runs and waits here again is not woken twice.
  WaitList now;
  while (head_) {
    WaitNode* n = head_;
    remove(n);
    // The node now names the local list as its own, so a parker destroyed or cancelled by an
    // earlier one's resumption still unlinks from the right place.
    now.push_back(n);
  }
  struct Here {
    // The old value is put back, as a coroutine resumed in place may call notify_all_here()
    // itself.
    bool outer = resume_here;
    Here() { resume_here = true; }
    ~Here() { resume_here = outer; }
  } here;
  while (now.head_) now.head_->owner->wake();
}

// ---------------------------------------------------------------- Parker

Parker::~Parker() {
  unlink_all();
  // A handler is still held when the parker is destroyed in mid-wait. The slot and the service
  // must forget this parker before its memory goes.
  if (resume_) {
    slot_.clear();
    if (service_) service_->remove(this);
    auto r = std::move(resume_);
    resume_ = nullptr;
  }
}

void Parker::also_wait_on(WaitList& list) {
  pending_lists_.push_back(&list);
}

void Parker::unlink_all() {
  if (first_.list) first_.list->remove(&first_);
  for (auto& n : more_) {
    if (n->list) n->list->remove(n.get());
  }
}

// Stores the handler and links the parker into the first list and those from also_wait_on(). With
// three lists, first_ takes one and two nodes of more_ take the others.
void Parker::arm(WaitList* first, std::move_only_function<void(boost::system::error_code)> resume,
                 asio::cancellation_slot slot, ParkService* service) {
  woken_ = false;
  resume_ = std::move(resume);
  service_ = service;
  // The first list takes the parker's own node, the others the nodes after
  // it: nothing is gathered in a vector of its own, as nearly every wait is
  // on one list.
  while (more_.size() < pending_lists_.size()) {
    // Nodes are allocated one by one because the lists keep raw pointers to them, which must
    // survive growth of the vector. They are reused by later waits.
    more_.push_back(std::make_unique<WaitNode>());
    more_.back()->owner = this;
  }
  if (service_ && service_->shutting_down()) {
    pending_lists_.clear();
    // The parker may live in the coroutine that this destroys, so no member is touched afterwards.
    destroy_handler();
    return;
  }
  if (service_) service_->add(this);
  first->push_back(&first_);
  for (std::size_t i = 0; i < pending_lists_.size(); ++i) pending_lists_[i]->push_back(more_[i].get());
  pending_lists_.clear();
  if (slot.is_connected()) {
    slot_ = slot;
    Parker* self = this;
    slot_.assign([self](asio::cancellation_type type) {
      Parker* p = self;  // the slot's copy of this lambda is destroyed by cancel()
      if (type != asio::cancellation_type::none) p->cancel();
    });
  }
}

void Parker::wake() {
  if (woken_ || !resume_) return;
  woken_ = true;
  // All lists are left before the handler runs, so a wait on several lists is ended by the first
  // wake.
  unlink_all();
  finish({});
}

void Parker::cancel() {
  if (!resume_) {
    unlink_all();
    return;
  }
  unlink_all();
  finish(asio::error::operation_aborted);
  on_cancelled();
}

void Parker::finish(boost::system::error_code ec) {
  if (slot_.is_connected()) {
    slot_.clear();
    slot_ = asio::cancellation_slot();
  }
  if (service_) {
    service_->remove(this);
    if (service_->shutting_down()) {
      // During shutdown the coroutine is destroyed, not resumed.
      destroy_handler();
      return;
    }
  }
  // The handler is moved out first, since running it may destroy this parker or arm it again.
  auto r = std::move(resume_);
  resume_ = nullptr;
  if (r) r(ec);
}

void Parker::destroy_handler() {
  auto r = std::move(resume_);
  resume_ = nullptr;
  // Destroying the handler destroys the coroutine chain that waits here.
}

// ---------------------------------------------------------------- ParkService

ParkService::ParkService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

void ParkService::add(Parker* p) { parked_.push_back(p); }

void ParkService::remove(Parker* p) {
  // Searches from the newest wait. With a, b, c parked and b sought, it.base() points at c and
  // std::next(it).base() at b, the element to erase.
  auto it = std::find(parked_.rbegin(), parked_.rend(), p);
  if (it != parked_.rend()) parked_.erase(std::next(it).base());
}

void ParkService::shutdown() {
  // Set before any handler is destroyed: destructors in those coroutines may wake other parkers,
  // and finish() must then drop their handlers too.
  shutting_down_ = true;
  while (!parked_.empty()) {
    Parker* p = parked_.back();
    parked_.pop_back();
    // The parker is already out of parked_, so its destructor need not call back here. The loop
    // reads back() afresh each time, as destroying one coroutine can remove other parkers.
    p->service_ = nullptr;
    p->unlink_all();
    if (p->slot_.is_connected()) {
      p->slot_.clear();
      p->slot_ = asio::cancellation_slot();
    }
    p->destroy_handler();
  }
}

ParkService* park_service_for(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return &asio::use_service<ParkService>(ctx);
}

namespace {

// Needs at least one list, since lists[0] is read unconditionally.
template <typename Lists>
asio::awaitable<void> park_impl(const Lists& lists, Parker& p) {
  for (std::size_t i = 1; i < lists.size(); ++i) p.also_wait_on(*lists[i]);
  WaitList* first = lists[0];
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [first, &p](auto handler) {
        // The slot and executor are read before the handler is moved into the callback below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        ParkService* svc = park_service_for(ex);
        p.arm(first,
              [h = std::move(handler), ex](boost::system::error_code ec) mutable {
                if (resume_here) {
                  struct Nested {
                    // This branch is entered only with the flag set, so restoring it to true is
                    // right for the remaining waiters.
                    Nested() { resume_here = false; }
                    ~Nested() { resume_here = true; }
                  } nested;
                  std::move(h)(ec);
                  return;
                }
                // Posting lets the waking code finish first: ChannelState::take() can wake a
                // sender halfway through its work without that sender running inside it.
                asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
              },
              slot, svc);
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> park(WaitList& list, Parker& p) {
  const std::array<WaitList*, 1> lists{&list};
  co_await park_impl(lists, p);
}

asio::awaitable<void> park_any(const std::vector<WaitList*>& lists, Parker& p) {
  co_await park_impl(lists, p);
}

}  // namespace detail

// ---------------------------------------------------------------- clocks

asio::awaitable<void> Clock::sleep_for(duration d) {
  co_await sleep_until(now() + d);
}

asio::awaitable<bool> Clock::sleep_until_or_cancelled(time_point t) {
  try {
    co_await sleep_until(t);
  } catch (const boost::system::system_error& e) {
    // Only a cancelled wait becomes false; other errors still reach the caller.
    if (e.code() != asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

RealClock::time_point RealClock::now() const { return std::chrono::steady_clock::now(); }

RealClock::system_time_point RealClock::system_now() const {
  return std::chrono::system_clock::now();
}

asio::awaitable<void> RealClock::sleep_until(time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> RealClock::sleep_until_or_cancelled(time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  // The error arrives as a value, so a cancelled sleep costs no exception here.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec && ec != asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return !ec;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

namespace {
// Carries the deadline. The casts from Parker below rely on sleepers_ holding nothing but this
// type.
struct SleepParker : detail::Parker {
  Clock::time_point until;
};
}  // namespace

ManualClock::ManualClock()
    : ManualClock(time_point(std::chrono::hours(1)),
                  system_time_point(std::chrono::seconds(1'700'000'000))) {}

ManualClock::ManualClock(time_point start, system_time_point system_start)
    : start_(start), now_(start), system_start_(system_start) {}

ManualClock::~ManualClock() = default;

ManualClock::system_time_point ManualClock::system_now() const {
  // System time moves in step with the steady time: after advance() by 90 seconds it is 90 seconds
  // past system_start_.
  return system_start_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

asio::awaitable<void> ManualClock::sleep_until(time_point t) {
  if (t <= now_) co_return;
  SleepParker p;
  p.until = t;
  co_await detail::park(sleepers_, p);
}

void ManualClock::advance(duration d) {
  // Time jumps in one step: sleepers due after 3 and 7 seconds both see 10 after an advance of 10.
  now_ += d;
  wake_due();
}

void ManualClock::set(time_point t) {
  // An earlier time is ignored, so set() does not turn the clock back.
  if (t > now_) now_ = t;
  wake_due();
}

std::optional<ManualClock::time_point> ManualClock::next_deadline() const {
  std::optional<time_point> next;
  sleepers_.for_each([&](detail::Parker* p) {
    auto* s = static_cast<SleepParker*>(p);
    if (!next || s->until < *next) next = s->until;
  });
  return next;
}

bool ManualClock::advance_to_next() {
  const std::optional<time_point> next = next_deadline();
  if (!next) return false;
  // A deadline already passed leaves the time as it is, and its sleeper is still woken below.
  if (*next > now_) now_ = *next;
  wake_due();
  return true;
}

void ManualClock::wake_due() {
  // Wake in deadline order (stable for equal deadlines).
  std::vector<SleepParker*> due;
  // Sleepers are gathered first, because wake() unlinks them from the list being walked.
  sleepers_.for_each([&](detail::Parker* p) {
    auto* s = static_cast<SleepParker*>(p);
    if (s->until <= now_) due.push_back(s);
  });
  std::stable_sort(due.begin(), due.end(),
                   [](SleepParker* a, SleepParker* b) { return a->until < b->until; });
  for (auto* s : due) s->wake();
}

// Runs ready work until none is left, then jumps to the next deadline. With sleepers at 5 and 9
// seconds, all work following the first wake is done before time moves to 9. Returns when nothing
// is ready and nobody sleeps on the clock, even if coroutines still wait elsewhere.
void run_auto_advance(asio::io_context& io, ManualClock& clock) {
  for (;;) {
    // poll() stops the context once it runs out of work, and a stopped context runs nothing until
    // restarted.
    io.restart();
    if (io.poll() > 0) continue;
    if (!clock.advance_to_next()) break;
  }
}

}  // namespace platform::rt
