/*
 * Declares the handlers of `tw users` and the helpers for working on profile and presence events.
 * The cmd_ functions and the lookups that take a TwClient can fail and return an expected, while
 * the helpers that take JSON events need no client and return plain values. Just the forward
 * declaration of nlohmann::json comes in here, so code that handles such values must include the
 * full header.
 */
#pragma once
// `tw users`: profile lookup (by pubkey, by name, owner-scoped with
// attestation checks), the caller's own profile, presence and status.
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw_cli/commands/families.hpp"

namespace tw_cli::commands::users {

inline constexpr std::size_t kMaxLookupPubkeys = 200;
inline constexpr std::uint32_t kNameSearchLimit = 100;

Result cmd_get_users(TwClient& client, const std::vector<std::string>& pubkeys,
                     const std::optional<std::string>& name, const std::optional<std::string>& owner,
                     OutputFormat format);
// Fails with a user error when none of the four fields is set.
Result cmd_set_profile(TwClient& client, const UsersCmd::SetProfile& fields);
// Takes the raw comma-separated text; splitting and key checks happen inside.
Result cmd_get_presence(TwClient& client, const std::string& pubkeys);
Result cmd_set_presence(TwClient& client, std::string_view status);

// The subject of a presence record: its first p tag, else its author.
std::string presence_subject(const nlohmann::json& event);

std::expected<std::vector<nlohmann::json>, CliError> search_by_name(TwClient& client, const std::string& name);
std::expected<std::vector<std::string>, CliError> owned_agent_pubkeys_by_name(TwClient& client,
                                                                              const std::string& owner_hex,
                                                                              const std::string& name);
// Has three outcomes: an error, success without an owner, and success with one. Callers must test
// the expected before the optional.
std::expected<std::optional<std::string>, CliError> resolve_owner(TwClient& client,
                                                                  const std::optional<std::string>& owner);
std::string effective_owner(const TwClient& client);

// The content object of a kind 0 event, or an empty object.
nlohmann::json profile_content(const nlohmann::json& event);
std::vector<nlohmann::json> name_search_profiles(std::span<const nlohmann::json> events, std::string_view name);
std::vector<std::string> owned_agent_pubkeys_from_events(std::span<const nlohmann::json> events,
                                                         std::string_view name);
// The two owners are both string views in adjacent places, so swapping them still compiles;
// scope_owner comes first.
std::vector<nlohmann::json> owner_scoped_profiles(std::span<const nlohmann::json> profile_events,
                                                  std::span<const std::string> agent_pubkeys,
                                                  std::string_view scope_owner, std::string_view callers_owner);
std::string owner_verification(const nlohmann::json& profile_event, std::string_view scope_owner);
// Both parameters have the same type, so the order matters: the tag first, then the event.
bool auth_conditions_apply(const nlohmann::json& tag, const nlohmann::json& event);
nlohmann::json compact_row(const nlohmann::json& full);

}  // namespace tw_cli::commands::users
