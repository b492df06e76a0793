/*
 * Writes events as JSON, derives their ids, signs and verifies them, and reads them back from
 * JSON. serialize_into produces the exact bytes that id_digest hashes, and both signing and
 * verifying go through that digest, so a change to the escapes, the number format or the tag
 * layout changes ids. The same helpers write the to_json forms. Reading is a separate path:
 * event_from_json parses text and refuses duplicate names, then event_from_node checks shapes and
 * fills the event; verify_event must follow before id and signature can be relied on.
 */
#include "nostr/event.hpp"
#include "nostr/event_json.hpp"

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <charconv>
#include <optional>
#include <nlohmann/json.hpp>

#include "nostr/secp.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json/json_decode.hpp"

namespace nostr {
namespace {

// 0 = write raw; otherwise the escape letter, or 'u' for \u00XX.
constexpr std::array<char, 256> make_escapes() {
  // The loop marks the control bytes first and the named escapes then overwrite some of them, so
  // this order matters. Bytes from 0x80 up stay 0, which lets UTF-8 text pass through unchanged.
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}
constexpr auto kEscapes = make_escapes();

void append_uint(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 bytes always suffice and the error code can be
  // ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void append_tags(std::string& out, const Tags& tags) {
  out.push_back('[');
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    const Tag& tag = tags[i];
    for (std::size_t j = 0; j < tag.size(); ++j) {
      if (j) out.push_back(',');
      append_json_string(out, tag[j]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

// Gives a size to reserve, not a limit: if escapes need more room the string just grows. For 80
// bytes of content and the single tag ["t","upload"] it gives 200 + 80 + 10, then 3 for the tag's
// brackets and comma, then 4 and 9 for its values with quotes and comma, 306 in all.
std::size_t estimate_size(const Tags& tags, std::size_t content) {
  std::size_t n = 200 + content + content / 8;
  for (const auto& tag : tags) {
    n += 3;
    for (const auto& v : tag) n += v.size() + 3;
  }
  return n;
}

// The hash covers these bytes, so the output has no spaces and a fixed order, as in
// [0,"<pubkey>",1000,1,[["t","x"]],"hi"]. One extra byte would give another id.
void serialize_into(std::string& out, std::string_view pubkey_hex, std::uint64_t created_at, std::uint16_t kind,
                    const Tags& tags, std::string_view content) {
  out.append("[0,\"");
  out.append(pubkey_hex);  // checked to be hex by callers that verify
  out.append("\",");
  append_uint(out, created_at);
  out.push_back(',');
  append_uint(out, kind);
  out.push_back(',');
  append_tags(out, tags);
  out.push_back(',');
  append_json_string(out, content);
  out.push_back(']');
}

platform::crypto::Sha256Digest id_digest(const Event& event) {
  // Reused per thread: verification of many events allocates nothing here.
  thread_local std::string buffer;
  buffer.clear();
  buffer.reserve(estimate_size(event.tags, event.content.size()));
  serialize_into(buffer, event.pubkey, event.created_at, event.kind, event.tags, event.content);
  auto digest = platform::crypto::sha256(buffer);
  // clear keeps the capacity, so after an event that pushed the buffer beyond 1 MiB the memory is
  // handed back instead of staying with the thread.
  if (buffer.capacity() > (1u << 20)) std::string().swap(buffer);
  return digest;
}

EventError err(EventError::Kind kind, std::string detail = {}) { return EventError{kind, std::move(detail)}; }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending raw run
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plain char can be negative for bytes from 0x80 up; the cast keeps the index within the
    // table.
    char e = kEscapes[static_cast<unsigned char>(text[i])];
    if (e == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (e == 'u') {
      auto c = static_cast<unsigned char>(text[i]);
      out.append("u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(e);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string serialize_for_id(std::string_view pubkey_hex, std::uint64_t created_at, std::uint16_t kind,
                             const Tags& tags, std::string_view content) {
  std::string out;
  out.reserve(estimate_size(tags, content.size()));
  serialize_into(out, pubkey_hex, created_at, kind, tags, content);
  return out;
}

std::string compute_id(const Event& event) { return platform::hex::encode(id_digest(event)); }

Event sign_event(const UnsignedEvent& unsigned_event, const SecretKey& key) {
  Event event;
  event.pubkey = key.public_key_hex();
  event.created_at = unsigned_event.created_at;
  event.kind = unsigned_event.kind;
  event.tags = unsigned_event.tags;
  event.content = unsigned_event.content;
  // The digest covers pubkey, created_at, kind, tags and content, so these must be set before this
  // line; id and sig are not part of it. The signature is made over the 32 raw digest bytes, not
  // over their hex form.
  auto digest = id_digest(event);
  event.id = platform::hex::encode(digest);
  event.sig = platform::hex::encode(schnorr_sign(key, digest));
  return event;
}

std::string EventError::message() const {
  std::string text;
  switch (kind) {
    case Kind::Json: text = "invalid event JSON"; break;
    case Kind::InvalidId: text = "invalid event id"; break;
    case Kind::InvalidSignature: text = "invalid event signature"; break;
    case Kind::InvalidPubkey: text = "invalid event pubkey"; break;
    case Kind::Malformed: text = "malformed event"; break;
  }
  if (!detail.empty()) text += ": " + detail;
  return text;
}

std::expected<void, EventError> verify_event(const Event& event) {
  const auto* ctx = detail::secp_context();
  std::array<std::uint8_t, 32> pub{};
  // This check comes before id_digest because the pubkey enters the serialised array without
  // escaping. Upper-case hex is refused too, since it would decode to the same key yet hash to a
  // different id.
  if (!platform::hex::is_lower_hex(event.pubkey) || !platform::hex::decode_into(event.pubkey, pub)) {
    return std::unexpected(err(EventError::Kind::InvalidPubkey, "not 64 lower-case hex characters"));
  }
  secp256k1_xonly_pubkey xonly;
  if (!secp256k1_xonly_pubkey_parse(ctx, &xonly, pub.data())) {
    return std::unexpected(err(EventError::Kind::InvalidPubkey, "not a point on the curve"));
  }
  std::array<std::uint8_t, 32> claimed{};
  if (!platform::hex::is_lower_hex(event.id) || !platform::hex::decode_into(event.id, claimed)) {
    return std::unexpected(err(EventError::Kind::InvalidId, "not 64 lower-case hex characters"));
  }
  std::array<std::uint8_t, 64> sig{};
  if (!platform::hex::is_lower_hex(event.sig) || !platform::hex::decode_into(event.sig, sig)) {
    return std::unexpected(err(EventError::Kind::InvalidSignature, "not 128 lower-case hex characters"));
  }
  auto digest = id_digest(event);
  // The signature below is checked against the recomputed digest, so this comparison is what ties
  // the event's own id field to the content. Without it an event could carry a valid signature
  // beside a foreign id.
  if (digest != claimed) return std::unexpected(err(EventError::Kind::InvalidId, "does not match the content"));
  if (secp256k1_schnorrsig_verify(ctx, sig.data(), digest.data(), digest.size(), &xonly) != 1) {
    return std::unexpected(err(EventError::Kind::InvalidSignature));
  }
  return {};
}

std::string to_json(const Event& event) {
  std::string out;
  out.reserve(estimate_size(event.tags, event.content.size()) + 250);
  out.append("{\"id\":");
  append_json_string(out, event.id);
  out.append(",\"pubkey\":");
  append_json_string(out, event.pubkey);
  out.append(",\"created_at\":");
  append_uint(out, event.created_at);
  out.append(",\"kind\":");
  append_uint(out, event.kind);
  out.append(",\"tags\":");
  append_tags(out, event.tags);
  out.append(",\"content\":");
  append_json_string(out, event.content);
  out.append(",\"sig\":");
  append_json_string(out, event.sig);
  out.push_back('}');
  return out;
}

// The order is written out by hand, so a new member has to be inserted at its alphabetical place
// here.
std::string to_json_sorted(const Event& event) {
  std::string out;
  out.reserve(estimate_size(event.tags, event.content.size()) + 250);
  out.append("{\"content\":");
  append_json_string(out, event.content);
  out.append(",\"created_at\":");
  append_uint(out, event.created_at);
  out.append(",\"id\":");
  append_json_string(out, event.id);
  out.append(",\"kind\":");
  append_uint(out, event.kind);
  out.append(",\"pubkey\":");
  append_json_string(out, event.pubkey);
  out.append(",\"sig\":");
  append_json_string(out, event.sig);
  out.append(",\"tags\":");
  append_tags(out, event.tags);
  out.push_back('}');
  return out;
}

std::expected<Event, EventError> event_from_json(std::string_view json) {
  auto parsed = platform::json::Document::parse(json);
  if (!parsed) return std::unexpected(err(EventError::Kind::Json, "not valid JSON"));
  // A name given twice would let two readers of one event see different
  // members (the signature covers only one of them).
  if (const auto dup = platform::json::find_duplicate(parsed->root())) {
    platform::json::DecodeError e(platform::json::text::duplicate_member(dup->key), parsed->position(dup->key_end));
    return std::unexpected(err(EventError::Kind::Json, e.message()));
  }
  return event_from_node(parsed->root());
}

// Stops at the first member with a wrong shape and returns no partly filled event. Members with
// other names are ignored, and id, pubkey and sig may hold arbitrary strings at this stage.
std::expected<Event, EventError> event_from_node(const platform::json::Node& doc) {
  using platform::json::Kind;
  using platform::json::Node;
  if (!doc.is_object()) return std::unexpected(err(EventError::Kind::Malformed, "not a JSON object"));
  Event event;
  for (auto [name, field] : {std::pair{"id", &event.id}, std::pair{"pubkey", &event.pubkey},
                             std::pair{"content", &event.content}, std::pair{"sig", &event.sig}}) {
    auto member = doc.find(name);
    if (!member || !member->is_string()) {
      return std::unexpected(err(EventError::Kind::Malformed, std::string("\"") + name + "\" must be a string"));
    }
    *field = std::string(member->as_string());
  }
  // A non-negative integer, however the tree holds it (a value built in
  // code may hold 5 as a signed number).
  auto natural = [](const Node& n) -> std::optional<std::uint64_t> {
    if (n.kind() == Kind::unsigned_integer) return n.as_unsigned();
    if (n.kind() == Kind::signed_integer && n.as_signed() >= 0) return static_cast<std::uint64_t>(n.as_signed());
    return std::nullopt;
  };
  auto created = doc.find("created_at");
  std::optional<std::uint64_t> created_at;
  if (created) created_at = natural(*created);
  if (!created_at) {
    return std::unexpected(err(EventError::Kind::Malformed, "\"created_at\" must be a non-negative integer"));
  }
  event.created_at = *created_at;
  auto kind = doc.find("kind");
  std::optional<std::uint64_t> kind_value;
  if (kind) kind_value = natural(*kind);
  // The range is tested on the 64-bit value, before the cast; 65536 cast to 16 bits would turn
  // into kind 0.
  if (!kind_value || *kind_value > 65535) {
    return std::unexpected(err(EventError::Kind::Malformed, "\"kind\" must be an integer from 0 to 65535"));
  }
  event.kind = static_cast<std::uint16_t>(*kind_value);
  auto tags = doc.find("tags");
  if (!tags || !tags->is_array()) {
    return std::unexpected(err(EventError::Kind::Malformed, "\"tags\" must be an array"));
  }
  // The items are walked once just to count them, so that the vector of tags is allocated in one
  // step.
  std::size_t count = 0;
  for (const Node& tag : tags->items()) {
    (void)tag;
    ++count;
  }
  event.tags.reserve(count);
  for (const Node& tag : tags->items()) {
    if (!tag.is_array()) return std::unexpected(err(EventError::Kind::Malformed, "each tag must be an array"));
    Tag out;
    // An empty tag array runs through this loop without a value and is kept as an empty Tag, so
    // code that reads tag[0] must check the size first.
    for (const Node& value : tag.items()) {
      if (!value.is_string()) {
        return std::unexpected(err(EventError::Kind::Malformed, "tag values must be strings"));
      }
      out.emplace_back(value.as_string());
    }
    event.tags.push_back(std::move(out));
  }
  return event;
}

std::expected<Event, EventError> event_from_json_value(const nlohmann::json& doc) {
  // The tree must live until event_from_node returns; the event holds its own copies of the
  // strings and does not depend on it afterwards.
  const platform::json::Document tree = platform::json::Document::from_value(doc);
  return event_from_node(tree.root());
}

}  // namespace nostr
