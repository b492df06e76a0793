/*
 * Builds, encodes and checks an authorization that travels as a signed event inside a header
 * value. On the way out, build turns the wanted fields into tags, and sign_header signs the result
 * and encodes it as text. On the way in, decode_header peels off scheme, base64 and JSON and then
 * checks id and signature; verify_header compares that event with what the caller expects. The
 * current time comes in as an argument, and nothing is kept between calls.
 */
#include "nostr/blossom.hpp"

#include <charconv>

#include "nostr/tag_util.hpp"
#include "platform/base64.hpp"

namespace nostr::blossom {
namespace {

BlossomError error(BlossomError::Kind kind, std::string detail = {}) {
  return BlossomError{kind, std::move(detail)};
}

}  // namespace

// The detail follows the fixed text after a colon: WrongKind with detail "1" reads "authorization
// event has the wrong kind: 1".
std::string BlossomError::message() const {
  std::string text;
  switch (kind) {
    case Kind::MissingScheme: text = "authorization header does not start with \"Nostr \""; break;
    case Kind::InvalidBase64: text = "authorization token is not valid base64"; break;
    case Kind::InvalidEvent: text = "invalid authorization event"; break;
    case Kind::WrongKind: text = "authorization event has the wrong kind"; break;
    case Kind::NotYetValid: text = "authorization event is created in the future"; break;
    case Kind::Expired: text = "authorization event has expired"; break;
    case Kind::VerbMismatch: text = "authorization verb does not match"; break;
    case Kind::HashMismatch: text = "authorization blob hash does not match"; break;
    case Kind::ServerMismatch: text = "authorization server does not match"; break;
  }
  if (!detail.empty()) text += ": " + detail;
  return text;
}

UnsignedEvent build(const Authorization& auth, std::uint64_t created_at) {
  UnsignedEvent event;
  event.created_at = created_at;
  event.kind = kKind;
  event.content = auth.content;
  event.tags.push_back({"t", auth.verb});
  if (auth.sha256) event.tags.push_back({"x", *auth.sha256});
  // Tag values are strings, so the time is written in decimal digits, the form verify_header
  // parses back.
  event.tags.push_back({"expiration", std::to_string(auth.expiration)});
  if (auth.server) event.tags.push_back({"server", *auth.server});
  return event;
}

std::string encode_header(const Event& event) { return "Nostr " + platform::base64::encode_url(to_json(event)); }

std::string sign_header(const SecretKey& key, const Authorization& auth, std::uint64_t created_at) {
  return encode_header(sign_event(build(auth, created_at), key));
}

std::expected<Event, BlossomError> decode_header(std::string_view header_value) {
  auto token = detail::nostr_token(header_value);
  if (!token) return std::unexpected(error(BlossomError::Kind::MissingScheme));
  auto json = platform::base64::decode_url_to_string(*token);
  if (!json) return std::unexpected(error(BlossomError::Kind::InvalidBase64, json.error().text));
  auto event = event_from_json(*json);
  if (!event) return std::unexpected(error(BlossomError::Kind::InvalidEvent, event.error().message()));
  // event_from_json looks at shape and types alone, so without this step a tag changed after
  // signing would reach the checks in verify_header.
  if (auto ok = verify_event(*event); !ok) {
    return std::unexpected(error(BlossomError::Kind::InvalidEvent, ok.error().message()));
  }
  return std::move(*event);
}

std::expected<Event, BlossomError> verify_header(std::string_view header_value, const Expectation& expect) {
  auto event = decode_header(header_value);
  if (!event) return event;
  if (event->kind != kKind) return std::unexpected(error(BlossomError::Kind::WrongKind, std::to_string(event->kind)));
  // With now at 1000, a created_at of 1000 passes and 1001 is refused, while below an expiration
  // of 1000 is refused and 1001 passes.
  if (event->created_at > expect.now) return std::unexpected(error(BlossomError::Kind::NotYetValid));
  auto expiration_text = detail::first_tag_value(*event, "expiration");
  std::uint64_t expiration = 0;
  if (!expiration_text) return std::unexpected(error(BlossomError::Kind::Expired, "no expiration tag"));
  auto [end, ec] = std::from_chars(expiration_text->data(), expiration_text->data() + expiration_text->size(),
                                   expiration);
  // The number must fill the whole tag value: "1000x" stops before the end and a value above 64
  // bits sets ec, so both are refused.
  if (ec != std::errc() || end != expiration_text->data() + expiration_text->size() || expiration_text->empty()) {
    return std::unexpected(error(BlossomError::Kind::Expired, "unreadable expiration tag"));
  }
  if (expiration <= expect.now) return std::unexpected(error(BlossomError::Kind::Expired));
  if (!detail::has_tag_value(*event, "t", expect.verb)) return std::unexpected(error(BlossomError::Kind::VerbMismatch));
  if (expect.sha256 && !detail::has_tag_value(*event, "x", *expect.sha256)) {
    return std::unexpected(error(BlossomError::Kind::HashMismatch));
  }
  // An event without a server tag is accepted whichever server is expected; the tag restricts use
  // only when present.
  if (expect.server && detail::has_tag(*event, "server") && !detail::has_tag_value(*event, "server", *expect.server)) {
    return std::unexpected(error(BlossomError::Kind::ServerMismatch));
  }
  return event;
}

}  // namespace nostr::blossom
