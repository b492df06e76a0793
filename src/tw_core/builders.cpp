/*
 * Supplies what the event builders share: checks on sizes, hex text and emoji input, tag
 * construction, and the step from template to signed event. The checks report failure as an
 * SdkError value, and several return a normalized copy that the caller should use in place of its
 * input. For signing, sign_template takes the public key from the secret key, prepare_for_signing
 * copies the template while filtering its tags, and the result is signed. No state is kept between
 * calls, and only unix_now reads the clock.
 */
#include "tw_core/builders.hpp"

#include <algorithm>
#include <chrono>

#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace tw_sdk {

std::optional<EventId> event_id_from_hex(std::string_view hex) {
  EventId id{};
  // 64 digits fill the 32 bytes exactly; the length is tested first, so a shorter or longer text
  // is never decoded.
  if (hex.size() != 64 || !platform::hex::decode_into(hex, id)) return std::nullopt;
  return id;
}

std::string event_id_hex(const EventId& id) { return platform::hex::encode(id); }

namespace builders {
namespace {

// True for an empty string, so callers test the length as well. The explicit ranges keep the
// result independent of the locale.
bool all_hex(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// One body serves both string and string_view parts. Each part is copied, so the tag owns its text
// and may outlive the input.
template <typename Part>
SdkResult<Tag> make_tag(std::span<const Part> parts) {
  if (parts.empty()) return std::unexpected(SdkError::invalid_tag("Empty tag"));
  Tag out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.emplace_back(p);
  return out;
}

}  // namespace

SdkResult<Tag> tag(std::span<const std::string_view> parts) { return make_tag(parts); }
SdkResult<Tag> tag(std::initializer_list<std::string_view> parts) {
  return make_tag(std::span<const std::string_view>(parts.begin(), parts.size()));
}
SdkResult<Tag> tag(std::span<const std::string> parts) { return make_tag(parts); }

Tag channel_tag(const platform::uuid::Uuid& channel_id) { return {"h", channel_id.to_string()}; }

SdkResult<void> check_content_len(std::string_view content, std::size_t max) {
  // Counts bytes, not characters, and the limit itself is allowed: with a max of 65536, 65536
  // bytes pass and 65537 fail.
  if (content.size() > max) return std::unexpected(SdkError::content_too_large(max, content.size()));
  return {};
}

SdkResult<void> check_hex_len(std::string_view value, std::size_t min_len, std::string_view field) {
  // A value that is too short and one with a non-hex character share one message. With a minimum
  // of 7, "abc1234" passes while "abc12" and "abc123g" fail.
  if (value.size() < min_len || !all_hex(value)) {
    return std::unexpected(SdkError::invalid_diff_metadata(
        std::string(field) + " must be at least " + std::to_string(min_len) +
        " hex characters (got " + platform::utf8::quoted(value) + ")"));
  }
  return {};
}

SdkResult<std::string> check_hex_exact(std::string_view value, std::string_view field) {
  if (value.size() != 64 || !all_hex(value)) {
    return std::unexpected(
        SdkError::invalid_input(std::string(field) + " must be a 64-character hex string"));
  }
  return platform::utf8::to_ascii_lower(value);
}

SdkResult<std::string> check_pubkey_hex(std::string_view value, std::string_view field) {
  if (value.size() != 64 || !all_hex(value)) {
    return std::unexpected(
        SdkError::invalid_input(std::string(field) + " must be a 64-character hex pubkey"));
  }
  // One letter case lets keys be compared as plain text, as prepare_for_signing does with the
  // signer's key.
  return platform::utf8::to_ascii_lower(value);
}

SdkResult<std::vector<std::string>> check_pubkey_hex_list(std::span<const std::string> values,
                                                          std::string_view field) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    // One bad element discards the whole result. On success the output matches the input in order
    // and length, duplicates included.
    auto key = check_pubkey_hex(v, field);
    if (!key) return std::unexpected(key.error());
    out.push_back(std::move(*key));
  }
  return out;
}

SdkResult<void> check_custom_emoji_url(std::string_view url) {
  if (url.empty()) return std::unexpected(SdkError::invalid_input("emoji image URL must not be empty"));
  if (url.size() > kMaxEmojiUrlBytes) {
    return std::unexpected(SdkError::invalid_input("emoji image URL exceeds 2048 bytes (got " +
                                                   std::to_string(url.size()) + ")"));
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected(
        SdkError::invalid_input("emoji image URL must start with http:// or https://"));
  }
  return {};
}

SdkResult<std::string> normalize_custom_emoji_shortcode(std::string_view shortcode) {
  // White space goes first so that the colons are at the ends: " :Party_Parrot: " becomes
  // ":Party_Parrot:", then "Party_Parrot", and is returned as "party_parrot". Spaces inside the
  // colons stay and fail the character check below.
  std::string_view s = platform::utf8::trim(shortcode);
  while (!s.empty() && s.front() == ':') s.remove_prefix(1);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  // Tested after stripping, so an input of only colons, such as "::", counts as empty.
  if (s.empty()) return std::unexpected(SdkError::invalid_input("emoji shortcode must not be empty"));
  if (s.size() > kMaxShortcodeBytes) {
    return std::unexpected(SdkError::invalid_input("emoji shortcode exceeds 64 bytes (got " +
                                                   std::to_string(s.size()) + ")"));
  }
  bool ok = std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (!ok) {
    return std::unexpected(SdkError::invalid_input(
        "emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores"));
  }
  return platform::utf8::to_ascii_lower(s);
}

nostr::UnsignedEvent prepare_for_signing(const EventTemplate& tmpl, std::string_view signer_pubkey_hex,
                                         std::uint64_t created_at) {
  nostr::UnsignedEvent ev;
  ev.created_at = created_at;
  ev.kind = tmpl.kind;
  ev.content = tmpl.content;
  ev.tags.reserve(tmpl.tags.size());
  for (const Tag& t : tmpl.tags) {
    // The size test guards the read of t[1], so a bare "p" tag is kept. The key comparison is
    // exact, which is why the signer's key must be lower-case hex.
    bool self_mention = !tmpl.keep_self_mentions && t.size() >= 2 && t[0] == "p" &&
                        t[1] == signer_pubkey_hex;
    if (!self_mention) ev.tags.push_back(t);
  }
  return ev;
}

nostr::Event sign_template(const EventTemplate& tmpl, const nostr::SecretKey& key,
                           std::uint64_t created_at) {
  // The self-mention filter and the signature use the same key, so the tags removed are those
  // naming the actual signer.
  return nostr::sign_event(prepare_for_signing(tmpl, key.public_key_hex(), created_at), key);
}

std::uint64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A system clock set before 1970 gives a negative count, which the unsigned cast would turn into
  // a huge time; 0 is returned for it.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace builders
}  // namespace tw_sdk
