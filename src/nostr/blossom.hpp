#pragma once
// Blossom media authorization (kind 24242), header "Nostr " + URL-safe base64
// without "=" padding of the signed event's NIP-01 JSON.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.hpp"

namespace nostr::blossom {

inline constexpr std::uint16_t kKind = 24242;

struct Authorization {
  std::string content;                 // human-readable description
  std::string verb;                    // "t" tag: "upload", "get", "delete", ...
  std::optional<std::string> sha256;   // "x" tag: blob hash, 64 lower-case hex
  std::uint64_t expiration = 0;        // "expiration" tag, Unix seconds
  std::optional<std::string> server;   // "server" tag
};

// Tags in order: t, x (optional), expiration, server (optional).
UnsignedEvent build(const Authorization& auth, std::uint64_t created_at);
std::string sign_header(const SecretKey& key, const Authorization& auth, std::uint64_t created_at);
std::string encode_header(const Event& event);

struct BlossomError {
  enum class Kind { MissingScheme, InvalidBase64, InvalidEvent, WrongKind, NotYetValid, Expired,
                    VerbMismatch, HashMismatch, ServerMismatch };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// Parses the header value and checks id and signature only.
std::expected<Event, BlossomError> decode_header(std::string_view header_value);

struct Expectation {
  std::string_view verb;
  std::optional<std::string_view> sha256;  // when set, an "x" tag must equal it
  std::optional<std::string_view> server;  // when set, a "server" tag, if any, must equal it
  std::uint64_t now = 0;
};
// decode_header plus kind, created_at <= now, expiration > now, verb, hash, server.
std::expected<Event, BlossomError> verify_header(std::string_view header_value, const Expectation& expect);

}  // namespace nostr::blossom
