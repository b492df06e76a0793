#pragma once
// NIP-01 events: canonical serialisation, id, BIP-340 signatures, JSON.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/keys.hpp"

namespace nostr {

using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

struct UnsignedEvent {
  std::uint64_t created_at = 0;
  std::uint16_t kind = 0;
  Tags tags;
  std::string content;
};

struct Event {
  std::string id;
  std::string pubkey;
  std::uint64_t created_at = 0;
  std::uint16_t kind = 0;
  Tags tags;
  std::string content;
  std::string sig;
};

// The array [0,pubkey,created_at,kind,tags,content] whose SHA-256 is the id.
std::string serialize_for_id(std::string_view pubkey_hex, std::uint64_t created_at,
                             std::uint16_t kind, const Tags& tags, std::string_view content);
std::string compute_id(const Event&);  // 64 lower-case hex

// Sets pubkey, id and sig (BIP-340 with fresh auxiliary randomness).
Event sign_event(const UnsignedEvent&, const SecretKey&);

struct EventError {
  enum class Kind { Json, InvalidId, InvalidSignature, InvalidPubkey, Malformed };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// Recomputes the id and checks the Schnorr signature over it.
std::expected<void, EventError> verify_event(const Event&);

std::string to_json(const Event&);         // id,pubkey,created_at,kind,tags,content,sig
std::string to_json_sorted(const Event&);  // same members, keys in sorted order
// Reads one event object (any member order). Checks shapes and types only;
// use verify_event for id and signature.
std::expected<Event, EventError> event_from_json(std::string_view json);

// Appends `text` as a JSON string (with quotes) using the NIP-01 escapes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace nostr
