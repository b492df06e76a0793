#pragma once
// NIP-10 thread markers: the "root" and "reply" markers of "e" tags and
// their resolution to a (root, reply) pair.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/event.hpp"

namespace tw_core::nip10 {

struct ThreadMarkers {
  std::optional<std::string> root;   // event id as written (case unchanged)
  std::optional<std::string> reply;  // event id as written (case unchanged)

  // (root, reply) when a reply marker exists; a lone reply marker is its
  // own root. Without a reply marker: nothing, even when a root is present.
  std::optional<std::pair<std::string, std::string>> resolve() const;

  bool operator==(const ThreadMarkers&) const = default;
};

// Exactly 64 hex characters, either letter case.
bool is_event_id_hex(std::string_view text);

// Walks the tags in order; a tag counts when it has at least four values,
// its name is exactly "e", its id passes is_event_id_hex and its marker is
// exactly "root" or "reply". The last counting tag of a marker wins.
ThreadMarkers parse_thread_markers_from_parts(const std::vector<std::vector<std::string>>& tags);

// The same rules applied to an event's own tags.
ThreadMarkers parse_thread_markers(const nostr::Event& event);

}  // namespace tw_core::nip10
