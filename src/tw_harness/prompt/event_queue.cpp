/*
 * Holds incoming events per session scope and hands them out in batches, with at most one batch in
 * flight per scope. push fills pending_, flush_next takes one reply thread's events from the scope
 * that has waited longest and marks it in flight, and mark_complete frees it again. A failed batch
 * comes back through requeue, a cancelled one through requeue_as_cancelled, and events offered to
 * a running turn wait in withheld_steers_ until their fate is known. Size caps bound the pending
 * queues, and a deadline releases scopes that were never completed.
 */
#include "tw_harness/prompt/event_queue.hpp"

#include <algorithm>
#include <utility>

#include "platform/log.hpp"
#include "tw_harness/relay/message.hpp"

namespace tw_harness::queue {

namespace {

constexpr std::string_view kLogTarget = "tw_harness::queue";

std::vector<platform::log::Field> scope_fields(const SessionScope& scope) {
  return {{"channel_id", scope.channel_id().to_string()}, {"scope", scope.telemetry_label()}};
}

std::vector<platform::log::Field> with(std::vector<platform::log::Field> fields, std::string key, std::string value) {
  fields.push_back({std::move(key), std::move(value)});
  return fields;
}

// Scope and channel are left out here, because the FlushBatch carries them once for all its
// events. to_queued needs them passed back in.
BatchEvent to_batch_event(QueuedEvent&& q) {
  return BatchEvent{std::move(q.event), std::move(q.prompt_tag), q.queued_at, std::move(q.reply_thread)};
}

QueuedEvent to_queued(BatchEvent&& b, const SessionScope& scope, const platform::uuid::Uuid& channel) {
  return QueuedEvent{std::move(b.event), std::move(b.prompt_tag), scope, b.queued_at, channel,
                     std::move(b.reply_thread)};
}

}  // namespace

// The in-flight lifetime is at least the base value and otherwise the longest turn plus a buffer,
// so a turn that uses its full time still has the buffer left to report completion before
// expiry_sweep releases its scope.
EventQueue::EventQueue(DedupMode dedup_mode, std::chrono::seconds max_turn_duration, platform::rt::Clock& clock)
    : clock_(&clock),
      in_flight_ttl_(std::max<std::chrono::seconds>(kBaseInFlightTtl, max_turn_duration + kInFlightBuffer)),
      dedup_mode_(dedup_mode) {}

// False means the event was refused because drop mode is on and the scope has a turn in flight. In
// the other mode it waits in the queue for the next batch.
bool EventQueue::push(QueuedEvent event) {
  const SessionScope scope = event.scope;
  if (dedup_mode_ == DedupMode::Drop && in_flight_.contains(scope)) {
    platform::log::debug(kLogTarget, "dropping event for in-flight scope (drop mode)", scope_fields(scope));
    return false;
  }
  const platform::uuid::Uuid channel = event.channel_id;
  auto& q = pending_[scope];
  // The check comes before the insertion, so a full queue loses its oldest event and ends at
  // exactly kScopeCap again.
  if (q.size() >= kScopeCap) {
    // Copied first, because pop_front destroys the event that owns the string.
    const std::string id = q.front().event.id;
    q.pop_front();
    capped(id, "per-scope queue depth cap reached: dropped oldest event",
           with(scope_fields(scope), "limit", std::to_string(kScopeCap)));
  }
  q.push_back(std::move(event));
  enforce_channel_cap(channel);
  return true;
}

// Drops one event per round, the oldest queue front among the channel's scopes, until the pending
// total fits. With a total of kChannelCap + 2 it runs two dropping rounds and returns in the
// third. Each round sums again, since the previous one may have erased a scope.
void EventQueue::enforce_channel_cap(const platform::uuid::Uuid& channel) {
  for (;;) {
    std::size_t total = 0;
    for (const auto& [scope, q] : pending_)
      if (scope.channel_id() == channel) total += q.size();
    if (total <= kChannelCap) return;
    const SessionScope* oldest = nullptr;
    Instant oldest_at{};
    for (const auto& [scope, q] : pending_) {
      if (scope.channel_id() != channel || q.empty()) continue;
      if (!oldest || q.front().queued_at < oldest_at) {
        oldest = &scope;
        oldest_at = q.front().queued_at;
      }
    }
    if (!oldest) return;
    // A copy, because oldest points at a key inside pending_ and erase_if_empty may destroy that
    // entry.
    const SessionScope victim = *oldest;
    const std::string id = pending_[victim].front().event.id;
    pending_[victim].pop_front();
    erase_if_empty(victim);
    capped(id, "aggregate per-channel queue cap reached: dropped oldest event",
           {{"channel_id", channel.to_string()}, {"limit", std::to_string(kChannelCap)}});
  }
}

std::size_t EventQueue::pending_scope_count() const {
  std::size_t n = 0;
  for (const auto& [scope, events] : pending_)
    if (!events.empty()) ++n;
  return n;
}

void EventQueue::erase_if_empty(const SessionScope& scope) {
  auto it = pending_.find(scope);
  if (it != pending_.end() && it->second.empty()) pending_.erase(it);
}

// Drops from the back, where push drops from the front. Its callers have just put older events
// back at the front, and those must survive in place of the newest ones.
void EventQueue::trim_back(const SessionScope& scope, const char* message) {
  auto it = pending_.find(scope);
  if (it == pending_.end()) return;
  while (it->second.size() > kScopeCap) {
    const std::string id = it->second.back().event.id;
    it->second.pop_back();
    capped(id, message, with(scope_fields(scope), "limit", std::to_string(kScopeCap)));
  }
}

// The one place that records a cap drop: it logs the event and remembers its id until
// take_cap_dropped collects it. New code that drops events over a cap should go through here, or
// the collector will not hear of them.
void EventQueue::capped(const std::string& event_id, std::string_view message, std::vector<platform::log::Field> fields) {
  fields.push_back({"event_id", event_id});
  platform::log::warn(kLogTarget, message, std::move(fields));
  cap_dropped_.push_back(event_id);
}

// Hands over the collected ids and leaves the list empty, so each drop is reported once.
std::vector<std::string> EventQueue::take_cap_dropped() { return std::exchange(cap_dropped_, {}); }

void EventQueue::put_front(const SessionScope& scope, const platform::uuid::Uuid& channel,
                           std::vector<BatchEvent> events) {
  // Returning early avoids creating an empty queue entry for the scope.
  if (events.empty()) return;
  auto& q = pending_[scope];
  // Walking backwards keeps the order: putting [a, b] before [c] pushes b, then a, and gives [a,
  // b, c]. Each event keeps its old queued_at and with it its place in the competition between
  // scopes.
  for (auto it = events.rbegin(); it != events.rend(); ++it) q.push_front(to_queued(std::move(*it), scope, channel));
}

// Releases scopes whose turn was never marked complete, which would otherwise stay blocked for
// good. The events already dispatched are not restored, only counted in the log; withheld steers
// do go back to the queue.
void EventQueue::expiry_sweep(Instant now) {
  // Collected first, because the second loop erases from the map that the first one walks.
  std::vector<SessionScope> expired;
  for (const auto& [scope, deadline] : in_flight_deadlines_)
    if (deadline <= now) expired.push_back(scope);
  for (const auto& scope : expired) {
    std::size_t lost = 0;
    if (auto it = dispatched_counts_.find(scope); it != dispatched_counts_.end()) {
      lost = it->second;
      dispatched_counts_.erase(it);
    }
    auto fields = scope_fields(scope);
    fields.push_back({"lost_events", std::to_string(lost)});
    fields.push_back({"deadline_secs", std::to_string(in_flight_ttl_.count())});
    platform::log::error(kLogTarget,
                         "BUG: in-flight scope expired without mark_complete: auto-releasing; " +
                             std::to_string(lost) + " dispatched event(s) orphaned",
                         std::move(fields));
    in_flight_.erase(scope);
    in_flight_deadlines_.erase(scope);
    recover_withheld_for_expired_scope(scope);
  }
}

// The turn that should have settled these steers is gone, so they become ordinary queued events.
// They go in front in their old order, then both caps are applied.
void EventQueue::recover_withheld_for_expired_scope(const SessionScope& scope) {
  auto it = withheld_steers_.find(scope);
  if (it == withheld_steers_.end()) return;
  std::vector<QueuedEvent> withheld = std::move(it->second);
  withheld_steers_.erase(it);
  const std::size_t recovered = withheld.size();
  auto& q = pending_[scope];
  for (auto w = withheld.rbegin(); w != withheld.rend(); ++w) q.push_front(std::move(*w));
  trim_back(scope, "withheld-steer recovery overflow: dropped newest event to enforce cap");
  enforce_channel_cap(scope.channel_id());
  platform::log::warn(kLogTarget,
                      "in-flight expiry recovered withheld steer event(s): steer ack never arrived; normal dispatch "
                      "will deliver",
                      with(scope_fields(scope), "recovered", std::to_string(recovered)));
}

// Picks the scope whose front event has waited longest, passing over scopes in flight or still in
// backoff. The pointer refers to a key in pending_ and is valid only while that entry exists, so
// callers that change the map must copy the scope first.
const SessionScope* EventQueue::eligible_scope(Instant now) const {
  const SessionScope* best = nullptr;
  Instant best_at{};
  for (const auto& [scope, q] : pending_) {
    if (q.empty() || in_flight_.contains(scope)) continue;
    if (auto b = backoff_until_.find(scope); b != backoff_until_.end() && now < b->second) continue;
    if (!best || q.front().queued_at < best_at) {
      best = &scope;
      best_at = q.front().queued_at;
    }
  }
  return best;
}

// Finds a scope with cancelled work and no turn in flight. flush_next asks for it only when no
// scope has an eligible queue.
const SessionScope* EventQueue::cancelled_only_scope() const {
  for (const auto& [scope, list] : cancelled_events_)
    if (!in_flight_.contains(scope)) return &scope;
  return nullptr;
}

// Sets the mark, the deadline and the event count together. mark_complete and expiry_sweep have to
// clear all three.
void EventQueue::mark_in_flight(const SessionScope& scope, Instant now, std::size_t dispatched) {
  in_flight_.insert(scope);
  in_flight_deadlines_[scope] = now + in_flight_ttl_;
  dispatched_counts_[scope] = dispatched;
}

std::optional<FlushBatch> EventQueue::flush_next() {
  const Instant now = clock_->now();
  // Runs before the choice, so a scope whose deadline has just passed can be picked in this same
  // call.
  expiry_sweep(now);
  if (const SessionScope* found = eligible_scope(now)) {
    // Copied because erase_if_empty below may destroy the key that found points to.
    const SessionScope scope = *found;
    auto& q = pending_[scope];
    std::vector<BatchEvent> cancelled;
    if (auto c = cancelled_events_.find(scope); c != cancelled_events_.end()) {
      cancelled = std::move(c->second);
      cancelled_events_.erase(c);
    }
    // One thread's events (the cancelled work's, else the oldest event's);
    // the others keep their places for the batches after it.
    const std::optional<std::string> thread =
        !cancelled.empty() ? cancelled.front().reply_thread : q.front().reply_thread;
    // A batch holds one thread only. If the queue has threads A, B, A and no cancelled work is
    // waiting, both A events are taken and B stays for a later batch. If the cancelled work
    // belongs to C, nothing in that queue matches and the list stays empty.
    std::vector<BatchEvent> events;
    for (auto it = q.begin(); it != q.end() && events.size() < kBatchSize;) {
      if (it->reply_thread != thread) {
        ++it;
        continue;
      }
      events.push_back(to_batch_event(std::move(*it)));
      it = q.erase(it);
    }
    // Queue order is arrival order, while the batch is ordered by the events' own timestamps. The
    // sort is stable, so events with the same second keep their arrival order.
    std::stable_sort(events.begin(), events.end(),
                     [](const BatchEvent& a, const BatchEvent& b) { return a.event.created_at < b.event.created_at; });
    erase_if_empty(scope);
    // Must be read before the swap below, which empties the cancelled list; otherwise a batch made
    // of cancelled work alone would lose its cancel mode.
    const bool merged = !cancelled.empty();
    if (events.empty()) std::swap(events, cancelled);  // the cancelled work alone
    mark_in_flight(scope, now, events.size());
    if (thread) {
      in_flight_threads_[scope] = *thread;
    } else {
      // Clears the thread left by an earlier turn, which in_flight_thread would otherwise report
      // for this one.
      in_flight_threads_.erase(scope);
    }
    std::optional<CancelMode> mode;
    if (auto m = cancel_modes_.find(scope); m != cancel_modes_.end()) {
      if (merged) mode = m->second;
      // Erased even when unused, so that an old mode cannot attach itself to a later batch.
      cancel_modes_.erase(m);
    }
    return FlushBatch{std::move(events), std::move(cancelled), scope, scope.channel_id(), mode};
  }
  if (const SessionScope* found = cancelled_only_scope()) {
    // Copied because found points at a key of cancelled_events_, and that entry is erased two
    // lines further down.
    const SessionScope scope = *found;
    std::vector<BatchEvent> events = std::move(cancelled_events_[scope]);
    cancelled_events_.erase(scope);
    std::optional<CancelMode> mode;
    if (auto m = cancel_modes_.find(scope); m != cancel_modes_.end()) {
      mode = m->second;
      cancel_modes_.erase(m);
    }
    mark_in_flight(scope, now, events.size());
    if (!events.empty() && events.front().reply_thread) {
      in_flight_threads_[scope] = *events.front().reply_thread;
    } else {
      in_flight_threads_.erase(scope);
    }
    return FlushBatch{std::move(events), {}, scope, scope.channel_id(), mode};
  }
  return std::nullopt;
}

// Applies the same sweep and the same two choices as flush_next, so true means that a flush at
// this moment would yield a batch. The sweep changes state, which is why the method is not const.
bool EventQueue::has_flushable_work() {
  const Instant now = clock_->now();
  expiry_sweep(now);
  return eligible_scope(now) != nullptr || cancelled_only_scope() != nullptr;
}

// Wider than has_flushable_work: it ignores backoff and counts withheld steers, so it also reports
// work that cannot be dispatched yet. It does not sweep, so an overdue scope still counts as in
// flight.
bool EventQueue::has_undispatched_work() const {
  auto free = [&](const SessionScope& s) { return !in_flight_.contains(s); };
  for (const auto& [scope, q] : pending_)
    if (!q.empty() && free(scope)) return true;
  for (const auto& [scope, list] : cancelled_events_)
    if (free(scope)) return true;
  for (const auto& [scope, list] : withheld_steers_)
    if (!list.empty() && free(scope)) return true;
  return false;
}

bool EventQueue::has_pending_scope(const SessionScope& scope) const {
  auto it = pending_.find(scope);
  return (it != pending_.end() && !it->second.empty()) || cancelled_events_.contains(scope);
}

std::optional<std::string> EventQueue::in_flight_thread(const SessionScope& scope) const {
  // This test is needed because expiry_sweep leaves the thread entry behind; without it an expired
  // turn's thread would still be reported.
  if (!in_flight_.contains(scope)) return std::nullopt;
  auto it = in_flight_threads_.find(scope);
  if (it == in_flight_threads_.end()) return std::nullopt;
  return it->second;
}

// Frees the scope for the next flush. A backoff still running means the turn has just failed and
// been requeued, so its retry count stays. Otherwise the count is cleared and the next failure
// starts again at attempt 1.
void EventQueue::mark_complete(const SessionScope& scope) {
  in_flight_.erase(scope);
  in_flight_threads_.erase(scope);
  in_flight_deadlines_.erase(scope);
  dispatched_counts_.erase(scope);
  auto b = backoff_until_.find(scope);
  if (b != backoff_until_.end() && clock_->now() < b->second) return;
  if (b != backoff_until_.end()) backoff_until_.erase(b);
  retry_counts_.erase(scope);
}

void EventQueue::mark_complete(const platform::uuid::Uuid& channel) { mark_complete(SessionScope::conversation(channel)); }

// Puts a failed batch back with a growing delay, or returns it to the caller once its retries are
// used up. Call it before mark_complete: after the earlier backoff has run out, mark_complete
// clears the retry count, and called first it would make every failure look like attempt 1. The
// scope stays in flight until mark_complete.
std::optional<FlushBatch> EventQueue::requeue(FlushBatch batch) {
  const SessionScope scope = batch.scope;
  const std::uint32_t attempt = ++retry_counts_[scope];
  const std::size_t count = batch.events.size() + batch.cancelled_events.size();
  // The log names the events whose turn failed.
  std::string ids;
  for (const auto* list : {&batch.cancelled_events, &batch.events})
    for (const auto& e : *list) ids += (ids.empty() ? "" : ",") + e.event.id;
  if (attempt > kMaxRetries) {
    auto fields = scope_fields(scope);
    fields.erase(fields.begin() + 1);  // channel_id, attempt, events
    fields.push_back({"attempt", std::to_string(attempt)});
    fields.push_back({"events", std::to_string(count)});
    fields.push_back({"event_ids", ids});
    platform::log::error(kLogTarget,
                         "dead-lettering batch after " + std::to_string(kMaxRetries) + " retries: discarding " +
                             std::to_string(count) + " events",
                         std::move(fields));
    // Starting clean, so that later events of the scope are neither delayed nor charged with the
    // attempts of the discarded batch.
    retry_counts_.erase(scope);
    backoff_until_.erase(scope);
    return batch;
  }
  // Doubles from 5 seconds: attempts 1 to 6 give 5, 10, 20, 40, 80 and 160, and attempt 7 would
  // give 320 but is held at 300. Limiting the shift to 6 keeps it in range for large attempt
  // numbers. Jitter is applied afterwards.
  const auto base = std::chrono::seconds(std::min<std::uint64_t>(5ull << std::min<std::uint32_t>(attempt - 1, 6), 300));
  const std::chrono::nanoseconds delay = relay::jittered_duration(base, *clock_);
  platform::log::warn(kLogTarget, "requeueing failed batch with backoff",
                      {{"channel_id", batch.channel_id.to_string()},
                       {"attempt", std::to_string(attempt)},
                       {"max", std::to_string(kMaxRetries)},
                       {"delay_secs", std::to_string(std::chrono::duration<double>(delay).count())},
                       {"events", std::to_string(count)},
                       {"event_ids", ids}});
  // Unanswered messages of an earlier cancelled turn go back too, first,
  // rather than vanishing with the failed batch.
  std::vector<BatchEvent> all = std::move(batch.cancelled_events);
  for (auto& e : batch.events) all.push_back(std::move(e));
  put_front(scope, batch.channel_id, std::move(all));
  trim_back(scope, "requeue overflow: dropped newest event to enforce cap");
  backoff_until_[scope] = clock_->now() + std::chrono::duration_cast<platform::rt::Clock::duration>(delay);
  enforce_channel_cap(batch.channel_id);
  return std::nullopt;
}

// Returns a batch without treating it as a failure: neither the retry count nor the backoff
// changes, so the scope can be flushed again as soon as it is no longer in flight.
void EventQueue::requeue_preserve_timestamps(FlushBatch batch) {
  const SessionScope scope = batch.scope;
  if (!batch.cancelled_events.empty()) {
    // The batch's cancelled events are older than those stored since, so they go first. A cancel
    // mode already stored for the scope wins over the batch's own.
    std::vector<BatchEvent> merged = std::move(batch.cancelled_events);
    if (auto c = cancelled_events_.find(scope); c != cancelled_events_.end()) {
      for (auto& e : c->second) merged.push_back(std::move(e));
      cancelled_events_.erase(c);
    }
    cancelled_events_[scope] = std::move(merged);
    if (batch.cancel_mode && !cancel_modes_.contains(scope)) cancel_modes_[scope] = *batch.cancel_mode;
  }
  put_front(scope, batch.channel_id, std::move(batch.events));
  trim_back(scope, "requeue_preserve overflow: dropped newest event to enforce cap");
  enforce_channel_cap(batch.channel_id);
}

// Keeps the events outside pending_, so the queue caps do not touch them and flush_next can hand
// them out apart from the new ones. Earlier cancelled work stays ahead of this batch's events, and
// the latest mode replaces a stored one.
void EventQueue::requeue_as_cancelled(FlushBatch batch, CancelMode mode) {
  auto& list = cancelled_events_[batch.scope];
  for (auto& e : batch.cancelled_events) list.push_back(std::move(e));
  for (auto& e : batch.events) list.push_back(std::move(e));
  cancel_modes_[batch.scope] = mode;
}

std::size_t EventQueue::drop_cancelled(const SessionScope& scope) {
  cancel_modes_.erase(scope);
  auto it = cancelled_events_.find(scope);
  if (it == cancelled_events_.end()) return 0;
  const std::size_t n = it->second.size();
  cancelled_events_.erase(it);
  return n;
}

// Moves a queued event aside while it is being offered to the running turn, so that flush_next
// cannot dispatch it as well. False means it was not in the queue. release_native_steer,
// mark_steered, remove_event or the expiry sweep ends the wait.
bool EventQueue::mark_native_steer_pending(const SessionScope& scope, const std::string& event_id) {
  auto it = pending_.find(scope);
  if (it == pending_.end()) return false;
  auto& q = it->second;
  auto e = std::find_if(q.begin(), q.end(), [&](const QueuedEvent& x) { return x.event.id == event_id; });
  if (e == q.end()) return false;
  withheld_steers_[scope].push_back(std::move(*e));
  q.erase(e);
  erase_if_empty(scope);
  return true;
}

// Undoes mark_native_steer_pending. The event returns to the front, ahead of anything that arrived
// meanwhile, and an unknown id changes nothing.
void EventQueue::release_native_steer(const SessionScope& scope, const std::string& event_id) {
  auto it = withheld_steers_.find(scope);
  if (it == withheld_steers_.end()) return;
  auto& list = it->second;
  auto e = std::find_if(list.begin(), list.end(), [&](const QueuedEvent& x) { return x.event.id == event_id; });
  if (e == list.end()) return;
  // Moved out before the erasures, which destroy the list element and possibly the whole list.
  QueuedEvent event = std::move(*e);
  list.erase(e);
  if (list.empty()) withheld_steers_.erase(it);
  const platform::uuid::Uuid channel = event.channel_id;
  pending_[scope].push_front(std::move(event));
  trim_back(scope, "release_native_steer overflow: dropped newest event to enforce cap");
  enforce_channel_cap(channel);
}

// Looks in both places, since the event may be withheld or still queued. Emptied entries are
// removed so that no empty list lingers.
void EventQueue::remove_event(const SessionScope& scope, const std::string& event_id) {
  auto same = [&](const QueuedEvent& x) { return x.event.id == event_id; };
  if (auto w = withheld_steers_.find(scope); w != withheld_steers_.end()) {
    std::erase_if(w->second, same);
    if (w->second.empty()) withheld_steers_.erase(w);
  }
  if (auto p = pending_.find(scope); p != pending_.end()) {
    std::erase_if(p->second, same);
    erase_if_empty(scope);
  }
}

// Records that the running turn has taken the event. It then waits in steered_ until take_steered
// collects it, and no longer takes part in dispatch.
void EventQueue::mark_steered(const SessionScope& scope, const std::string& event_id) {
  auto same = [&](const QueuedEvent& x) { return x.event.id == event_id; };
  auto move_from = [&](auto& from) {
    auto list = from.find(scope);
    if (list == from.end()) return false;
    auto e = std::find_if(list->second.begin(), list->second.end(), same);
    if (e == list->second.end()) return false;
    steered_[scope].push_back(std::move(*e));
    list->second.erase(e);
    if (list->second.empty()) from.erase(list);
    return true;
  };
  // The withheld list is the usual place. The queue is searched only if the event is not there, so
  // one call moves at most one event.
  if (!move_from(withheld_steers_)) move_from(pending_);
}

std::vector<BatchEvent> EventQueue::take_steered(const SessionScope& scope) {
  std::vector<BatchEvent> out;
  auto it = steered_.find(scope);
  if (it == steered_.end()) return out;
  for (auto& e : it->second) out.push_back(BatchEvent{std::move(e.event), std::move(e.prompt_tag), e.queued_at});
  steered_.erase(it);
  return out;
}

void EventQueue::extend_in_flight_deadline(const SessionScope& scope, std::uint64_t seconds) {
  if (!in_flight_.contains(scope)) return;
  const Instant candidate = clock_->now() + std::chrono::seconds(seconds) + kInFlightBuffer;
  auto& deadline = in_flight_deadlines_[scope];
  // The deadline only ever moves later. If it is 600 seconds away, a request for 60 changes
  // nothing unless 60 plus the buffer exceeds 600.
  if (candidate <= deadline) return;
  platform::log::info(kLogTarget,
                      "extending in-flight deadline by " + std::to_string(seconds) + "s + " +
                          std::to_string(kInFlightBuffer.count()) + "s buffer",
                      scope_fields(scope));
  deadline = candidate;
}

// Backoffs go first, because the second step reads what is left of them. A retry count survives
// while its scope has a running backoff, waiting work or a turn in flight; dropping it then would
// restart the attempts of a batch still being retried.
void EventQueue::compact_expired_state() {
  const Instant now = clock_->now();
  std::erase_if(backoff_until_, [&](const auto& kv) { return kv.second <= now; });
  std::erase_if(retry_counts_, [&](const auto& kv) {
    const SessionScope& s = kv.first;
    return !backoff_until_.contains(s) && !has_pending_scope(s) && !in_flight_.contains(s);
  });
}

std::vector<std::string> EventQueue::drain_channel(const platform::uuid::Uuid& channel) {
  std::vector<std::string> ids;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->first.channel_id() != channel) {
      ++it;
      continue;
    }
    for (const auto& e : it->second) ids.push_back(e.event.id);
    it = pending_.erase(it);
  }
  // In-flight marks and deadlines are not touched here: a running turn still ends through
  // mark_complete or the expiry sweep.
  auto of_channel = [&](const auto& kv) { return kv.first.channel_id() == channel; };
  std::erase_if(backoff_until_, of_channel);
  std::erase_if(retry_counts_, of_channel);
  std::erase_if(cancelled_events_, of_channel);
  std::erase_if(cancel_modes_, of_channel);
  std::erase_if(withheld_steers_, of_channel);
  std::erase_if(steered_, of_channel);
  return ids;
}

void EventQueue::visit_waiting(
    const std::function<void(const platform::uuid::Uuid&, const nostr::Event&)>& visit) const {
  // Cancelled events are stored without a channel of their own, so it is taken from the scope. The
  // callback must not change the queue, as the maps are being walked.
  for (const auto& [scope, list] : cancelled_events_)
    for (const auto& e : list) visit(scope.channel_id(), e.event);
  for (const auto& [scope, list] : pending_)
    for (const auto& e : list) visit(e.channel_id, e.event);
  for (const auto& [scope, list] : withheld_steers_)
    for (const auto& e : list) visit(e.channel_id, e.event);
}

std::vector<std::pair<platform::uuid::Uuid, nostr::Event>> EventQueue::waiting_events() const {
  std::vector<std::pair<platform::uuid::Uuid, nostr::Event>> out;
  visit_waiting([&](const platform::uuid::Uuid& channel, const nostr::Event& event) { out.emplace_back(channel, event); });
  return out;
}

// Counts more than the queue, because dispatched, withheld and steered events may still come back
// to it. With 3 queued, 2 dispatched and 1 withheld the scope holds 6, so has_room for 4 more
// needs a kScopeCap of at least 10.
std::size_t EventQueue::held_by(const SessionScope& scope) const {
  std::size_t n = pending_count(scope);
  if (auto it = dispatched_counts_.find(scope); it != dispatched_counts_.end()) n += it->second;
  if (auto it = withheld_steers_.find(scope); it != withheld_steers_.end()) n += it->second.size();
  if (auto it = steered_.find(scope); it != steered_.end()) n += it->second.size();
  return n;
}

bool EventQueue::has_room(const SessionScope& scope, std::size_t n) const {
  if (held_by(scope) + n > kScopeCap) return false;
  // Both limits must hold: a scope with space left is still refused when its channel is full.
  return has_channel_room(scope.channel_id(), n);
}

bool EventQueue::has_channel_room(const platform::uuid::Uuid& channel, std::size_t n) const {
  // What the channel's scopes hold, summed the same way held_by counts a scope.
  std::size_t total = 0;
  for (const auto& [s, q] : pending_)
    if (s.channel_id() == channel) total += q.size();
  for (const auto& [s, n] : dispatched_counts_)
    if (s.channel_id() == channel) total += n;
  for (const auto& [s, list] : withheld_steers_)
    if (s.channel_id() == channel) total += list.size();
  return total + n <= kChannelCap;
}

std::size_t EventQueue::pending_count(const SessionScope& scope) const {
  auto it = pending_.find(scope);
  return it == pending_.end() ? 0 : it->second.size();
}

std::optional<std::uint32_t> EventQueue::retry_count(const SessionScope& scope) const {
  auto it = retry_counts_.find(scope);
  if (it == retry_counts_.end()) return std::nullopt;
  return it->second;
}

// The moment at which waiting for a backoff pays off. Backoffs already over are skipped since they
// block nothing, as are scopes in flight or without work, where the end of the backoff would
// release nothing.
std::optional<Instant> EventQueue::next_retry_at() const {
  const Instant now = clock_->now();
  std::optional<Instant> earliest;
  for (const auto& [scope, at] : backoff_until_) {
    if (at <= now || in_flight_.contains(scope) || !has_pending_scope(scope)) continue;
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

std::optional<Instant> EventQueue::backoff_until(const SessionScope& scope) const {
  auto it = backoff_until_.find(scope);
  if (it == backoff_until_.end()) return std::nullopt;
  return it->second;
}

std::optional<Instant> EventQueue::in_flight_deadline(const SessionScope& scope) const {
  auto it = in_flight_deadlines_.find(scope);
  if (it == in_flight_deadlines_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tw_harness::queue

namespace tw_harness::pool {

// Decides what becomes of a batch whose turn was ended early. Cancel and Rotate discard it; the
// other signals return it with the cancel mode that fits, ready for requeue_as_cancelled.
std::optional<queue::FlushBatch> requeue_cancelled_batch(queue::DedupMode mode, EndingSignal signal,
                                                         std::optional<queue::FlushBatch> batch) {
  // In either dedup mode: drop mode drops what arrives while a turn is in
  // flight, never the batch a turn took (a model switch re-prompts it).
  (void)mode;
  if (!batch) return std::nullopt;
  switch (signal) {
    case EndingSignal::Cancel:
    case EndingSignal::Rotate: return std::nullopt;
    case EndingSignal::Steer: batch->cancel_mode = queue::CancelMode::Steer; return batch;
    case EndingSignal::Interrupt:
    case EndingSignal::SwitchModel: batch->cancel_mode = queue::CancelMode::Supersede; return batch;
  }
  // Reached only by a value outside the listed signals; such a batch is discarded.
  return std::nullopt;
}

}  // namespace tw_harness::pool
