#pragma once
// The relay task's commands and its state record, kept across reconnects:
// subscriptions and their since marks, de-duplication, recovery marks, the
// rate-limit gate and the observer frame queues.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "nostr/event.hpp"
#include "platform/rt_core.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/config.hpp"

namespace tw_harness::relay {

using ChannelFilter = tw_harness::config::ChannelFilter;

inline constexpr std::string_view kMembershipSubId = "membership-notif";
inline constexpr std::string_view kObserverControlSubId = "agent-observer-control";
inline constexpr std::size_t kObserverQueueMax = 256;
inline constexpr std::size_t kDedupCapacity = 12000;
inline constexpr std::uint16_t kObserverFrameKind = 24200;

// "ch-" + the channel UUID in hyphenated lower case.
std::string channel_sub_id(const platform::uuid::Uuid& channel);

// Commands from the handles to the relay task, in this order.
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
  };
  struct SetStartupWatermark {
    std::uint64_t timestamp = 0;
  };
  std::variant<Subscribe, Unsubscribe, Reconnect, Shutdown, SubscribeMembership, SubscribeObserverControl,
               PublishEvent, SetStartupWatermark>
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

// How far past the current time an event's created_at may move a since mark:
// one future-dated event must not carry later REQs past the events between.
inline constexpr std::uint64_t kFutureSkewSecs = 60;

// Event ids in two generations of at most capacity / 2 each.
class TwoGenDedup {
 public:
  explicit TwoGenDedup(std::size_t capacity = kDedupCapacity) : capacity_(capacity) {}
  // False when already seen; otherwise remembers it.
  bool insert(std::string_view id);
  void remove(std::string_view id);
  bool contains(std::string_view id) const;
  std::size_t capacity() const { return capacity_; }
  std::size_t current_size() const { return current_.size(); }
  std::size_t previous_size() const { return previous_.size(); }

 private:
  std::unordered_set<std::string> current_;
  std::unordered_set<std::string> previous_;
  std::size_t capacity_;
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
  // newest mark rises at most to now + 60 s.
  bool record_event(const platform::uuid::Uuid& channel, const nostr::Event& event);
  // An event's created_at as a since mark: at most now + 60 s.
  std::uint64_t capped_created_at(std::uint64_t created_at) const;
  std::uint64_t unix_now() const;
  std::optional<std::uint64_t> channel_since(const platform::uuid::Uuid& channel) const;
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
  std::optional<std::uint64_t> startup_watermark;
  std::deque<nostr::Event> parked_observer_frames;
  std::deque<nostr::Event> observer_in_flight;
  std::optional<Deadline> rate_gate_until;
  std::map<std::string, Deadline> last_replay_at;
  std::optional<Deadline> next_replay_at;
  std::map<platform::uuid::Uuid, std::string> subscription_ids;
  std::map<platform::uuid::Uuid, std::uint64_t> newest_seen;
  TwoGenDedup dedup{kDedupCapacity};
  std::map<platform::uuid::Uuid, ChannelFilter> channel_filters;
  std::map<platform::uuid::Uuid, std::uint64_t> recovery_marks;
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
  std::uint64_t observer_frames_dropped = 0;
  std::uint64_t generation = 0;
  std::uint64_t reconnect_attempt = 0;
  bool membership_wanted = false;
  bool observer_control_wanted = false;
  bool membership_pending = false;
  bool observer_control_pending = false;

 private:
  platform::rt::Clock* clock_;
};

// The number after the first "retry in ", if any.
std::optional<std::uint64_t> parse_rate_limit_retry_secs(std::string_view message);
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
