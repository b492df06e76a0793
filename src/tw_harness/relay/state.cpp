/*
 * Keeps what a relay connection must remember to survive refusals, rate limits and reconnects: the
 * channels wanted, the events already delivered and the observer frames not yet confirmed.
 * Commands enter through `apply_command_to_state`, which records filters and start times and
 * places each channel in a subscription slot. Arriving events go through `record_event`, which
 * refuses repeats and moves the channel's newest time forward; `channel_since` turns that time,
 * the recovery marks and the subscribe times into the point to ask from again. The slot methods
 * fit the channels into the relay's subscription limit, and `recovery::next_channel` picks which
 * marked subscription to replay next. Nothing here sends: callers read the state and do the
 * writing.
 */
#include "tw_harness/relay/state.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "tw_harness/relay/message.hpp"

namespace tw_harness::relay {

std::string channel_sub_id(const platform::uuid::Uuid& channel) { return "ch-" + channel.to_string(); }

// The number after the channel keeps several page reads of one channel apart, so that each can
// have its own subscription.
std::string page_sub_id(const platform::uuid::Uuid& channel, std::uint64_t number) {
  return "pg-" + channel.to_string() + "-" + std::to_string(number);
}

// Reads the 36 characters after "pg-" as the channel and leaves the rest, the page number, unread.
// The length check comes first so that a cut id is refused before parsing.
std::optional<platform::uuid::Uuid> channel_id_from_page_sub_id(std::string_view subscription_id) {
  constexpr std::size_t kUuidText = 36;
  if (!subscription_id.starts_with("pg-") || subscription_id.size() < 3 + kUuidText) return std::nullopt;
  auto id = platform::uuid::Uuid::parse(subscription_id.substr(3, kUuidText));
  if (!id) return std::nullopt;
  return *id;
}

std::string shared_sub_id(std::size_t slot) { return "chs-" + std::to_string(slot); }

std::string access_check_sub_id(const platform::uuid::Uuid& channel) { return "ck-" + channel.to_string(); }

// Here the UUID is the whole rest of the id, so anything after it goes to the parser as well,
// unlike in a page id.
std::optional<platform::uuid::Uuid> channel_id_from_access_check_sub_id(std::string_view subscription_id) {
  if (!subscription_id.starts_with("ck-")) return std::nullopt;
  auto id = platform::uuid::Uuid::parse(subscription_id.substr(3));
  if (!id) return std::nullopt;
  return *id;
}

// Only these two exact texts count. Any other refusal, even one starting with "restricted:",
// leaves the channel's state alone, since a match makes `drop_channel_on_access_denied` forget the
// channel.
bool access_denied_text(std::string_view message) {
  return message == "restricted: channel access revoked" || message == "restricted: not a channel member";
}

// Looks at the first value of a tag only; tags with a name and no value are skipped before their
// second element is read.
bool has_tag_value(const nostr::Event& event, std::string_view name, std::string_view value) {
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == name && tag[1] == value) return true;
  return false;
}

// The floor is inclusive: an event dated exactly `floor` passes. Without `kinds` every kind
// passes, while a list that is present but empty matches no event.
bool matches_channel_filter(const ChannelFilter& filter, const nostr::Event& event, std::string_view pubkey_hex,
                            std::uint64_t floor) {
  if (event.created_at < floor) return false;
  if (filter.kinds && std::find(filter.kinds->begin(), filter.kinds->end(), event.kind) == filter.kinds->end())
    return false;
  return !filter.require_mention || has_tag_value(event, "p", pubkey_hex);
}

// ---------------------------------------------------------------- dedup

EventIdKey EventIdKey::of(std::string_view id) {
  EventIdKey k;
  // A 64-character hex id becomes its own 32 bytes. Text of another length, or that does not
  // decode, is hashed instead, which overwrites whatever a failed decode left in `bytes`; `hex`
  // records which way the key was made.
  if (id.size() == 64 && platform::hex::decode_into(id, k.bytes)) return k;
  k.hex = false;
  k.bytes = platform::crypto::sha256(id);
  return k;
}

std::size_t EventIdKeyHash::operator()(const EventIdKey& k) const noexcept {
  // Every byte takes part: ids of a test or a grinding sender may share
  // their leading bytes, and verified ids are hashes already.
  std::uint64_t w[4];
  std::memcpy(w, k.bytes.data(), sizeof w);
  std::uint64_t h = (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full) ^
                    (w[2] * 0x165667B19E3779F9ull) ^ (w[3] * 0xD6E8FEB86659FD93ull) ^ (k.hex ? 0 : 1);
  // Multiplying carries information upwards only, so the high half is folded into the low bits,
  // which a hash table may use alone to pick a bucket.
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

TwoGenDedup::TwoGenDedup(std::size_t capacity) : capacity_(capacity) { current_.reserve(capacity_ / 2); }

bool TwoGenDedup::insert(std::string_view id) { return insert(EventIdKey::of(id)); }
void TwoGenDedup::remove(std::string_view id) { remove(EventIdKey::of(id)); }
bool TwoGenDedup::contains(std::string_view id) const { return contains(EventIdKey::of(id)); }

// Each generation holds up to half the capacity. With capacity 8 and no removals, the fourth new
// id fills `current_` and rotates it into `previous_`, dropping the four ids before. Once one
// rotation has happened, the last 4 to 7 ids are known at any time.
bool TwoGenDedup::insert(const EventIdKey& key) {
  if (previous_.contains(key)) return false;
  if (!current_.insert(key).second) return false;
  if (current_.size() >= capacity_ / 2) {
    // The old generation's buckets are kept for the new one: a rotation
    // allocates no table.
    std::swap(previous_, current_);
    // After the swap this table holds the generation before the last; clearing it is what forgets
    // those ids.
    current_.clear();
    current_.reserve(capacity_ / 2);
  }
  return true;
}

// A rotation may have moved the id since it was inserted, so both generations are asked.
void TwoGenDedup::remove(const EventIdKey& key) {
  current_.erase(key);
  previous_.erase(key);
}

bool TwoGenDedup::contains(const EventIdKey& key) const { return current_.contains(key) || previous_.contains(key); }

// ---------------------------------------------------------------- window ids

void WindowIds::insert(const EventIdKey& key, std::uint64_t created_at) {
  // `at_` holds the ids that count; `by_time_` only finds the oldest quickly and may hold entries
  // `at_` no longer knows.
  if (!at_.try_emplace(key, created_at).second) return;
  by_time_.push_back({created_at, key});
  std::push_heap(by_time_.begin(), by_time_.end());
}

void WindowIds::remove(std::string_view id) {
  if (at_.erase(EventIdKey::of(id)) == 0) return;
  // A heap cannot drop an entry from its middle cheaply, so removed ids stay in it as stale
  // entries until they outnumber the rest. With 100 ids left, the rebuild waits until the heap has
  // more than 264 entries; the 64 keeps small windows from rebuilding at every removal.
  if (by_time_.size() > 2 * at_.size() + 64) {
    std::erase_if(by_time_, [&](const ByTime& e) {
      auto it = at_.find(e.key);
      return it == at_.end() || it->second != e.at;
    });
    std::make_heap(by_time_.begin(), by_time_.end());
  }
}

// Lets go of ids strictly older than `floor`. One dated exactly at the floor is kept, because a
// request from that time can still bring it again.
void WindowIds::forget_before(std::uint64_t floor) {
  while (!by_time_.empty() && by_time_.front().at < floor) {
    std::pop_heap(by_time_.begin(), by_time_.end());
    // `pop_heap` has moved the oldest entry to the back, where this reference stays valid until
    // the `pop_back` below.
    const ByTime& e = by_time_.back();
    // Only the entry that stands for the id now: a stale one (removed, or
    // removed and delivered again at another time) lets nothing go.
    if (auto it = at_.find(e.key); it != at_.end() && it->second == e.at) at_.erase(it);
    by_time_.pop_back();
  }
}

// ---------------------------------------------------------------- state

namespace {

// The lowest created_at a REQ from `since` matches.
std::uint64_t req_floor(std::optional<std::uint64_t> since) {
  // No start time means everything matches. The floor 0 then makes `forget_before` keep every id.
  if (!since) return 0;
  return *since > kReqSinceSlackSecs ? *since - kReqSinceSlackSecs : 0;
}

std::uint64_t less_overlap(std::uint64_t mark) {
  // Held at 0, as an unsigned subtraction would wrap to a time far in the future.
  return mark > kResubscribeOverlapSecs ? mark - kResubscribeOverlapSecs : 0;
}

}  // namespace

BgState::BgState(platform::rt::Clock& clock) : clock_(&clock) {}

std::uint64_t BgState::unix_now() const {
  auto d = clock_->system_now().time_since_epoch();
  // A clock set before 1970 counts as 0; the cast to unsigned would otherwise give a huge time.
  if (d < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// An event's date is its sender's claim. Capped at the present, a date of 5000 received at 1000
// counts as 1000, so it cannot push the next request past events still to come.
std::uint64_t BgState::received_mark(std::uint64_t created_at) const { return std::min(created_at, unix_now()); }

// Returns true when the event is new and should be delivered. A repeat returns false before any
// mark moves.
bool BgState::record_event(const platform::uuid::Uuid& channel, const nostr::Event& event) {
  WindowIds& window = channel_window_ids[channel];
  const EventIdKey key = EventIdKey::of(event.id);
  // The window is asked first: the two generations may have let go of an
  // id that a resubscription brings again.
  if (window.contains(key) || !dedup.insert(key)) return false;
  // The newest time must be moved before the window is trimmed below, because `channel_since`
  // reads it to find the floor.
  const std::uint64_t at = received_mark(event.created_at);
  auto [it, inserted] = newest_seen.try_emplace(channel, at);
  if (!inserted && at > it->second) it->second = at;
  // The event's own date is stored, not the capped one: the floor is compared with the dates a
  // relay matches a request against.
  window.insert(key, event.created_at);
  // Ids that a request from the current start time could still bring are kept. A recovery mark
  // lowers that start time, so it also holds back the trimming.
  window.forget_before(req_floor(channel_since(channel)));
  return true;
}

// Both memories must let go of the id, since `record_event` refuses an event that either one
// knows.
void BgState::forget_event(const platform::uuid::Uuid& channel, std::string_view event_id) {
  dedup.remove(event_id);
  if (auto it = channel_window_ids.find(channel); it != channel_window_ids.end()) it->second.remove(event_id);
}

// Makes an event deliverable again and widens the span to replay. Events handed back at 500, 300
// and 700 leave the mark at 300, where the replay starts, and the ceiling at 700.
void BgState::mark_for_replay(const platform::uuid::Uuid& channel, std::string_view event_id,
                              std::uint64_t created_at) {
  forget_event(channel, event_id);
  auto [mark, fresh] = recovery_marks.try_emplace(channel, created_at);
  if (!fresh && created_at < mark->second) mark->second = created_at;
  auto [ceiling, first] = recovery_ceilings.try_emplace(channel, created_at);
  if (!first && created_at > ceiling->second) ceiling->second = created_at;
}

void BgState::clear_recovery_mark(const platform::uuid::Uuid& channel) {
  recovery_marks.erase(channel);
  recovery_ceilings.erase(channel);
}

// Shares `dedup` with the channel events but has a window of its own. The watermark does not move
// here; that is left to `advance_membership_watermark`, so a notice can be recorded before it is
// counted as dealt with.
bool BgState::record_membership_notice(const nostr::Event& event) {
  const EventIdKey key = EventIdKey::of(event.id);
  if (membership_window_ids.contains(key) || !dedup.insert(key)) return false;
  membership_window_ids.insert(key, event.created_at);
  return true;
}

void BgState::forget_membership_notice(std::string_view event_id) {
  dedup.remove(event_id);
  membership_window_ids.remove(event_id);
}

void BgState::advance_membership_watermark(std::uint64_t created_at) {
  const std::uint64_t at = received_mark(created_at);
  // The watermark only moves forward; an older notice arriving late leaves it where it is.
  if (!membership_since || at > *membership_since) membership_since = at;
  std::optional<std::uint64_t> since = membership_watermark_since();
  // An open recovery mark below the watermark keeps the ids from that mark on, so that the replay
  // does not bring them as new.
  if (membership_recovery_mark && (!since || *membership_recovery_mark < *since)) since = membership_recovery_mark;
  membership_window_ids.forget_before(req_floor(since));
}

// The time to ask from after the newest event seen, with some overlap for events that arrived out
// of order. The overlap does not reach below the channel's own start: with the newest at 1000 and
// a start of 998, any overlap above 2 seconds gives 998. The startup watermark is the bound only
// for a channel without a start of its own.
std::optional<std::uint64_t> BgState::newest_seen_since(const platform::uuid::Uuid& channel) const {
  auto newest = newest_seen.find(channel);
  if (newest == newest_seen.end()) return std::nullopt;
  std::uint64_t since = less_overlap(newest->second);
  if (auto base = subscribe_since.find(channel); base != subscribe_since.end()) {
    since = std::max(since, base->second);
  } else if (startup_watermark) {
    since = std::max(since, *startup_watermark);
  }
  return since;
}

std::optional<std::uint64_t> BgState::membership_watermark_since() const {
  if (!membership_since) return std::nullopt;
  std::uint64_t since = less_overlap(*membership_since);
  if (membership_base_since) since = std::max(since, *membership_base_since);
  return since;
}

// Only the first seed counts. A later one neither rewinds a watermark that notices have advanced
// nor moves the lower bound.
void BgState::seed_membership_watermark(std::uint64_t since) {
  if (!membership_since) membership_since = since;
  if (!membership_base_since) membership_base_since = since;
}

// A recovery mark wins when it is earlier, even below the channel's start, because the event it
// stands for must come again. Without a mark the choice falls to the newest event seen, then the
// channel's start, then the startup watermark; with none of them there is no lower bound.
std::optional<std::uint64_t> BgState::channel_since(const platform::uuid::Uuid& channel) const {
  auto newest = newest_seen_since(channel);
  if (auto mark = recovery_marks.find(channel); mark != recovery_marks.end()) {
    if (newest) return std::min(mark->second, *newest);
    return mark->second;
  }
  if (newest) return newest;
  if (auto s = subscribe_since.find(channel); s != subscribe_since.end()) return s->second;
  return startup_watermark;
}

// Returns the gate's deadline while it is ahead, and clears a gate whose time has come, so asking
// also tidies up.
std::optional<BgState::Deadline> BgState::check_rate_gate() {
  if (!rate_gate_until) return std::nullopt;
  if (*rate_gate_until > clock_->now()) return rate_gate_until;
  rate_gate_until.reset();
  return std::nullopt;
}

BgState::Deadline BgState::set_rate_limit_gate(std::uint64_t seconds) {
  // A wait of 0 or 1 seconds is taken as 5, so that a relay naming no useful wait is not met by an
  // almost immediate retry.
  const std::uint64_t nominal = seconds < 2 ? 5 : seconds;
  const Deadline deadline =
      clock_->now() + std::chrono::duration_cast<platform::rt::Clock::duration>(jittered_duration(nominal, 0, *clock_));
  // A gate is only ever extended here. A shorter wait leaves the longer one standing, and the
  // deadline returned is the one in force, not always the one just computed.
  if (!rate_gate_until || *rate_gate_until < deadline) rate_gate_until = deadline;
  return *rate_gate_until;
}

// A limit learned from a refusal can only lower the published one, never raise it.
std::size_t BgState::subscription_limit() const {
  return std::min(published_limit, refused_limit.value_or(published_limit));
}

// A fifth of what the reserved subscriptions leave, and at least one: 20 left give 4 page reads
// and 16 live slots, 4 left give 1 and 3. The test before the subtraction avoids an unsigned wrap
// under a very low limit.
std::size_t BgState::page_read_slots() const {
  const std::size_t limit = subscription_limit();
  const std::size_t left = limit > kReservedSubscriptions ? limit - kReservedSubscriptions : 1;
  return std::max<std::size_t>(1, left / 5);
}

// At least one even under the lowest limit. `place_channel` relies on this: it needs a slot it may
// use or open.
std::size_t BgState::live_slots() const {
  const std::size_t limit = subscription_limit();
  const std::size_t left = limit > kReservedSubscriptions ? limit - kReservedSubscriptions : 1;
  const std::size_t pages = page_read_slots();
  return left > pages ? left - pages : 1;
}

std::size_t BgState::open_page_reads() const {
  std::size_t n = 0;
  for (const auto& [sub, read] : page_reads) n += read.opened ? 1 : 0;
  return n;
}

// Counts what the relay holds open now, not what is wanted: a slot counts once its subscription
// was written, and the membership and observer subscriptions only when they are not pending.
std::size_t BgState::open_subscriptions() const {
  std::size_t n = open_page_reads();
  for (const auto& slot : slots) n += slot.written.empty() ? 0 : 1;
  n += membership_wanted && !membership_pending ? 1 : 0;
  n += observer_control_wanted && !observer_control_pending ? 1 : 0;
  return n;
}

// The id depends on how many channels the slot has at the moment, so it changes when a second
// channel joins. What the relay knows the slot by is in `written`, which can differ until the slot
// is written again.
std::string BgState::slot_sub_id(std::size_t slot) const {
  const LiveSlot& s = slots.at(slot);
  if (s.channels.size() == 1) return channel_sub_id(s.channels.front());
  return shared_sub_id(slot);
}

// Puts a channel into the cheapest slot and marks that slot for rewriting. The channel's filter
// should already be recorded, as the cost compares it with the slot's.
void BgState::place_channel(const platform::uuid::Uuid& channel) {
  if (slot_of.contains(channel)) return;
  const std::size_t live = live_slots();
  auto filter = channel_filters.find(channel);
  // A slot of another filter costs a filter object more in its REQ: taken
  // only when every slot is of another filter.
  constexpr std::size_t kOtherFilter = 1u << 30;
  auto cost = [&](std::size_t i) {
    const LiveSlot& s = slots[i];
    std::size_t c = s.channels.size();
    // The slot's first channel stands for its filter. A slot of 3 channels with the same filter
    // costs 3, one of a single channel with another filter 2^30 + 1, so the fuller slot is taken.
    if (!s.channels.empty() && filter != channel_filters.end()) {
      auto other = channel_filters.find(s.channels.front());
      if (other == channel_filters.end() || !(other->second == filter->second)) c += kOtherFilter;
    }
    return c;
  };
  std::optional<std::size_t> best;
  // Slots past the live limit are not considered: `fit_slots` is about to remove them, and a
  // channel put there would only move again.
  for (std::size_t i = 0; i < slots.size() && i < live; ++i)
    if (!best || cost(i) < cost(*best)) best = i;
  // While there is room, a channel gets a slot of its own unless an empty one, at cost 0, can be
  // reused. Sharing starts when every live slot is taken.
  if (slots.size() < live && (!best || cost(*best) > 0)) {
    slots.emplace_back();
    best = slots.size() - 1;
  }
  slots[*best].channels.push_back(channel);
  slots[*best].dirty = true;
  slot_of[channel] = *best;
}

// The slot stays even when its last channel leaves, because `slot_of` refers to slots by index and
// removing one would shift those behind it.
void BgState::unplace_channel(const platform::uuid::Uuid& channel) {
  auto it = slot_of.find(channel);
  if (it == slot_of.end()) return;
  LiveSlot& slot = slots[it->second];
  std::erase(slot.channels, channel);
  slot.floors.erase(channel);
  slot.dirty = true;
  slot_of.erase(it);
}

bool BgState::access_check_waits(const platform::uuid::Uuid& channel) const {
  return std::find(access_checks.begin(), access_checks.end(), channel) != access_checks.end();
}

void BgState::give_up_answer(const std::string& sub) {
  // Notes where a channel's unfinished answer started. When an earlier note exists the lower floor
  // wins, so that one later read covers both gaps.
  auto keep = [&](const platform::uuid::Uuid& channel, std::uint64_t floor) {
    auto [at, fresh] = unread_floors.try_emplace(channel, floor);
    if (!fresh) at->second = std::min(at->second, floor);
  };
  if (auto shared = shared_reads.find(sub); shared != shared_reads.end()) {
    for (const auto& [channel, floor] : shared->second.floors) keep(channel, floor);
    shared_reads.erase(shared);
  }
  if (auto channel = channel_id_from_sub_id(sub)) {
    if (auto read = stored_reads.find(*channel); read != stored_reads.end()) {
      keep(*channel, read->second.floor);
      stored_reads.erase(read);
    }
  }
}

// Shrinks the slots to the live limit and returns the subscription ids that went with them, for
// the caller to close. Slots are taken from the end so that the indexes of the others stay true;
// their channels move into the slots that remain, which become dirty.
std::vector<std::string> BgState::fit_slots() {
  std::vector<std::string> closing;
  const std::size_t live = live_slots();
  while (slots.size() > live) {
    LiveSlot last = std::move(slots.back());
    slots.pop_back();
    if (!last.written.empty()) {
      slot_by_sub.erase(last.written);
      give_up_answer(last.written);
      closing.push_back(last.written);
    }
    for (const auto& channel : last.channels) {
      // `place_channel` returns at once for a channel that has a slot, so the old entry must go
      // first.
      slot_of.erase(channel);
      place_channel(channel);
    }
  }
  return closing;
}

// For a lost connection: nothing written counts as open any more, while the channels and their
// slots stay and are marked to be written again. Page reads are kept too, only no longer as sent
// or open.
void BgState::forget_written_subscriptions() {
  // Another connection may be served under other caps.
  answer_sizes.clear();
  for (auto& slot : slots) {
    // Reads `written` before the next line clears it. A slot emptied but still open at the loss
    // stays dirty, while one that was never used stays as it was.
    slot.dirty = slot.dirty || !slot.written.empty() || !slot.channels.empty();
    slot.written.clear();
    slot.floors.clear();
  }
  slot_by_sub.clear();
  access_check_sent = false;
  // A shared answer cut by the connection's loss is asked again whole; a
  // channel's own keeps its stored read (its next REQ reads below it).
  while (!shared_reads.empty()) give_up_answer(shared_reads.begin()->first);
  for (auto& [sub, read] : page_reads) {
    read.in_flight = false;
    read.opened = false;
  }
}

// Drops what is kept for a channel that is left, so that a later subscribe takes a fresh start
// time. The entry in `subscription_ids` is not touched; the callers here erase it themselves.
void BgState::clear_channel_state(const platform::uuid::Uuid& channel) {
  unplace_channel(channel);
  stored_reads.erase(channel);
  unread_floors.erase(channel);
  // The sent flag belongs to the check at the front of the line. It must be reset before the
  // erase, or the next channel's check would pass for already sent.
  if (!access_checks.empty() && access_checks.front() == channel) access_check_sent = false;
  std::erase(access_checks, channel);
  for (auto it = page_reads.begin(); it != page_reads.end();) {
    if (it->second.channel == channel) {
      // The repair entry goes first, while the iterator still gives the page's subscription id.
      closed_repairs.erase(it->first);
      it = page_reads.erase(it);
    } else {
      ++it;
    }
  }
  last_replay_at.erase(channel_sub_id(channel));
  closed_repairs.erase(channel_sub_id(channel));
  parked_line.erase(channel_sub_id(channel));
  newest_seen.erase(channel);
  subscribe_since.erase(channel);
  clear_recovery_mark(channel);
  channel_filters.erase(channel);
  rate_limited_pending.erase(channel);
  resubscribe_retry.erase(channel);
}

// Holds at most `kObserverQueueMax` frames. A full queue gives up its oldest, so the newest frame
// is taken in any case, and the loss is counted and logged.
void BgState::park_gated_observer_frame(nostr::Event frame) {
  if (parked_observer_frames.size() >= kObserverQueueMax) {
    parked_observer_frames.pop_front();
    ++observer_frames_dropped;
    platform::log::warn(kLogTarget, "gated observer queue full: dropped oldest frame",
                        {{"dropped_total", std::to_string(observer_frames_dropped)}});
  }
  parked_observer_frames.push_back(std::move(frame));
}

void BgState::track_observer_in_flight(nostr::Event frame) {
  if (observer_in_flight.size() >= kObserverQueueMax) {
    observer_in_flight.pop_front();
    ++observer_frames_dropped;
    platform::log::warn(kLogTarget, "observer acknowledgment window full: dropped oldest frame",
                        {{"dropped_total", std::to_string(observer_frames_dropped)}});
  }
  observer_in_flight.push_back(std::move(frame));
}

// An id that is not in flight is ignored. The loop ends right after the erase, which makes its
// iterator invalid.
void BgState::acknowledge_observer_frame(std::string_view event_id) {
  for (auto it = observer_in_flight.begin(); it != observer_in_flight.end(); ++it) {
    if (it->id == event_id) {
      observer_in_flight.erase(it);
      return;
    }
  }
}

void BgState::await_ok(std::string event_id, std::shared_ptr<platform::rt::OneshotSender<PublishAnswer>> answer) {
  // Past a few hundred at once, waiters that gave up are looked for: their
  // OK never came and nobody reads it any more.
  if (awaited_oks.size() >= 512) std::erase_if(awaited_oks, [](const auto& e) { return !e.second || e.second->is_closed(); });
  // A second wait for the same id replaces the first, whose sender this map then lets go.
  awaited_oks.insert_or_assign(std::move(event_id), std::move(answer));
}

void BgState::answer_ok(std::string_view event_id, bool accepted, std::string_view message) {
  auto it = awaited_oks.find(event_id);
  if (it == awaited_oks.end()) return;
  // The waiter leaves the map before it is answered, so a repeated OK for the id finds nothing. A
  // failed send is ignored, since the waiter may have given up.
  auto answer = std::move(it->second);
  awaited_oks.erase(it);
  if (answer) (void)answer->send(PublishAnswer{accepted, std::string(message)});
}

// Puts unconfirmed frames back ahead of the parked ones in their order: in flight A, B and parked
// C become A, B, C. Working from the back to the front is what keeps A first. Any excess is then
// dropped from the oldest end.
void BgState::requeue_observer_in_flight() {
  while (!observer_in_flight.empty()) {
    parked_observer_frames.push_front(std::move(observer_in_flight.back()));
    observer_in_flight.pop_back();
  }
  while (parked_observer_frames.size() > kObserverQueueMax) {
    parked_observer_frames.pop_front();
    ++observer_frames_dropped;
  }
}

// A refused frame goes back to the front, as it was sent before those still parked. In a full
// queue the oldest parked frame makes room: A refused with B, C, D parked gives A, C, D. An id not
// in flight changes nothing.
void BgState::requeue_rejected_observer_frame(std::string_view event_id) {
  for (auto it = observer_in_flight.begin(); it != observer_in_flight.end(); ++it) {
    if (it->id != event_id) continue;
    nostr::Event frame = std::move(*it);
    observer_in_flight.erase(it);
    if (parked_observer_frames.size() >= kObserverQueueMax) {
      parked_observer_frames.pop_front();
      ++observer_frames_dropped;
      platform::log::warn(kLogTarget, "gated observer queue full: dropped oldest parked frame for refused retry",
                          {{"dropped_total", std::to_string(observer_frames_dropped)}});
    }
    parked_observer_frames.push_front(std::move(frame));
    return;
  }
}

// ---------------------------------------------------------------- free functions

bool drop_channel_on_access_denied(BgState& state, std::string_view subscription_id, std::string_view message) {
  if (!access_denied_text(message)) return false;
  // A channel's own subscription, or the check of one channel of a shared one.
  auto channel = channel_id_from_sub_id(subscription_id);
  if (!channel) channel = channel_id_from_access_check_sub_id(subscription_id);
  if (!channel) return false;
  platform::log::warn(kLogTarget, "channel " + channel->to_string() + " access denied by relay: " +
                                      std::string(message) + ": dropping subscription, keeping connection");
  state.subscription_ids.erase(*channel);
  state.clear_channel_state(*channel);
  return true;
}

// Records what a command asks for without sending anything. Commands without a branch here, and
// published events of other kinds than observer frames, leave the state as it is.
void apply_command_to_state(BgState& state, const RelayCommand& command) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, RelayCommand::Subscribe>) {
          state.subscription_ids[c.channel] = channel_sub_id(c.channel);
          // The filter is stored before the channel is placed, because `place_channel` groups
          // channels by it.
          state.channel_filters[c.channel] = c.filter;
          // Subscribing again replaces the filter but keeps the first start time, so events since
          // then remain within reach. A new channel starts from the command's time, else the
          // startup watermark, else now.
          if (!state.subscribe_since.contains(c.channel)) {
            std::uint64_t since = 0;
            if (c.since) {
              since = *c.since;
            } else if (state.startup_watermark) {
              since = *state.startup_watermark;
            } else {
              auto d = state.clock().system_now().time_since_epoch();
              since = d < std::chrono::system_clock::duration::zero()
                          ? 0
                          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
            }
            state.subscribe_since[c.channel] = since;
          }
          if (auto placed = state.slot_of.find(c.channel); placed != state.slot_of.end())
            state.slots[placed->second].dirty = true;
          else
            state.place_channel(c.channel);
        } else if constexpr (std::is_same_v<C, RelayCommand::Unsubscribe>) {
          state.subscription_ids.erase(c.channel);
          state.clear_channel_state(c.channel);
        } else if constexpr (std::is_same_v<C, RelayCommand::SubscribeMembership>) {
          state.membership_wanted = true;
        } else if constexpr (std::is_same_v<C, RelayCommand::SubscribeObserverControl>) {
          state.observer_control_wanted = true;
        } else if constexpr (std::is_same_v<C, RelayCommand::PublishEvent>) {
          if (c.event.kind == kObserverFrameKind) state.park_gated_observer_frame(c.event);
        } else if constexpr (std::is_same_v<C, RelayCommand::SetStartupWatermark>) {
          state.startup_watermark = c.timestamp;
          // A later watermark replaces the startup one above, but membership keeps the first it
          // was given.
          state.seed_membership_watermark(c.timestamp);
        } else if constexpr (std::is_same_v<C, RelayCommand::HandBack>) {
          // A channel left meanwhile keeps no mark.
          if (state.subscription_ids.contains(c.channel)) state.mark_for_replay(c.channel, c.event_id, c.created_at);
        } else if constexpr (std::is_same_v<C, RelayCommand::HoldReplays>) {
          state.replays_held = c.held;
        }
      },
      command.value);
}

void retain_failed_command_intent(BgState& state, const RelayCommand& command) {
  apply_command_to_state(state, command);
}

// Accepts decimal digits with one optional leading "+". "+12" gives 12 and "0" gives 1, while an
// unset, empty, signed-negative or too large value, or one with any other character, gives the
// default of 256.
std::size_t event_channel_capacity_from(const char* value) {
  constexpr std::size_t kDefault = 256;
  if (!value) return kDefault;
  std::string_view v(value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    const std::size_t d = static_cast<std::size_t>(c - '0');
    // Tests whether n * 10 + d would pass the maximum without computing it. Were the maximum 255,
    // n = 25 with d = 5 would pass (25 is not above 25) and d = 6 would fail (25 is above 24).
    if (n > (std::numeric_limits<std::size_t>::max() - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  return n == 0 ? 1 : n;
}

std::size_t event_channel_capacity() { return event_channel_capacity_from(std::getenv("TW_ACP_EVENT_BUFFER")); }

namespace recovery {

// Picks one target and changes nothing. The caller has to note the replay in `last_replay_at` or
// clear the mark, or the next call names the same target again. With A replayed at 10 and B never,
// B comes first; once B is noted at 20, it is A's turn.
std::optional<ReplayTarget> next_channel(const BgState& state) {
  struct Candidate {
    ReplayTarget target;
    std::string sub_id;
    std::optional<BgState::Deadline> last;
  };
  std::optional<Candidate> best;
  auto consider = [&](Candidate c) {
    if (!best) {
      best = std::move(c);
      return;
    }
    // Never replayed first, then the oldest replay, then the smaller id.
    auto key_less = [](const Candidate& a, const Candidate& b) {
      if (a.last.has_value() != b.last.has_value()) return !a.last.has_value();
      if (a.last && *a.last != *b.last) return *a.last < *b.last;
      return a.sub_id < b.sub_id;
    };
    if (key_less(c, *best)) best = std::move(c);
  };
  auto last_of = [&](const std::string& sub) -> std::optional<BgState::Deadline> {
    auto it = state.last_replay_at.find(sub);
    if (it == state.last_replay_at.end()) return std::nullopt;
    return it->second;
  };
  // The main loop takes membership notices while it holds an event: only
  // the channels wait.
  for (const auto& [channel, mark] : state.recovery_marks) {
    (void)mark;
    if (state.replays_held) break;
    if (!state.subscription_ids.contains(channel) || !state.channel_filters.contains(channel)) continue;
    // These channels are already waiting to be asked again for another reason, so a replay is not
    // chosen for them as well.
    if (state.rate_limited_pending.contains(channel) || state.resubscribe_retry.contains(channel)) continue;
    std::string sub = channel_sub_id(channel);
    // Looked up before `sub` is moved into the candidate, which leaves the string unusable as a
    // key.
    auto last = last_of(sub);
    consider(Candidate{channel, std::move(sub), last});
  }
  if (state.membership_wanted && !state.membership_pending && state.membership_recovery_mark) {
    std::string sub(kMembershipSubId);
    auto last = last_of(sub);
    consider(Candidate{MembershipTarget{}, std::move(sub), last});
  }
  if (!best) return std::nullopt;
  return best->target;
}

}  // namespace recovery

}  // namespace tw_harness::relay
