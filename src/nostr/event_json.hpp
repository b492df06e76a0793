#pragma once
// Reading an event from a JSON value that is already parsed (a member of a
// larger message), without printing and parsing it a second time. Kept apart
// from event.hpp so that only readers of whole messages see nlohmann.
#include <expected>

#include <nlohmann/json_fwd.hpp>

#include "nostr/event.hpp"

namespace platform::json {
class Node;
}

namespace nostr {

// The shape and type checks of event_from_json, on a node of the strict
// reader's tree, so that a large message is read once, as that tree, and
// never as generic values. A member given twice reads as its last: the
// caller refuses duplicates when it parses the text.
std::expected<Event, EventError> event_from_node(const platform::json::Node& doc);
// The same on a value already parsed (it cannot show names given twice).
std::expected<Event, EventError> event_from_json_value(const nlohmann::json& doc);

}  // namespace nostr
