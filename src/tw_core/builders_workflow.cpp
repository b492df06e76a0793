/*
 * Builds event templates for workflows, moderation and identity archiving from plain arguments,
 * and returns an error instead when an argument breaks a rule. Public builders that share a layout
 * go through a private helper, which fixes the first tags; the builder then appends its optional
 * tags, so tag order follows code order. Deleting a workflow is a special case of deleting an
 * addressable event. Arguments are checked one after another and the first failure is returned, so
 * a caller sees one problem at a time. No state is kept between calls.
 */
#include "tw_core/builders_workflow.hpp"

#include <algorithm>

#include "platform/utf8.hpp"

namespace tw_sdk::builders {
namespace {

// Returning the bare unexpected value lets one helper serve functions with different result types,
// here both EventTemplate and Tags.
std::unexpected<SdkError> workflow_invalid(std::string text) {
  return std::unexpected(SdkError::invalid_input(std::move(text)));
}

// True for empty text as well, so callers test the exact length alongside it. Both letter cases
// pass.
bool workflow_all_hex(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Shared by definition and update, which keeps their kind, size limit and first two tags
// identical. The YAML is measured in bytes and copied, not parsed.
SdkResult<EventTemplate> workflow_event(const platform::uuid::Uuid& channel_id, const platform::uuid::Uuid& workflow_id,
                                        std::string_view yaml) {
  if (auto ok = check_content_len(yaml, kMaxWorkflowYamlBytes); !ok) return std::unexpected(ok.error());
  return EventTemplate{.kind = 30620,
                       .content = std::string(yaml),
                       .tags = {{"d", workflow_id.to_string()}, {"h", channel_id.to_string()}}};
}

// The tag takes the key returned by the check rather than the caller's text, so its spelling is
// the normalised one. Callers append further tags after "p".
SdkResult<EventTemplate> target_only(std::uint16_t kind, std::string_view target_pubkey) {
  auto target = check_pubkey_hex(target_pubkey, "target_pubkey");
  if (!target) return std::unexpected(target.error());
  return EventTemplate{.kind = kind, .content = {}, .tags = {{"p", std::move(*target)}}};
}

// Covers U+0000 to U+001F, and U+007F to U+009F. It needs a decoded code point: U+0085 is the two
// bytes C2 85 in UTF-8, and neither byte alone identifies it.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The note is measured before the tags are built, so an oversized note is reported even when the
// target key is also wrong.
SdkResult<EventTemplate> identity_request(std::uint16_t kind, std::string_view target_pubkey, std::string_view note,
                                          std::optional<std::string_view> reason_code,
                                          std::optional<std::string_view> replaced_by,
                                          const std::optional<AuthTagValues>& attestation) {
  if (auto ok = check_content_len(note, kMaxIdentityNoteBytes); !ok) return std::unexpected(ok.error());
  auto tags = identity_archive_tags(target_pubkey, reason_code, replaced_by, attestation);
  if (!tags) return std::unexpected(tags.error());
  // An identity may ask for its own archiving, and then the "p" target equals the signer. The flag
  // keeps that tag, without which the request would name no target.
  return EventTemplate{
      .kind = kind, .content = std::string(note), .tags = std::move(*tags), .keep_self_mentions = true};
}

}  // namespace

SdkResult<EventTemplate> build_workflow_def(const platform::uuid::Uuid& channel_id,
                                            const platform::uuid::Uuid& workflow_id, std::string_view yaml) {
  return workflow_event(channel_id, workflow_id, yaml);
}

SdkResult<EventTemplate> build_workflow_update(const platform::uuid::Uuid& channel_id,
                                               const platform::uuid::Uuid& workflow_id, std::string_view yaml,
                                               std::string_view expected_revision) {
  auto out = workflow_event(channel_id, workflow_id, yaml);
  // Appended only when the base event was built; otherwise the size error passes through
  // unchanged. The revision becomes the third tag, after "d" and "h".
  if (out) out->tags.push_back({"expected-revision", std::string(expected_revision)});
  return out;
}

SdkResult<EventTemplate> build_workflow_delete(std::string_view author_pubkey,
                                               const platform::uuid::Uuid& workflow_id) {
  // The id is written with the same to_string() that fills the definition's "d" tag, so the
  // coordinate matches it. The author key is checked by the callee.
  return build_delete_addressable(30620, author_pubkey, workflow_id.to_string());
}

SdkResult<EventTemplate> build_workflow_trigger(const platform::uuid::Uuid& workflow_id) {
  return EventTemplate{.kind = 46020, .content = {}, .tags = {{"d", workflow_id.to_string()}}};
}

// Unlike public keys, the hash keeps the letter case it came in, so "AB..." and "ab..." give
// different "d" tags.
SdkResult<EventTemplate> build_workflow_approval(std::string_view token_hash, bool approved, std::string_view note) {
  if (token_hash.size() != 64 || !workflow_all_hex(token_hash)) {
    return workflow_invalid("token_hash must be a 64-character hex SHA-256 digest");
  }
  // The cast is required: the conditional yields an int that is not a constant, and brace
  // initialisation refuses to narrow it implicitly.
  return EventTemplate{.kind = static_cast<std::uint16_t>(approved ? 46030 : 46031),
                       .content = std::string(note),
                       .tags = {{"d", std::string(token_hash)}}};
}

SdkResult<EventTemplate> build_delete_addressable(std::uint32_t kind, std::string_view author_pubkey,
                                                  std::string_view d) {
  // Both ends are included: 10000 and 39999 pass, while 9999, 20000 and 29999 fail. The comparison
  // uses the full 32-bit value, so a large kind is not cut down into a valid range first.
  bool addressable = (kind >= 10000 && kind <= 19999) || (kind >= 30000 && kind <= 39999);
  if (!addressable) {
    return workflow_invalid("kind " + std::to_string(kind) +
                   " is not an addressable kind (must be 10000\u201319999 or 30000\u201339999)");
  }
  auto pubkey = check_pubkey_hex(author_pubkey, "pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  // Required for both ranges, so a kind such as 10002 needs a d value here too. Colons inside d
  // are allowed: it is the last part of the coordinate, so a reader that splits at the first two
  // colons gets it back whole.
  if (d.empty()) return workflow_invalid("d must not be empty");
  return EventTemplate{
      .kind = 5, .content = {}, .tags = {{"a", std::to_string(kind) + ":" + *pubkey + ":" + std::string(d)}}};
}

SdkResult<EventTemplate> build_moderation_ban(std::string_view target_pubkey, std::optional<std::uint64_t> expiration,
                                              std::optional<std::string_view> reason) {
  auto out = target_only(9040, target_pubkey);
  if (!out) return out;
  // Tests whether a value is present, not whether it is nonzero: an expiration of 0 still writes a
  // tag holding "0", and nullopt writes none. The number is not compared with the clock.
  if (expiration) out->tags.push_back({"expiration", std::to_string(*expiration)});
  if (reason) out->tags.push_back({"reason", std::string(*reason)});
  return out;
}

SdkResult<EventTemplate> build_moderation_unban(std::string_view target_pubkey) {
  return target_only(9041, target_pubkey);
}

SdkResult<EventTemplate> build_moderation_timeout(std::string_view target_pubkey, std::uint64_t expiration,
                                                  std::optional<std::string_view> reason) {
  auto out = target_only(9042, target_pubkey);
  if (!out) return out;
  // Written unconditionally, since a timeout takes a plain number where a ban takes an optional
  // one.
  out->tags.push_back({"expiration", std::to_string(expiration)});
  if (reason) out->tags.push_back({"reason", std::string(*reason)});
  return out;
}

SdkResult<EventTemplate> build_moderation_untimeout(std::string_view target_pubkey) {
  return target_only(9043, target_pubkey);
}

SdkResult<EventTemplate> build_moderation_resolve_report(std::string_view report_event_id, std::string_view status,
                                                         std::string_view action,
                                                         std::optional<std::string_view> reason) {
  auto id = check_hex_exact(report_event_id, "report_event_id");
  if (!id) return std::unexpected(id.error());
  // Status and action are matched exactly, including letter case, and independently of each other:
  // no rule here ties a status to certain actions.
  if (status != "resolved" && status != "dismissed") {
    return workflow_invalid("status must be resolved or dismissed (got: " + std::string(status) + ")");
  }
  // The error text below spells out this list by hand, so a new action must be added in both
  // places.
  constexpr std::string_view kActions[] = {"delete", "kick", "ban", "timeout", "dismiss", "escalate"};
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions)) {
    return workflow_invalid("action must be delete, kick, ban, timeout, dismiss, or escalate (got: " + std::string(action) +
                   ")");
  }
  EventTemplate out{
      .kind = 9044,
      .content = {},
      .tags = {{"report", std::move(*id)}, {"status", std::string(status)}, {"action", std::string(action)}}};
  if (reason) out.tags.push_back({"reason", std::string(*reason)});
  return out;
}

// Builds the list step by step in a fixed order, skipping each absent option. A failure at any
// step returns the error alone and drops the tags gathered so far.
SdkResult<Tags> identity_archive_tags(std::string_view target_pubkey, std::optional<std::string_view> reason_code,
                                      std::optional<std::string_view> replaced_by,
                                      const std::optional<AuthTagValues>& attestation) {
  auto target = check_pubkey_hex(target_pubkey, "target_pubkey");
  if (!target) return std::unexpected(target.error());
  // The target is copied rather than moved because the replaced-by test below still reads it. The
  // one-element "-" tag marks a protected event in Nostr (NIP-70).
  Tags tags{{"-"}, {"p", *target}};

  if (reason_code) {
    // The limit counts bytes, not characters: 64 ASCII letters fit, but 33 two-byte letters make
    // 66 bytes and are refused.
    if (reason_code->size() > kMaxReasonCodeBytes) {
      return workflow_invalid("reason code exceeds maximum length of " + std::to_string(kMaxReasonCodeBytes) +
                     " UTF-8 bytes (got " + std::to_string(reason_code->size()) + ")");
    }
    // There is no increment in the loop header because next_char moves pos past the character it
    // decodes. Empty text skips the loop and still yields a "reason" tag with an empty value.
    for (std::size_t pos = 0; pos < reason_code->size();) {
      if (is_control(platform::utf8::next_char(*reason_code, pos))) {
        return workflow_invalid("reason code must not contain control characters");
      }
    }
    tags.push_back({"reason", std::string(*reason_code)});
  }

  if (replaced_by) {
    auto replacement = check_pubkey_hex(*replaced_by, "replaced_by");
    if (!replacement) return std::unexpected(replacement.error());
    // Compares the two normalised keys, so the target written in upper case is still recognised as
    // the same key.
    if (*replacement == *target) return workflow_invalid("replaced-by must differ from the target");
    tags.push_back({"replaced-by", std::move(*replacement)});
  }

  if (attestation) {
    // Unpacks by position, so the names must stay in the array's order: label, owner, conditions,
    // signature.
    const auto& [label, owner, conditions, signature] = *attestation;
    if (label != "auth") return workflow_invalid("auth tag label must be \"auth\" (got \"" + label + "\")");
    auto owner_lc = check_pubkey_hex(owner, "auth tag owner pubkey");
    if (!owner_lc) return std::unexpected(owner_lc.error());
    // A 64-byte signature takes 128 hex characters. Its letter case is kept, while the owner key
    // is normalised.
    if (signature.size() != 128 || !workflow_all_hex(signature)) {
      return workflow_invalid("auth tag signature must be 128-character hex");
    }
    tags.push_back({"auth", std::move(*owner_lc), conditions, signature});
  }
  return tags;
}

SdkResult<EventTemplate> build_archive_identity_request(std::string_view target_pubkey, std::string_view note,
                                                        std::optional<std::string_view> reason_code,
                                                        std::optional<std::string_view> replaced_by,
                                                        const std::optional<AuthTagValues>& attestation) {
  return identity_request(9035, target_pubkey, note, reason_code, replaced_by, attestation);
}

SdkResult<EventTemplate> build_unarchive_identity_request(std::string_view target_pubkey, std::string_view note,
                                                          std::optional<std::string_view> reason_code,
                                                          const std::optional<AuthTagValues>& attestation) {
  // Passes nullopt for the replacement, so an unarchive request never carries a "replaced-by" tag.
  return identity_request(9036, target_pubkey, note, reason_code, std::nullopt, attestation);
}

}  // namespace tw_sdk::builders
