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

}  // namespace

void ObserverEvent::set_payload(nlohmann::json value) {
  payload = std::make_shared<const nlohmann::json>(std::move(value));
}

std::string to_json_text(const ObserverEvent& event) {
  return event_json<nlohmann::ordered_json>(event).dump(-1, ' ', false,
                                                        nlohmann::ordered_json::error_handler_t::replace);
}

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
    auto [tx, rx] = platform::rt::broadcast<ObserverEvent>(kBusCapacity);
    sender = std::move(tx);
    (void)rx;  // dropped: only real subscribers count as receivers
    ring.reserve(kBusCapacity);
  }
  platform::rt::Clock* clock;
  platform::rt::BroadcastSender<ObserverEvent> sender;
  // Replay buffer: a ring of at most kBusCapacity events; `start` is the oldest.
  std::vector<ObserverEvent> ring;
  std::size_t start = 0;
  std::atomic<std::uint64_t> next_seq{1};
};

ObserverHandle ObserverHandle::in_process(platform::rt::Clock& clock) {
  return ObserverHandle(std::make_shared<State>(clock));
}

void ObserverHandle::emit(std::string_view kind, std::optional<std::uint64_t> agent_index, ObserverContext context,
                          nlohmann::json payload) const {
  State& st = *state_;
  ObserverEvent e;
  e.seq = st.next_seq.fetch_add(1, std::memory_order_relaxed);
  e.timestamp = observer_timestamp(st.clock->system_now());
  e.kind = std::string(kind);
  e.agent_index = agent_index;
  e.channel_id = std::move(context.channel_id);
  e.session_id = std::move(context.session_id);
  e.turn_id = std::move(context.turn_id);
  e.started_at = std::move(context.started_at);
  e.set_payload(std::move(payload));
  if (st.ring.size() < kBusCapacity) {
    st.ring.push_back(e);
  } else {
    st.ring[st.start] = e;
    st.start = (st.start + 1) % kBusCapacity;
  }
  (void)st.sender.send(std::move(e));  // nobody listening: discarded
}

std::vector<ObserverEvent> ObserverHandle::snapshot() const {
  const State& st = *state_;
  std::vector<ObserverEvent> out;
  out.reserve(st.ring.size());
  for (std::size_t i = 0; i < st.ring.size(); ++i) out.push_back(st.ring[(st.start + i) % st.ring.size()]);
  return out;
}

ObserverReceiver ObserverHandle::subscribe() const { return state_->sender.subscribe(); }

}  // namespace tw_harness::observer
