#pragma once
// The relay task's commands and its state record, kept across reconnects:
// subscriptions and their since marks, de-duplication, recovery marks, the
// rate-limit gate and the observer frame queues.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "nostr/event.hpp"
#include "platform/rt/rt_channel.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/config/config.hpp"
#include "tw_harness/relay/paging.hpp"

namespace tw_harness::relay {

using ChannelFilter = tw_harness::config::ChannelFilter;

inline constexpr std::string_view kMembershipSubId = "membership-notif";
inline constexpr std::string_view kObserverControlSubId = "agent-observer-control";
inline constexpr std::size_t kObserverQueueMax = 256;
inline constexpr std::size_t kDedupCapacity = 12000;
inline constexpr std::uint16_t kObserverFrameKind = 24200;

// "ch-" + the channel UUID in hyphenated lower case.
std::string channel_sub_id(const platform::uuid::Uuid& channel);
// "pg-" + the channel UUID + "-" + a number: one whole read of the channel
// below a capped answer.
std::string page_sub_id(const platform::uuid::Uuid& channel, std::uint64_t number);
// The channel of a "pg-" subscription id.
std::optional<platform::uuid::Uuid> channel_id_from_page_sub_id(std::string_view subscription_id);

// "chs-" + a number: the live subscription of several channels.
std::string shared_sub_id(std::size_t slot);
// "ck-" + the channel UUID: a check that the relay still lets the agent
// read one channel of a shared subscription it closed for lack of access.
std::string access_check_sub_id(const platform::uuid::Uuid& channel);
std::optional<platform::uuid::Uuid> channel_id_from_access_check_sub_id(std::string_view subscription_id);
// The relay's two texts for a channel the agent may no longer read.
bool access_denied_text(std::string_view message);

// Subscriptions one connection may hold where the relay publishes no
// `limitation.max_subscriptions`: common relays keep 20 and drop the oldest
// past it without a word (or refuse more), so nothing more is assumed.
inline constexpr std::size_t kAssumedMaxSubscriptions = 20;
// Held whatever the limit: the membership and owner control subscriptions.
inline constexpr std::size_t kReservedSubscriptions = 2;

// Whether the event matches a channel filter from `floor` (the since as
// written): its kind, and the agent's mention where the filter asks one.
bool matches_channel_filter(const ChannelFilter& filter, const nostr::Event& event, std::string_view pubkey_hex,
                            std::uint64_t floor);
// Whether the event names `value` in a tag `name`.
bool has_tag_value(const nostr::Event& event, std::string_view name, std::string_view value);

// Commands from the handles to the relay task, in this order.
// The relay's OK to an event published over the WebSocket.
struct PublishAnswer {
  bool accepted = false;
  std::string message;
};

struct RelayCommand {
  struct Subscribe {
    platform::uuid::Uuid channel;
    ChannelFilter filter;
    std::optional<std::uint64_t> since;
  };
  struct Unsubscribe {
    platform::uuid::Uuid channel;
  };
  struct Reconnect {};
  struct Shutdown {};
  struct SubscribeMembership {};
  struct SubscribeObserverControl {};
  struct PublishEvent {
    nostr::Event event;
    // Set when the sender waits for the relay's OK: answered with it, or
    // dropped unanswered when the event could not be written or its
    // connection was lost before the OK came.
    std::shared_ptr<platform::rt::OneshotSender<PublishAnswer>> answer = nullptr;
  };
  struct SetStartupWatermark {
    std::uint64_t timestamp = 0;
  };
  // A channel event the main loop took but could not queue: dealt with as
  // one the inbound channel had no room for, so its channel's next targeted
  // replay brings it again.
  struct HandBack {
    platform::uuid::Uuid channel;
    std::string event_id;
    std::uint64_t created_at = 0;
  };
  // While the main loop holds an event it cannot queue, the channels'
  // targeted replays wait: they would bring back only what it hands back.
  struct HoldReplays {
    bool held = false;
  };
  std::variant<Subscribe, Unsubscribe, Reconnect, Shutdown, SubscribeMembership, SubscribeObserverControl,
               PublishEvent, SetStartupWatermark, HandBack, HoldReplays>
      value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

// One delivered relay event.
struct TwEvent {
  nostr::Event event;
  std::uint64_t generation = 0;
  platform::uuid::Uuid channel_id;
  bool from_membership = false;  // delivered by the membership subscription
};

// How far a resubscription reaches back before a since mark. A sender whose
// clock is behind the last event's (or a future-dated event raising the
// mark) must not hide an event stored while the connection was down; the
// events asked for again inside this window are known and not delivered twice.
inline constexpr std::uint64_t kResubscribeOverlapSecs = 120;
// A REQ asks from its since minus this (not below 0).
inline constexpr std::uint64_t kReqSinceSlackSecs = 5;

// An event id as the duplicate check holds it: the 32 bytes its hex names,
// so that an upper-case rendering of an id (which verification accepts) is
// the same event, and a lookup copies and hashes no 64-character string.
// Text that is no 64-digit hex (never a verified id) is held by its SHA-256
// under a tag of its own, so it can stand for no real id.
struct EventIdKey {
  std::array<std::uint8_t, 32> bytes{};
  bool hex = true;
  static EventIdKey of(std::string_view id);
  bool operator==(const EventIdKey&) const = default;
};
struct EventIdKeyHash {
  std::size_t operator()(const EventIdKey& k) const noexcept;
};

// Event ids in two generations of at most capacity / 2 each.
class TwoGenDedup {
 public:
  explicit TwoGenDedup(std::size_t capacity = kDedupCapacity);
  // False when already seen; otherwise remembers it.
  bool insert(std::string_view id);
  void remove(std::string_view id);
  bool contains(std::string_view id) const;
  // The same with the key already made.
  bool insert(const EventIdKey& key);
  void remove(const EventIdKey& key);
  bool contains(const EventIdKey& key) const;
  std::size_t capacity() const { return capacity_; }
  std::size_t current_size() const { return current_.size(); }
  std::size_t previous_size() const { return previous_.size(); }

 private:
  std::unordered_set<EventIdKey, EventIdKeyHash> current_;
  std::unordered_set<EventIdKey, EventIdKeyHash> previous_;
  std::size_t capacity_;
};

// Ids of delivered events by created_at, kept for as long as a REQ of ours
// may ask for them again, however many other events arrive meanwhile.
class WindowIds {
 public:
  bool contains(std::string_view id) const { return contains(EventIdKey::of(id)); }
  bool contains(const EventIdKey& key) const { return at_.contains(key); }
  void insert(std::string_view id, std::uint64_t created_at) { insert(EventIdKey::of(id), created_at); }
  void insert(const EventIdKey& key, std::uint64_t created_at);
  void remove(std::string_view id);
  // Forgets the ids of events older than `floor`.
  void forget_before(std::uint64_t floor);
  std::size_t size() const { return at_.size(); }

 private:
  struct ByTime {
    std::uint64_t at;
    EventIdKey key;
    // The oldest on top of the heap.
    bool operator<(const ByTime& o) const { return at > o.at; }
  };
  std::unordered_map<EventIdKey, std::uint64_t, EventIdKeyHash> at_;
  // A heap over a vector, so that the order costs no node per event. An id
  // removed is left in it and skipped when it comes up (its entry in at_ is
  // gone or dated otherwise); the heap is rebuilt when those outnumber the rest.
  std::vector<ByTime> by_time_;
};

// The next targeted replay: a channel or the membership subscription.
struct MembershipTarget {
  bool operator==(const MembershipTarget&) const = default;
};
using ReplayTarget = std::variant<platform::uuid::Uuid, MembershipTarget>;

class BgState {
 public:
  using Deadline = platform::rt::Clock::time_point;

  // `clock` gives the gate's deadlines and the current Unix time.
  explicit BgState(platform::rt::Clock& clock = platform::rt::real_clock());

  // False for an id already delivered (nothing changes then). The channel's
  // newest mark rises at most to the time the event was received.
  bool record_event(const platform::uuid::Uuid& channel, const nostr::Event& event);
  // Undoes `record_event`'s memory of an event that could not be handed on,
  // so that a replay delivers it (the since mark stays).
  void forget_event(const platform::uuid::Uuid& channel, std::string_view event_id);
  // An event that did not reach the main loop's queue: forgotten, the
  // channel's recovery mark lowered to its created_at and its ceiling
  // raised to it.
  void mark_for_replay(const platform::uuid::Uuid& channel, std::string_view event_id, std::uint64_t created_at);
  // The channel's mark and ceiling, once a read covers them.
  void clear_recovery_mark(const platform::uuid::Uuid& channel);
  // The same two for a membership notice; the watermark moves only with
  // `advance_membership_watermark`, once the notice was handed on.
  bool record_membership_notice(const nostr::Event& event);
  void forget_membership_notice(std::string_view event_id);
  void advance_membership_watermark(std::uint64_t created_at);
  // An event's created_at as a since mark: never after the time it was
  // received (now, by the state's clock).
  std::uint64_t received_mark(std::uint64_t created_at) const;
  std::uint64_t unix_now() const;
  // The since a channel's (re)subscription asks from (before the REQ's own
  // 5 s): with a recovery mark, the earlier of that mark and the newest-seen
  // since; else the newest-seen since; else the base since; else the startup
  // watermark.
  std::optional<std::uint64_t> channel_since(const platform::uuid::Uuid& channel) const;
  // The newest-seen since: the channel's newest mark less the overlap, never
  // before the channel's base since (older events were never asked for);
  // nothing when no event was seen.
  std::optional<std::uint64_t> newest_seen_since(const platform::uuid::Uuid& channel) const;
  // The membership watermark as a since: less the overlap, never before the
  // since the membership subscription started from; nothing when unset.
  std::optional<std::uint64_t> membership_watermark_since() const;
  // Sets the watermark and the membership base since when still unset.
  void seed_membership_watermark(std::uint64_t since);
  std::optional<Deadline> check_rate_gate();
  Deadline set_rate_limit_gate(std::uint64_t seconds);
  void clear_channel_state(const platform::uuid::Uuid& channel);

  void park_gated_observer_frame(nostr::Event frame);
  void track_observer_in_flight(nostr::Event frame);
  void acknowledge_observer_frame(std::string_view event_id);
  void requeue_observer_in_flight();
  void requeue_rejected_observer_frame(std::string_view event_id);

  platform::rt::Clock& clock() const { return *clock_; }

  std::optional<std::uint64_t> membership_recovery_mark;
  std::optional<std::uint64_t> membership_since;
  // The since the membership subscription first asked from.
  std::optional<std::uint64_t> membership_base_since;
  std::optional<std::uint64_t> startup_watermark;
  std::deque<nostr::Event> parked_observer_frames;
  std::deque<nostr::Event> observer_in_flight;
  std::optional<Deadline> rate_gate_until;
  std::map<std::string, Deadline> last_replay_at;
  std::optional<Deadline> next_replay_at;
  std::map<platform::uuid::Uuid, std::string> subscription_ids;
  std::map<platform::uuid::Uuid, std::uint64_t> newest_seen;
  TwoGenDedup dedup{kDedupCapacity};
  // Per subscription, the delivered ids a resubscription may bring again.
  std::map<platform::uuid::Uuid, WindowIds> channel_window_ids;
  WindowIds membership_window_ids;
  std::map<platform::uuid::Uuid, ChannelFilter> channel_filters;
  std::map<platform::uuid::Uuid, std::uint64_t> recovery_marks;
  // Per marked channel, the newest created_at that did not reach the main
  // loop since its mark was set: the replay reads from the mark up to it,
  // not again the newer events that were taken.
  std::map<platform::uuid::Uuid, std::uint64_t> recovery_ceilings;
  std::map<platform::uuid::Uuid, std::uint64_t> subscribe_since;
  // Channels whose REQ waits: the instant of the next attempt.
  std::map<platform::uuid::Uuid, Deadline> rate_limited_pending;
  // Subscriptions the relay closed, re-sent after a delay that doubles from
  // 1 s to 60 s and is reset by the subscription's next EOSE.
  struct ClosedRepair {
    std::optional<Deadline> due;  // unset: nothing to re-send
    std::chrono::seconds next_delay{1};
  };
  std::map<std::string, ClosedRepair> closed_repairs;
  std::set<platform::uuid::Uuid> resubscribe_retry;
  // A relay may answer a REQ with only its newest events (its cap) and say
  // nothing of the rest. The stored answer to a channel's REQ, up to its
  // EOSE, is the first page of a whole read from the REQ's since (`floor`, as
  // written); the rest is read page by page on subscriptions of its own.
  struct StoredRead {
    std::uint64_t floor = 0;
    std::uint64_t req_since = 0;  // the since of the REQ whose answer this is
    PageCursor cursor;
  };
  std::map<platform::uuid::Uuid, StoredRead> stored_reads;
  struct PageRead {
    platform::uuid::Uuid channel;
    std::uint64_t floor = 0;
    PageCursor cursor;
    bool in_flight = false;  // its REQ was written and its EOSE is still to come
    bool opened = false;     // the relay holds its subscription (one of the page turns)
  };
  std::map<std::string, PageRead> page_reads;  // by "pg-" subscription id
  std::uint64_t page_read_number = 0;
  // The most events the relay gave in one answer on this connection, by
  // the limit asked: a later answer with fewer at that limit was not cut.
  PageCursor::AnswerSizes answer_sizes;
  void learn_answer_sizes(const PageCursor& cursor) {
    for (const auto& [limit, n] : cursor.known()) answer_sizes[limit] = std::max(answer_sizes[limit], n);
  }

  // The live channel subscriptions. A relay keeps a bounded number of
  // subscriptions per connection, so the channels are spread over at most
  // `live_slots()` of them: alone while there is room ("ch-" + the channel,
  // as its own REQ), else several in one REQ ("chs-" + the slot, one filter
  // per channel filter listing their `#h` values). The rest of the limit
  // is left to page reads, which take turns in `page_read_slots()`.
  struct LiveSlot {
    std::vector<platform::uuid::Uuid> channels;
    std::string written;  // the subscription the relay holds for it ("": none)
    // Per channel, the lowest since written for it on this connection: an
    // older event is none of this subscription's.
    std::map<platform::uuid::Uuid, std::uint64_t> floors;
    bool dirty = false;  // its channels changed since it was written
  };
  std::vector<LiveSlot> slots;
  std::map<platform::uuid::Uuid, std::size_t> slot_of;
  std::map<std::string, std::size_t> slot_by_sub;
  // The stored answer of a shared subscription, up to its EOSE: one cursor
  // per filter object, so that a capped one is read on below it, channel
  // by channel.
  struct SharedRead {
    std::uint64_t written_at = 0;
    std::vector<PageCursor> cursors;
    std::map<platform::uuid::Uuid, std::size_t> object_of;
    std::map<platform::uuid::Uuid, std::uint64_t> floors;
  };
  std::map<std::string, SharedRead> shared_reads;
  // Per channel, the floor of a stored answer given up before its EOSE (its
  // subscription closed or replaced while the relay was still sending it):
  // the rest of that answer is asked again by the channel's next REQ, which
  // is written from this floor.
  std::map<platform::uuid::Uuid, std::uint64_t> unread_floors;
  // A relay refuses a whole shared subscription when one of its channels is
  // no longer the agent's: its channels are then checked alone, one at a
  // time (`access_check_sub_id`), so that only the refused one is dropped;
  // their slot is written again, without it, once every check was answered.
  std::deque<platform::uuid::Uuid> access_checks;
  bool access_check_sent = false;  // the front one's REQ was written
  bool access_check_waits(const platform::uuid::Uuid& channel) const;
  // The stored answer of `sub` (a channel's or a shared one), when it has
  // not ended, is given up: its channels' floors are kept in `unread_floors`.
  void give_up_answer(const std::string& sub);
  // The relay's limit: published, else assumed; lowered when the relay
  // refuses a subscription as one too many.
  std::size_t published_limit = kAssumedMaxSubscriptions;
  std::optional<std::size_t> refused_limit;
  bool refused_limit_said = false;
  std::size_t subscription_limit() const;
  std::size_t page_read_slots() const;
  std::size_t live_slots() const;
  // Subscriptions the relay holds for us, as far as we know.
  std::size_t open_subscriptions() const;
  std::size_t open_page_reads() const;
  // Puts a channel (its filter recorded) into the least filled slot, one
  // of its own filter where it can; marks it for writing.
  void place_channel(const platform::uuid::Uuid& channel);
  void unplace_channel(const platform::uuid::Uuid& channel);
  // The slots beyond `live_slots()` given up, their channels placed in the
  // others; the subscriptions to close.
  std::vector<std::string> fit_slots();
  // The subscription id a slot is written under.
  std::string slot_sub_id(std::size_t slot) const;
  // Everything the relay held went with the connection.
  void forget_written_subscriptions();
  // Events a relay delivered outside the filter of their subscription,
  // dropped: counted, and told at WARN in a bounded number of lines.
  std::uint64_t unmatched_unsaid = 0;
  bool unmatched_said = false;
  // The line of subscriptions parked by the rate-limit gate (membership,
  // observer control and `rate_limited_pending` channels), by subscription
  // id: the smaller number goes first when the gate opens; one without a
  // number is at the front. A subscription the relay refuses as rate-limited
  // goes to the back, so one it keeps refusing never holds back the rest.
  std::map<std::string, std::uint64_t> parked_line;
  std::uint64_t parked_line_next = 0;
  void park_at_back(const std::string& subscription_id) { parked_line[subscription_id] = ++parked_line_next; }
  std::uint64_t parked_place(const std::string& subscription_id) const {
    auto it = parked_line.find(subscription_id);
    return it == parked_line.end() ? 0 : it->second;
  }
  // Ids of the answers to mid-session AUTH challenges whose OK is still to
  // come (a refusal of one of them is a failed login; of any other event of
  // ours, a refusal of that event).
  std::deque<std::string> auth_answers;
  static constexpr std::size_t kAuthAnswersKept = 8;
  // Events written whose senders wait for the relay's OK, by event id.
  std::map<std::string, std::shared_ptr<platform::rt::OneshotSender<PublishAnswer>>, std::less<>> awaited_oks;
  // Keeps the sender until the event's OK comes; senders whose waiters
  // gave up are forgotten as the book grows.
  void await_ok(std::string event_id, std::shared_ptr<platform::rt::OneshotSender<PublishAnswer>> answer);
  // Hands the OK to its waiter, if any.
  void answer_ok(std::string_view event_id, bool accepted, std::string_view message);
  // The connection is gone: no OK comes for what it carried, and every
  // waiter learns so (its answer is dropped).
  void drop_awaited_oks() { awaited_oks.clear(); }
  // The inbound channel's backlog, told in a bounded number of log lines.
  struct Backlog {
    bool filling = false;         // the 80 % warning was given
    std::uint64_t held_back = 0;  // events it could not take meanwhile
  };
  Backlog backlog;
  std::uint64_t observer_frames_dropped = 0;
  std::uint64_t generation = 0;
  std::uint64_t reconnect_attempt = 0;
  bool membership_wanted = false;
  bool observer_control_wanted = false;
  bool membership_pending = false;
  bool observer_control_pending = false;
  // The main loop holds an event it cannot queue: no channel replay until it
  // takes it (`RelayCommand::HoldReplays`).
  bool replays_held = false;

 private:
  platform::rt::Clock* clock_;
};

// Forgets a channel whose subscription the relay closed for lack of access.
bool drop_channel_on_access_denied(BgState& state, std::string_view subscription_id, std::string_view message);
// Records a command as intent, without touching a socket.
void apply_command_to_state(BgState& state, const RelayCommand& command);
void retain_failed_command_intent(BgState& state, const RelayCommand& command);

// Capacity of the inbound event and observer control channels
// (TW_ACP_EVENT_BUFFER, default 256, at least 1).
std::size_t event_channel_capacity();
// The same rule applied to a value of the variable (nullptr = unset).
std::size_t event_channel_capacity_from(const char* value);

namespace recovery {
std::optional<ReplayTarget> next_channel(const BgState& state);
}  // namespace recovery

}  // namespace tw_harness::relay
