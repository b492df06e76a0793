#pragma once
// Per-scope event queue support: the thread references of an event.
#include <optional>
#include <string>
#include <vector>

#include "nostr/event.hpp"

namespace tw_harness::queue {

struct ThreadTags {
  // Second item of every tag whose first item is exactly "p" and that has at
  // least two items, in tag order, as written (duplicates kept).
  std::vector<std::string> mentioned_pubkeys;
  std::optional<std::string> root;    // thread root event id, as written
  std::optional<std::string> parent;  // event id replied to, as written

  bool operator==(const ThreadTags&) const = default;
};

// Root and parent from the event's resolved NIP-10 markers (both absent when
// the markers resolve to nothing), plus the mentioned public keys.
ThreadTags parse_thread_tags(const nostr::Event& event);

}  // namespace tw_harness::queue
