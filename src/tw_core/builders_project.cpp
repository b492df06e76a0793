/*
 * Builds project events, whose "a" tags list member repositories, and enforces the rules on their
 * tags. build_project checks its arguments, lays them out as tags and hands them to
 * build_project_with_tags, which runs validate_project_envelope, so both entry points obey the
 * same tag rules. The validator stops at the first broken rule and names it at the end of the
 * message.
 */
#include "tw_core/builders_project.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace tw_sdk::builders {
namespace {

namespace utf8 = platform::utf8;

// Returns the bare unexpected, so one helper serves functions whose results hold different value
// types.
std::unexpected<SdkError> project_invalid(std::string text) {
  return std::unexpected(SdkError::invalid_input(std::move(text)));
}

// Accepts upper case too, so that parse_full can report wrong case with a message of its own.
bool project_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A tag that matches has at least one element, which is why the validator can subtract 1 from its
// size without wrapping.
bool has_name(const Tag& t, std::string_view name) { return !t.empty() && t[0] == name; }

// One row per metadata tag that may appear at most once; max_bytes bounds its first value.
struct MetadataLimit {
  std::string_view name;
  std::size_t max_bytes;
};
constexpr MetadataLimit kMetadataLimits[] = {
    {"name", 256}, {"description", 2048}, {"tw-channel", 256}, {"tw-visibility", 256}};

}  // namespace

// Splits at the first two colons only, so "30617:<owner>:a:b" has the repository id "a:b". Missing
// parts stay empty or unset and fail below: a bare "30617" passes the kind test and is refused for
// its owner.
SdkResult<ProjectMemberCoord> ProjectMemberCoord::parse_full(std::string_view text) {
  std::size_t first = text.find(':');
  std::string_view kind = text.substr(0, first);
  std::string_view owner;
  std::optional<std::string_view> repo_d;
  if (first != std::string_view::npos) {
    std::string_view rest = text.substr(first + 1);
    std::size_t second = rest.find(':');
    owner = rest.substr(0, second);
    if (second != std::string_view::npos) repo_d = rest.substr(second + 1);
  }
  if (kind != "30617") return project_invalid("member coordinate must start with '30617:' (got kind " + utf8::quoted(kind) + ")");
  if (owner.size() != 64 || !std::all_of(owner.begin(), owner.end(), project_hex_digit)) {
    return project_invalid("member owner must be a 64-character hex pubkey (got " + utf8::quoted(owner) + ")");
  }
  // Upper case is refused rather than converted. The duplicate test compares coordinates as text,
  // so an owner must have a single spelling.
  if (std::any_of(owner.begin(), owner.end(), [](char c) { return c >= 'A' && c <= 'F'; })) {
    return project_invalid("member owner hex must be lowercase");
  }
  if (!repo_d || repo_d->empty()) return project_invalid("member coordinate repo-d must not be empty");
  return ProjectMemberCoord{.coordinate = "30617:" + std::string(owner) + ":" + std::string(*repo_d),
                            .relay = std::nullopt};
}

std::vector<std::string> ProjectMemberCoord::to_tag_parts() const {
  std::vector<std::string> parts{"a", coordinate};
  // Gives one or two values after "a", the arity the validator accepts.
  if (relay) parts.push_back(*relay);
  return parts;
}

SdkResult<void> validate_project_envelope(const Tags& tags) {
  // d-cardinality, d-empty
  const Tag* d_tag = nullptr;
  // A bare ["d"] counts as well. Once the count is known to be 1, d_tag cannot be null.
  std::size_t d_count = 0;
  for (const Tag& t : tags) {
    if (has_name(t, "d")) {
      ++d_count;
      d_tag = &t;
    }
  }
  if (d_count != 1) return project_invalid("project must have exactly one 'd' tag (rule: d-cardinality)");
  if (d_tag->size() < 2 || (*d_tag)[1].empty()) return project_invalid("project 'd' tag must not be empty (rule: d-empty)");
  if ((*d_tag)[1].size() > kMaxProjectSlugBytes) {
    return project_invalid("project 'd' tag exceeds " + std::to_string(kMaxProjectSlugBytes) + " bytes (rule: d-empty)");
  }

  // member-cap, then the arity of every member before any coordinate is read
  std::vector<const Tag*> members;
  for (const Tag& t : tags) {
    if (has_name(t, "a")) members.push_back(&t);
  }
  if (members.size() > kMaxProjectMembers) {
    return project_invalid("project exceeds member cap of " + std::to_string(kMaxProjectMembers) + " (got " +
                   std::to_string(members.size()) + ") (rule: member-cap)");
  }
  // Must finish before the next loop, which reads element 1 of each member without a size test.
  for (const Tag* t : members) {
    std::size_t values = t->size() - 1;
    if (values != 1 && values != 2) {
      return project_invalid("member 'a' tag must have 1 or 2 value elements (got " + std::to_string(values) +
                     ") (rule: member-tag-arity)");
    }
  }
  // The views point into the strings of tags, which outlive this set. Only the coordinate is
  // compared, so the same repository listed with two different relays is a duplicate.
  std::unordered_set<std::string_view> seen;
  for (const Tag* t : members) {
    const std::string& value = (*t)[1];
    if (auto coord = ProjectMemberCoord::parse_full(value); !coord) {
      return project_invalid(coord.error().message() + " (rule: member-coordinate-malformed)");
    }
    if (!seen.insert(value).second) {
      return project_invalid("duplicate member coordinate " + utf8::quoted(value) + " (rule: member-duplicate)");
    }
  }

  // metadata-cardinality / metadata-length, one tag name at a time
  for (const MetadataLimit& limit : kMetadataLimits) {
    const Tag* found = nullptr;
    std::size_t count = 0;
    for (const Tag& t : tags) {
      if (has_name(t, limit.name)) {
        ++count;
        found = &t;
      }
    }
    if (count > 1) {
      return project_invalid("project must have at most one '" + std::string(limit.name) +
                     "' tag (rule: metadata-cardinality)");
    }
    // The limit is in bytes and inclusive: a name of 256 bytes passes, 257 fails. A tag without a
    // value passes.
    if (count == 1 && found->size() >= 2 && (*found)[1].size() > limit.max_bytes) {
      return project_invalid("'" + std::string(limit.name) + "' tag exceeds " + std::to_string(limit.max_bytes) +
                     " bytes (rule: metadata-length)");
    }
  }
  return {};
}

// Validation comes before the move, while tags still holds its contents. Tags with names the rules
// don't mention go through unchanged, and the order is kept.
SdkResult<EventTemplate> build_project_with_tags(std::string content, Tags tags) {
  if (auto ok = validate_project_envelope(tags); !ok) return std::unexpected(ok.error());
  return EventTemplate{.kind = kKindProject, .content = std::move(content), .tags = std::move(tags)};
}

SdkResult<EventTemplate> build_project(std::string_view slug, std::optional<std::string_view> name,
                                       std::optional<std::string_view> description,
                                       std::span<const ProjectMemberCoord> members,
                                       std::optional<std::string_view> channel_id,
                                       std::optional<std::string_view> visibility) {
  if (slug.empty()) return project_invalid("project slug must not be empty");
  if (slug.size() > kMaxProjectSlugBytes) {
    return project_invalid("project slug must not exceed " + std::to_string(kMaxProjectSlugBytes) + " bytes (got " +
                   std::to_string(slug.size()) + ")");
  }
  // The UUID and visibility values are checked only on this path; for ready-made tags the
  // validator limits just their number and length. The channel id is stored as written, not
  // reformatted.
  if (channel_id && !platform::uuid::Uuid::parse(*channel_id)) {
    return project_invalid("tw-channel must be a valid UUID (got " + utf8::quoted(*channel_id) + ")");
  }
  if (visibility && *visibility != "listed" && *visibility != "unlisted") {
    return project_invalid("tw-visibility must be 'listed' or 'unlisted' (got " + utf8::quoted(*visibility) + ")");
  }
  Tags tags;
  tags.push_back({"d", std::string(slug)});
  if (name) tags.push_back({"name", std::string(*name)});
  if (description) tags.push_back({"description", std::string(*description)});
  // Members are not checked here: a malformed or repeated coordinate, or too many of them, is
  // caught by the validator in the final call.
  for (const ProjectMemberCoord& m : members) tags.push_back(m.to_tag_parts());
  if (channel_id) tags.push_back({"tw-channel", std::string(*channel_id)});
  if (visibility) tags.push_back({"tw-visibility", std::string(*visibility)});
  return build_project_with_tags(std::string(), std::move(tags));
}

}  // namespace tw_sdk::builders
