#pragma once
// The observer publisher's byte-budgeted queue. It merges the streamed text
// chunks of one agent message into one event, drops the oldest events beyond
// 4 MiB and hands out one frame at a time (an event, or a batch envelope of
// events of one channel) whose compact JSON stays below 65536 bytes, the most
// NIP-44 v2 encrypts. Plain data, owned by the publisher task.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tw_harness/observer/observer.hpp"

namespace tw_harness {

using observer::ObserverEvent;

inline constexpr std::size_t kObserverByteBudget = 4194304;
inline constexpr std::size_t kObserverChunkMergeLimit = 60000;
inline constexpr std::size_t kObserverFrameLimit = 65536;
inline constexpr std::size_t kObserverElideKeep = 3000;

// What makes chunk events parts of one stream.
struct ObserverChunkKey {
  std::optional<std::uint64_t> agent_index;
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::string update_kind;
  std::optional<std::string> message_id;
  bool operator==(const ObserverChunkKey&) const = default;
};

// The text of a streamed chunk (a user message, agent message or thought
// chunk of an ACP session/update payload); null for any other payload.
const std::string* observer_chunk_text(const nlohmann::json& payload);
// The stream such a chunk belongs to, for an event with these fields.
ObserverChunkKey observer_chunk_key(std::optional<std::uint64_t> agent_index, const observer::ObserverContext& context,
                                    const nlohmann::json& payload);

struct PendingObserverChunk {
  ObserverChunkKey key;
  ObserverEvent event;  // the first chunk's, with the latest seq and timestamp
  std::string text;     // merged so far
  std::size_t bytes = 0;
  std::uint64_t count = 1;
};

struct ObserverChunkCoalescer {
  std::vector<PendingObserverChunk> pending;  // in the order the streams began
  std::size_t pending_bytes = 0;

  void push_pending(ObserverEvent event, ObserverChunkKey key, std::string text);
};

// Length of the event's compact JSON.
std::size_t serialized_len(const ObserverEvent& event);
// A "batch" event carrying the events (at least one) in payload.events; the
// other fields come from the last event.
ObserverEvent batch_envelope(const std::vector<ObserverEvent>& events);
// Sets payload.params.update.content.text (when content is an object).
void set_observer_chunk_text(ObserverEvent& event, std::string text);
// Shrinks the event until its compact JSON is below 65536 bytes: the longest
// strings lose their middle, or the payload becomes an elision marker.
void fit_observer_event_to_budget(ObserverEvent& event);

// String cutting (exposed for tests).
bool leaf_shrinks(std::string_view s);
std::optional<std::size_t> max_shrinkable_len(const nlohmann::json& value);
// The first shrinkable string of exactly `len` bytes, depth first (array
// elements by index, object members by ascending key).
nlohmann::json* find_leaf_with_len(nlohmann::json& value, std::size_t len);
// Head (3000 bytes) + "…[elided N bytes]…" + tail (3000 bytes), cut at
// character boundaries.
std::string elide_middle(std::string_view s);

class ObserverPublishQueue {
 public:
  void ingest(ObserverEvent event);
  std::optional<ObserverEvent> next_frame();

  bool empty() const { return queue_.empty() && coalescer_.pending.empty(); }
  std::size_t queued_bytes() const { return queued_bytes_; }
  std::size_t pending_bytes() const { return coalescer_.pending_bytes; }
  std::uint64_t total_dropped() const { return total_dropped_; }
  std::size_t queued_entries() const { return queue_.size(); }
  std::size_t pending_streams() const { return coalescer_.pending.size(); }

 private:
  struct Entry {
    std::size_t len;
    std::uint64_t count;
    ObserverEvent event;
  };
  void flush_pending();
  void enqueue(ObserverEvent event, std::uint64_t count);
  void enforce_byte_budget();

  ObserverChunkCoalescer coalescer_;
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t total_dropped_ = 0;
};

}  // namespace tw_harness
