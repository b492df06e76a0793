/*
 * Turns a git signature into text and back, and checks what the text holds. For signing,
 * compute_signing_hash gives the digest, build_envelope the JSON and armor the three lines. For
 * verifying, dearmor undoes the armour and decode_envelope parses the JSON, then rebuilds it with
 * build_envelope and compares, so both directions depend on one exact text form. Parsing checks
 * only the form of an attestation: its signature and time bounds are the caller's to ask for
 * through verify_oa and enforce_conditions. Faults come back as values; verify_oa alone prints its
 * reasons.
 */
#include "git_nostr/envelope.hpp"

#include "nostr/keys.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_core/nip_oa.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

namespace git_sign_nostr {

namespace {

namespace pj = platform::json;

// Upper case is refused so that a key has one spelling and two keys can be compared as plain text.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A canonical unsigned decimal that fits 32 bits.
std::optional<std::uint32_t> canonical_u32(std::string_view v) {
  // "0" and "10" pass, "010" does not: a number has one accepted spelling.
  if (v.empty() || (v.size() > 1 && v.front() == '0')) return std::nullopt;
  if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // 4294967295 is the largest value accepted; 4294967296 makes from_chars report an out-of-range
  // error.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// Hands f the pieces between "&" signs from left to right. Empty pieces are handed over too: ""
// gives one empty clause and "a&" gives "a" and then "", so f must cope with an empty view.
template <class F>
void for_each_clause(std::string_view conditions, F f) {
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = conditions.find('&', start);
    f(conditions.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) return;
    start = amp + 1;
  }
}

void warn(const char* text) { std::fprintf(stderr, "%s\n", text); }

// A JSON number as written, for the messages that show a value.
std::string number_text(const pj::Node& n) {
  switch (n.kind()) {
    case pj::Kind::unsigned_integer:
      return std::to_string(n.as_unsigned());
    case pj::Kind::signed_integer:
      return std::to_string(n.as_signed());
    default:
      return std::to_string(n.as_float());
  }
}

}  // namespace

// The attestation is hashed along with the time and payload, so adding, changing or dropping it
// after signing breaks the signature. With t = 5, no attestation and payload "x" the hashed text
// is "nostr:git:v1:5:x". The payload comes last because it may hold any bytes, colons included.
std::array<std::uint8_t, 32> compute_signing_hash(std::uint64_t t, const std::optional<Attestation>& oa,
                                                  std::string_view payload) {
  platform::crypto::Sha256 h;
  h.update(kDomainPrefix);
  h.update(std::to_string(t));
  h.update(":");
  if (oa) {
    h.update(oa->owner);
    h.update(":");
    h.update(oa->conditions);
    h.update(":");
    h.update(oa->signature);
    h.update(":");
  }
  h.update(payload);
  return h.finish();
}

// Values go in without JSON escaping, so they must not contain quotes, backslashes or control
// characters. decode_envelope compares its input with this output byte by byte: a change of key
// order or spacing here makes signatures already written undecodable.
std::string build_envelope(std::string_view pk, std::string_view sig, std::uint64_t t,
                           const std::optional<Attestation>& oa) {
  std::string out = "{\"v\":1,\"pk\":\"";
  out += pk;
  out += "\",\"sig\":\"";
  out += sig;
  out += "\",\"t\":";
  out += std::to_string(t);
  if (oa) {
    out += ",\"oa\":[\"" + oa->owner + "\",\"" + oa->conditions + "\",\"" + oa->signature + "\"]";
  }
  out += "}";
  return out;
}

// The base64 has to stay on one line, since dearmor takes exactly three lines.
std::string armor(std::string_view envelope_json) {
  std::string out(kBeginMarker);
  out += '\n';
  out += platform::base64::encode(envelope_json);
  out += '\n';
  out += kEndMarker;
  out += '\n';
  return out;
}

std::expected<std::string, std::string> dearmor(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::unexpected(std::string("armor must end with a newline"));
  // Without this the final line feed would yield a fourth, empty line in the split. Only one is
  // removed, so a blank line at the end is still refused by the count.
  text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    // The lines are views into the caller's text, not copies.
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.size() != 3) {
    return std::unexpected("armor must have exactly 3 lines (BEGIN, base64, END), got " + std::to_string(lines.size()));
  }
  if (lines[0] != kBeginMarker) return std::unexpected(std::string("missing or malformed BEGIN marker"));
  if (lines[2] != kEndMarker) return std::unexpected(std::string("missing or malformed END marker"));
  // Both markers have matched exactly by now, so a file with CRLF line ends has already failed at
  // BEGIN; what is left to find is a blank or carriage return after the base64.
  for (std::size_t i = 0; i < 3; ++i) {
    if (!lines[i].empty() && (lines[i].back() == ' ' || lines[i].back() == '\t' || lines[i].back() == '\r'))
      return std::unexpected("trailing whitespace on line " + std::to_string(i + 1));
  }
  // The two size limits are separate: 4096 base64 characters can decode to 3072 bytes, which the
  // 2048-byte limit below still refuses. This one comes first to bound the work of decoding.
  if (lines[1].size() > kMaxBase64Line) return std::unexpected(std::string("base64 line exceeds 4096 bytes"));
  auto decoded = platform::base64::decode_to_string(lines[1]);
  if (!decoded) return std::unexpected("invalid base64: " + decoded.error().message());
  if (decoded->size() > kMaxDecodedJson) return std::unexpected(std::string("decoded JSON exceeds 2048 bytes"));
  if (!platform::utf8::is_valid(*decoded)) return std::unexpected(std::string("decoded bytes are not valid UTF-8"));
  return std::move(*decoded);
}

// A one-pass scan that tracks only whether it is inside a string. It runs before the parser and so
// has to take malformed text: a string that never closes just ends the scan, and the fault is left
// for the parser to report.
bool has_non_string_whitespace(std::string_view json) {
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      // The character after a backslash is skipped, so that an escaped quote does not end the
      // string. A backslash at the very end moves i past the size, which ends the loop.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      return true;
    }
  }
  return false;
}

// A plain text search, so that it also works on JSON the parser refuses. The result is for naming
// a key in an error report only: it may come from inside another value and is not known to be a
// valid key.
std::optional<std::string> extract_pk_best_effort(std::string_view json) {
  constexpr std::string_view kMarker = "\"pk\":\"";
  std::size_t at = json.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = json.substr(at + kMarker.size());
  // Only the first occurrence of the marker is tried; if it does not fit there is no second
  // search.
  if (rest.size() < 64) return std::nullopt;
  rest = rest.substr(0, 64);
  if (!std::all_of(rest.begin(), rest.end(), is_lower_hex)) return std::nullopt;
  return std::string(rest);
}

std::expected<void, std::string> validate_hex_field(std::string_view value, std::size_t length,
                                                    std::string_view name) {
  if (value.size() != length) {
    return std::unexpected(std::string(name) + " must be exactly " + std::to_string(length) + " characters, got " +
                           std::to_string(value.size()));
  }
  // Length is tested first, so a value wrong in both ways is reported for its length.
  if (!std::all_of(value.begin(), value.end(), is_lower_hex))
    return std::unexpected(std::string(name) + " must be lowercase hex");
  return {};
}

bool validate_conditions(std::string_view conditions) {
  return tw_sdk::nip_oa::validate_conditions(conditions).has_value();
}

// Lets signing and verifying warn that a kind= limit is present, as enforce_conditions passes over
// such clauses.
bool has_kind_clause(std::string_view conditions) {
  bool found = false;
  for_each_clause(conditions, [&](std::string_view c) { found = found || (c.size() >= 5 && c.starts_with("kind=")); });
  return found;
}

// Not a syntax check: clauses other than created_at bounds, and bounds that are not canonical
// 32-bit numbers, are passed over, which is why parse_envelope runs validate_conditions first. The
// first violated clause gives the message. For "created_at>100&created_at<200", t = 150 passes
// while 100 and 200 both fail.
std::expected<void, std::string> enforce_conditions(std::string_view conditions, std::uint64_t t) {
  std::optional<std::string> violation;
  for_each_clause(conditions, [&](std::string_view c) {
    // 12 is the 11-character prefix plus at least one digit; the substr(11) below relies on it.
    if (violation || c.size() < 12) return;
    const bool before = c.starts_with("created_at<");
    const bool after = c.starts_with("created_at>");
    if (!before && !after) return;
    auto bound = canonical_u32(c.substr(11));
    if (!bound) return;
    if (before && !(t < *bound))
      violation = "timestamp " + std::to_string(t) + " violates auth tag constraint created_at<" + std::to_string(*bound);
    if (after && !(t > *bound))
      violation = "timestamp " + std::to_string(t) + " violates auth tag constraint created_at>" + std::to_string(*bound);
  });
  if (violation) return std::unexpected(*violation);
  return {};
}

// The digest covers the signer's key pk as well as the conditions, so an attestation issued for
// one signer does not verify for another. The created_at bounds are not looked at here.
bool verify_oa(std::string_view pk, const Attestation& oa) {
  auto owner = nostr::PublicKey::from_hex(oa.owner);
  if (!owner) {
    warn("warning: oa owner pubkey is not a valid BIP-340 key");
    return false;
  }
  const auto digest = tw_sdk::nip_oa::signed_digest(pk, oa.conditions);
  auto sig = platform::hex::decode(oa.signature);
  if (!sig) {
    warn("warning: oa owner signature is invalid hex");
    return false;
  }
  // Must come before the span below is built: a span of fixed length 64 over a buffer of another
  // size is undefined behaviour.
  if (sig->size() != 64) {
    warn("warning: oa owner signature is not a valid BIP-340 signature");
    return false;
  }
  if (!nostr::schnorr_verify(*owner, digest, std::span<const std::uint8_t, 64>(sig->data(), 64))) {
    warn("warning: NIP-OA owner attestation signature verification failed");
    return false;
  }
  return true;
}

// Checks run from the outside in: object, known keys, version, then the fields. An envelope with
// "v":2 and a new key is therefore reported for the unknown key, not for its version. Key order is
// left to the comparison in decode_envelope.
std::expected<Envelope, std::string> parse_envelope(std::string_view json) {
  auto doc = pj::Document::parse(json);
  if (!doc) return std::unexpected("invalid JSON: " + doc.error().message());
  const pj::Node& root = doc->root();
  if (!root.is_object()) return std::unexpected(std::string("JSON must be an object"));
  // The set is sorted, so of several unknown keys the message names the first in sort order, not
  // the first in the text.
  std::set<std::string> keys;
  for (const auto& m : root.members()) keys.emplace(m.key);
  static const std::set<std::string> kKnown = {"v", "pk", "sig", "t", "oa"};
  for (const auto& k : keys)
    if (!kKnown.contains(k)) return std::unexpected("unknown key in v=1 envelope: " + platform::utf8::quoted(k));

  const auto v = root.find("v");
  if (v == nullptr) return std::unexpected(std::string("missing required field: v"));
  if (v->kind() != pj::Kind::unsigned_integer) return std::unexpected(std::string("v must be an integer"));
  if (v->as_unsigned() != 1) return std::unexpected("unsupported version: " + number_text(*v));

  Envelope env;
  // Writes to out only after the type, length and digits have passed.
  auto hex_string = [&](const char* name, std::size_t length, std::string& out) -> std::expected<void, std::string> {
    const auto n = root.find(name);
    if (n == nullptr) return std::unexpected(std::string("missing required field: ") + name);
    if (!n->is_string()) return std::unexpected(std::string(name) + " must be a string");
    if (auto ok = validate_hex_field(n->as_string(), length, name); !ok) return ok;
    out = n->as_string();
    return {};
  };
  if (auto ok = hex_string("pk", 64, env.pk); !ok) return std::unexpected(ok.error());
  if (auto ok = hex_string("sig", 128, env.sig); !ok) return std::unexpected(ok.error());

  const auto t = root.find("t");
  if (t == nullptr) return std::unexpected(std::string("missing required field: t"));
  // Floats are singled out only for a clearer message; negative numbers and other types get the
  // next one.
  if (t->kind() == pj::Kind::floating) return std::unexpected(std::string("t must be an integer, not a float"));
  if (t->kind() != pj::Kind::unsigned_integer) return std::unexpected(std::string("t must be a non-negative integer"));
  // The same 32-bit limit that do_sign puts on the time it signs.
  if (t->as_unsigned() > 0xFFFFFFFFull) return std::unexpected("t out of range: " + std::to_string(t->as_unsigned()));
  env.t = t->as_unsigned();

  if (const auto oa = root.find("oa")) {
    if (!oa->is_array()) return std::unexpected(std::string("oa must be an array"));
    const auto& items = oa->items();
    if (items.size() != 3)
      return std::unexpected("oa must have exactly 3 elements, got " + std::to_string(items.size()));
    for (std::size_t i = 0; i < 3; ++i)
      if (!items[i].is_string()) return std::unexpected("oa[" + std::to_string(i) + "] must be a string");
    Attestation a{std::string(items[0].as_string()), std::string(items[1].as_string()),
                  std::string(items[2].as_string())};
    if (auto ok = validate_hex_field(a.owner, 64, "oa[0]"); !ok) return std::unexpected(ok.error());
    if (auto ok = validate_hex_field(a.signature, 128, "oa[2]"); !ok) return std::unexpected(ok.error());
    if (!validate_conditions(a.conditions))
      return std::unexpected(std::string("oa[1] conditions contain invalid characters (allowed: alphanumeric, _=<>&)"));
    // 64 hex digits need not name a point on the curve, hence the second check. For pk only the
    // digits are checked here; do_verify does the rest.
    if (auto owner = nostr::PublicKey::from_hex(a.owner); !owner)
      return std::unexpected("oa[0] is not a valid BIP-340 public key: " + owner.error().message());
    // Comparing text is enough, as both values are known to be lower-case hex of the same length.
    if (a.owner == env.pk) return std::unexpected(std::string("oa[0] (owner) must not equal pk (self-attestation)"));
    env.oa = std::move(a);
  }
  return env;
}

std::expected<Envelope, DecodeFailure> decode_envelope(std::string_view json) {
  // Comes before parsing so that stray whitespace gets its own message instead of the general one
  // about canonical form.
  if (has_non_string_whitespace(json))
    return std::unexpected(DecodeFailure{"JSON contains whitespace outside string values", extract_pk_best_effort(json)});
  auto env = parse_envelope(json);
  if (!env) return std::unexpected(DecodeFailure{env.error(), extract_pk_best_effort(json)});
  // Refuses JSON that parses but is written differently, such as keys in another order, a repeated
  // key or a letter given as an escape. An envelope thus has a single accepted text.
  if (build_envelope(env->pk, env->sig, env->t, env->oa) != json)
    return std::unexpected(DecodeFailure{"JSON is not in canonical form", env->pk});
  return std::move(*env);
}

}  // namespace git_sign_nostr
