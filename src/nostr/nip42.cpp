/*
 * Builds, signs and checks the events that answer a relay's authentication challenge. verify_auth
 * first lets verify_event judge the event, then compares kind, challenge, relay and time in that
 * order and reports the first failure.
 */
#include "nostr/nip42.hpp"

#include "nostr/tag_util.hpp"

namespace nostr::nip42 {
namespace {

// Removes every trailing slash, so "host//" becomes "host" and "//" becomes empty. The result
// points into the caller's text and must not outlive it.
std::string_view trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace

// The tags are taken as given: the caller must supply the challenge and relay tags that
// verify_auth looks for.
UnsignedEvent build_auth(std::uint64_t created_at, Tags tags) {
  UnsignedEvent event;
  event.created_at = created_at;
  event.kind = kKind;
  event.tags = std::move(tags);
  return event;
}

Event sign_auth(const SecretKey& key, std::uint64_t created_at, Tags tags) {
  return sign_event(build_auth(created_at, std::move(tags)), key);
}

std::string Nip42Error::message() const {
  std::string text;
  switch (kind) {
    case Kind::InvalidEvent: text = "invalid auth event"; break;
    case Kind::WrongKind: text = "auth event has the wrong kind"; break;
    case Kind::ChallengeMismatch: text = "auth event challenge does not match"; break;
    case Kind::RelayMismatch: text = "auth event relay does not match"; break;
    case Kind::Stale: text = "auth event created_at is too far from now"; break;
  }
  if (!detail.empty()) text += ": " + detail;
  return text;
}

std::expected<void, Nip42Error> verify_auth(const Event& event, std::string_view challenge,
                                            std::string_view relay_url, std::uint64_t now,
                                            std::uint64_t max_skew_secs) {
  if (auto ok = verify_event(event); !ok) {
    return std::unexpected(Nip42Error{Nip42Error::Kind::InvalidEvent, ok.error().message()});
  }
  if (event.kind != kKind) return std::unexpected(Nip42Error{Nip42Error::Kind::WrongKind, std::to_string(event.kind)});
  if (!detail::has_tag_value(event, "challenge", challenge)) {
    return std::unexpected(Nip42Error{Nip42Error::Kind::ChallengeMismatch, {}});
  }
  // One matching relay tag is enough, even beside others that differ. Tags with fewer than two
  // entries are passed over, since tag[1] is read.
  bool relay_ok = false;
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == "relay" && detail::iequals(trim_slashes(tag[1]), trim_slashes(relay_url))) {
      relay_ok = true;
    }
  }
  if (!relay_ok) return std::unexpected(Nip42Error{Nip42Error::Kind::RelayMismatch, {}});
  // A distance equal to max_skew_secs is still accepted.
  if (detail::distance(event.created_at, now) > max_skew_secs) {
    return std::unexpected(Nip42Error{Nip42Error::Kind::Stale, {}});
  }
  return {};
}

}  // namespace nostr::nip42
