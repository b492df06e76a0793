/*
 * Makes and checks HTTP Authorization values that carry a signed Nostr event. The sending side
 * runs build, sign_event and encode_header in turn; the receiving side undoes this in
 * decode_header, which also checks id and signature, and verify_header then compares the event
 * with the request. Each function stops at its first failure and returns it as a Nip98Error.
 */
#include "nostr/nip98.hpp"

#include "nostr/tag_util.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"

namespace nostr::nip98 {
namespace {

// Random (version 4) UUID in its hyphenated lower-case form.
std::expected<std::string, platform::crypto::CryptoError> uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (auto r = platform::crypto::random_bytes(b); !r) return std::unexpected(r.error());
  // The high half of byte 6 is the UUID version: 0xab becomes 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 are the variant, binary 10, so that digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens fill
    // the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

Nip98Error error(Nip98Error::Kind kind, std::string detail = {}) { return Nip98Error{kind, std::move(detail)}; }

}  // namespace

std::string Nip98Error::message() const {
  std::string text;
  switch (kind) {
    case Kind::Random: text = "no randomness for the nonce"; break;
    case Kind::MissingScheme: text = "authorization header does not start with \"Nostr \""; break;
    case Kind::InvalidBase64: text = "authorization token is not valid base64"; break;
    case Kind::InvalidEvent: text = "invalid authorization event"; break;
    case Kind::WrongKind: text = "authorization event has the wrong kind"; break;
    case Kind::TimeWindow: text = "authorization event is outside the time window"; break;
    case Kind::UrlMismatch: text = "authorization URL does not match"; break;
    case Kind::MethodMismatch: text = "authorization method does not match"; break;
    case Kind::PayloadMismatch: text = "authorization payload hash does not match"; break;
  }
  if (!detail.empty()) text += ": " + detail;
  return text;
}

std::expected<UnsignedEvent, Nip98Error> build(const Request& request, std::uint64_t now) {
  UnsignedEvent event;
  event.created_at = now;
  event.kind = kKind;
  // The 4 counts u, method, nonce and payload.
  event.tags.reserve(4 + request.extra_tags.size());
  event.tags.push_back({"u", std::string(request.url)});
  event.tags.push_back({"method", std::string(request.method)});
  if (request.nonce) {
    auto nonce = uuid_v4();
    if (!nonce) return std::unexpected(error(Nip98Error::Kind::Random, nonce.error().detail));
    event.tags.push_back({"nonce", std::move(*nonce)});
  }
  // A body that is present but empty still gets a tag, with the SHA-256 of zero bytes; only an
  // absent body leaves it out.
  if (request.body) event.tags.push_back({"payload", platform::crypto::sha256_hex(*request.body)});
  for (const auto& tag : request.extra_tags) event.tags.push_back(tag);
  return event;
}

std::string encode_header(const Event& event) { return "Nostr " + platform::base64::encode(to_json(event)); }

std::expected<std::string, Nip98Error> sign_header(const SecretKey& key, const Request& request, std::uint64_t now) {
  auto event = build(request, now);
  if (!event) return std::unexpected(event.error());
  // build leaves id and signature to sign_event, so tags must be complete before this call.
  return encode_header(sign_event(*event, key));
}

std::expected<Event, Nip98Error> decode_header(std::string_view header_value) {
  auto token = detail::nostr_token(header_value);
  if (!token) return std::unexpected(error(Nip98Error::Kind::MissingScheme));
  auto json = platform::base64::decode_to_string(*token);
  if (!json) return std::unexpected(error(Nip98Error::Kind::InvalidBase64, json.error().text));
  auto event = event_from_json(*json);
  if (!event) return std::unexpected(error(Nip98Error::Kind::InvalidEvent, event.error().message()));
  // Parsing proves only the form of the JSON; this ties the contents to the signing key. Kind,
  // time and request are left to verify_header.
  if (auto ok = verify_event(*event); !ok) {
    return std::unexpected(error(Nip98Error::Kind::InvalidEvent, ok.error().message()));
  }
  return std::move(*event);
}

std::expected<Event, Nip98Error> verify_header(std::string_view header_value, const Expectation& expect) {
  auto event = decode_header(header_value);
  if (!event) return event;
  if (event->kind != kKind) return std::unexpected(error(Nip98Error::Kind::WrongKind, std::to_string(event->kind)));
  // The distance is absolute, so clocks may differ either way: with now 1000 and a window of 60,
  // 940 to 1060 pass.
  if (detail::distance(event->created_at, expect.now) > expect.window_secs) {
    return std::unexpected(error(Nip98Error::Kind::TimeWindow));
  }
  auto url = detail::first_tag_value(*event, "u");
  // Compared byte for byte: a different case or a trailing slash is a mismatch, as is a missing u
  // tag.
  if (!url || *url != expect.url) return std::unexpected(error(Nip98Error::Kind::UrlMismatch));
  auto method = detail::first_tag_value(*event, "method");
  if (!method || !detail::iequals(*method, expect.method)) {
    return std::unexpected(error(Nip98Error::Kind::MethodMismatch));
  }
  if (auto payload = detail::first_tag_value(*event, "payload")) {
    // An absent expected body is hashed as an empty one, so it matches a payload tag made from an
    // empty body.
    if (*payload != platform::crypto::sha256_hex(expect.body.value_or(std::string_view{}))) {
      return std::unexpected(error(Nip98Error::Kind::PayloadMismatch));
    }
  }
  return event;
}

}  // namespace nostr::nip98
