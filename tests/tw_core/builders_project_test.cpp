// Project events: the builder, the envelope rules and member coordinates.
#include "tw_core/builders_project.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

using namespace tw_sdk;
using namespace tw_sdk::builders;
using tw_core_test::error_text;

namespace {

// Owner for the well-formed coordinates: 64 lowercase hex characters, so it meets the length, hex
// and case rules that ParseFull breaks one at a time with other owners.
const std::string kProjectOwner(64, 'a');
// Joins the parts without checking them, so coord("") gives a coordinate that ends in a colon;
// ParseFull uses that to reach the empty repo-d error.
std::string coord(std::string_view d, const std::string& owner = kProjectOwner) {
  return "30617:" + owner + ":" + std::string(d);
}

// A minimal valid project tag list plus `extra`.
Tags project_tags(Tags extra) {
  // The single "d" tag goes first and is valid, so a row built on this helper can only fail
  // because of what it passes in `extra`.
  Tags tags{{"d", "slug"}};
  for (auto& t : extra) tags.push_back(std::move(t));
  return tags;
}

}  // namespace

// The rows fix the order of the checks: kind first, then owner length and hex, then owner case,
// then the repo-d. Only the first two colons split the text, so "a:b" is a legal repo-d. Missing
// parts read as empty: bare "30617" passes the kind check and fails with owner "".
TEST(ProjectMemberCoordTest, ParseFull) {
  struct Case {
    std::string text;
    std::string want;  // rebuilt coordinate, or the error display text
  } cases[] = {
      {coord("repo"), coord("repo")},
      {coord("a:b"), coord("a:b")},
      {coord("A.Repo"), coord("A.Repo")},
      {"30618:" + kProjectOwner + ":repo", "invalid input: member coordinate must start with '30617:' (got kind \"30618\")"},
      {"30617", "invalid input: member owner must be a 64-character hex pubkey (got \"\")"},
      {"x\ty:" + kProjectOwner + ":r", "invalid input: member coordinate must start with '30617:' (got kind \"x\\ty\")"},
      {"30617:" + std::string(63, 'a') + ":repo",
       "invalid input: member owner must be a 64-character hex pubkey (got \"" + std::string(63, 'a') + "\")"},
      {"30617:" + std::string(64, 'g') + ":repo",
       "invalid input: member owner must be a 64-character hex pubkey (got \"" + std::string(64, 'g') + "\")"},
      {"30617:" + std::string(64, 'A') + ":repo", "invalid input: member owner hex must be lowercase"},
      {coord(""), "invalid input: member coordinate repo-d must not be empty"},
      {"30617:" + kProjectOwner, "invalid input: member coordinate repo-d must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = ProjectMemberCoord::parse_full(c.text);
    // No row says whether it should parse. If a bad row were accepted, its coordinate would be
    // compared with the error text and the test would still fail.
    if (r) {
      EXPECT_EQ(r->coordinate, c.want) << c.text;
      // The text form has no place for a relay hint, so a parsed member starts without one.
      EXPECT_EQ(r->relay, std::nullopt);
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.text;
      EXPECT_EQ(r.error().kind(), SdkError::Kind::InvalidInput);
    }
  }
}

// The relay hint becomes a third element. Without one the tag has exactly two elements, not an
// empty third, which keeps it inside the one-or-two-values rule of the envelope.
TEST(ProjectMemberCoordTest, TagParts) {
  ProjectMemberCoord plain{coord("r"), std::nullopt};
  ProjectMemberCoord hinted{coord("r"), "wss://relay"};
  EXPECT_EQ(plain.to_tag_parts(), (std::vector<std::string>{"a", coord("r")}));
  EXPECT_EQ(hinted.to_tag_parts(), (std::vector<std::string>{"a", coord("r"), "wss://relay"}));
}

TEST(BuildProjectTest, FullTagOrder) {
  std::vector<ProjectMemberCoord> members{{coord("one"), std::nullopt}, {coord("two"), "wss://r"}};
  // The channel is given in braces and upper case. It is accepted as a UUID, and the tag list
  // below expects the same text back, so the builder checks the value but does not rewrite it.
  auto t = build_project("my-proj", "Name", "Desc", members, "{0F8E4B7A-1C2D-4E5F-8A9B-0C1D2E3F4A5B}", "unlisted");
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(t->kind, 30621);
  EXPECT_EQ(t->content, "");
  EXPECT_FALSE(t->keep_self_mentions);
  // Comparing the whole list pins the order as well as the values: slug, name, description,
  // members in the order given, channel, visibility.
  EXPECT_EQ(t->tags, (Tags{{"d", "my-proj"},
                           {"name", "Name"},
                           {"description", "Desc"},
                           {"a", coord("one")},
                           {"a", coord("two"), "wss://r"},
                           {"tw-channel", "{0F8E4B7A-1C2D-4E5F-8A9B-0C1D2E3F4A5B}"},
                           {"tw-visibility", "unlisted"}}));

  // An absent optional writes no tag at all, so the smallest project has only its "d" tag.
  auto minimal = build_project("s", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->tags, (Tags{{"d", "s"}}));
}

TEST(BuildProjectTest, Checks) {
  // Name and description stay absent, so each message comes from the slug, channel, visibility or
  // members. error_text gives "<ok>" for a success, which lets both outcomes be compared as
  // strings.
  auto build = [](std::string slug, std::optional<std::string_view> channel, std::optional<std::string_view> vis,
                  std::vector<ProjectMemberCoord> members = {}) {
    return error_text(build_project(slug, std::nullopt, std::nullopt, members, channel, vis));
  };
  // The slug limit is inclusive: 1024 bytes pass here and 1025 fail below, with the actual size in
  // the message.
  EXPECT_EQ(build(std::string(1024, 's'), std::nullopt, "listed"), "<ok>");
  EXPECT_EQ(build("", std::nullopt, std::nullopt), "invalid input: project slug must not be empty");
  EXPECT_EQ(build(std::string(1025, 's'), std::nullopt, std::nullopt),
            "invalid input: project slug must not exceed 1024 bytes (got 1025)");
  // A bad channel is reported before the visibility is looked at.
  EXPECT_EQ(build("s", "not-a-uuid", "Listed"), "invalid input: tw-channel must be a valid UUID (got \"not-a-uuid\")");
  // 32 hex digits without hyphens pass as a UUID, so the check moves on to the visibility. That
  // value must match exactly, and the capital L is enough to refuse it.
  EXPECT_EQ(build("s", "0f8e4b7a1c2d4e5f8a9b0c1d2e3f4a5b", "Listed"),
            "invalid input: tw-visibility must be 'listed' or 'unlisted' (got \"Listed\")");
  // The "urn:uuid:" form is a third accepted spelling, next to the braced and the unhyphenated
  // ones.
  EXPECT_EQ(build("s", "urn:uuid:0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b", std::nullopt), "<ok>");

  std::vector<ProjectMemberCoord> members;
  // The repo-d values r0 to r63 are all different, so the duplicate rule cannot fire and only the
  // count matters. 64 members pass; r64 makes 65 and trips the cap.
  for (int i = 0; i < 64; ++i) members.push_back({coord("r" + std::to_string(i)), std::nullopt});
  EXPECT_EQ(build("s", std::nullopt, std::nullopt, members), "<ok>");
  members.push_back({coord("r64"), std::nullopt});
  EXPECT_EQ(build("s", std::nullopt, std::nullopt, members),
            "invalid input: project exceeds member cap of 64 (got 65) (rule: member-cap)");
  // Members are checked by the envelope.
  EXPECT_EQ(build("s", std::nullopt, std::nullopt, {{coord("r"), std::nullopt}, {coord("r"), "wss://x"}}),
            "invalid input: duplicate member coordinate \"" + coord("r") + "\" (rule: member-duplicate)");
}

// Some rows break two rules to fix which one wins. "arity 3 after malformed" puts the malformed
// member first yet expects the arity error, so the arity of the "a" tags is settled before a
// coordinate is parsed. "name before description" has two descriptions and a 300-byte name but
// reports the name, so metadata is checked in a fixed order, not in tag order.
TEST(ProjectEnvelopeTest, Rules) {
  // Only the kind is wrong (30618 instead of 30617); owner and repo-d are valid. The expected text
  // has "invalid input:" twice because the whole parse error is embedded in the envelope error.
  const std::string bad_coord = "30618:" + kProjectOwner + ":r";
  struct Case {
    const char* what;
    Tags tags;
    std::string want;  // display text or "<ok>"
  } cases[] = {
      {"minimal", project_tags({}), "<ok>"},
      {"no d", Tags{{"name", "x"}}, "invalid input: project must have exactly one 'd' tag (rule: d-cardinality)"},
      {"two d", Tags{{"d", "a"}, {"d", "b"}},
       "invalid input: project must have exactly one 'd' tag (rule: d-cardinality)"},
      {"empty d", Tags{{"d", ""}}, "invalid input: project 'd' tag must not be empty (rule: d-empty)"},
      {"valueless d", Tags{{"d"}}, "invalid input: project 'd' tag must not be empty (rule: d-empty)"},
      {"long d", Tags{{"d", std::string(1025, 'x')}},
       "invalid input: project 'd' tag exceeds 1024 bytes (rule: d-empty)"},
      {"1024 d", Tags{{"d", std::string(1024, 'x')}}, "<ok>"},
      {"relay hint", project_tags({{"a", coord("r"), "wss://relay"}}), "<ok>"},
      {"arity 3 after malformed", project_tags({{"a", bad_coord}, {"a", coord("r"), "w", "x"}}),
       "invalid input: member 'a' tag must have 1 or 2 value elements (got 3) (rule: member-tag-arity)"},
      {"arity 0", project_tags({{"a"}}),
       "invalid input: member 'a' tag must have 1 or 2 value elements (got 0) (rule: member-tag-arity)"},
      {"malformed", project_tags({{"a", bad_coord}}),
       "invalid input: invalid input: member coordinate must start with '30617:' (got kind \"30618\") "
       "(rule: member-coordinate-malformed)"},
      {"duplicate", project_tags({{"a", coord("r")}, {"a", coord("r"), "wss://x"}}),
       "invalid input: duplicate member coordinate \"" + coord("r") + "\" (rule: member-duplicate)"},
      {"case differs", project_tags({{"a", coord("repo")}, {"a", coord("Repo")}}), "<ok>"},
      {"two names", project_tags({{"name", "a"}, {"name", "b"}}),
       "invalid input: project must have at most one 'name' tag (rule: metadata-cardinality)"},
      {"two visibilities", project_tags({{"tw-visibility", "listed"}, {"tw-visibility", "listed"}}),
       "invalid input: project must have at most one 'tw-visibility' tag (rule: metadata-cardinality)"},
      {"description 2049", project_tags({{"description", std::string(2049, 'x')}}),
       "invalid input: 'description' tag exceeds 2048 bytes (rule: metadata-length)"},
      {"description 2048", project_tags({{"description", std::string(2048, 'x')}}), "<ok>"},
      {"name 257", project_tags({{"name", std::string(257, 'x')}}),
       "invalid input: 'name' tag exceeds 256 bytes (rule: metadata-length)"},
      {"channel 257", project_tags({{"tw-channel", std::string(257, 'x')}}),
       "invalid input: 'tw-channel' tag exceeds 256 bytes (rule: metadata-length)"},
      {"name before description",
       project_tags({{"description", "a"}, {"description", "b"}, {"name", std::string(300, 'x')}}),
       "invalid input: 'name' tag exceeds 256 bytes (rule: metadata-length)"},
      {"valueless name", project_tags({{"name"}}), "<ok>"},
      {"contents unchecked", project_tags({{"tw-channel", "nope"}, {"tw-visibility", "maybe"}, {"x"}, {}}), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(validate_project_envelope(c.tags)), c.want) << c.what;

  Tags members = project_tags({});
  for (int i = 0; i < 64; ++i) members.push_back({"a", coord("r" + std::to_string(i))});
  EXPECT_EQ(error_text(validate_project_envelope(members)), "<ok>");
  // The 65th member is also malformed and has three values. The cap is still what gets reported,
  // so members are counted before their contents are examined.
  members.push_back({"a", "garbage", "x", "y"});
  EXPECT_EQ(error_text(validate_project_envelope(members)),
            "invalid input: project exceeds member cap of 64 (got 65) (rule: member-cap)");
}

TEST(ProjectEnvelopeTest, WithTagsKeepsOrderAndContent) {
  // The "d" tag is last and an unknown tag is first, so a builder that sorted or filtered the tags
  // would fail the equality check below.
  Tags tags{{"x-extra", "1"}, {"a", coord("r")}, {"d", "slug"}};
  auto t = build_project_with_tags("body", tags);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, 30621);
  EXPECT_EQ(t->content, "body");
  EXPECT_EQ(t->tags, tags);
  // The caller's tags still go through the envelope rules: an empty list has no "d" tag and is
  // refused.
  EXPECT_EQ(error_text(build_project_with_tags("", Tags{})),
            "invalid input: project must have exactly one 'd' tag (rule: d-cardinality)");
}
