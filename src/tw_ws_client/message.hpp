#pragma once
// Relay-to-client messages (NIP-01, NIP-42) and the NIP-42 AUTH event.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tw_ws_client/error.hpp"

namespace tw_ws_client::message {

using error::WsClientError;

// Only a client's challenge of up to this many bytes is answered.
inline constexpr std::size_t kMaxChallengeBytes = 1024;

struct RelayMessage {
  enum class Type { Event, Ok, Eose, Closed, Notice, Auth, Count };
  Type type = Type::Notice;
  std::string subscription_id;  // Event, Eose, Closed, Count
  std::optional<nostr::Event> event;  // Event
  std::string event_id;  // Ok
  bool accepted = false;  // Ok
  std::string message;  // Ok, Closed, Notice
  std::string challenge;  // Auth
  std::uint64_t count = 0;  // Count
};

// One text frame from the relay. Not a JSON array: Json; empty or without a
// string type, or a known type missing what it needs: UnexpectedMessage with
// the whole text; another type: UnexpectedMessage "unknown message type: X".
std::expected<RelayMessage, WsClientError> parse_relay_message(std::string_view text);

// Kind 22242 with empty content and the tags challenge, relay and (when
// given) a copy of the owner attestation, signed at `created_at`. The relay
// URL must be a ws or wss URL with "://" exactly once.
std::expected<nostr::Event, WsClientError> build_auth_event(std::string_view challenge,
                                                            std::string_view relay_url,
                                                            const nostr::SecretKey& keys,
                                                            const std::optional<nostr::Tag>& auth_tag,
                                                            std::uint64_t created_at);

}  // namespace tw_ws_client::message
