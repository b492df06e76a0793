#pragma once
// Agent memory records (kind 30174): one entry per record, either the
// agent's core profile (slug "core") or a memory entry (slug "mem/..."),
// NIP-44 encrypted between agent and owner. The d tag is a keyed digest of
// the slug, so the relay never sees the slug.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "nostr/nip44.hpp"

namespace tw_core::engram {

inline constexpr std::uint16_t kKind = 30174;
inline constexpr std::size_t kMaxPlaintextBytes = 65535;
inline constexpr std::size_t kMaxSlugBytes = 255;
inline constexpr std::size_t kMaxSegmentBytes = 64;
inline constexpr std::string_view kCoreSlug = "core";

class EngramError {
 public:
  enum class Kind { InvalidSlug, InvalidBody, InvalidEnvelope, DecryptFailed, EncryptFailed, BodyTooLarge, SignFailed };

  static EngramError invalid_slug(std::string text);
  static EngramError invalid_body(std::string text);
  static EngramError invalid_envelope(std::string text);
  static EngramError decrypt_failed();
  static EngramError encrypt_failed(std::string text);
  static EngramError body_too_large(std::uint64_t length);
  static EngramError sign_failed(std::string text);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint64_t length() const { return length_; }  // BodyTooLarge only
  std::string message() const;
  bool operator==(const EngramError&) const = default;

 private:
  EngramError(Kind kind, std::string text, std::uint64_t length)
      : kind_(kind), text_(std::move(text)), length_(length) {}
  Kind kind_;
  std::string text_;
  std::uint64_t length_ = 0;
};

// The decrypted content of a record.
struct Body {
  struct Core {
    std::string profile;
    bool operator==(const Core&) const = default;
  };
  struct Memory {
    std::string slug;                  // a "mem/" slug
    std::optional<std::string> value;  // absent: the entry was removed
    bool operator==(const Memory&) const = default;
  };
  std::variant<Core, Memory> data;

  static Body core(std::string profile) { return Body{Core{std::move(profile)}}; }
  static Body memory(std::string slug, std::optional<std::string> value) {
    return Body{Memory{std::move(slug), std::move(value)}};
  }
  bool is_core() const { return std::holds_alternative<Core>(data); }
  // "core" for the core profile.
  std::string_view slug() const;
  // The profile text of the core profile; nullptr for a memory entry.
  const std::string* profile() const {
    const auto* c = std::get_if<Core>(&data);
    return c ? &c->profile : nullptr;
  }

  // Compact JSON: {"slug":"core","profile":...} or {"slug":...,"value":...|null}.
  std::string to_json_bytes() const;
  // Fails with InvalidBody or InvalidSlug.
  static std::expected<Body, EngramError> from_json_bytes(std::string_view bytes);

  bool operator==(const Body&) const = default;
};

// Appends `text` as a JSON string: short escapes for \b \t \n \f \r " and \,
// \u00xx for other control characters, everything else unchanged.
void write_json_string(std::string& out, std::string_view text);

std::expected<void, EngramError> validate_slug(std::string_view slug);
// "core", "mem/" and "mem/..." stay; anything else gets "mem/" in front;
// the result is validated.
std::expected<std::string, EngramError> normalize_slug(std::string_view slug);

// NIP-44 v2 conversation key; the same for (agent, owner) and (owner, agent).
nostr::nip44::ConversationKey conversation_key(const nostr::SecretKey& secret, const nostr::PublicKey& peer);
// HMAC-SHA256(conversation key, "agent-memory/v1/d-tag" || 0x00 || slug), lower-case hex.
std::string d_tag(const nostr::nip44::ConversationKey& key, std::string_view slug);

// now, or previous + 1 (saturating) when that is later.
std::uint64_t monotonic_created_at(std::uint64_t now, std::optional<std::uint64_t> previous);
// The same with the previous head given as a flag and its created_at.
inline std::uint64_t monotonic_created_at(std::uint64_t now, bool has_previous, std::uint64_t previous) {
  return monotonic_created_at(now, has_previous ? std::optional<std::uint64_t>(previous) : std::nullopt);
}

// The signed record: tags ["d", d tag], ["p", owner hex], NIP-44 content.
std::expected<nostr::Event, EngramError> build_event(const nostr::SecretKey& agent, const nostr::PublicKey& owner,
                                                     const Body& body, std::uint64_t created_at);

// Checks the envelope, decrypts with (reader secret, peer public) and checks
// that the body's slug re-derives to the d tag. Id and signature are not
// verified here.
std::expected<Body, EngramError> validate_and_decrypt(const nostr::Event& event,
                                                      const nostr::PublicKey& expected_agent,
                                                      const nostr::PublicKey& expected_owner,
                                                      const nostr::SecretKey& reader,
                                                      const nostr::PublicKey& peer);

}  // namespace tw_core::engram
