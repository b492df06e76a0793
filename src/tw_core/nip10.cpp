/*
 * Collects thread markers from "e" tags in one pass and resolves them to a pair. Both public
 * parsers go through the parse_tags template, so an event's tags and plain string lists follow the
 * same rules.
 */
#include "tw_core/nip10.hpp"

namespace tw_core::nip10 {

namespace {

bool is_hex_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <typename TagList>
ThreadMarkers parse_tags(const TagList& tags) {
  ThreadMarkers markers;
  for (const auto& tag : tags) {
    // The size test comes first because tag[1] and tag[3] are read after it; a bare ["e", id] tag
    // is skipped without error, as is a malformed id.
    if (tag.size() < 4 || tag[0] != "e" || !is_event_id_hex(tag[1])) continue;
    if (tag[3] == "reply") {
      markers.reply = tag[1];
    } else if (tag[3] == "root") {
      markers.root = tag[1];
    }
  }
  return markers;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ThreadMarkers::resolve() const {
  if (!reply) return std::nullopt;
  if (!root) return std::make_pair(*reply, *reply);
  return std::make_pair(*root, *reply);
}

bool is_event_id_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_hex_char(c)) return false;
  }
  return true;
}

ThreadMarkers parse_thread_markers_from_parts(const std::vector<std::vector<std::string>>& tags) {
  return parse_tags(tags);
}

ThreadMarkers parse_thread_markers(const nostr::Event& event) { return parse_tags(event.tags); }

}  // namespace tw_core::nip10
