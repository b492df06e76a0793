#pragma once
// Workflow definitions, triggers, deletions and approval decisions;
// moderation actions against a user and report resolutions; requests to
// archive or unarchive an identity (such as an agent).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"
#include "tw_core/builders.hpp"

namespace tw_sdk::builders {

inline constexpr std::size_t kMaxWorkflowYamlBytes = 65536;
inline constexpr std::size_t kMaxIdentityNoteBytes = 65536;
inline constexpr std::size_t kMaxReasonCodeBytes = 64;

// The four values of an "auth" tag: label, owner key, conditions, signature.
using AuthTagValues = std::array<std::string, 4>;

// Kind 30620: ["d", workflow id], ["h", channel id]; content the YAML
// (ContentTooLarge above 65536 bytes).
SdkResult<EventTemplate> build_workflow_def(const platform::uuid::Uuid& channel_id,
                                            const platform::uuid::Uuid& workflow_id, std::string_view yaml);
// As build_workflow_def plus ["expected-revision", revision] (unchecked).
SdkResult<EventTemplate> build_workflow_update(const platform::uuid::Uuid& channel_id,
                                               const platform::uuid::Uuid& workflow_id, std::string_view yaml,
                                               std::string_view expected_revision);
// Kind 5 deleting the workflow definition 30620:author:workflow id.
SdkResult<EventTemplate> build_workflow_delete(std::string_view author_pubkey, const platform::uuid::Uuid& workflow_id);
// Kind 46020: ["d", workflow id].
SdkResult<EventTemplate> build_workflow_trigger(const platform::uuid::Uuid& workflow_id);
// Kind 46030 (approved) or 46031 (denied): ["d", token hash as given]; content the note.
SdkResult<EventTemplate> build_workflow_approval(std::string_view token_hash, bool approved, std::string_view note);
// Kind 5 with ["a", "kind:pubkey:d"]; the kind must be addressable
// (10000-19999 or 30000-39999), the key is lower-cased.
SdkResult<EventTemplate> build_delete_addressable(std::uint32_t kind, std::string_view author_pubkey,
                                                  std::string_view d);

// Kinds 9040-9043: ["p", target] first; ban and timeout add ["expiration",
// decimal] and ["reason", reason] (the ban's expiration is optional).
SdkResult<EventTemplate> build_moderation_ban(std::string_view target_pubkey, std::optional<std::uint64_t> expiration,
                                              std::optional<std::string_view> reason);
SdkResult<EventTemplate> build_moderation_unban(std::string_view target_pubkey);
SdkResult<EventTemplate> build_moderation_timeout(std::string_view target_pubkey, std::uint64_t expiration,
                                                  std::optional<std::string_view> reason);
SdkResult<EventTemplate> build_moderation_untimeout(std::string_view target_pubkey);
// Kind 9044: ["report", id], ["status", status], ["action", action], ["reason", reason]?.
SdkResult<EventTemplate> build_moderation_resolve_report(std::string_view report_event_id, std::string_view status,
                                                         std::string_view action,
                                                         std::optional<std::string_view> reason);

// ["-"], ["p", target], ["reason", code]?, ["replaced-by", key]?,
// ["auth", owner lower-cased, conditions, signature]?. The conditions are
// not checked here (the attestation reader owns their grammar).
SdkResult<Tags> identity_archive_tags(std::string_view target_pubkey, std::optional<std::string_view> reason_code,
                                      std::optional<std::string_view> replaced_by,
                                      const std::optional<AuthTagValues>& attestation);
// Kind 9035 / 9036; both keep a "p" tag naming the signer when signed.
SdkResult<EventTemplate> build_archive_identity_request(std::string_view target_pubkey, std::string_view note,
                                                        std::optional<std::string_view> reason_code,
                                                        std::optional<std::string_view> replaced_by,
                                                        const std::optional<AuthTagValues>& attestation);
SdkResult<EventTemplate> build_unarchive_identity_request(std::string_view target_pubkey, std::string_view note,
                                                          std::optional<std::string_view> reason_code,
                                                          const std::optional<AuthTagValues>& attestation);

}  // namespace tw_sdk::builders
