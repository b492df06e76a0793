#pragma once
// The event queue: every admitted relay event waits here, per session scope,
// until a prompt turn takes it. The main loop pushes events, takes batches of
// at most 50 for idle agents and reports each batch's fate (completed, failed
// with backoff and dead-lettering, cancelled and re-prompted, or put back
// undelivered). Caps of 500 pending events per scope and per channel bound
// memory. Owned by the main loop; no locks.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nostr/event.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/config/config.hpp"
#include "tw_harness/config/scope.hpp"

namespace tw_harness::queue {

using config::DedupMode;
using scope::SessionScope;
using Instant = platform::rt::Clock::time_point;

inline constexpr std::size_t kScopeCap = 500;
inline constexpr std::size_t kChannelCap = 500;
inline constexpr std::size_t kBatchSize = 50;
inline constexpr std::uint32_t kMaxRetries = 10;
inline constexpr std::chrono::seconds kBaseInFlightTtl{7300};
inline constexpr std::chrono::seconds kInFlightBuffer{100};

struct QueuedEvent {
  nostr::Event event;
  std::string prompt_tag;
  SessionScope scope;
  Instant queued_at;
  platform::uuid::Uuid channel_id;
  // The thread its answer belongs in, when one session serves several
  // threads (a channel's conversation outside direct messages): its root;
  // none at the channel's top level. A batch holds one thread's events (or
  // top-level ones only), so each is answered in its own thread.
  std::optional<std::string> reply_thread;
};

struct BatchEvent {
  nostr::Event event;
  std::string prompt_tag;
  Instant queued_at;
  std::optional<std::string> reply_thread;
};

// How the events of a cancelled turn are framed when they are prompted again.
enum class CancelMode { Supersede, Steer };

struct FlushBatch {
  std::vector<BatchEvent> events;
  std::vector<BatchEvent> cancelled_events;
  SessionScope scope;
  platform::uuid::Uuid channel_id;
  std::optional<CancelMode> cancel_mode;
};

class EventQueue {
 public:
  // The in-flight mark of a scope is considered lost after
  // max(7300 s, the longest turn + 100 s) without a completion.
  EventQueue(DedupMode dedup_mode, std::chrono::seconds max_turn_duration,
             platform::rt::Clock& clock = platform::rt::real_clock());

  // False when drop mode refuses an event of an in-flight scope.
  bool push(QueuedEvent event);
  std::optional<FlushBatch> flush_next();
  bool has_flushable_work();
  bool has_undispatched_work() const;
  bool has_pending_scope(const SessionScope& scope) const;
  void mark_complete(const SessionScope& scope);
  void mark_complete(const platform::uuid::Uuid& channel);
  // The batch back when it was dead-lettered (after ten requeues).
  std::optional<FlushBatch> requeue(FlushBatch batch);
  void requeue_preserve_timestamps(FlushBatch batch);
  void requeue_as_cancelled(FlushBatch batch, CancelMode mode);
  // Forgets the scope's events handed back by cancelled turns (their merged
  // re-prompt is not wanted any more); how many there were.
  std::size_t drop_cancelled(const SessionScope& scope);
  bool mark_native_steer_pending(const SessionScope& scope, const std::string& event_id);
  void release_native_steer(const SessionScope& scope, const std::string& event_id);
  void remove_event(const SessionScope& scope, const std::string& event_id);
  // A withheld event the scope's running turn took as a steer: it is kept
  // aside until that turn ends, since a turn that is cancelled, fails or is
  // aborted never answers it (take_steered hands it back with its batch).
  void mark_steered(const SessionScope& scope, const std::string& event_id);
  std::vector<BatchEvent> take_steered(const SessionScope& scope);
  void extend_in_flight_deadline(const SessionScope& scope, std::uint64_t seconds);
  void compact_expired_state();
  // The ids of the channel's pending events, which are gone afterwards.
  std::vector<std::string> drain_channel(const platform::uuid::Uuid& channel);
  // Every event still waiting for a turn (queued, handed back by a
  // cancelled turn, or withheld for a steer), with its channel: what a stop
  // leaves unprompted.
  std::vector<std::pair<platform::uuid::Uuid, nostr::Event>> waiting_events() const;
  void visit_waiting(const std::function<void(const platform::uuid::Uuid&, const nostr::Event&)>& visit) const;
  // The ids of the events the caps dropped since the last call, oldest
  // first: they will never be prompted, so their seen marks are taken away.
  std::vector<std::string> take_cap_dropped();

  // Whether `n` more events of the scope fit under the caps with what the
  // scope already holds (queued, in flight, withheld for a steer), so that
  // neither taking them nor handing its turn's batch back drops anything.
  bool has_room(const SessionScope& scope, std::size_t n = 1) const;
  // Whether the channel's cap leaves room for `n` more events of any of its scopes.
  bool has_channel_room(const platform::uuid::Uuid& channel, std::size_t n = 1) const;

  bool is_in_flight(const SessionScope& scope) const { return in_flight_.contains(scope); }
  // The thread of the scope's batch in flight, when its events carry one.
  std::optional<std::string> in_flight_thread(const SessionScope& scope) const;
  std::size_t in_flight_count() const { return in_flight_.size(); }
  std::chrono::seconds in_flight_ttl() const { return in_flight_ttl_; }
  // Inspection for callers and tests.
  std::size_t pending_count(const SessionScope& scope) const;
  // How many scopes have queued events.
  std::size_t pending_scope_count() const;
  std::optional<std::uint32_t> retry_count(const SessionScope& scope) const;
  std::optional<Instant> backoff_until(const SessionScope& scope) const;
  std::optional<Instant> in_flight_deadline(const SessionScope& scope) const;
  // The earliest instant, still to come, at which a scope that waits only for
  // its retry backoff (events pending, not in flight) becomes flushable again.
  std::optional<Instant> next_retry_at() const;

 private:
  void expiry_sweep(Instant now);
  void recover_withheld_for_expired_scope(const SessionScope& scope);
  void enforce_channel_cap(const platform::uuid::Uuid& channel);
  void trim_back(const SessionScope& scope, const char* message);
  // An event a cap dropped: warned about by its id and kept for take_cap_dropped.
  void capped(const std::string& event_id, std::string_view message, std::vector<platform::log::Field> fields);
  void put_front(const SessionScope& scope, const platform::uuid::Uuid& channel, std::vector<BatchEvent> events);
  void mark_in_flight(const SessionScope& scope, Instant now, std::size_t dispatched);
  const SessionScope* eligible_scope(Instant now) const;
  const SessionScope* cancelled_only_scope() const;
  void erase_if_empty(const SessionScope& scope);
  // The events of a scope that count against the caps.
  std::size_t held_by(const SessionScope& scope) const;

  platform::rt::Clock* clock_;
  std::chrono::seconds in_flight_ttl_;
  DedupMode dedup_mode_;
  std::map<SessionScope, std::deque<QueuedEvent>> pending_;
  std::set<SessionScope> in_flight_;
  std::map<SessionScope, Instant> in_flight_deadlines_;
  std::map<SessionScope, std::size_t> dispatched_counts_;
  std::map<SessionScope, Instant> backoff_until_;
  std::map<SessionScope, std::uint32_t> retry_counts_;
  std::map<SessionScope, std::vector<BatchEvent>> cancelled_events_;
  std::map<SessionScope, CancelMode> cancel_modes_;
  std::map<SessionScope, std::vector<QueuedEvent>> withheld_steers_;
  std::map<SessionScope, std::vector<QueuedEvent>> steered_;
  std::map<SessionScope, std::string> in_flight_threads_;
  std::vector<std::string> cap_dropped_;
};

}  // namespace tw_harness::queue

namespace tw_harness::pool {

// The control signal that ended a turn, as far as its batch is concerned.
enum class EndingSignal { Cancel, Interrupt, Steer, Rotate, SwitchModel };

// The batch a cancelled turn hands back, in either dedup mode: with Steer
// framing after a steer fallback and Supersede after an interrupt or a model
// switch; an owner's cancel and a rotation drop it.
std::optional<queue::FlushBatch> requeue_cancelled_batch(queue::DedupMode mode, EndingSignal signal,
                                                         std::optional<queue::FlushBatch> batch);

}  // namespace tw_harness::pool
