// Ref patterns and "tw-protect" rule parsing.
#include "tw_core/git_perms.hpp"

#include <gtest/gtest.h>

using namespace tw_core::git_perms;

namespace {

using Seg = PatternSegment;
using Values = std::vector<std::string>;

// Folds both outcomes into one string, so a table row can expect either "<ok>" or the exact error
// text, and a pattern accepted by mistake shows up as a readable mismatch.
std::string pattern_result(std::string_view text) {
  auto r = RefPattern::parse(text);
  return r ? std::string("<ok>") : r.error().message();
}

// A template because the three parsers tested below return different value types; R needs just a
// bool conversion and an error() that has a message().
template <typename R>
std::string rule_error(const R& r) {
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace

TEST(RefPatternTest, Segments) {
  auto p = RefPattern::parse("refs/heads/main");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->as_str(), "refs/heads/main");
  EXPECT_EQ(p->segments(), (std::vector<Seg>{Seg::literal("refs"), Seg::literal("heads"), Seg::literal("main")}));

  // Dots, digits, underscores and dashes stay inside a literal, while a segment that consists of
  // nothing but * or ** becomes a wildcard. Order is kept, so index 1 is the star and index 2 the
  // version text.
  auto w = RefPattern::parse("refs/*/v1.0_rc-2/**");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->segments(),
            (std::vector<Seg>{Seg::literal("refs"), Seg::star(), Seg::literal("v1.0_rc-2"), Seg::double_star()}));
  EXPECT_EQ(w->segments()[1].kind(), Seg::Kind::Star);
  EXPECT_EQ(w->segments()[2].text(), "v1.0_rc-2");
}

TEST(RefPatternTest, Grammar) {
  struct Case {
    std::string text;
    // Expected texts also fix the order of the checks. "refs/" is 5 bytes, so 251 more make 256
    // and pass, while 252 make 257 and fail. The 257 x's also lack the prefix but report the
    // length, so length is tested before the prefix.
    std::string want;
  } cases[] = {
      {"refs/heads/main", "<ok>"},
      {"refs/heads/*", "<ok>"},
      {"refs/*/*/*", "<ok>"},
      {"refs/heads/**", "<ok>"},
      {"refs/**", "<ok>"},
      {"refs/*/*/**", "<ok>"},
      {"refs/*/*/*/*", "pattern exceeds 3 wildcards"},
      {"refs/*/*/*/**", "pattern exceeds 3 wildcards"},
      {"refs/**/main", "invalid segment: \"** must be the last segment\""},
      {"refs/heads/", "invalid segment: \"\""},
      {"refs//x", "invalid segment: \"\""},
      {"refs/", "invalid segment: \"\""},
      {"refs/heads/feat*", "invalid segment: \"feat*\""},
      {"refs/heads/v[12]", "invalid segment: \"v[12]\""},
      {"refs/heads/what?", "invalid segment: \"what?\""},
      {"refs/heads/***", "invalid segment: \"***\""},
      {"refs/heads/a b", "invalid segment: \"a b\""},
      {"refs/heads/caf\xC3\xA9", "invalid segment: \"caf\xC3\xA9\""},
      {"refs/heads/q\"t", "invalid segment: \"q\\\"t\""},
      {"", "pattern is empty"},
      {"refs", "pattern must start with 'refs/'"},
      {"Refs/heads", "pattern must start with 'refs/'"},
      {"heads/main", "pattern must start with 'refs/'"},
      {"refs/" + std::string(251, 'a'), "<ok>"},
      {"refs/" + std::string(252, 'a'), "pattern exceeds 256 chars"},
      {std::string(257, 'x'), "pattern exceeds 256 chars"},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_result(c.text), c.want) << c.text;
  // Compares the error value itself: a misplaced ** is stored as an invalid segment whose text is
  // the explanation, which is why the message above shows that explanation in quotes.
  EXPECT_EQ(RefPattern::parse("refs/a/**/b").error(), PatternError::invalid_segment("** must be the last segment"));
}

TEST(ProtectionTagTest, RulesAndWarnings) {
  // Rule names match byte for byte. The upper-case form, the one with a leading space and the
  // empty string are therefore collected as unknown, in input order, while the repeated
  // "no-delete" is accepted without a warning.
  auto r = parse_protection_tag_with_warnings(Values{"refs/heads/main", "no-delete", "NO-DELETE", " no-delete",
                                                     "no-force-push", "", "require-patch", "no-delete", "push:member"});
  ASSERT_TRUE(r) << rule_error(r);
  // The names refer into r, so r has to stay alive while they are used.
  const auto& [rule, unknown] = *r;
  EXPECT_EQ(rule.pattern.as_str(), "refs/heads/main");
  EXPECT_EQ(rule.push_role, MemberRole::Member);
  EXPECT_TRUE(rule.no_delete);
  EXPECT_TRUE(rule.no_force_push);
  EXPECT_TRUE(rule.require_patch);
  EXPECT_EQ(unknown, (Values{"NO-DELETE", " no-delete", ""}));

  // This variant returns the bare rule: "frobnicate" neither fails the call nor leaves a trace in
  // the result.
  auto plain = parse_protection_tag(Values{"refs/heads/*", "push:owner", "frobnicate"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->push_role, MemberRole::Owner);
  EXPECT_FALSE(plain->no_delete || plain->no_force_push || plain->require_patch);

  auto flags_only = parse_protection_tag(Values{"refs/tags/**", "no-delete"});
  ASSERT_TRUE(flags_only);
  // Without a push rule the role stays empty instead of falling back to some default role.
  EXPECT_EQ(flags_only->push_role, std::nullopt);
}

TEST(ProtectionTagTest, StrictestPushRoleWins) {
  // Roles rank Member, Admin, Owner from weakest to strictest. The first two rows hold the same
  // pair in both orders, so neither "first wins" nor "last wins" could satisfy them.
  struct Case {
    Values rules;
    MemberRole want;
  } cases[] = {
      {{"push:member", "push:admin"}, MemberRole::Admin},
      {{"push:admin", "push:member"}, MemberRole::Admin},
      {{"push:owner", "push:member", "push:admin"}, MemberRole::Owner},
      {{"push:member", "push:admin", "push:owner"}, MemberRole::Owner},
      {{"push:member", "push:member"}, MemberRole::Member},
  };
  for (const auto& c : cases) {
    // The parser expects the pattern at index 0 and the rules after it; the tag name "tw-protect"
    // is not part of these values.
    Values values{"refs/heads/main"};
    values.insert(values.end(), c.rules.begin(), c.rules.end());
    auto r = parse_protection_tag(values);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->push_role, c.want) << c.rules.front();
  }
}

TEST(ProtectionTagTest, Errors) {
  // An unknown rule name is tolerated, but a bad role after "push:" is fatal. The last row shows
  // that an earlier valid push:owner does not hide the later " admin", whose leading space is not
  // trimmed.
  struct Case {
    Values values;
    std::string want;
  } cases[] = {
      {{}, "tw-protect tag needs pattern + at least one rule"},
      {{"refs/heads/main"}, "tw-protect tag needs pattern + at least one rule"},
      {{"refs/**/main", "no-delete"}, "invalid pattern: invalid segment: \"** must be the last segment\""},
      {{"heads", "no-delete"}, "invalid pattern: pattern must start with 'refs/'"},
      {{"refs/heads/main", "push:"}, "invalid role in push rule: \"\""},
      {{"refs/heads/main", "push:guest"}, "invalid role in push rule: \"guest\""},
      {{"refs/heads/main", "push:bot"}, "invalid role in push rule: \"bot\""},
      {{"refs/heads/main", "push:Admin"}, "invalid role in push rule: \"Admin\""},
      {{"refs/heads/main", "push:owner", "push: admin"}, "invalid role in push rule: \" admin\""},
  };
  for (const auto& c : cases) {
    // Both entry points must fail with the same text, so that choosing the variant without
    // warnings never changes which tags are refused.
    EXPECT_EQ(rule_error(parse_protection_tag_with_warnings(c.values)), c.want);
    EXPECT_EQ(rule_error(parse_protection_tag(c.values)), c.want);
  }
  auto e = parse_protection_tag(Values{"refs/heads/main", "push:guest"}).error();
  EXPECT_EQ(e.kind(), RuleParseError::Kind::InvalidPushRole);
  EXPECT_EQ(e.text(), "guest");
  // Two values satisfy the count check, so the empty string gets as far as the pattern parser and
  // its error comes back nested inside the rule error.
  auto p = parse_protection_tag(Values{"", "no-delete"}).error();
  EXPECT_EQ(p.kind(), RuleParseError::Kind::InvalidPattern);
  EXPECT_EQ(p.pattern_error(), PatternError::empty());
  // Built by hand, because the parsers above report an unknown rule in the warning list and do not
  // return this error for it.
  EXPECT_EQ(RuleParseError::unknown_rule("x y").message(), "unknown rule: \"x y\"");
}

TEST(ProtectionTagsTest, AllTagsOfAnAnnouncement) {
  // The empty tag has no name to read and must be skipped. "TW-PROTECT" with "garbage" would be an
  // error if names were compared without case, so success here proves the match is exact.
  std::vector<Values> tags{
      {"d", "repo"},
      {},
      {"tw-protect", "refs/heads/main", "push:admin", "weird"},
      {"TW-PROTECT", "garbage"},
      {"tw-channel", "x"},
      {"tw-protect", "refs/tags/*", "no-delete", "odd", "odder"},
  };
  auto r = parse_protection_tags(tags);
  ASSERT_TRUE(r) << rule_error(r);
  const auto& [rules, unknown] = *r;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].pattern.as_str(), "refs/heads/main");
  EXPECT_EQ(rules[0].push_role, MemberRole::Admin);
  EXPECT_EQ(rules[1].pattern.as_str(), "refs/tags/*");
  EXPECT_TRUE(rules[1].no_delete);
  // Warnings of separate tags are joined into one list in tag order, with nothing to tell which
  // tag each came from.
  EXPECT_EQ(unknown, (Values{"weird", "odd", "odder"}));

  // The first failing tag wins.
  tags.push_back({"tw-protect", "refs/x"});
  // This tag is faulty in another way, a pattern without the prefix, so the expected message tells
  // which of the two was reported.
  tags.push_back({"tw-protect", "bad", "no-delete"});
  EXPECT_EQ(rule_error(parse_protection_tags(tags)), "tw-protect tag needs pattern + at least one rule");
}

TEST(ProtectionTagsTest, RuleCap) {
  std::vector<Values> tags;
  // Makes 100 tags of which 50 are protection tags; a cap that counted the "name" tags too would
  // already fail here.
  for (int i = 0; i < 50; ++i) {
    tags.push_back({"tw-protect", "refs/heads/b" + std::to_string(i), "no-delete"});
    tags.push_back({"name", "not counted"});
  }
  auto ok = parse_protection_tags(tags);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first.size(), 50u);

  tags.push_back({"tw-protect"});  // malformed, but the cap is checked first
  // With 51 protection tags the whole list is refused; it is not cut down to the first 50.
  auto over = parse_protection_tags(tags);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), RuleParseError::Kind::TooManyRules);
  EXPECT_EQ(over.error().message(), "exceeds max 50 rules per repo");
}
