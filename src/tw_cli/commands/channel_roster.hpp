#pragma once
// The agent roster of a channel template, resolved against the relay for
// the effective owner: teams expand to personas, the owner's managed-agent
// records map personas to agent keys, archived identities are left out,
// and every persona must end with exactly one live agent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tw_cli/client/error.hpp"
#include "tw_cli/commands/channel_templates.hpp"

namespace tw_cli::client {
class TwClient;
}

namespace tw_cli::commands::channels {

inline constexpr std::uint16_t kTeamKind = 30176;
inline constexpr std::uint16_t kManagedAgentKind = 30177;
// The relay's presence record, which the candidate hints ask for.
inline constexpr std::uint16_t kPresenceRecordKind = 40902;

struct ResolvedAgent {
  std::string persona_id;
  std::string pubkey;
  bool operator==(const ResolvedAgent&) const = default;
};
struct ArchivedExclusion {
  std::string persona_id;
  std::string pubkey;
  bool operator==(const ArchivedExclusion&) const = default;
};
struct SkippedSlug {
  std::string persona_id;
  std::string reason;  // "no live instances" or "all instances archived"
  bool operator==(const SkippedSlug&) const = default;
};
struct RosterResolution {
  std::vector<ResolvedAgent> agents;
  std::vector<SkippedSlug> skipped;
  std::vector<ArchivedExclusion> archived_excluded;
  std::optional<std::string> archive_state_warning;
};
struct CandidateHint {
  std::optional<std::string> status;
  std::optional<std::uint64_t> profile_updated;
};
using HintMap = std::map<std::string, CandidateHint>;

struct RosterLimits {
  // Each of the two hint queries.
  std::chrono::milliseconds hint_bound{std::chrono::seconds(3)};
};

using SnapshotResult = std::expected<std::vector<std::string>, CliError>;
using AnswerResult = std::expected<std::string, CliError>;

std::expected<std::vector<std::string>, CliError> fetch_team_persona_slugs(const client::TwClient& client,
                                                                            std::string_view team_id,
                                                                            std::string_view owner);
// The owner's genuine managed-agent records whose persona is in `wanted`.
std::expected<std::vector<ResolvedAgent>, CliError> scan_managed_agents_by_owner(const client::TwClient& client,
                                                                                  std::string_view owner,
                                                                                  const std::vector<std::string>& wanted);
HintMap fetch_candidate_hints(const client::TwClient& client, const std::vector<std::string>& candidates,
                              const RosterLimits& limits);
HintMap hints_from_results(const std::vector<std::string>& candidates, const AnswerResult& presence,
                           const AnswerResult& profiles);
std::string format_candidate(std::string_view pubkey, const CandidateHint* hint);
// The final step; writes the untrusted-snapshot warning line to `warnings`.
std::expected<RosterResolution, CliError> finalize_roster_resolution(const std::vector<std::string>& personas,
                                                                     const std::vector<ResolvedAgent>& items,
                                                                     const SnapshotResult& snapshot,
                                                                     const HintMap& hints, std::ostream& warnings);
std::expected<RosterResolution, CliError> assemble_roster_resolution(const client::TwClient& client,
                                                                     const std::vector<std::string>& personas,
                                                                     const std::vector<ResolvedAgent>& items,
                                                                     const SnapshotResult& snapshot,
                                                                     const RosterLimits& limits, std::ostream& warnings);
std::expected<RosterResolution, CliError> build_roster_resolution(const client::TwClient& client,
                                                                  const channel_templates::TemplateAgentRoster& roster,
                                                                  std::string_view owner, const RosterLimits& limits,
                                                                  std::ostream& warnings);

// The report of a template creation.
struct MemberResult {
  std::string persona_id;
  std::string pubkey;
  std::optional<std::string> error;  // failed ones only
};
nlohmann::json build_template_report(std::string_view channel_id, std::string_view template_name,
                                     std::string_view status, bool canvas_applied,
                                     const std::vector<MemberResult>& members_added,
                                     const std::vector<MemberResult>& member_failures,
                                     const RosterResolution& resolution);

}  // namespace tw_cli::commands::channels
