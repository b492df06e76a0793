// Channels: bounded and unbounded multi-producer queues, oneshot, watch and
// broadcast. All belong to the io thread (see rt_core.hpp).
#pragma once

#include "platform/rt/rt_core.hpp"

#include <cstdint>
#include <deque>
#include <string>

namespace platform::rt {

// Error of a send on a closed channel; gives the value back.
template <typename T>
struct SendError {
  T value;
  std::string message() const { return "channel closed"; }
};

// Error of try_send: the channel was full or closed; gives the value back.
template <typename T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
  bool full() const { return kind == Kind::Full; }
  bool closed() const { return kind == Kind::Closed; }
  std::string message() const {
    return kind == Kind::Full ? "no available capacity" : "channel closed";
  }
};

// Error of a non-waiting receive.
enum class TryRecvError { Empty, Closed };

// ---------------------------------------------------------------- bounded / unbounded

namespace detail {

template <typename T>
struct SendParker : Parker {
  std::optional<T> value;  // handed to the buffer when room appears
};

// A wait for a number of free slots: woken only once that many are free.
struct RoomParker : Parker {
  explicit RoomParker(std::size_t n) : need(n) {}
  std::size_t need;
};

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::size_t capacity;  // 0 = unbounded
  std::deque<T> buffer;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;
  WaitList recv_waiters;  // receivers and selects: woken on item or close
  WaitList send_waiters;  // senders waiting for room, FIFO, hold their value
  WaitList room_waiters;  // selects waiting for room: woken whenever a slot frees
  WaitList sized_room_waiters;  // RoomParkers: woken once their number is free

  bool bounded() const { return capacity != 0; }
  std::size_t free_slots() const {
    if (!bounded()) return SIZE_MAX;
    return buffer.size() >= capacity ? 0 : capacity - buffer.size();
  }
  void close() {
    if (closed) return;
    closed = true;
    // Waiting senders get their value back with an error.
    send_waiters.notify_all();
    recv_waiters.notify_all();
    room_waiters.notify_all();
    sized_room_waiters.notify_all();
  }
  // Moves waiting senders' values into freed slots, in the order they waited.
  void admit_waiting_senders() {
    while (!closed && buffer.size() < capacity) {
      Parker* p = send_waiters.front();
      if (!p) break;
      auto* sp = static_cast<SendParker<T>*>(p);
      buffer.push_back(std::move(*sp->value));
      sp->value.reset();
      sp->wake();
      recv_waiters.notify_all();
    }
  }
  std::optional<T> take() {
    if (buffer.empty()) return std::nullopt;
    T v = std::move(buffer.front());
    buffer.pop_front();
    if (bounded()) {
      admit_waiting_senders();
      if (!room_waiters.empty()) room_waiters.notify_all();
      // A producer that waits for several slots is not woken for each one.
      if (!sized_room_waiters.empty())
        sized_room_waiters.for_each([this](Parker* p) {
          if (free_slots() >= static_cast<RoomParker*>(p)->need) p->wake();
        });
    }
    return v;
  }
  void push(T v) {
    buffer.push_back(std::move(v));
    recv_waiters.notify_all();
  }
};

}  // namespace detail

template <typename T>
class Receiver;

// Sending half of a channel (bounded or unbounded). Copyable; the channel
// closes for the receiver when the last sender is gone.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) ++st_->senders;
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return static_cast<bool>(st_); }

  // Queues `v` without waiting. Full (bounded only) or closed gives it back.
  std::expected<void, TrySendError<T>> try_send(T v) {
    if (st_->closed) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(v)});
    // Senders already waiting keep their place ahead of this one.
    if (st_->bounded() && (st_->free_slots() == 0 || !st_->send_waiters.empty()))
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(v)});
    st_->push(std::move(v));
    return {};
  }

  // Queues `v`, waiting for room when the channel is full. Waiting senders are
  // served in the order they started waiting. Fails when the channel closes.
  asio::awaitable<std::expected<void, SendError<T>>> send(T v) {
    auto st = st_;
    if (st->closed) co_return std::unexpected(SendError<T>{std::move(v)});
    if (!st->bounded() || (st->free_slots() > 0 && st->send_waiters.empty())) {
      st->push(std::move(v));
      co_return std::expected<void, SendError<T>>();
    }
    detail::SendParker<T> p;
    p.value.emplace(std::move(v));
    co_await detail::park(st->send_waiters, p);
    if (p.value) co_return std::unexpected(SendError<T>{std::move(*p.value)});  // closed
    co_return std::expected<void, SendError<T>>();
  }

  // Waits until at least `n` slots are free (bounded channels). Fails (false)
  // when the channel is closed.
  asio::awaitable<bool> wait_free(std::size_t n) {
    auto st = st_;
    for (;;) {
      if (st->closed) co_return false;
      if (st->free_slots() >= n && st->send_waiters.empty()) co_return true;
      detail::RoomParker p(n);
      co_await detail::park(st->sized_room_waiters, p);
    }
  }

  // Free slots now (SIZE_MAX for an unbounded channel).
  std::size_t free_slots() const { return st_->free_slots(); }
  std::size_t capacity() const { return st_->capacity; }
  bool is_closed() const { return st_->closed; }
  bool same_channel(const Sender& o) const { return st_ == o.st_; }

  // Select support: readiness of "n free slots" and the list to wait on.
  detail::WaitList& room_list() const { return st_->room_waiters; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { ++st_->senders; }
  void release() {
    if (st_ && --st_->senders == 0) st_->close();
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// Receiving half (single consumer).
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  explicit operator bool() const { return static_cast<bool>(st_); }

  // Next value; nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      if (auto v = st->take()) co_return v;
      if (st->closed) co_return std::nullopt;
      detail::Parker p;
      co_await detail::park(st->recv_waiters, p);
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    if (auto v = st_->take()) return std::move(*v);
    return std::unexpected(st_->closed ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // Refuses further sends; queued values can still be received.
  void close() { st_->close(); }
  bool is_closed() const { return st_->closed; }
  std::size_t size() const { return st_->buffer.size(); }
  bool empty() const { return st_->buffer.empty(); }
  std::size_t free_slots() const { return st_->free_slots(); }
  std::size_t capacity() const { return st_->capacity; }

  // Select support: ready when a value is queued or the channel is closed.
  bool ready() const { return !st_->buffer.empty() || st_->closed; }
  detail::WaitList& wait_list() const { return st_->recv_waiters; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (st_) {
      st_->receiver_alive = false;
      st_->close();
      st_->buffer.clear();
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A bounded channel of `capacity` (>= 1) slots.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) capacity = 1;
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// An unbounded channel: sends never wait.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(st), Receiver<T>(st)};
}

// ---------------------------------------------------------------- oneshot

enum class RecvError { Closed };

namespace detail {
template <typename T>
struct OneshotState {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  WaitList recv_waiters;
  WaitList closed_waiters;
};
}  // namespace detail

template <typename T>
class OneshotReceiver;

// Sends one value. Dropping it unsent closes the channel.
template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }
  explicit operator bool() const { return static_cast<bool>(st_); }

  // Delivers the value; gives it back when the receiver is gone. Consumes the sender.
  std::expected<void, T> send(T v) {
    auto st = std::move(st_);
    if (!st || !st->receiver_alive) return std::unexpected(std::move(v));
    st->value.emplace(std::move(v));
    st->sender_alive = false;
    st->recv_waiters.notify_all();
    return {};
  }
  bool is_closed() const { return !st_ || !st_->receiver_alive; }
  // Completes when the receiver is dropped.
  asio::awaitable<void> closed() {
    auto st = st_;
    while (st && st->receiver_alive) {
      detail::Parker p;
      co_await detail::park(st->closed_waiters, p);
    }
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (st_) {
      st_->sender_alive = false;
      st_->recv_waiters.notify_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }
  explicit operator bool() const { return static_cast<bool>(st_); }

  // The value, or Closed when the sender was dropped without sending.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    auto st = st_;
    for (;;) {
      if (st->value && !st->taken) {
        st->taken = true;
        co_return std::move(*st->value);
      }
      if (!st->sender_alive || st->taken) co_return std::unexpected(RecvError::Closed);
      detail::Parker p;
      co_await detail::park(st->recv_waiters, p);
    }
  }
  std::expected<T, TryRecvError> try_recv() {
    if (st_->value && !st_->taken) {
      st_->taken = true;
      return std::move(*st_->value);
    }
    return std::unexpected((!st_->sender_alive || st_->taken) ? TryRecvError::Closed
                                                              : TryRecvError::Empty);
  }
  void close() {
    st_->receiver_alive = false;
    st_->closed_waiters.notify_all();
  }
  bool ready() const { return (st_->value && !st_->taken) || !st_->sender_alive; }
  detail::WaitList& wait_list() const { return st_->recv_waiters; }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (st_) close();
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// ---------------------------------------------------------------- watch

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList change_waiters;
};
}  // namespace detail

template <typename T>
class WatchReceiver;

// Publishes the latest value; receivers see each change at least once.
template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(const WatchSender& o) : st_(o.st_) {
    if (st_) ++st_->senders;
  }
  WatchSender(WatchSender&& o) noexcept : st_(std::move(o.st_)) {}
  WatchSender& operator=(WatchSender o) {
    std::swap(st_, o.st_);
    return *this;
  }
  ~WatchSender() { release(); }

  // Stores the value and notifies receivers. False when no receiver exists
  // (the value is stored anyway).
  bool send(T v) {
    st_->value = std::move(v);
    ++st_->version;
    st_->change_waiters.notify_all();
    return st_->receivers > 0;
  }
  const T& borrow() const { return st_->value; }
  std::size_t receiver_count() const { return st_->receivers; }
  WatchReceiver<T> subscribe() const;

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) { ++st_->senders; }
  void release() {
    if (st_ && --st_->senders == 0) st_->change_waiters.notify_all();
    st_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) {
    if (st_) ++st_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) {
    std::swap(st_, o.st_);
    seen_ = o.seen_;
    return *this;
  }
  ~WatchReceiver() {
    if (st_) --st_->receivers;
  }
  explicit operator bool() const { return static_cast<bool>(st_); }

  const T& borrow() const { return st_->value; }
  const T& borrow_and_update() {
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const { return st_->version != seen_; }
  // Waits for a value not yet seen and marks it seen. Closed when every sender is gone.
  asio::awaitable<std::expected<void, RecvError>> changed() {
    auto st = st_;
    for (;;) {
      if (st->version != seen_) {
        seen_ = st->version;
        co_return std::expected<void, RecvError>();
      }
      if (st->senders == 0) co_return std::unexpected(RecvError::Closed);
      detail::Parker p;
      co_await detail::park(st->change_waiters, p);
    }
  }
  bool ready() const { return st_->version != seen_ || st_->senders == 0; }
  detail::WaitList& wait_list() const { return st_->change_waiters; }

 private:
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {
    ++st_->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  return WatchReceiver<T>(st_, st_->version);
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

// ---------------------------------------------------------------- broadcast

// Error of a broadcast receive: the channel closed, or this receiver fell
// behind and `lagged` values were lost for it.
struct BroadcastRecvError {
  enum class Kind { Closed, Lagged, Empty };
  Kind kind;
  std::uint64_t lagged = 0;
  std::string message() const {
    switch (kind) {
      case Kind::Closed: return "channel closed";
      case Kind::Lagged: return "channel lagged by " + std::to_string(lagged);
      case Kind::Empty: return "channel empty";
    }
    return {};
  }
};

// The newest values, at most `capacity` of them and, when `max_bytes` is not
// 0, at most `max_bytes` by the weight each was pushed with; the oldest go
// first, and the newest is kept whatever it weighs. What a broadcast channel
// keeps for slow receivers, and a replay buffer of the last values.
template <typename T>
class BoundedRing {
 public:
  explicit BoundedRing(std::size_t capacity, std::size_t max_bytes = 0)
      : capacity_(capacity == 0 ? 1 : capacity), max_bytes_(max_bytes) {}

  // Appends `v`; returns how many of the oldest values it pushed out.
  std::size_t push(T v, std::size_t bytes = 0) {
    slots_.push_back(Slot{std::move(v), bytes});
    bytes_ += bytes;
    std::size_t dropped = 0;
    while (slots_.size() > capacity_ || (max_bytes_ != 0 && bytes_ > max_bytes_ && slots_.size() > 1)) {
      bytes_ -= slots_.front().bytes;
      slots_.pop_front();
      ++dropped;
    }
    return dropped;
  }
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // The sum of the kept values' weights.
  std::size_t bytes() const { return bytes_; }
  // Oldest first.
  const T& operator[](std::size_t i) const { return slots_[i].value; }
  const T& front() const { return slots_.front().value; }

 private:
  struct Slot {
    T value;
    std::size_t bytes;
  };
  std::deque<Slot> slots_;
  std::size_t capacity_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
};

namespace detail {
template <typename T>
struct BroadcastState {
  BroadcastState(std::size_t cap, std::size_t max_bytes) : ring(cap, max_bytes) {}
  BoundedRing<T> ring;
  std::uint64_t head = 0;  // position of ring.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList recv_waiters;
  std::uint64_t tail() const { return head + ring.size(); }
};
}  // namespace detail

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity, std::size_t max_bytes = 0);

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    if (st_) ++st_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (st_ && --st_->senders == 0) st_->recv_waiters.notify_all();
  }

  // Number of receivers the value reached, or the value back when there are
  // none. `bytes` is what the value weighs against the channel's byte bound.
  std::expected<std::size_t, SendError<T>> send(T v, std::size_t bytes = 0) {
    if (st_->receivers == 0) return std::unexpected(SendError<T>{std::move(v)});
    st_->head += st_->ring.push(std::move(v), bytes);
    st_->recv_waiters.notify_all();
    return st_->receivers;
  }
  BroadcastReceiver<T> subscribe() const;
  std::size_t receiver_count() const { return st_->receivers; }

 private:
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t, std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    ++st_->senders;
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(const BroadcastReceiver& o) : st_(o.st_), next_(o.next_) {
    if (st_) ++st_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) {
    std::swap(st_, o.st_);
    next_ = o.next_;
    return *this;
  }
  ~BroadcastReceiver() {
    if (st_) --st_->receivers;
  }
  explicit operator bool() const { return static_cast<bool>(st_); }

  // The next value; Lagged(n) once after n values were overwritten unseen
  // (reading continues with the oldest kept value); Closed when every sender is
  // gone and everything was read.
  std::expected<T, BroadcastRecvError> try_recv() {
    using K = BroadcastRecvError::Kind;
    if (next_ < st_->head) {
      std::uint64_t lost = st_->head - next_;
      next_ = st_->head;
      return std::unexpected(BroadcastRecvError{K::Lagged, lost});
    }
    if (next_ < st_->tail()) {
      T v = st_->ring[static_cast<std::size_t>(next_ - st_->head)];
      ++next_;
      return v;
    }
    if (st_->senders == 0) return std::unexpected(BroadcastRecvError{K::Closed, 0});
    return std::unexpected(BroadcastRecvError{K::Empty, 0});
  }
  asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
    auto st = st_;
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != BroadcastRecvError::Kind::Empty) co_return r;
      detail::Parker p;
      co_await detail::park(st->recv_waiters, p);
    }
  }
  bool ready() const { return next_ != st_->tail() || st_->senders == 0; }
  detail::WaitList& wait_list() const { return st_->recv_waiters; }

 private:
  friend class BroadcastSender<T>;
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t, std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {
    ++st_->receivers;
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  return BroadcastReceiver<T>(st_, st_->tail());
}

// A broadcast channel keeping the last `capacity` (>= 1) values for slow
// receivers and, when `max_bytes` is not 0, no more than `max_bytes` of them by
// the weights given to send() (the newest always). A receiver further behind
// loses the oldest values and is told how many, whichever bound dropped them.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity, std::size_t max_bytes) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity, max_bytes);
  return {BroadcastSender<T>(st), BroadcastReceiver<T>(st, 0)};
}

}  // namespace platform::rt
