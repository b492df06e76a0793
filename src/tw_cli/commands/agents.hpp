#pragma once
// `tw agents`: draft requests for the owner's desktop application, identity
// archive and unarchive requests, and the relay's archive snapshot.
#include <array>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "nostr/keys.hpp"
#include "tw_cli/commands/families.hpp"

namespace tw_cli::commands::agents {

// The owner named by the client's attestation; Auth errors without one.
std::expected<nostr::PublicKey, CliError> require_owner(const TwClient& client);

Result cmd_draft_create(TwClient& client, const AgentsCmd::DraftCreate& args);
Result cmd_draft_update(TwClient& client, const AgentsCmd::DraftUpdate& args);
Result cmd_archive(TwClient& client, const AgentsCmd::Archive& args);
Result cmd_unarchive(TwClient& client, const AgentsCmd::Unarchive& args);
Result cmd_archived(TwClient& client);

// label, owner, conditions, signature, as they stand in the profile.
using ExtractedAuth = std::array<std::string, 4>;

// Why no attestation could be taken from a target's profile.
struct AuthFailure {
  enum class Reason {
    NoProfile,
    NoTagsArray,
    NoAuthTag,
    AmbiguousAuthTags,
    WrongElementCount,
    NonStringElement,
    InvalidOwner,
    InvalidSignature,
    OwnerMismatch,
  };
  Reason reason;
  std::string text;        // target or owner, where the reason carries one
  std::size_t count = 0;   // AmbiguousAuthTags, WrongElementCount
  std::string message() const;
};

// The target's newest profile, or none.
std::expected<std::optional<nlohmann::json>, CliError> fetch_kind0(const TwClient& client, std::string_view target);
// The sole attestation of the profile when it names `signer` as owner.
std::expected<ExtractedAuth, AuthFailure> extract_auth(const std::optional<nlohmann::json>& profile,
                                                       std::string_view target, std::string_view signer);
// The attestation to put into a request: none for the self path; two
// attempts otherwise; with `admin` a warning line and none after two failures.
std::expected<std::optional<ExtractedAuth>, CliError> resolve_auth(const TwClient& client, std::string_view target,
                                                                   std::string_view signer, bool admin,
                                                                   std::ostream& warnings);

}  // namespace tw_cli::commands::agents
