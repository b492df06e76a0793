// Channel, membership, presence, status, profile, contact and emoji-set builders.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "tw_core/builders_channel.hpp"

using namespace tw_sdk;
using namespace tw_sdk::builders;
using tw_core::channel::MemberRole;
using tw_core_test::channel;
using tw_core_test::error_text;
using tw_core_test::hex_of;
using tw_core_test::id_of;
using tw_core_test::kChannelText;

// Canonicalising strips leading whitespace and '#' in any mix, then trims the end. "# #\t# x # "
// loses everything before the x and the last space, giving "x #". Hashes after the first name
// character stay, and a name made only of hashes and spaces becomes empty, which the channel
// builders turn into an error.
TEST(ChannelNameTest, Canonical) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  ##general  ", "general"},
      {"# #\t# x # ", "x #"},
      {"general#", "general#"},
      {"\xe3\x80\x80#ops", "ops"},  // ideographic space
      {"# # #", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tw_core::channel::canonical_channel_name(c.in), c.out) << c.in;
}

// Parsing matches the exact lower-case word with no trimming or case folding, so "Admin" and "
// admin" both fail, and the error quotes the input with its space visible. Each accepted word must
// come back unchanged from as_str.
TEST(MemberRoleTest, FromStr) {
  for (std::string_view word : {"owner", "admin", "member", "guest", "bot"}) {
    auto r = MemberRole::from_str(word);
    ASSERT_TRUE(r) << word;
    EXPECT_EQ(r->as_str(), word);
  }
  auto bad = MemberRole::from_str("Admin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown member role: \"Admin\"");
  EXPECT_EQ(MemberRole::from_str(" admin").error(), "unknown member role: \" admin\"");
  // Roles compare by rank, with Owner sorting before Bot; reordering the enumerators can break
  // this.
  EXPECT_LT(MemberRole(MemberRole::Owner), MemberRole(MemberRole::Bot));
}

TEST(CreateChannelTest, TagsAndName) {
  // The options that are set become tags in a fixed order after "h" and the canonical name. An
  // about of "" is still a set value and gets its tag, and a ttl of -5 is written as given, with
  // no range check.
  auto t = build_create_channel(channel(), "  ##general  ", ChannelVisibility::Private, ChannelType::Workflow,
                                std::string_view(""), -5);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, 9007);
  EXPECT_EQ(t->content, "");
  EXPECT_EQ(t->tags, (Tags{{"h", kChannelText},
                           {"name", "general"},
                           {"visibility", "private"},
                           {"channel_type", "workflow"},
                           {"about", ""},
                           {"ttl", "-5"}}));
  // Unset options leave no tag at all, not even an empty one. "x#" keeps its hash because only
  // leading ones are stripped.
  auto minimal = build_create_channel(channel(), "x#", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(minimal->tags, (Tags{{"h", kChannelText}, {"name", "x#"}}));
  // " # ## " is not empty as typed but is empty once canonical, so the required-name check has to
  // run on the canonical form.
  EXPECT_EQ(error_text(build_create_channel(channel(), " # ## ", std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt)),
            "invalid tag: channel name is required");
  // Visibility and type sit at indexes 2 and 3 because "h" and "name" come before them, while
  // about and ttl would follow.
  for (auto [type, word] : {std::pair{ChannelType::Stream, "stream"}, {ChannelType::Forum, "forum"},
                            {ChannelType::Dm, "dm"}}) {
    auto c = build_create_channel(channel(), "n", ChannelVisibility::Open, type, std::nullopt, std::nullopt);
    EXPECT_EQ(c->tags[2], (Tag{"visibility", "open"}));
    EXPECT_EQ(c->tags[3], (Tag{"channel_type", word}));
  }
}

TEST(UpdateChannelTest, ChecksAndTags) {
  // An update that changes nothing is refused. TtlChange::unchanged() counts as nothing provided,
  // unlike clear() further down.
  EXPECT_EQ(error_text(build_update_channel(channel(), std::nullopt, std::nullopt, std::nullopt,
                                            TtlChange::unchanged())),
            "invalid tag: at least one of name, about, visibility, or ttl must be provided");
  // Visibility is checked before the name.
  EXPECT_EQ(error_text(build_update_channel(channel(), std::string_view("##"), std::nullopt,
                                            std::string_view("Open"), TtlChange::unchanged())),
            "invalid tag: visibility must be \"open\" or \"private\"");
  // A name that is given but canonicalises to empty is an error, not a request to leave the name
  // alone.
  EXPECT_EQ(error_text(build_update_channel(channel(), std::string_view("##"), std::nullopt, std::nullopt,
                                            TtlChange::unchanged())),
            "invalid tag: channel name is required");
  // Clearing the ttl counts as a change on its own and is sent as a "ttl" tag with an empty value.
  // Leaving the tag out means unchanged, so the two must stay distinct.
  auto clear = build_update_channel(channel(), std::nullopt, std::nullopt, std::nullopt, TtlChange::clear());
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->kind, 9002);
  EXPECT_EQ(clear->tags, (Tags{{"h", kChannelText}, {"ttl", ""}}));
  // Only the name is cleaned up: " #dev " becomes "dev", while " about " keeps its spaces.
  auto all = build_update_channel(channel(), std::string_view(" #dev "), std::string_view(" about "),
                                  std::string_view("private"), TtlChange::set(3600));
  EXPECT_EQ(all->tags, (Tags{{"h", kChannelText},
                             {"name", "dev"},
                             {"about", " about "},
                             {"visibility", "private"},
                             {"ttl", "3600"}}));
}

TEST(ChannelSimpleBuildersTest, KindsAndTags) {
  // Topic, purpose, archive and unarchive share kind 9002, so only the second tag tells them
  // apart. The topic keeps its surrounding spaces. In the delete cases the optional tags follow
  // "e" in the order action_id, reason_code, public_reason, and the upper-case UUID is written in
  // lower case.
  struct Case {
    SdkResult<EventTemplate> t;
    std::uint16_t kind;
    Tags tags;
  } cases[] = {
      {build_set_topic(channel(), " t "), 9002, {{"h", kChannelText}, {"topic", " t "}}},
      {build_set_purpose(channel(), "p"), 9002, {{"h", kChannelText}, {"purpose", "p"}}},
      {build_archive(channel()), 9002, {{"h", kChannelText}, {"archived", "true"}}},
      {build_unarchive(channel()), 9002, {{"h", kChannelText}, {"archived", "false"}}},
      {build_delete_channel(channel()), 9008, {{"h", kChannelText}}},
      {build_join(channel()), 9021, {{"h", kChannelText}}},
      {build_leave(channel()), 9022, {{"h", kChannelText}}},
      {build_delete_message_with_options(channel(), id_of(9), {.public_reason = "spam"}),
       9005,
       {{"h", kChannelText}, {"e", hex_of(9)}, {"public_reason", "spam"}}},
      {build_delete_message_with_options(
           channel(), id_of(9),
           {.action_id = platform::uuid::Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE").value(),
            .reason_code = "r",
            .public_reason = "p"}),
       9005,
       {{"h", kChannelText},
        {"e", hex_of(9)},
        {"action_id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
        {"reason_code", "r"},
        {"public_reason", "p"}}},
  };
  // The builders already ran while the table was being filled, so a refused template shows up
  // here, and the assertion stops the test before the result is dereferenced.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.t);
    EXPECT_EQ(c.t->kind, c.kind);
    EXPECT_EQ(c.t->content, "");
    EXPECT_EQ(c.t->tags, c.tags);
  }
}

TEST(MemberBuilderTest, KeyChecks) {
  // Adding or removing a member needs at least 64 hex characters, so 66 pass, and the key is
  // lower-cased on its way into the "p" tag. The direct-message builder further down wants exactly
  // 64.
  std::string k66 = std::string(66, 'F');
  auto add = build_add_member(channel(), k66, std::nullopt);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->kind, 9000);
  EXPECT_EQ(add->tags, (Tags{{"h", kChannelText}, {"p", std::string(66, 'f')}}));
  auto with_role = build_add_member(channel(), std::string(64, 'a'), MemberRole::Admin);
  EXPECT_EQ(with_role->tags.back(), (Tag{"role", "admin"}));

  // One character short of the minimum. Add and remove must give the same text, which names the
  // field target_pubkey and quotes the value.
  std::string k63(63, 'a');
  std::string min_text = "invalid diff metadata: target_pubkey must be at least 64 hex characters (got \"" + k63 + "\")";
  EXPECT_EQ(error_text(build_add_member(channel(), k63, std::nullopt)), min_text);
  EXPECT_EQ(error_text(build_remove_member(channel(), k63)), min_text);
  EXPECT_EQ(build_remove_member(channel(), std::string(64, 'B'))->tags,
            (Tags{{"h", kChannelText}, {"p", std::string(64, 'b')}}));
  EXPECT_EQ(build_remove_member(channel(), std::string(64, 'B'))->kind, 9001);

  // Both sides of 64 fail here, including the 66-character key that build_add_member accepts
  // above.
  EXPECT_EQ(error_text(build_dm_add_member(channel(), k63)), "invalid input: pubkey must be a 64-character hex pubkey");
  EXPECT_EQ(error_text(build_dm_add_member(channel(), k66)), "invalid input: pubkey must be a 64-character hex pubkey");
  auto dm = build_dm_add_member(channel(), std::string(64, 'C'));
  EXPECT_EQ(dm->kind, 41011);
  EXPECT_EQ(dm->tags, (Tags{{"h", kChannelText}, {"p", std::string(64, 'c')}}));
}

TEST(PresenceAndStatusTest, Rules) {
  // The status word is matched exactly, so a capital letter is enough to refuse it. An accepted
  // word is written twice, as the content and as the "status" tag.
  EXPECT_EQ(error_text(build_presence_update("Online")),
            "invalid input: status must be online, away, or offline (got: Online)");
  auto away = build_presence_update("away");
  ASSERT_TRUE(away);
  EXPECT_EQ(away->kind, 20001);
  EXPECT_EQ(away->content, "away");
  EXPECT_EQ(away->tags, (Tags{{"status", "away"}}));

  // Text and emoji are trimmed first. Blank text is a valid, empty status, and a blank emoji drops
  // its tag instead of writing an empty one. The "d" tag stays in both cases.
  auto blank = build_user_status("   ", std::string_view("  "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->kind, 30315);
  EXPECT_EQ(blank->content, "");
  EXPECT_EQ(blank->tags, (Tags{{"d", "general"}}));
  auto s = build_user_status(" busy\n", std::string_view(" \xf0\x9f\x94\xa5 "));
  EXPECT_EQ(s->content, "busy");
  EXPECT_EQ(s->tags, (Tags{{"d", "general"}, {"emoji", "\xf0\x9f\x94\xa5"}}));
  // The size limit applies after trimming: 65538 bytes go in, the two spaces go, and the remaining
  // 65536 just fit. The next case has nothing to trim and is one byte over.
  EXPECT_TRUE(build_user_status(" " + std::string(65536, 'x') + " ", std::nullopt));
  EXPECT_EQ(error_text(build_user_status(std::string(65537, 'x'), std::nullopt)),
            "content exceeds maximum size of 65536 bytes (got 65537)");
}

TEST(ProfileBuilderTest, SortedCompactJson) {
  // The arguments run display name, name, picture, about, nip05, but the JSON keys come out in
  // alphabetical order without spaces, so equal profiles give equal content. Unset fields are left
  // out, not written as null, and with none set the content is "{}".
  auto p = build_profile(std::nullopt, std::string_view("bob"), std::nullopt, std::string_view("hi \"there\"\n"),
                         std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, 0);
  EXPECT_TRUE(p->tags.empty());
  EXPECT_EQ(p->content, "{\"about\":\"hi \\\"there\\\"\\n\",\"name\":\"bob\"}");
  EXPECT_EQ(build_profile(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)->content, "{}");
  auto all = build_profile(std::string_view("D\xc3\xa9"), std::string_view("n"), std::string_view("https://p"),
                           std::string_view("a"), std::string_view("n@x"));
  EXPECT_EQ(all->content,
            "{\"about\":\"a\",\"display_name\":\"D\xc3\xa9\",\"name\":\"n\",\"nip05\":\"n@x\",\"picture\":\"https://p\"}");
}

TEST(ContactListTest, RulesAndDedup) {
  std::string a(64, 'A'), a_lower(64, 'a'), b(64, 'b');
  std::vector<ContactEntry> entries{{a, "wss://r", "alice"}, {a_lower, "wss://other", std::nullopt}, {b, {}, {}}};
  auto t = build_contact_list(entries);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, 3);
  EXPECT_EQ(t->tags, (Tags{{"p", a_lower, "wss://r", "alice"}, {"p", b, "", ""}}));

  // The entries are identical and their key is invalid, yet the count is what gets reported: the
  // limit is checked before the keys and before duplicates are merged.
  std::vector<ContactEntry> too_many(10001, ContactEntry{"bad"});
  EXPECT_EQ(error_text(build_contact_list(too_many)),
            "invalid input: contact list exceeds maximum of 10000 contacts (got 10001)");
  // The key error gives only the length, so a 64-character key with a "g" in it reads "got
  // len=64". The limits of 2048 and 256 bytes are inclusive, as the last case shows.
  struct Case {
    ContactEntry e;
    std::string text;
  } cases[] = {
      {{std::string(63, 'a')}, "invalid input: contact pubkey must be exactly 64 hex chars, got len=63"},
      {{std::string(63, 'a') + "g"}, "invalid input: contact pubkey must be exactly 64 hex chars, got len=64"},
      {{b, std::string(2049, 'r'), {}}, "invalid input: relay_url exceeds 2048 bytes (got 2049)"},
      {{b, std::string(2048, 'r'), std::string(257, 'p')}, "invalid input: petname exceeds 256 bytes (got 257)"},
      {{b, std::string(2048, 'r'), std::string(256, 'p')}, "<ok>"},
  };
  for (const auto& c : cases) {
    std::vector<ContactEntry> one{c.e};
    EXPECT_EQ(error_text(build_contact_list(one)), c.text);
  }
}

TEST(CustomEmojiSetTest, NormalisesAndRefusesDuplicates) {
  // Shortcodes lose their surrounding colons and are lower-cased, so ":Party:" becomes "party".
  // The entries keep the order they were given in.
  std::vector<CustomEmoji> set{{"Wave", "https://x/w.png"}, {":Party:", "http://x/p.gif"}};
  auto t = build_custom_emoji_set(set);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, 30030);
  EXPECT_EQ(t->tags, (Tags{{"d", "tw:custom-emoji"}, {"emoji", "wave", "https://x/w.png"},
                           {"emoji", "party", "http://x/p.gif"}}));
  // "Wave" and ":wave:" meet as "wave" only after normalising. Unlike a repeated contact, a
  // repeated shortcode is refused, not merged.
  std::vector<CustomEmoji> dup{{"Wave", "https://x/w.png"}, {":wave:", "https://x/w2.png"}};
  EXPECT_EQ(error_text(build_custom_emoji_set(dup)), "invalid input: duplicate emoji shortcode: wave");
  std::vector<CustomEmoji> bad_url{{"ok", "x"}};
  EXPECT_EQ(error_text(build_custom_emoji_set(bad_url)),
            "invalid input: emoji image URL must start with http:// or https://");
  // An empty set is valid and still carries its "d" tag.
  EXPECT_EQ(build_custom_emoji_set({})->tags, (Tags{{"d", "tw:custom-emoji"}}));
}
