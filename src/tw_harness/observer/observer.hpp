#pragma once
// The observer bus: the harness's in-process telemetry. Every part that wants
// the owner to see what happens emits an ObserverEvent; the bus numbers and
// stamps it, keeps the last 1000 (within kBusByteLimit) for late subscribers
// and broadcasts it. The only subscriber is the relay observer publisher.
//
// Like every platform::rt primitive the bus belongs to the io thread: emit,
// snapshot and subscribe are called there.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/rt/rt_channel.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/uuid.hpp"

namespace tw_harness::observer {

inline constexpr std::size_t kBusCapacity = 1000;
// What the bus holds of whole events, for replay and for a subscriber behind,
// is bounded by bytes as well as by count, the oldest going first. An event
// is a whole agent message, a tool result up to the 10 MB line limit among
// them, so 1000 of them could hold gigabytes for weeks. 32 MiB still holds
// three results at that limit (a publisher a few big results behind loses
// none of them) and many thousands of ordinary events, so the count rules
// those as before. The replay copies and the channel's share their payloads:
// the harness holds about this much for both.
inline constexpr std::size_t kBusByteLimit = std::size_t{32} << 20;

// What an emitting site attaches to its events.
struct ObserverContext {
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> started_at;
  bool operator==(const ObserverContext&) const = default;
};

struct ObserverEvent {
  std::uint64_t seq = 0;
  std::string timestamp;
  std::string kind;
  std::optional<std::uint64_t> agent_index;
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> started_at;
  // Shared between the copies the bus hands out; never null. Replace it to
  // change a payload (set_payload) rather than writing through it.
  std::shared_ptr<const nlohmann::json> payload;

  const nlohmann::json& payload_value() const { return *payload; }
  void set_payload(nlohmann::json value);
};

// What an event holds in memory, as the byte bound counts it: an estimate of
// its texts and its payload tree, never below the payload's text bytes.
std::size_t observer_event_bytes(const ObserverEvent& event);

// Compact JSON: seq, timestamp, kind, agentIndex, channelId, sessionId,
// turnId, startedAt (only when known), payload; payload objects with their
// keys ascending. Strings that are not UTF-8 get U+FFFD.
std::string to_json_text(const ObserverEvent& event);
// The same, failing (with the writer's text) on a string that is not UTF-8.
std::expected<std::string, std::string> to_json_text_strict(const ObserverEvent& event);
// The same members as a JSON value (keys in ascending order).
nlohmann::json to_json_value(const ObserverEvent& event);

// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fractional digits, the fewest
// that show the sub-second part.
std::string observer_timestamp(std::chrono::system_clock::time_point t);

ObserverContext context_for(const std::optional<platform::uuid::Uuid>& channel,
                            std::optional<std::string> session_id, std::optional<std::string> turn_id);
ObserverContext context_for_turn(const std::optional<platform::uuid::Uuid>& channel,
                                 std::optional<std::string> session_id, std::optional<std::string> turn_id,
                                 std::string started_at);

using ObserverReceiver = platform::rt::BroadcastReceiver<ObserverEvent>;

// A cheap copy of one shared bus.
class ObserverHandle {
 public:
  // A new bus: broadcast capacity 1000 (and kBusByteLimit), empty replay
  // buffer, seq from 1. The clock gives the timestamps.
  static ObserverHandle in_process(platform::rt::Clock& clock = platform::rt::real_clock());

  // Stamps, keeps and broadcasts one event; never fails.
  void emit(std::string_view kind, std::optional<std::uint64_t> agent_index, ObserverContext context,
            nlohmann::json payload) const;
  // The kept events (the last 1000 within kBusByteLimit), oldest first.
  std::vector<ObserverEvent> snapshot() const;
  // Every event emitted from now on; a lag error tells how many were lost
  // (more than 1000, or more than kBusByteLimit, behind); a closed error once
  // every handle is gone.
  ObserverReceiver subscribe() const;

  bool same_bus(const ObserverHandle& other) const { return state_ == other.state_; }

 private:
  struct State;
  explicit ObserverHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tw_harness::observer
