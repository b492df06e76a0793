#pragma once
// Project events (kind 30621): a slug that groups repository announcements
// (kind 30617) with a display name, description, home channel and listing
// visibility. Every published project tag list passes the project envelope;
// each envelope error names the rule it broke.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw_core/builders.hpp"

namespace tw_sdk::builders {

inline constexpr std::uint16_t kKindProject = 30621;
inline constexpr std::size_t kMaxProjectSlugBytes = 1024;
inline constexpr std::size_t kMaxProjectMembers = 64;

// One project member: the coordinate of a repository announcement
// ("30617:" + owner as 64 lower-case hex + ":" + repository d tag) and an
// optional relay hint.
struct ProjectMemberCoord {
  std::string coordinate;
  std::optional<std::string> relay;

  // Reads a coordinate text (split at its first two ':'; the d part may hold
  // more). The result carries no relay hint. InvalidInput on a wrong kind,
  // an owner that is not 64 lower-case hex characters or an empty d part.
  static SdkResult<ProjectMemberCoord> parse_full(std::string_view text);

  // "a", the coordinate, then the relay hint when there is one.
  std::vector<std::string> to_tag_parts() const;

  bool operator==(const ProjectMemberCoord&) const = default;
};

// Builds a fresh project: tags "d", "name"?, "description"?, one "a" per
// member, "tw-channel"?, "tw-visibility"?; empty content. The channel id must
// read as a UUID (written unchanged) and the visibility must be "listed" or
// "unlisted". The tag list then goes through build_project_with_tags.
SdkResult<EventTemplate> build_project(std::string_view slug, std::optional<std::string_view> name,
                                       std::optional<std::string_view> description,
                                       std::span<const ProjectMemberCoord> members,
                                       std::optional<std::string_view> channel_id,
                                       std::optional<std::string_view> visibility);

// Kind 30621 with the given content and tags in the given order, once the
// tags pass validate_project_envelope.
SdkResult<EventTemplate> build_project_with_tags(std::string content, Tags tags);

// The project envelope; the first broken rule wins.
SdkResult<void> validate_project_envelope(const Tags& tags);

}  // namespace tw_sdk::builders
