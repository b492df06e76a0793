/*
 * Reads, checks, signs and verifies owner attestations for agent keys. Tag text goes through
 * parse_auth_tag_fields, which settles the shape and the conditions grammar; the resulting
 * ParsedAuthTag goes on to verify_parsed_auth_tag, which does the key and signature work. Signing
 * runs the same conditions check, and both sides hash through signed_digest, so they agree on the
 * signed bytes. No state is kept between calls, and failures come back as InvalidInput errors
 * built by fail.
 */
#include "tw_core/nip_oa.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <nlohmann/json.hpp>

#include "nostr/event.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"
#include "tw_core/json_text.hpp"

namespace tw_sdk::nip_oa {
namespace {

constexpr std::string_view kMessagePrefix = "nostr:agent-auth:";

// The bare std::unexpected converts to std::expected of whatever value type the caller returns, so
// one helper serves them all.
std::unexpected<SdkError> fail(std::string text) {
  return std::unexpected(SdkError::invalid_input(std::move(text)));
}

// True for empty text, so callers test the exact length as well.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Vertical tab is not in this set; in a conditions text it is still refused, by the prefix or the
// digit check.
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::expected<std::uint64_t, SdkError> read_canonical_decimal(std::string_view value, std::uint64_t max,
                                                              std::string_view label) {
  const std::string l(label);
  if (value.empty()) return fail(l + " value must not be empty");
  // A lone "0" passes, "07" does not: each number has one spelling. This runs before the digit
  // check, so "0x" is reported as a leading zero.
  if (value.size() >= 2 && value[0] == '0') {
    return fail(l + " value has leading zero: " + platform::utf8::quoted(value));
  }
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(l + " value is not a valid decimal: " + platform::utf8::quoted(value));
  }
  std::uint64_t n = 0;
  for (char c : value) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes; for digit 6 the bound
    // drops to 1844674407370955160 and the value is refused.
    if (n > (UINT64_MAX - digit) / 10) {
      return fail(l + " value out of range: number too large to fit in target type");
    }
    n = n * 10 + digit;
  }
  if (n > max) {
    return fail(l + " value " + std::string(value) + " out of range [0, " + std::to_string(max) + "]");
  }
  return n;
}

}  // namespace

std::vector<std::string> ParsedAuthTag::to_tag() const {
  return {"auth", owner_pubkey, conditions, signature};
}

std::string ParsedAuthTag::to_json() const {
  std::string out = "[";
  bool first = true;
  // The temporary vector from to_tag() lives until the loop ends, so the references to its parts
  // stay valid.
  for (const std::string& part : to_tag()) {
    if (!first) out.push_back(',');
    first = false;
    nostr::append_json_string(out, part);
  }
  out.push_back(']');
  return out;
}

std::expected<void, SdkError> validate_canonical_decimal(std::string_view value, std::uint64_t max,
                                                         std::string_view label) {
  auto n = read_canonical_decimal(value, max, label);
  if (!n) return std::unexpected(n.error());
  return {};
}

std::expected<std::vector<Clause>, SdkError> parse_conditions(std::string_view conditions) {
  std::vector<Clause> clauses;
  // Must return before the loop, which would report the empty text as an empty clause.
  if (conditions.empty()) return clauses;
  if (std::any_of(conditions.begin(), conditions.end(), is_ascii_ws)) {
    return fail("conditions must not contain whitespace");
  }
  struct Form {
    std::string_view prefix;
    std::string_view label;
    std::uint64_t max;
    Clause::Kind kind;
  };
  // The operator is part of the prefix, so "created_at=5" matches no form. No prefix begins
  // another, so the order of the rows does not affect the result.
  static constexpr Form kForms[] = {
      {"kind=", "kind", kMaxKind, Clause::Kind::Kind},
      {"created_at<", "created_at<", kMaxCreatedAt, Clause::Kind::CreatedAtBefore},
      {"created_at>", "created_at>", kMaxCreatedAt, Clause::Kind::CreatedAtAfter},
  };
  std::size_t start = 0;
  // For "kind=1&created_at<5" the first pass finds amp = 6 and reads "kind=1", then start = 7 and
  // the second pass reads the rest and stops. After a trailing '&' start equals the text size,
  // which substr still accepts; it yields the empty clause that is refused.
  while (true) {
    std::size_t amp = conditions.find('&', start);
    std::string_view clause =
        conditions.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (clause.empty()) return fail("empty clause in conditions (leading/trailing/double '&')");
    const Form* form = nullptr;
    for (const Form& f : kForms) {
      if (clause.starts_with(f.prefix)) {
        form = &f;
        break;
      }
    }
    if (!form) return fail("unsupported clause: " + platform::utf8::quoted(clause));
    auto n = read_canonical_decimal(clause.substr(form->prefix.size()), form->max, form->label);
    if (!n) return std::unexpected(n.error());
    clauses.push_back({form->kind, *n});
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return clauses;
}

std::expected<void, SdkError> validate_conditions(std::string_view conditions) {
  auto clauses = parse_conditions(conditions);
  if (!clauses) return std::unexpected(clauses.error());
  return {};
}

std::expected<ParsedAuthTag, SdkError> parse_auth_tag_fields(std::string_view text) {
  auto read = tw_core::json_text::read_strict(text);
  if (!read) return fail("invalid JSON: " + read.error().text);
  // Refers into the document held by read, which therefore has to stay alive while the items are
  // walked.
  const auto& value = read->root();
  if (!value.is_array()) return fail("auth tag must be a JSON array");
  std::array<std::optional<std::string>, 4> items;
  std::size_t count = 0;
  for (const platform::json::Node& item : value.items()) {
    // A non-string element leaves its slot empty, to be reported by position further down. The
    // bound keeps a fifth element out of the array while count goes on, so the length error gives
    // the real number.
    if (count < items.size() && item.is_string()) items[count] = std::string(item.as_string());
    ++count;
  }
  if (count != 4) return fail("auth tag must have 4 elements, got " + std::to_string(count));

  if (!items[0]) return fail("element 0 must be a string");
  const std::string& label = *items[0];
  if (label != "auth") return fail("first element must be \"auth\", got \"" + label + "\"");

  if (!items[1]) return fail("element 1 (owner pubkey) must be a string");
  const std::string& owner = *items[1];
  if (owner.size() != 64 || !is_lower_hex(owner)) {
    return fail("owner pubkey must be 64 lowercase hex chars, got " + platform::utf8::quoted(owner));
  }

  if (!items[2]) return fail("element 2 (conditions) must be a string");
  const std::string& conditions = *items[2];
  // Passed on unchanged: the error is already an SdkError, and wrapping it in fail would nest one
  // message in another.
  if (auto ok = validate_conditions(conditions); !ok) return std::unexpected(ok.error());

  if (!items[3]) return fail("element 3 (signature) must be a string");
  const std::string& sig = *items[3];
  if (sig.size() != 128 || !is_lower_hex(sig)) {
    return fail("signature must be 128 lowercase hex chars, got length " + std::to_string(sig.size()));
  }
  return ParsedAuthTag{owner, conditions, sig};
}

std::expected<std::vector<std::string>, SdkError> parse_auth_tag(std::string_view text) {
  auto parsed = parse_auth_tag_fields(text);
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->to_tag();
}

// These exact bytes are what the owner signs. A change to the prefix, the separator or the hex
// case would make existing signatures fail.
std::string signed_message(std::string_view agent_pubkey_hex, std::string_view conditions) {
  std::string msg;
  msg.reserve(kMessagePrefix.size() + agent_pubkey_hex.size() + 1 + conditions.size());
  msg.append(kMessagePrefix).append(agent_pubkey_hex).append(":").append(conditions);
  return msg;
}

std::array<std::uint8_t, 32> signed_digest(std::string_view agent_pubkey_hex, std::string_view conditions) {
  return platform::crypto::sha256(signed_message(agent_pubkey_hex, conditions));
}

std::expected<nostr::PublicKey, SdkError> verify_parsed_auth_tag(const ParsedAuthTag& tag,
                                                                 const nostr::PublicKey& agent) {
  auto owner = nostr::PublicKey::from_hex(tag.owner_pubkey);
  if (!owner) return fail("invalid owner pubkey: " + owner.error().message());
  // Compares decoded key bytes, so the spelling of the hex text plays no part.
  if (owner->bytes() == agent.bytes()) {
    return fail("owner and agent pubkeys must differ (self-attestation rejected)");
  }
  nostr::Signature sig{};
  // ParsedAuthTag is an open struct that callers can fill without the parser, so the signature
  // text is decoded with a check here too.
  if (!platform::hex::decode_into(tag.signature, sig)) {
    return fail("invalid signature hex: expected 128 hex characters");
  }
  // The tag does not name its agent. The digest is rebuilt from the caller's key, so a tag signed
  // for a different agent fails the signature check.
  auto digest = signed_digest(agent.to_hex(), tag.conditions);
  // Our public keys are already x-only, so there is no conversion that could fail.
  if (!nostr::schnorr_verify(*owner, digest, sig)) {
    return fail("signature verification failed: signature failed verification");
  }
  return *owner;
}

std::expected<nostr::PublicKey, SdkError> verify_auth_tag(std::string_view text,
                                                          const nostr::PublicKey& agent) {
  auto parsed = parse_auth_tag_fields(text);
  if (!parsed) return std::unexpected(parsed.error());
  return verify_parsed_auth_tag(*parsed, agent);
}

std::expected<ParsedAuthTag, SdkError> sign_auth_tag(const nostr::SecretKey& owner,
                                                     const nostr::PublicKey& agent,
                                                     std::string_view conditions) {
  // Checked before signing, so no signature is made over conditions that parse_conditions would
  // refuse.
  if (auto ok = validate_conditions(conditions); !ok) return std::unexpected(ok.error());
  if (owner.public_key() == agent) {
    return fail("owner and agent pubkeys must differ (self-attestation rejected)");
  }
  auto digest = signed_digest(agent.to_hex(), conditions);
  nostr::Signature sig = nostr::schnorr_sign(owner, digest);
  // The conditions are copied exactly as hashed; any tidying here would break the signature.
  return ParsedAuthTag{owner.public_key_hex(), std::string(conditions), platform::hex::encode(sig)};
}

}  // namespace tw_sdk::nip_oa
