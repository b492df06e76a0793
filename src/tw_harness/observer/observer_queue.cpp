#include "tw_harness/observer/observer_queue.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/json/json_scrub.hpp"

namespace tw_harness {

namespace {

constexpr std::string_view kLogTarget = "tw_harness::observer";

bool is_boundary(std::string_view s, std::size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

struct Cut {
  std::size_t head_end;
  std::size_t tail_start;
};

Cut cut_points(std::string_view s) {
  const std::size_t len = s.size();
  std::size_t head = std::min(len, kObserverElideKeep);
  while (!is_boundary(s, head)) --head;
  std::size_t tail = len > kObserverElideKeep ? len - kObserverElideKeep : 0;
  while (!is_boundary(s, tail)) ++tail;
  if (tail < head) tail = head;
  return {head, tail};
}

std::string marker(std::size_t elided) { return "\u2026[elided " + std::to_string(elided) + " bytes]\u2026"; }

// The update object of an ACP session/update payload, if any.
const nlohmann::json* update_of(const nlohmann::json& payload) {
  if (!payload.is_object()) return nullptr;
  auto params = payload.find("params");
  if (params == payload.end() || !params->is_object()) return nullptr;
  auto update = params->find("update");
  if (update == params->end() || !update->is_object()) return nullptr;
  return &*update;
}

// The chunk text and key of a streamed message chunk; nullopt for any other event.
std::optional<std::pair<ObserverChunkKey, std::string>> chunk_of(const ObserverEvent& e) {
  const std::string* text = observer_chunk_text(e.payload_value());
  if (!text) return std::nullopt;
  observer::ObserverContext context{e.channel_id, e.session_id, e.turn_id, std::nullopt};
  return std::make_pair(observer_chunk_key(e.agent_index, context, e.payload_value()), *text);
}

void collect_max(const nlohmann::json& v, std::optional<std::size_t>& best) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (leaf_shrinks(s) && (!best || s.size() > *best)) best = s.size();
  } else if (v.is_array() || v.is_object()) {
    for (const auto& child : v) collect_max(child, best);
  }
}

// Length of a value's compact JSON, written exactly as an event writes it
// (invalid UTF-8 replaced).
std::size_t json_text_len(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

// Length of the event's compact JSON less its payload's.
std::size_t payload_free_len(const ObserverEvent& event) {
  ObserverEvent skeleton = event;
  skeleton.set_payload(nullptr);
  return serialized_len(skeleton) - std::string_view("null").size();
}

// A string that fitting may cut, ordered so that a max-heap yields the
// longest first and, among equal lengths, the first in depth-first order.
struct ShrinkableLeaf {
  std::size_t len;
  std::size_t order;
  nlohmann::json* node;
  bool operator<(const ShrinkableLeaf& o) const { return len != o.len ? len < o.len : order > o.order; }
};

// Depth first, array elements by index and object members by ascending key.
void collect_shrinkable(nlohmann::json& v, std::vector<ShrinkableLeaf>& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (leaf_shrinks(s)) out.push_back({s.size(), out.size(), &v});
  } else if (v.is_array() || v.is_object()) {
    for (auto& child : v) collect_shrinkable(child, out);
  }
}

// Length of the batch envelope of events whose own lengths add up to `sum`,
// `last` being the last of `n`: a value with sorted keys is as long as the
// same event in declared order, so the envelope need not be written out.
std::size_t envelope_len(const ObserverEvent& last, std::size_t sum, std::size_t n) {
  ObserverEvent skeleton = last;
  skeleton.kind = "batch";
  skeleton.set_payload(nlohmann::json{{"events", nlohmann::json::array()}});
  return serialized_len(skeleton) + sum + (n - 1);
}

}  // namespace

const std::string* observer_chunk_text(const nlohmann::json& payload) {
  const nlohmann::json* update = update_of(payload);
  if (!update) return nullptr;
  auto kind = update->find("sessionUpdate");
  if (kind == update->end() || !kind->is_string()) return nullptr;
  const auto& k = kind->get_ref<const std::string&>();
  if (k != "user_message_chunk" && k != "agent_message_chunk" && k != "agent_thought_chunk") return nullptr;
  auto content = update->find("content");
  if (content == update->end() || !content->is_object()) return nullptr;
  auto text = content->find("text");
  if (text == content->end() || !text->is_string()) return nullptr;
  return &text->get_ref<const std::string&>();
}

ObserverChunkKey observer_chunk_key(std::optional<std::uint64_t> agent_index, const observer::ObserverContext& context,
                                    const nlohmann::json& payload) {
  ObserverChunkKey key{agent_index, context.channel_id, context.session_id, context.turn_id, {}, std::nullopt};
  const nlohmann::json* update = update_of(payload);
  if (!update) return key;
  if (auto kind = update->find("sessionUpdate"); kind != update->end() && kind->is_string())
    key.update_kind = kind->get<std::string>();
  if (auto mid = update->find("messageId"); mid != update->end() && mid->is_string())
    key.message_id = mid->get<std::string>();
  return key;
}

std::size_t serialized_len(const ObserverEvent& event) { return observer::to_json_text(event).size(); }

ObserverEvent batch_envelope(const std::vector<ObserverEvent>& events) {
  ObserverEvent out = events.back();
  out.kind = "batch";
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : events) list.push_back(observer::to_json_value(e));
  out.set_payload(nlohmann::json{{"events", std::move(list)}});
  return out;
}

void set_observer_chunk_text(ObserverEvent& event, std::string text) {
  const nlohmann::json* update = update_of(event.payload_value());
  if (!update) return;
  auto content = update->find("content");
  if (content == update->end() || !content->is_object()) return;
  nlohmann::json payload = event.payload_value();
  payload["params"]["update"]["content"]["text"] = std::move(text);
  event.set_payload(std::move(payload));
}

bool leaf_shrinks(std::string_view s) {
  if (s.empty()) return false;
  Cut c = cut_points(s);
  if (c.head_end >= c.tail_start) return false;
  return c.head_end + marker(c.tail_start - c.head_end).size() + (s.size() - c.tail_start) < s.size();
}

std::string elide_middle(std::string_view s) {
  Cut c = cut_points(s);
  std::string out(s.substr(0, c.head_end));
  out += marker(c.tail_start - c.head_end);
  out += s.substr(c.tail_start);
  return out;
}

std::optional<std::size_t> max_shrinkable_len(const nlohmann::json& value) {
  std::optional<std::size_t> best;
  collect_max(value, best);
  return best;
}

nlohmann::json* find_leaf_with_len(nlohmann::json& value, std::size_t len) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s.size() == len && leaf_shrinks(s) ? &value : nullptr;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& child : value)
      if (auto* hit = find_leaf_with_len(child, len)) return hit;
  }
  return nullptr;
}

void fit_observer_event_to_budget(ObserverEvent& event) {
  // Agent lines of several megabytes come through here on the io thread, so
  // the payload is written once and every cut only adjusts the length by
  // what it changed, instead of writing the event out again per cut.
  const std::size_t frame_len = payload_free_len(event);
  const std::size_t payload_len = json_text_len(event.payload_value());
  if (frame_len + payload_len < kObserverFrameLimit) return;
  nlohmann::json payload = event.payload_value();
  // The frame is scrubbed as a whole before it leaves, but a cut below could
  // leave the first or last part of a secret that no scan then recognises.
  const std::size_t original = platform::json::scrub_strings(payload) ? json_text_len(payload) : payload_len;
  std::size_t len = frame_len + original;

  // Longest first; among equal lengths the first in depth-first order. A cut
  // string takes its turn again at its new length while it still shrinks.
  std::vector<ShrinkableLeaf> heap;
  collect_shrinkable(payload, heap);
  std::make_heap(heap.begin(), heap.end());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    ShrinkableLeaf leaf = heap.back();
    heap.pop_back();
    auto& text = leaf.node->get_ref<std::string&>();
    const std::size_t before = json_text_len(*leaf.node);
    text = elide_middle(text);
    len = len - before + json_text_len(*leaf.node);
    if (len < kObserverFrameLimit) {
      event.set_payload(std::move(payload));
      return;
    }
    if (leaf_shrinks(text)) {
      leaf.len = text.size();
      heap.push_back(leaf);
      std::push_heap(heap.begin(), heap.end());
    }
  }
  event.set_payload(nlohmann::json{{"elided", event.kind + " payload too large"}, {"originalBytes", original}});
}

void ObserverChunkCoalescer::push_pending(ObserverEvent event, ObserverChunkKey key, std::string text) {
  PendingObserverChunk p;
  p.bytes = serialized_len(event) + text.size();
  p.key = std::move(key);
  p.event = std::move(event);
  p.text = std::move(text);
  pending_bytes += p.bytes;
  pending.push_back(std::move(p));
}

void ObserverPublishQueue::enqueue(ObserverEvent event, std::uint64_t count) {
  fit_observer_event_to_budget(event);
  std::size_t len = serialized_len(event);
  queued_bytes_ += len;
  queue_.push_back(Entry{len, count, std::move(event)});
}

void ObserverPublishQueue::flush_pending() {
  auto pending = std::move(coalescer_.pending);
  coalescer_.pending.clear();
  coalescer_.pending_bytes = 0;
  for (auto& p : pending) {
    set_observer_chunk_text(p.event, std::move(p.text));
    enqueue(std::move(p.event), p.count);
  }
}

void ObserverPublishQueue::ingest(ObserverEvent event) {
  if (auto chunk = chunk_of(event)) {
    auto& [key, text] = *chunk;
    auto it = std::find_if(coalescer_.pending.begin(), coalescer_.pending.end(),
                           [&](const PendingObserverChunk& p) { return p.key == key; });
    if (it != coalescer_.pending.end() && it->text.size() + text.size() < kObserverChunkMergeLimit) {
      it->text += text;
      it->bytes += text.size();
      coalescer_.pending_bytes += text.size();
      it->count += 1;
      it->event.seq = event.seq;
      it->event.timestamp = std::move(event.timestamp);
    } else {
      if (it != coalescer_.pending.end()) flush_pending();
      coalescer_.push_pending(std::move(event), std::move(key), std::move(text));
    }
  } else {
    flush_pending();
    enqueue(std::move(event), 1);
  }
  enforce_byte_budget();
}

void ObserverPublishQueue::enforce_byte_budget() {
  std::uint64_t dropped = 0;
  while (queued_bytes_ + coalescer_.pending_bytes > kObserverByteBudget) {
    if (queue_.size() + coalescer_.pending.size() < 2) break;  // the last item always stays
    if (!queue_.empty()) {
      queued_bytes_ -= queue_.front().len;
      dropped += queue_.front().count;
      queue_.pop_front();
    } else {
      coalescer_.pending_bytes -= coalescer_.pending.front().bytes;
      dropped += coalescer_.pending.front().count;
      coalescer_.pending.erase(coalescer_.pending.begin());
    }
  }
  if (dropped == 0) return;
  total_dropped_ += dropped;
  platform::log::warn(kLogTarget, "observer publish queue over byte budget; dropped oldest events",
                      {{"dropped", std::to_string(dropped)},
                       {"total_dropped", std::to_string(total_dropped_)},
                       {"pending_bytes", std::to_string(queued_bytes_ + coalescer_.pending_bytes)}});
}

std::optional<ObserverEvent> ObserverPublishQueue::next_frame() {
  flush_pending();
  if (queue_.empty()) return std::nullopt;
  const std::optional<std::string> channel = queue_.front().event.channel_id;
  std::vector<ObserverEvent> batch;
  std::size_t batch_sum = 0;
  std::deque<Entry> kept;
  bool accepting = true;
  for (auto& entry : queue_) {
    if (accepting && entry.event.channel_id == channel) {
      if (!batch.empty() && envelope_len(entry.event, batch_sum + entry.len, batch.size() + 1) >= kObserverFrameLimit) {
        accepting = false;
        kept.push_back(std::move(entry));
        continue;
      }
      batch_sum += entry.len;
      queued_bytes_ -= entry.len;
      batch.push_back(std::move(entry.event));
    } else {
      if (accepting) accepting = entry.event.channel_id.has_value() && channel.has_value();
      kept.push_back(std::move(entry));
    }
  }
  queue_ = std::move(kept);
  if (batch.size() == 1) return std::move(batch.front());
  return batch_envelope(batch);
}

}  // namespace tw_harness
