#pragma once
// Ref protection rules carried by repository announcements as
// ["tw-protect", pattern, rule, ...] tags. This side only reads and checks
// them; the relay's git hosting enforces them on pushes.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw_core/channel.hpp"

namespace tw_core::git_perms {

using tw_core::channel::MemberRole;

inline constexpr std::size_t kMaxPatternBytes = 256;
inline constexpr std::size_t kMaxPatternWildcards = 3;
inline constexpr std::size_t kMaxProtectionRules = 50;

// One "/"-separated segment of a ref pattern.
class PatternSegment {
 public:
  enum class Kind { Literal, Star, DoubleStar };

  static PatternSegment literal(std::string text) { return PatternSegment(Kind::Literal, std::move(text)); }
  static PatternSegment star() { return PatternSegment(Kind::Star, {}); }
  static PatternSegment double_star() { return PatternSegment(Kind::DoubleStar, {}); }

  Kind kind() const { return kind_; }
  // The segment text of a Literal (empty for the wildcards).
  const std::string& text() const { return text_; }

  bool operator==(const PatternSegment&) const = default;

 private:
  PatternSegment(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class PatternError {
 public:
  enum class Kind { Empty, TooLong, MissingRefsPrefix, InvalidSegment, TooManyWildcards };

  static PatternError empty() { return PatternError(Kind::Empty, {}); }
  static PatternError too_long() { return PatternError(Kind::TooLong, {}); }
  static PatternError missing_refs_prefix() { return PatternError(Kind::MissingRefsPrefix, {}); }
  static PatternError invalid_segment(std::string text) { return PatternError(Kind::InvalidSegment, std::move(text)); }
  static PatternError too_many_wildcards() { return PatternError(Kind::TooManyWildcards, {}); }

  Kind kind() const { return kind_; }
  // The carried text of InvalidSegment.
  const std::string& text() const { return text_; }
  std::string message() const;

  bool operator==(const PatternError&) const = default;

 private:
  PatternError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class RuleParseError {
 public:
  enum class Kind { MissingParts, TooManyRules, InvalidPattern, UnknownRule, InvalidPushRole };

  static RuleParseError missing_parts() { return RuleParseError(Kind::MissingParts, {}, std::nullopt); }
  static RuleParseError too_many_rules() { return RuleParseError(Kind::TooManyRules, {}, std::nullopt); }
  static RuleParseError invalid_pattern(PatternError e) {
    return RuleParseError(Kind::InvalidPattern, {}, std::move(e));
  }
  static RuleParseError unknown_rule(std::string text) {
    return RuleParseError(Kind::UnknownRule, std::move(text), std::nullopt);
  }
  static RuleParseError invalid_push_role(std::string role) {
    return RuleParseError(Kind::InvalidPushRole, std::move(role), std::nullopt);
  }

  Kind kind() const { return kind_; }
  // The carried text of UnknownRule and InvalidPushRole.
  const std::string& text() const { return text_; }
  // The wrapped error of InvalidPattern.
  const std::optional<PatternError>& pattern_error() const { return pattern_error_; }
  std::string message() const;

  bool operator==(const RuleParseError&) const = default;

 private:
  RuleParseError(Kind kind, std::string text, std::optional<PatternError> pattern_error)
      : kind_(kind), text_(std::move(text)), pattern_error_(std::move(pattern_error)) {}
  Kind kind_;
  std::string text_;
  std::optional<PatternError> pattern_error_;
};

// A ref pattern: "refs/" followed by "/"-separated literals, "*" (one whole
// segment) or a final "**"; at most 3 wildcards, at most 256 bytes.
class RefPattern {
 public:
  static std::expected<RefPattern, PatternError> parse(std::string_view text);

  // The pattern exactly as given.
  const std::string& as_str() const { return text_; }
  const std::vector<PatternSegment>& segments() const { return segments_; }

  bool operator==(const RefPattern&) const = default;

 private:
  RefPattern(std::string text, std::vector<PatternSegment> segments)
      : text_(std::move(text)), segments_(std::move(segments)) {}
  std::string text_;
  std::vector<PatternSegment> segments_;
};

struct ProtectionRule {
  RefPattern pattern;
  // Minimum role allowed to push: owner, admin or member.
  std::optional<MemberRole> push_role;
  bool no_force_push = false;
  bool no_delete = false;
  bool require_patch = false;

  bool operator==(const ProtectionRule&) const = default;
};

// The values of one protection tag after its name (pattern first, then at
// least one rule). Unknown rule texts are not errors: they come back as
// warnings, in order. Several push rules keep the strictest role.
std::expected<std::pair<ProtectionRule, std::vector<std::string>>, RuleParseError> parse_protection_tag_with_warnings(
    std::span<const std::string> values);

// As parse_protection_tag_with_warnings, dropping the warnings.
std::expected<ProtectionRule, RuleParseError> parse_protection_tag(std::span<const std::string> values);

// Every "tw-protect" tag of an announcement, in order (other tags are
// skipped): the rules and all unknown rule texts. A protection tag after
// the 50th fails with TooManyRules; the first error wins.
std::expected<std::pair<std::vector<ProtectionRule>, std::vector<std::string>>, RuleParseError> parse_protection_tags(
    std::span<const std::vector<std::string>> tags);

}  // namespace tw_core::git_perms
