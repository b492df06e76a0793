// The checks of `tw social` and `tw moderation` that need no process:
// contact entries, tags, expiry arithmetic and read paths.
#include <gtest/gtest.h>

#include <limits>

#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/commands/moderation.hpp"
#include "tw_cli/commands/social.hpp"

namespace {

namespace social = tw_cli::commands::social;
namespace moderation = tw_cli::commands::moderation;

const std::string kHex(64, 'a');

// The object form may leave fields out or set them to null, and unknown keys are skipped whatever
// they hold. In the array form the position decides: pubkey, relay, petname, so null in the second
// place is needed to give a petname without a relay.
TEST(SocialContacts, BothFormsAndTheirFaults) {
  auto ok = social::parse_contacts_json(R"([{"pubkey":")" + kHex + R"(","relay_url":null,"other":[1]},[")" + kHex +
                                        R"(","wss://r"],[")" + kHex + R"(",null,"pet"]])");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].relay_url, std::nullopt);
  EXPECT_EQ((*ok)[1].relay_url, "wss://r");
  EXPECT_EQ((*ok)[1].petname, std::nullopt);
  EXPECT_EQ((*ok)[2].relay_url, std::nullopt);
  EXPECT_EQ((*ok)[2].petname, "pet");

  struct Case {
    std::string text, message;
  };
  // The columns follow the text: in `[["a","b","c","d"]]` the inner bracket closes at column 18,
  // and the 5 in `[["a",5]]` stands at column 7. That case stops at the 5 and not at the
  // one-letter pubkey, so lengths are no concern of this function.
  std::vector<Case> cases = {
      {R"({"pubkey":"x"})", "invalid contacts JSON: invalid type: map, expected a sequence at line 1 column 0"},
      {R"([["a","b","c","d"]])", "invalid contacts JSON: invalid length 4, expected 1 to 3 elements at line 1 column 18"},
      {R"([[1]])", "invalid contacts JSON: invalid type: integer `1`, expected a string at line 1 column 3"},
      {R"([["a",5]])", "invalid contacts JSON: invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"([] x)", "invalid contacts JSON: trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = social::parse_contacts_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SocialContacts, TooManyIsABuildErrorAndNothingIsSent) {
  tw_test::FakeRelay relay;
  auto client = tw_cli::client::TwClient::create(relay.http_url(), tw_test::agent_keys().secret, std::nullopt,
                                                 std::nullopt);
  ASSERT_TRUE(client.has_value());
  std::string many = "[";
  // The same key 10,001 times. Repeats are dropped from a contact list, yet the message counts
  // 10,001, so the cap applies to the entries given and not to the distinct keys.
  for (int i = 0; i < 10001; ++i) many += std::string(i ? "," : "") + "[\"" + kHex + "\"]";
  many += "]";
  auto r = social::cmd_set_contact_list(*client, {many});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "build error: invalid input: contact list exceeds maximum of 10000 contacts (got 10001)");
  EXPECT_EQ(r.error().exit_code(), 4);
  EXPECT_TRUE(relay.requests().empty());
}

TEST(SocialTags, ShapesAndTheDTag) {
  auto tags = social::parse_tags_json(R"([["d"],["p","x","y"]])");
  ASSERT_TRUE(tags.has_value());
  // A tag's name is its first element: `["d"]` counts even without a value, while `["p","d"]` does
  // not, because there the `d` is the value.
  EXPECT_TRUE(social::has_d_tag(*tags));
  EXPECT_FALSE(social::has_d_tag({{"p", "d"}}));
  EXPECT_EQ(social::parse_tags_json("[[]]").error().message(), "invalid tag []: Empty tag");
  EXPECT_EQ(social::parse_tags_json(R"([["p",1]])").error().message(),
            "invalid tags JSON: invalid type: integer `1`, expected a string at line 1 column 7");
  for (std::uint32_t kind : {10000u, 10001u, 10002u, 10003u, 30000u, 30003u})
    EXPECT_TRUE(social::validate_social_list_kind(kind).has_value()) << kind;
  // Taken from beside the accepted kinds and from the far end of the type. 30001 lies between two
  // accepted kinds, so the check has to be a list and not a range.
  for (std::uint32_t kind : {0u, 3u, 10004u, 30001u, 4294967295u})
    EXPECT_FALSE(social::validate_social_list_kind(kind).has_value()) << kind;
}

TEST(ModerationExpiry, AddsWithACheck) {
  constexpr std::int64_t T = 1'700'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> in, at, expected;
    bool fails;
  };
  // The current time is passed in as `T`, which makes the limits exact. `kMax - T` adds up to
  // `kMax` and passes, one second more would overflow; `-T` gives 0 and passes, `-T - 1` gives -1
  // and fails. Signed overflow is undefined in C++, so the sum has to be checked before it is
  // made. With neither option there is no expiry, which is not an error.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {3600, std::nullopt, T + 3600, false},
      {std::nullopt, 42, 42, false},
      {std::nullopt, 0, 0, false},
      {-T, std::nullopt, 0, false},
      {kMax - T, std::nullopt, kMax, false},
      {kMax - T + 1, std::nullopt, std::nullopt, true},
      {-T - 1, std::nullopt, std::nullopt, true},
      {std::nullopt, -1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto r = moderation::resolve_expiry(c.in, c.at, T);
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "expiry must be a Unix time from 0 to 9223372036854775807");
      EXPECT_EQ(r.error().exit_code(), 1);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST(ModerationPaths, LimitAndStatus) {
  EXPECT_EQ(moderation::reports_path({std::nullopt, -5}), "/moderation/reports?limit=-5");
  // Spaces become `%20`, not `+`. Without a status, as in the line above, the parameter is left
  // out completely instead of being sent empty.
  EXPECT_EQ(moderation::reports_path({"open & closed", 1}), "/moderation/reports?limit=1&status=open%20%26%20closed");
  EXPECT_EQ(moderation::audit_path({0}), "/moderation/audit?limit=0");
}

}  // namespace
