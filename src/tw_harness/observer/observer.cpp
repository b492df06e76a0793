/*
 * Turns what happens in the harness into numbered, timestamped events and offers them both for
 * replay and live. ObserverHandle::emit builds an event, weighs it once, keeps a copy in a ring
 * and sends it to the subscribers; snapshot and subscribe are the two ways to read. Ring and
 * sender have the same limits on count and bytes, so the weight estimated here decides how much is
 * kept. The JSON functions share one template, which fixes the member names for each output form.
 */
#include "tw_harness/observer/observer.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "platform/time.hpp"

namespace tw_harness::observer {

namespace {

template <typename J, typename T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// With ordered_json the members keep the order written here; with plain json they are sorted by
// key. An absent startedAt is left out, while the other absent values appear as null.
template <typename J>
J event_json(const ObserverEvent& e) {
  J o = J::object();
  o["seq"] = e.seq;
  o["timestamp"] = e.timestamp;
  o["kind"] = e.kind;
  o["agentIndex"] = or_null<J>(e.agent_index);
  o["channelId"] = or_null<J>(e.channel_id);
  o["sessionId"] = or_null<J>(e.session_id);
  o["turnId"] = or_null<J>(e.turn_id);
  if (e.started_at) o["startedAt"] = *e.started_at;
  o["payload"] = e.payload ? J(*e.payload) : J(nullptr);
  return o;
}

// Heap held by one text: the string object and, past the small-string room,
// its own block (with the allocator's header).
constexpr std::size_t kBlockHeader = 16;
// Where sizeof(std::string) is 32, a text of 4 bytes counts 32, and one with a capacity of 40
// counts 32 + 41 + 16 = 89.
std::size_t text_bytes(const std::string& s) {
  return sizeof(std::string) + (s.size() < 16 ? 0 : s.capacity() + 1 + kBlockHeader);
}

// An estimate of the heap a JSON tree holds: every value, the blocks of its
// texts, arrays and object members. Walked without recursion: a payload is
// any value an emitting site built.
std::size_t json_bytes(const nlohmann::json& root) {
  using json = nlohmann::json;
  std::size_t total = 0;
  // Holds pointers into the tree, which therefore must not change during the walk. Each value adds
  // its own size when taken off, so a number or null costs just that.
  std::vector<const json*> pending{&root};
  while (!pending.empty()) {
    const json& v = *pending.back();
    pending.pop_back();
    total += sizeof(json);
    switch (v.type()) {
      case json::value_t::string: total += kBlockHeader + text_bytes(v.get_ref<const std::string&>()); break;
      case json::value_t::binary: total += kBlockHeader + sizeof(json::binary_t) + v.get_binary().capacity(); break;
      case json::value_t::array: {
        const auto& items = v.get_ref<const json::array_t&>();
        // Only the spare slots are added here, since the items count themselves later: with
        // capacity 4 and 3 items, one slot.
        total += kBlockHeader * 2 + sizeof(json::array_t) + (items.capacity() - items.size()) * sizeof(json);
        for (const json& item : items) pending.push_back(&item);
        break;
      }
      case json::value_t::object: {
        const auto& members = v.get_ref<const json::object_t&>();
        total += kBlockHeader + sizeof(json::object_t);
        for (const auto& [key, item] : members) {
          // A tree node: links, the key and the value (counted as a value).
          total += kBlockHeader + 4 * sizeof(void*) + text_bytes(key);
          pending.push_back(&item);
        }
        break;
      }
      default: break;
    }
  }
  return total;
}

}  // namespace

// The payload is weighed in full although copies of the event share it.
std::size_t observer_event_bytes(const ObserverEvent& e) {
  std::size_t total = sizeof(ObserverEvent) + text_bytes(e.timestamp) + text_bytes(e.kind);
  for (const auto* t : {&e.channel_id, &e.session_id, &e.turn_id, &e.started_at})
    if (*t) total += text_bytes(**t);
  if (e.payload) total += kBlockHeader + json_bytes(*e.payload);
  return total;
}

// Stored as shared and const: copying an event copies only the pointer, and no holder can change
// the tree under another.
void ObserverEvent::set_payload(nlohmann::json value) {
  payload = std::make_shared<const nlohmann::json>(std::move(value));
}

// Invalid UTF-8 in a text is replaced by U+FFFD, so it does not make the dump throw as it does in
// the strict form.
std::string to_json_text(const ObserverEvent& event) {
  return event_json<nlohmann::ordered_json>(event).dump(-1, ' ', false,
                                                        nlohmann::ordered_json::error_handler_t::replace);
}

// Invalid UTF-8 makes the dump throw; the exception is caught here and its text returned as the
// error.
std::expected<std::string, std::string> to_json_text_strict(const ObserverEvent& event) {
  try {
    return event_json<nlohmann::ordered_json>(event).dump(-1, ' ', false,
                                                          nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

nlohmann::json to_json_value(const ObserverEvent& event) { return event_json<nlohmann::json>(event); }

std::string observer_timestamp(std::chrono::system_clock::time_point t) {
  return platform::time::utc_rfc3339(t, platform::time::Fraction::automatic);
}

// Leaves started_at unset, so the event's JSON has no startedAt; context_for_turn adds it.
ObserverContext context_for(const std::optional<platform::uuid::Uuid>& channel,
                            std::optional<std::string> session_id, std::optional<std::string> turn_id) {
  ObserverContext c;
  if (channel) c.channel_id = channel->to_string();
  c.session_id = std::move(session_id);
  c.turn_id = std::move(turn_id);
  return c;
}

ObserverContext context_for_turn(const std::optional<platform::uuid::Uuid>& channel,
                                 std::optional<std::string> session_id, std::optional<std::string> turn_id,
                                 std::string started_at) {
  ObserverContext c = context_for(channel, std::move(session_id), std::move(turn_id));
  c.started_at = std::move(started_at);
  return c;
}

struct ObserverHandle::State {
  explicit State(platform::rt::Clock& c) : clock(&c) {
    auto [tx, rx] = platform::rt::broadcast<ObserverEvent>(kBusCapacity, kBusByteLimit);
    sender = std::move(tx);
    (void)rx;  // dropped: only real subscribers count as receivers
  }
  platform::rt::Clock* clock;
  platform::rt::BroadcastSender<ObserverEvent> sender;
  // Replay buffer: the last kBusCapacity events within kBusByteLimit.
  platform::rt::BoundedRing<ObserverEvent> ring{kBusCapacity, kBusByteLimit};
  std::atomic<std::uint64_t> next_seq{1};
};

// The state keeps a pointer to the clock without owning it, so the clock must outlive the handle
// and its state.
ObserverHandle ObserverHandle::in_process(platform::rt::Clock& clock) {
  return ObserverHandle(std::make_shared<State>(clock));
}

// Const although it changes the ring and the counter, because both lie in the state behind the
// handle.
void ObserverHandle::emit(std::string_view kind, std::optional<std::uint64_t> agent_index, ObserverContext context,
                          nlohmann::json payload) const {
  State& st = *state_;
  ObserverEvent e;
  // fetch_add returns the old value, so the first event is number 1. Relaxed order is enough to
  // make the numbers unique.
  e.seq = st.next_seq.fetch_add(1, std::memory_order_relaxed);
  e.timestamp = observer_timestamp(st.clock->system_now());
  e.kind = std::string(kind);
  e.agent_index = agent_index;
  e.channel_id = std::move(context.channel_id);
  e.session_id = std::move(context.session_id);
  e.turn_id = std::move(context.turn_id);
  e.started_at = std::move(context.started_at);
  e.set_payload(std::move(payload));
  // Both copies share the payload: weighed once, counted by each bound.
  const std::size_t bytes = observer_event_bytes(e);
  // The ring takes its copy before the event is moved into the sender; the other way round it
  // would store an emptied event.
  st.ring.push(e, bytes);
  (void)st.sender.send(std::move(e), bytes);  // nobody listening: discarded
}

// The copies stay valid when the ring later drops events, and they share the payloads instead of
// duplicating them.
std::vector<ObserverEvent> ObserverHandle::snapshot() const {
  const State& st = *state_;
  std::vector<ObserverEvent> out;
  out.reserve(st.ring.size());
  for (std::size_t i = 0; i < st.ring.size(); ++i) out.push_back(st.ring[i]);
  return out;
}

// emit fills the ring before it sends, so a reader that uses both ways can meet an event twice;
// equal seq numbers tell.
ObserverReceiver ObserverHandle::subscribe() const { return state_->sender.subscribe(); }

}  // namespace tw_harness::observer
