#pragma once
// NIP-98 HTTP authorization (kind 27235), header "Nostr " + standard base64
// (with "=" padding) of the signed event's NIP-01 JSON.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.hpp"

namespace nostr::nip98 {

inline constexpr std::uint16_t kKind = 27235;

struct Request {
  std::string_view url;                  // exactly as sent
  std::string_view method;               // e.g. "GET", "POST"
  std::optional<std::string_view> body;  // present => "payload" tag (even when empty)
  bool nonce = true;                     // add ["nonce", random UUID v4]
  Tags extra_tags;                       // appended after the standard tags, in order
};

struct Nip98Error {
  enum class Kind {
    Random,          // no randomness for the nonce
    MissingScheme,   // header does not start with "Nostr "
    InvalidBase64,
    InvalidEvent,    // JSON, id or signature
    WrongKind,
    TimeWindow,
    UrlMismatch,
    MethodMismatch,
    PayloadMismatch,
  };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// Tags, in order: u, method, nonce (optional), payload (optional), extras.
// Content is empty.
std::expected<UnsignedEvent, Nip98Error> build(const Request& request, std::uint64_t now);
// Builds, signs and encodes.
std::expected<std::string, Nip98Error> sign_header(const SecretKey& key, const Request& request,
                                                   std::uint64_t now);
std::string encode_header(const Event& event);
// Parses the header value and checks id and signature only.
std::expected<Event, Nip98Error> decode_header(std::string_view header_value);

struct Expectation {
  std::string_view url;
  std::string_view method;               // compared ignoring ASCII case
  std::optional<std::string_view> body;  // checked against a "payload" tag when the event has one
  std::uint64_t now = 0;
  std::uint64_t window_secs = 60;        // |created_at - now| allowed
};
// decode_header plus kind, time window, u, method and payload checks.
std::expected<Event, Nip98Error> verify_header(std::string_view header_value, const Expectation& expect);

}  // namespace nostr::nip98
