#pragma once
// The observer frame fit done the plain way: find the longest shrinkable
// string by walking the payload, cut it, write the whole event out again, and
// repeat. Its cost grows with the square of the payload, but its result is
// the one fit_observer_event_to_budget must give byte for byte; tests compare
// the two and benchmarks time them side by side.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/scrub.hpp"
#include "tw_harness/observer/observer_queue.hpp"

namespace tw_test {

inline void scrub_every_string(nlohmann::json& v) {
  if (v.is_string()) {
    platform::scrub::scrub(v.get_ref<std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& child : v) scrub_every_string(child);
  }
}

inline void fit_by_full_rewrite(tw_harness::observer::ObserverEvent& event) {
  using namespace tw_harness;
  if (serialized_len(event) < kObserverFrameLimit) return;
  nlohmann::json payload = event.payload_value();
  scrub_every_string(payload);
  const std::size_t original = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  while (auto len = max_shrinkable_len(payload)) {
    nlohmann::json* leaf = find_leaf_with_len(payload, *len);
    *leaf = elide_middle(leaf->get_ref<const std::string&>());
    event.set_payload(payload);
    if (serialized_len(event) < kObserverFrameLimit) return;
  }
  event.set_payload(nlohmann::json{{"elided", event.kind + " payload too large"}, {"originalBytes", original}});
}

}  // namespace tw_test
