/*
 * Takes an event's thread root and parent from its resolved NIP-10 markers and gathers its "p" tag
 * values in one pass over the tags.
 */
#include "tw_harness/config/queue.hpp"

#include "tw_core/nip10.hpp"

namespace tw_harness::queue {

ThreadTags parse_thread_tags(const nostr::Event& event) {
  ThreadTags out;
  if (auto pair = tw_core::nip10::parse_thread_markers(event).resolve()) {
    out.root = std::move(pair->first);
    out.parent = std::move(pair->second);
  }
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == "p") out.mentioned_pubkeys.push_back(tag[1]);
  }
  return out;
}

}  // namespace tw_harness::queue
