/*
 * Stores an agent's memory entries as encrypted, signed Nostr events and reads them back. A Body,
 * either the core profile or a named memory, is written as JSON, encrypted under a key shared by
 * agent and owner, and filed under a "d" tag computed from that key and the slug. Reading reverses
 * the path: envelope checks, decryption, strict parsing, then a check that the slug inside leads
 * to the same "d" tag. Slug rules are enforced on parsing, while build_event takes the body as
 * given. Failures come back as EngramError values, except a failing HMAC, which throws.
 */
#include "tw_core/engram.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"
#include "tw_core/json_text.hpp"

namespace tw_core::engram {
namespace {

constexpr std::string_view kMemPrefix = "mem/";
// Part of the HMAC input, so changing it changes every "d" tag and events already written no
// longer match their slugs.
constexpr std::string_view kDTagLabel = "agent-memory/v1/d-tag";

std::unexpected<EngramError> slug_error(std::string text) {
  return std::unexpected(EngramError::invalid_slug(std::move(text)));
}
std::unexpected<EngramError> body_error(std::string text) {
  return std::unexpected(EngramError::invalid_body(std::move(text)));
}
std::unexpected<EngramError> envelope_error(std::string text) {
  return std::unexpected(EngramError::invalid_envelope(std::move(text)));
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The number counts from 1 and serves the error text only. '_' and '-' are allowed after the first
// byte: "a_b" passes, "_a" does not.
std::expected<void, EngramError> check_segment(std::size_t number, std::string_view seg) {
  std::string prefix = "segment " + std::to_string(number) + " (" + platform::utf8::quoted(seg) + "): ";
  if (seg.empty()) return slug_error(prefix + "empty");
  if (seg.size() > kMaxSegmentBytes) return slug_error(prefix + "longer than 64 bytes");
  if (!is_lower_alnum(seg[0])) return slug_error(prefix + "first byte must be [a-z0-9]");
  for (std::size_t i = 1; i < seg.size(); ++i) {
    char c = seg[i];
    if (!is_lower_alnum(c) && c != '_' && c != '-') {
      return slug_error(prefix + "only [a-z0-9_-] allowed after the first byte");
    }
  }
  return {};
}

// First tag named `name`: its value, or the envelope error.
std::expected<std::string_view, EngramError> single_tag_value(const nostr::Tags& tags, std::string_view name,
                                                              const std::string& missing,
                                                              const std::string& multiple) {
  // Scans on after a match so that a duplicate is caught. A first match without a value ends the
  // search at once as missing, even if another tag of that name follows.
  const nostr::Tag* found = nullptr;
  for (const nostr::Tag& t : tags) {
    if (t.empty() || t[0] != name) continue;
    if (found) return envelope_error(multiple);
    found = &t;
    if (t.size() < 2) return envelope_error(missing);
  }
  if (!found) return envelope_error(missing);
  // The view points into the caller's tags and is valid only as long as they are.
  return std::string_view((*found)[1]);
}

}  // namespace

// Each factory fills only the fields its kind uses; the length is nonzero only for an oversized
// body, and message() reads it only there.
EngramError EngramError::invalid_slug(std::string text) { return {Kind::InvalidSlug, std::move(text), 0}; }
EngramError EngramError::invalid_body(std::string text) { return {Kind::InvalidBody, std::move(text), 0}; }
EngramError EngramError::invalid_envelope(std::string text) {
  return {Kind::InvalidEnvelope, std::move(text), 0};
}
EngramError EngramError::decrypt_failed() { return {Kind::DecryptFailed, {}, 0}; }
EngramError EngramError::encrypt_failed(std::string text) { return {Kind::EncryptFailed, std::move(text), 0}; }
EngramError EngramError::body_too_large(std::uint64_t length) { return {Kind::BodyTooLarge, {}, length}; }
EngramError EngramError::sign_failed(std::string text) { return {Kind::SignFailed, std::move(text), 0}; }

std::string EngramError::message() const {
  switch (kind_) {
    case Kind::InvalidSlug: return "invalid slug: " + text_;
    case Kind::InvalidBody: return "invalid body: " + text_;
    case Kind::InvalidEnvelope: return "invalid envelope: " + text_;
    case Kind::DecryptFailed: return "decrypt failed";
    case Kind::EncryptFailed: return "encrypt failed: " + text_;
    case Kind::BodyTooLarge:
      return "body exceeds " + std::to_string(kMaxPlaintextBytes) + "-byte plaintext limit (" +
             std::to_string(length_) + " bytes)";
    case Kind::SignFailed: return "sign failed: " + text_;
  }
  return {};
}

// Escapes just what JSON demands. Bytes from 0x80 up are copied unchanged, so UTF-8 text stays
// UTF-8 and its validity is up to the caller.
void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The core variant has a fixed slug, so the constant is returned. For a memory the view refers to
// this body and must not outlive it.
std::string_view Body::slug() const {
  if (const auto* m = std::get_if<Memory>(&data)) return m->slug;
  return kCoreSlug;
}

// Written by hand so that key order and spacing are fixed: a memory without a value gives
// {"slug":"mem/a","value":null}, which differs from one holding an empty string.
std::string Body::to_json_bytes() const {
  std::string out = "{\"slug\":";
  if (const auto* core = std::get_if<Core>(&data)) {
    write_json_string(out, kCoreSlug);
    out += ",\"profile\":";
    write_json_string(out, core->profile);
  } else {
    const auto& mem = std::get<Memory>(data);
    write_json_string(out, mem.slug);
    out += ",\"value\":";
    if (mem.value) {
      write_json_string(out, *mem.value);
    } else {
      out += "null";
    }
  }
  out.push_back('}');
  return out;
}

// The slug is validated first because it decides which other key is required: "profile" for core,
// "value" for a memory. Keys beyond those are ignored.
std::expected<Body, EngramError> Body::from_json_bytes(std::string_view bytes) {
  auto read = json_text::read_strict(bytes);
  if (!read) {
    if (read.error().kind == json_text::ReadError::Kind::TrailingData) {
      return body_error("trailing data after JSON body: " + read.error().text);
    }
    return body_error("invalid JSON body: " + read.error().text);
  }
  const auto& value = read->root();
  if (!value.is_object()) return body_error("top-level not an object");
  auto slug_it = value.find("slug");
  if (!slug_it) return body_error("missing `slug`");
  if (!slug_it->is_string()) return body_error("`slug` is not a string");
  const std::string slug(slug_it->as_string());
  if (auto ok = validate_slug(slug); !ok) return std::unexpected(ok.error());
  if (slug == kCoreSlug) {
    auto profile = value.find("profile");
    if (!profile) return body_error("core missing `profile`");
    if (!profile->is_string()) return body_error("`profile` is not a string");
    return Body::core(std::string(profile->as_string()));
  }
  auto v = value.find("value");
  if (!v) return body_error("memory missing `value`");
  // An explicit null is a memory without a value, whereas a missing key was refused just above.
  if (v->is_null()) return Body::memory(slug, std::nullopt);
  if (!v->is_string()) return body_error("`value` is not a string");
  return Body::memory(slug, std::string(v->as_string()));
}

// Accepts "core", or "mem/" followed by segments separated by '/'. The length limit covers the
// whole slug, prefix included.
std::expected<void, EngramError> validate_slug(std::string_view slug) {
  if (slug == kCoreSlug) return {};
  if (slug.size() > kMaxSlugBytes) {
    return slug_error("length " + std::to_string(slug.size()) + " exceeds " + std::to_string(kMaxSlugBytes));
  }
  if (slug.size() < kMemPrefix.size() || !slug.starts_with(kMemPrefix)) {
    return slug_error("expected `core` or `mem/…`, got " + platform::utf8::quoted(slug));
  }
  // Caught here for a clearer message; the loop would otherwise report it as an empty first
  // segment.
  if (slug == kMemPrefix) return slug_error("empty after `mem/`");
  std::string_view rest = slug.substr(kMemPrefix.size());
  std::size_t number = 1;
  while (true) {
    std::size_t slash = rest.find('/');
    // With no slash left, find returns npos and substr takes the whole remainder as the last
    // segment. For "mem/a/" the second round sees empty text, so a trailing slash fails as segment
    // 2.
    std::string_view seg = rest.substr(0, slash);
    if (auto ok = check_segment(number, seg); !ok) return ok;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    ++number;
  }
  return {};
}

// Adds the prefix when it is absent: "notes/x" becomes "mem/notes/x", and "core/x" becomes
// "mem/core/x" because only the exact word "core" is special. Empty input becomes "mem/" and fails
// validation, and the added four bytes count toward the length limit.
std::expected<std::string, EngramError> normalize_slug(std::string_view slug) {
  std::string out;
  if (slug == kCoreSlug || slug == kMemPrefix || (slug.size() > kMemPrefix.size() && slug.starts_with(kMemPrefix))) {
    out = std::string(slug);
  } else {
    out = std::string(kMemPrefix) + std::string(slug);
  }
  if (auto ok = validate_slug(out); !ok) return std::unexpected(ok.error());
  return out;
}

nostr::nip44::ConversationKey conversation_key(const nostr::SecretKey& secret, const nostr::PublicKey& peer) {
  return nostr::nip44::conversation_key(secret, peer);
}

// An HMAC keyed with the conversation key gives both parties the same tag for a slug, while others
// who see the event cannot compute it from a guessed slug.
std::string d_tag(const nostr::nip44::ConversationKey& key, std::string_view slug) {
  std::string data(kDTagLabel);
  // The zero byte separates label from slug. It is pushed on its own because appending a C string
  // would stop at it.
  data.push_back('\0');
  data.append(slug);
  auto mac = platform::crypto::hmac_sha256(
      key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  // HMAC over memory only fails when OpenSSL itself is broken.
  if (!mac) throw std::runtime_error("engram d tag: " + mac.error().message());
  return platform::hex::encode(*mac);
}

// Keeps a new version later than the one it follows: with now 100, a previous time of 100 gives
// 101, 250 gives 251 and 50 gives 100.
std::uint64_t monotonic_created_at(std::uint64_t now, std::optional<std::uint64_t> previous) {
  if (!previous) return now;
  std::uint64_t next =
      *previous == std::numeric_limits<std::uint64_t>::max() ? *previous : *previous + 1;
  return std::max(now, next);
}

std::expected<nostr::Event, EngramError> build_event(const nostr::SecretKey& agent, const nostr::PublicKey& owner,
                                                     const Body& body, std::uint64_t created_at) {
  std::string json = body.to_json_bytes();
  // Measures the finished JSON, not the value: keys, quotes and escapes count, so a newline costs
  // two bytes and a control character such as 0x01 six.
  if (json.size() > kMaxPlaintextBytes) return std::unexpected(EngramError::body_too_large(json.size()));
  auto key = conversation_key(agent, owner);
  auto content = nostr::nip44::encrypt(key, json);
  // Wiped before the result is looked at, so the plaintext is cleared when encryption fails too.
  platform::crypto::secure_wipe(json);
  if (!content) return std::unexpected(EngramError::encrypt_failed(content.error().message()));
  nostr::UnsignedEvent ev;
  ev.created_at = created_at;
  ev.kind = kKind;
  ev.tags = {{"d", d_tag(key, body.slug())}, {"p", owner.to_hex()}};
  ev.content = std::move(*content);
  // Signing reports failure by throwing; the catch turns that into an error value like the other
  // failures here.
  try {
    return nostr::sign_event(ev, agent);
  } catch (const std::exception& e) {
    return std::unexpected(EngramError::sign_failed(e.what()));
  }
}

// Envelope checks come first, so a mismatched event is refused before any key is derived. Reader
// and peer may be the agent's secret with the owner's public key or the reverse: the NIP-44
// conversation key is the same from both sides.
std::expected<Body, EngramError> validate_and_decrypt(const nostr::Event& event,
                                                      const nostr::PublicKey& expected_agent,
                                                      const nostr::PublicKey& expected_owner,
                                                      const nostr::SecretKey& reader,
                                                      const nostr::PublicKey& peer) {
  if (event.kind != kKind) return envelope_error("wrong kind: " + std::to_string(event.kind));
  if (event.pubkey != expected_agent.to_hex()) return envelope_error("pubkey != expected_agent");
  auto d = single_tag_value(event.tags, "d", "missing d tag", "multiple d tags");
  if (!d) return std::unexpected(d.error());
  // An HMAC-SHA256 is 32 bytes, hence 64 hex characters. Only lower case passes, because the tag
  // is later compared byte for byte.
  if (d->size() != 64 || !platform::hex::is_lower_hex(*d)) {
    return envelope_error("d tag must be 64 lowercase hex chars");
  }
  auto p = single_tag_value(event.tags, "p", "missing p tag", "multiple p tags");
  if (!p) return std::unexpected(p.error());
  if (!platform::utf8::equals_ignore_ascii_case(*p, expected_owner.to_hex())) {
    return envelope_error("p tag != expected_owner");
  }
  auto key = conversation_key(reader, peer);
  auto plaintext = nostr::nip44::decrypt(key, event.content);
  // The cause is dropped, so callers cannot tell a wrong key from damaged content.
  if (!plaintext) return std::unexpected(EngramError::decrypt_failed());
  auto body = Body::from_json_bytes(*plaintext);
  // Comes before the parse result is tested, so the plaintext is also cleared when the body is
  // invalid.
  platform::crypto::secure_wipe(*plaintext);
  if (!body) return std::unexpected(body.error());
  // Ties the encrypted slug to the public tag: content for "mem/a" placed under the tag of "mem/b"
  // decrypts but is refused here.
  if (d_tag(key, body->slug()) != *d) return envelope_error("body slug does not re-derive to d tag");
  return body;
}

}  // namespace tw_core::engram
