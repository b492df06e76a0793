/*
 * Turns "tw-protect" tags into ProtectionRule values and words their errors. parse_protection_tags
 * picks those tags out of a list and hands each one, without its name, to
 * parse_protection_tag_with_warnings, which has RefPattern::parse split the pattern and then folds
 * the remaining values into one rule. The first error ends the whole parse and discards rules
 * already built, while unrecognised rule words come back beside the result. Nothing here matches a
 * ref against a pattern.
 */
#include "tw_core/git_perms.hpp"

#include <algorithm>

#include "platform/utf8.hpp"

namespace tw_core::git_perms {
namespace {

bool is_literal_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string PatternError::message() const {
  switch (kind_) {
    case Kind::Empty: return "pattern is empty";
    case Kind::TooLong: return "pattern exceeds " + std::to_string(kMaxPatternBytes) + " chars";
    case Kind::MissingRefsPrefix: return "pattern must start with 'refs/'";
    case Kind::InvalidSegment: return "invalid segment: " + platform::utf8::quoted(text_);
    case Kind::TooManyWildcards: return "pattern exceeds " + std::to_string(kMaxPatternWildcards) + " wildcards";
  }
  // Each Kind returns above, so this only serves a value outside the enum.
  return {};
}

std::string RuleParseError::message() const {
  switch (kind_) {
    case Kind::MissingParts: return "tw-protect tag needs pattern + at least one rule";
    case Kind::TooManyRules: return "exceeds max " + std::to_string(kMaxProtectionRules) + " rules per repo";
    case Kind::InvalidPattern: return "invalid pattern: " + (pattern_error_ ? pattern_error_->message() : "");
    case Kind::UnknownRule: return "unknown rule: " + platform::utf8::quoted(text_);
    case Kind::InvalidPushRole: return "invalid role in push rule: " + platform::utf8::quoted(text_);
  }
  return {};
}

std::expected<RefPattern, PatternError> RefPattern::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(PatternError::empty());
  if (text.size() > kMaxPatternBytes) return std::unexpected(PatternError::too_long());
  if (text.size() < 5 || !text.starts_with("refs/")) return std::unexpected(PatternError::missing_refs_prefix());

  std::vector<PatternSegment> segments;
  std::size_t wildcards = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view seg = text.substr(start, last ? std::string_view::npos : slash - start);
    if (seg == "*") {
      // Counts before comparing, so with a limit of 3 the fourth wildcard fails; '**' shares this
      // count.
      if (++wildcards > kMaxPatternWildcards) return std::unexpected(PatternError::too_many_wildcards());
      segments.push_back(PatternSegment::star());
    } else if (seg == "**") {
      if (!last) return std::unexpected(PatternError::invalid_segment("** must be the last segment"));
      if (++wildcards > kMaxPatternWildcards) return std::unexpected(PatternError::too_many_wildcards());
      segments.push_back(PatternSegment::double_star());
    } else if (seg.empty()) {
      // An empty piece comes from a doubled or trailing slash: "refs/heads/" leaves start at the
      // end of the text, so the last piece is empty and the pattern fails.
      return std::unexpected(PatternError::invalid_segment(""));
    } else if (seg.find_first_of("*?[]") != std::string_view::npos ||
               !std::all_of(seg.begin(), seg.end(), is_literal_char)) {
      // A wildcard inside a longer piece, such as "v*", lands here too, since '*' stands only for
      // a whole segment.
      return std::unexpected(PatternError::invalid_segment(std::string(seg)));
    } else {
      segments.push_back(PatternSegment::literal(std::string(seg)));
    }
    if (last) break;
    start = slash + 1;
  }
  return RefPattern(std::string(text), std::move(segments));
}

std::expected<std::pair<ProtectionRule, std::vector<std::string>>, RuleParseError> parse_protection_tag_with_warnings(
    std::span<const std::string> values) {
  // Counts values, not recognised rules: a pattern plus one unknown word passes and gives a rule
  // with no restriction set and one warning.
  if (values.size() < 2) return std::unexpected(RuleParseError::missing_parts());
  auto pattern = RefPattern::parse(values[0]);
  if (!pattern) return std::unexpected(RuleParseError::invalid_pattern(pattern.error()));

  // RefPattern has no default constructor, so the pattern has to be parsed before the rule can
  // exist.
  ProtectionRule rule{.pattern = std::move(*pattern)};
  std::vector<std::string> unknown;
  for (const std::string& value : values.subspan(1)) {
    if (value.starts_with("push:")) {
      std::string_view role_text = std::string_view(value).substr(5);
      auto role = MemberRole::from_str(role_text);
      bool allowed = role && (*role == MemberRole::Owner || *role == MemberRole::Admin || *role == MemberRole::Member);
      // A bad role fails the whole tag, unlike an unknown rule word, which is only a warning.
      if (!allowed) return std::unexpected(RuleParseError::invalid_push_role(std::string(role_text)));
      // Roles order most privileged first: the strictest rule wins whatever the order.
      rule.push_role = rule.push_role ? std::min(*rule.push_role, *role) : *role;
    } else if (value == "no-delete") {
      rule.no_delete = true;
    } else if (value == "no-force-push") {
      rule.no_force_push = true;
    } else if (value == "require-patch") {
      rule.require_patch = true;
    } else {
      unknown.push_back(value);
    }
  }
  return std::pair{std::move(rule), std::move(unknown)};
}

std::expected<ProtectionRule, RuleParseError> parse_protection_tag(std::span<const std::string> values) {
  auto parsed = parse_protection_tag_with_warnings(values);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->first);
}

std::expected<std::pair<std::vector<ProtectionRule>, std::vector<std::string>>, RuleParseError> parse_protection_tags(
    std::span<const std::vector<std::string>> tags) {
  std::vector<ProtectionRule> rules;
  std::vector<std::string> unknown;
  for (const auto& t : tags) {
    if (t.empty() || t[0] != "tw-protect") continue;
    // Tested before parsing, so a 51st protection tag gives TooManyRules even if it is itself
    // malformed; tags with other names never count.
    if (rules.size() >= kMaxProtectionRules) return std::unexpected(RuleParseError::too_many_rules());
    auto parsed = parse_protection_tag_with_warnings(std::span<const std::string>(t).subspan(1));
    if (!parsed) return std::unexpected(parsed.error());
    rules.push_back(std::move(parsed->first));
    for (std::string& w : parsed->second) unknown.push_back(std::move(w));
  }
  return std::pair{std::move(rules), std::move(unknown)};
}

}  // namespace tw_core::git_perms
