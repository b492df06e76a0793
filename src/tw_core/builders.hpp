#pragma once
// What every event builder shares: the unsigned template they return, the
// one tag constructor, the common validators and the signing contract.
//
// Builders are pure: they validate their arguments (first failure wins),
// append tags in a fixed order and return either a complete template or an
// SdkError. They read no clock and do no I/O. The families live in
// builders_<family>.hpp/.cpp.
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/uuid.hpp"
#include "tw_core/sdk_error.hpp"

namespace tw_sdk {

using Tag = nostr::Tag;
using Tags = nostr::Tags;

// 32-byte event id; written into tags as 64 lower-case hex characters.
using EventId = std::array<std::uint8_t, 32>;

// 64 hex characters of either case; nullopt otherwise.
std::optional<EventId> event_id_from_hex(std::string_view hex);
std::string event_id_hex(const EventId& id);

// What every builder returns on success.
struct EventTemplate {
  std::uint16_t kind = 0;
  std::string content;
  Tags tags;
  // When set, "p" tags naming the signer survive signing.
  bool keep_self_mentions = false;

  bool operator==(const EventTemplate&) const = default;
};

template <typename T>
using SdkResult = std::expected<T, SdkError>;

namespace builders {

using tw_sdk::EventTemplate;

// Limits shared by the builders (UTF-8 bytes unless said otherwise).
inline constexpr std::size_t kMaxContentBytes = 65536;
inline constexpr std::size_t kMaxMentions = 50;
inline constexpr std::size_t kMaxEmojiChars = 64;
inline constexpr std::size_t kMaxEmojiUrlBytes = 2048;
inline constexpr std::size_t kMaxShortcodeBytes = 64;

// The one tag constructor: copies the parts in order. An empty list fails
// with InvalidTag "Empty tag".
SdkResult<Tag> tag(std::span<const std::string_view> parts);
SdkResult<Tag> tag(std::initializer_list<std::string_view> parts);
SdkResult<Tag> tag(std::span<const std::string> parts);

// ["h", channel id] in the hyphenated lower-case form.
Tag channel_tag(const platform::uuid::Uuid& channel_id);

// ContentTooLarge when content is longer than max bytes.
SdkResult<void> check_content_len(std::string_view content, std::size_t max);

// At least `min_len` bytes, all hex digits (either case); the value is used
// unchanged. InvalidDiffMetadata "{field} must be at least {min} hex
// characters (got "{value}")".
SdkResult<void> check_hex_len(std::string_view value, std::size_t min_len, std::string_view field);

// Exactly 64 hex digits; returns the value lower-cased.
// InvalidInput "{field} must be a 64-character hex string".
SdkResult<std::string> check_hex_exact(std::string_view value, std::string_view field);

// Exactly 64 hex digits; returns the value lower-cased.
// InvalidInput "{field} must be a 64-character hex pubkey".
SdkResult<std::string> check_pubkey_hex(std::string_view value, std::string_view field);

// check_pubkey_hex for each element, in order, under one field name; the
// first failure wins.
SdkResult<std::vector<std::string>> check_pubkey_hex_list(std::span<const std::string> values,
                                                          std::string_view field);

// Non-empty, at most 2048 bytes, "http://" or "https://" prefix (case-sensitive).
SdkResult<void> check_custom_emoji_url(std::string_view url);

// Trims white space then ':' at both ends; 1-64 bytes of [A-Za-z0-9_-];
// returns it ASCII-lower-cased.
SdkResult<std::string> normalize_custom_emoji_shortcode(std::string_view shortcode);

// Signing contract. The template becomes an unsigned event authored by
// `signer_pubkey_hex` (64 lower-case hex) at `created_at`: unless
// keep_self_mentions is set, every tag named exactly "p" with at least two
// elements whose second element equals the signer's key is removed; no other
// tag is changed, reordered or de-duplicated.
nostr::UnsignedEvent prepare_for_signing(const EventTemplate& tmpl, std::string_view signer_pubkey_hex,
                                         std::uint64_t created_at);

// prepare_for_signing with the key's public key, then id and BIP-340
// signature. `created_at` is the current Unix time in whole seconds; callers
// pass their clock's reading.
nostr::Event sign_template(const EventTemplate& tmpl, const nostr::SecretKey& key,
                           std::uint64_t created_at);

// Current Unix time in whole seconds (system clock), for callers of sign_template.
std::uint64_t unix_now();

}  // namespace builders
}  // namespace tw_sdk
