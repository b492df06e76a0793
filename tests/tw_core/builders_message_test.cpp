// Message, reaction, diff, forum, note and canvas builders.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "tw_core/builders_message.hpp"

using namespace tw_sdk;
using namespace tw_sdk::builders;
using tw_core_test::channel;
using tw_core_test::error_text;
using tw_core_test::hex_of;
using tw_core_test::id_of;
using tw_core_test::kChannelText;

namespace {

// Checks the events that the builders return: their kind, content, self-mention flag and exact tag
// list, plus the error text for rejected input. Tag lists are compared as whole ordered sequences,
// so a builder that emits the right tags in another order fails here. Tests share fixed values
// from the test utilities, with the numbered ids rendered through a hex helper to form the
// expected tags. This helper shortens the plain message cases by passing no broadcast, attachments
// or emoji; tests that need those call the builder directly. Mentions are passed as a non-owning
// span, so the caller's vector must outlive the call.
SdkResult<EventTemplate> message(std::string_view content, std::span<const std::string> mentions = {},
                                 std::optional<ThreadRef> thread = std::nullopt) {
  return build_message(channel(), content, thread, mentions, false, {}, {});
}

}  // namespace

// The limit is inclusive: 65536 bytes pass and 65537 fail. The error exposes the limit and actual
// size as numbers as well as in its text, so both forms must stay in step.
TEST(MessageBuilderTest, ContentLimitAtBoundary) {
  auto ok = message(std::string(65536, 'x'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, 9);
  auto too_big = message(std::string(65537, 'x'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), SdkError::Kind::ContentTooLarge);
  EXPECT_EQ(too_big.error().max(), 65536u);
  EXPECT_EQ(too_big.error().got(), 65537u);
  EXPECT_EQ(too_big.error().message(), "content exceeds maximum size of 65536 bytes (got 65537)");
}

TEST(MessageBuilderTest, MentionsDeduplicateCaseInsensitivelyAndCap) {
  std::vector<std::string> mentions;
  mentions.push_back(std::string(64, 'A'));
  // Together with the all-uppercase entry this makes exactly 50 mentions, the largest accepted
  // count. Odd steps add the lowercase key and even steps one ending in a capital, so all 50 are
  // equal once lowercased and collapse into a single tag.
  for (int i = 0; i < 49; ++i) mentions.push_back(i % 2 ? std::string(64, 'a') : std::string(63, 'a') + "A");
  auto ok = message("hi", mentions);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tags, (Tags{{"h", kChannelText}, {"p", std::string(64, 'a')}}));

  // These 51 entries are identical and would deduplicate to one, yet the call fails. The cap
  // therefore applies to the raw list, before duplicates are removed.
  std::vector<std::string> too_many(51, std::string(64, 'a'));
  EXPECT_EQ(error_text(message("hi", too_many)), "too many mentions (max 50)");
  // Format is not checked here.
  std::vector<std::string> odd{"Bob"};
  EXPECT_EQ(message("hi", odd)->tags.back(), (Tag{"p", "bob"}));
}

TEST(MessageBuilderTest, ThreadTags) {
  // When both ids in the thread reference are equal, a single "reply" tag is written instead of a
  // root and reply pair naming the same event.
  auto same = message("x", {}, ThreadRef{id_of(1), id_of(1)});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->tags, (Tags{{"h", kChannelText}, {"e", hex_of(1), "", "reply"}}));
  Tags tags;
  ASSERT_TRUE(thread_tags(ThreadRef{id_of(1), id_of(2)}, tags));
  EXPECT_EQ(tags, (Tags{{"e", hex_of(1), "", "root"}, {"e", hex_of(2), "", "reply"}}));
}

TEST(MessageBuilderTest, FullTagOrder) {
  std::vector<std::string> mentions{std::string(64, 'c')};
  std::vector<Tag> attachments{{"imeta", "url https://x/a.png", "m image/png"}, {"imeta", "url https://x/b"}};
  // Only the first and last entries survive. The second has four elements instead of three, and
  // the third has the right length but a capitalised tag name. Both are dropped without an error,
  // unlike an empty attachment, which fails the whole build.
  std::vector<Tag> emoji{{"emoji", "wave", "https://x/w.png"},
                         {"emoji", "a", "b", "c"},
                         {"Emoji", "a", "b"},
                         {"emoji", "ok", "https://x/ok.png"}};
  auto t = build_message(channel(), "body", ThreadRef{id_of(1), id_of(2)}, mentions, true, attachments, emoji);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->content, "body");
  EXPECT_TRUE(t->keep_self_mentions);
  EXPECT_EQ(t->tags, (Tags{{"h", kChannelText},
                           {"e", hex_of(1), "", "root"},
                           {"e", hex_of(2), "", "reply"},
                           {"p", std::string(64, 'c')},
                           {"broadcast", "1"},
                           {"imeta", "url https://x/a.png", "m image/png"},
                           {"imeta", "url https://x/b"},
                           {"emoji", "wave", "https://x/w.png"},
                           {"emoji", "ok", "https://x/ok.png"}}));
}

TEST(MessageBuilderTest, EmptyAttachmentFails) {
  // The valid first entry shows that checking cannot stop at the head of the list; the empty
  // second tag must still be found.
  std::vector<Tag> attachments{{"imeta", "x"}, {}};
  EXPECT_EQ(error_text(build_message(channel(), "x", std::nullopt, {}, false, attachments, {})),
            "invalid tag: Empty tag");
  EXPECT_EQ(error_text(build_forum_post(channel(), "x", {}, attachments)), "invalid tag: Empty tag");
}

TEST(ReactionBuilderTest, CharacterLimitAndTags) {
  // The reaction limit counts characters, not bytes. Sixty-four of these take 256 bytes and pass,
  // while a 65th is refused, so a check on the string's byte size would break this test.
  std::string eyes = "\xf0\x9f\x91\x80";  // 4 bytes, one character
  std::string sixty_four, sixty_five;
  for (int i = 0; i < 64; ++i) sixty_four += eyes;
  sixty_five = sixty_four + eyes;
  auto ok = build_reaction(id_of(3), sixty_four);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, 7);
  EXPECT_EQ(ok->tags, (Tags{{"e", hex_of(3)}}));
  EXPECT_FALSE(ok->keep_self_mentions);
  EXPECT_EQ(error_text(build_reaction(id_of(3), sixty_five)), "emoji exceeds maximum length of 64 characters");
  // Empty content is accepted and kept as it is, with no default reaction put in its place.
  auto empty = build_reaction(id_of(3), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");

  auto removal = build_remove_reaction(id_of(4));
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->kind, 5);
  EXPECT_EQ(removal->content, "");
  EXPECT_EQ(removal->tags, (Tags{{"e", hex_of(4)}}));
}

TEST(ReactionBuilderTest, CustomEmoji) {
  // The shortcode is lowercased in both places, but its surrounding colons stay in the content and
  // are stripped for the tag. That is also why "::" counts as an empty shortcode below.
  auto t = build_custom_emoji_reaction(id_of(3), ":Party_Parrot:", "https://x/p.gif");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, 7);
  EXPECT_EQ(t->content, ":party_parrot:");
  EXPECT_EQ(t->tags, (Tags{{"e", hex_of(3)}, {"emoji", "party_parrot", "https://x/p.gif"}}));
  // The shortcode is checked before the URL.
  EXPECT_EQ(error_text(build_custom_emoji_reaction(id_of(3), "::", "")),
            "invalid input: emoji shortcode must not be empty");
  EXPECT_EQ(error_text(build_custom_emoji_reaction(id_of(3), "ok", "ftp://x")),
            "invalid input: emoji image URL must start with http:// or https://");
}

TEST(DiffBuilderTest, ChecksInOrder) {
  DiffMeta good{.repo_url = "https://git.example/r", .commit_sha = "abcdef0"};
  // The first rows break several rules at once to fix the order of checks. "limit" also has a bad
  // URL and an empty commit, yet reports size; "scheme" also has a short commit, yet reports the
  // URL. From "sha" on, a row breaks one field, so those rows do not pin the order among the later
  // checks. The uppercase "HTTPS" row shows that the scheme match is case-sensitive, and "abcdef"
  // is one character short of the minimum of seven.
  struct Case {
    std::string name;
    std::size_t content_len;
    DiffMeta meta;
    std::string text;
  } cases[] = {
      {"limit", 61441, DiffMeta{.repo_url = "x", .commit_sha = ""},
       "content exceeds maximum size of 61440 bytes (got 61441)"},
      {"at limit", 61440, good, "<ok>"},
      {"scheme", 1, DiffMeta{.repo_url = "HTTPS://git.example/r", .commit_sha = "x"},
       "invalid diff metadata: repo_url must start with http:// or https://"},
      {"sha", 1, DiffMeta{.repo_url = "http://r", .commit_sha = "abcdef"},
       "invalid diff metadata: commit_sha must be at least 7 hex characters (got \"abcdef\")"},
      {"parent", 1, DiffMeta{.repo_url = "http://r", .commit_sha = "abcdef0", .parent_commit = "xyz"},
       "invalid diff metadata: parent_commit must be at least 7 hex characters (got \"xyz\")"},
      {"branch", 1,
       DiffMeta{.repo_url = "http://r", .commit_sha = "abcdef0", .branch = DiffBranch{"main", ""}},
       "invalid diff metadata: branch requires both source and target to be non-empty"},
      {"pr", 1, DiffMeta{.repo_url = "http://r", .commit_sha = "abcdef0", .pr_number = 0u},
       "invalid diff metadata: pr_number must be positive"},
  };
  for (const auto& c : cases) {
    // A row passes when the error text matches; "<ok>" is what the helper yields for a successful
    // build. The row name is streamed so that a failure inside the loop can be traced to its case.
    EXPECT_EQ(error_text(build_diff_message(channel(), std::string(c.content_len, 'd'), c.meta, std::nullopt)),
              c.text)
        << c.name;
  }
}

TEST(DiffBuilderTest, FullTagOrder) {
  // Designated initialisers must follow the declaration order of the struct's fields, so
  // reordering that struct breaks this code. The tag order is separate: "pr" comes before "l", and
  // "truncated" before "alt".
  DiffMeta meta{.repo_url = "https://git.example/r",
                .commit_sha = "ABCDEF0123",
                .file = "src/a.cpp",
                .parent_commit = "1234567",
                .branch = DiffBranch{"feature", "main"},
                .lang = "cpp",
                .description = "",
                .alt = "alt text",
                .pr_number = 12u,
                .truncated = true};
  auto t = build_diff_message(channel(), "diff", meta, ThreadRef{id_of(1), id_of(1)});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, 40008);
  // The commit keeps its capitals, unlike mentions, which are lowercased. A description that is
  // set but empty still produces a tag. Thread tags come last here, whereas in a message they
  // directly follow the channel tag.
  EXPECT_EQ(t->tags, (Tags{{"h", kChannelText},
                           {"repo", "https://git.example/r"},
                           {"commit", "ABCDEF0123"},
                           {"file", "src/a.cpp"},
                           {"parent-commit", "1234567"},
                           {"branch", "feature", "main"},
                           {"pr", "12"},
                           {"l", "cpp"},
                           {"description", ""},
                           {"truncated", "true"},
                           {"alt", "alt text"},
                           {"e", hex_of(1), "", "reply"}}));
}

TEST(ForumBuilderTest, PostVoteComment) {
  std::vector<std::string> mentions{std::string(64, 'D')};
  std::vector<Tag> attachments{{"imeta", "u"}};
  auto post = build_forum_post(channel(), "p", mentions, attachments);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->kind, 45001);
  EXPECT_TRUE(post->keep_self_mentions);
  EXPECT_EQ(post->tags, (Tags{{"h", kChannelText}, {"p", std::string(64, 'd')}, {"imeta", "u"}}));
  EXPECT_EQ(error_text(build_forum_post(channel(), std::string(65537, 'x'), {}, {})),
            "content exceeds maximum size of 65536 bytes (got 65537)");

  // Direction is carried by the content alone, "+" or "-"; the tags name only the channel and the
  // target event.
  auto up = build_vote(channel(), id_of(5), VoteDirection::Up);
  auto down = build_vote(channel(), id_of(5), VoteDirection::Down);
  EXPECT_EQ(up->content, "+");
  EXPECT_EQ(down->content, "-");
  EXPECT_EQ(down->kind, 45002);
  EXPECT_EQ(down->tags, (Tags{{"h", kChannelText}, {"e", hex_of(5)}}));

  auto comment = build_forum_comment(channel(), "c", ThreadRef{id_of(5), id_of(6)}, mentions, attachments);
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->kind, 45003);
  EXPECT_TRUE(comment->keep_self_mentions);
  EXPECT_EQ(comment->tags, (Tags{{"h", kChannelText},
                                 {"e", hex_of(5), "", "root"},
                                 {"e", hex_of(6), "", "reply"},
                                 {"p", std::string(64, 'd')},
                                 {"imeta", "u"}}));
  // The entries are not plausible keys, but the count is what gets reported, so comments share the
  // mention cap used for messages.
  std::vector<std::string> many(51, "k");
  EXPECT_EQ(error_text(build_forum_comment(channel(), "c", ThreadRef{}, many, {})), "too many mentions (max 50)");
}

TEST(NoteEditCanvasTest, Shapes) {
  // Notes take no channel, so there is no "h" tag. A supplied id becomes one reply tag, and
  // without it the tag list is empty.
  auto reply = build_note("n", id_of(7));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, 1);
  EXPECT_EQ(reply->tags, (Tags{{"e", hex_of(7), "", "reply"}}));
  EXPECT_TRUE(build_note("n", std::nullopt)->tags.empty());
  EXPECT_EQ(error_text(build_note(std::string(65537, 'n'), std::nullopt)),
            "content exceeds maximum size of 65536 bytes (got 65537)");

  auto edit = build_edit(channel(), id_of(8), "new");
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->kind, 40003);
  EXPECT_EQ(edit->content, "new");
  // The edited event is referenced by a bare two-element "e" tag, without the empty slot and
  // marker that thread replies carry.
  EXPECT_EQ(edit->tags, (Tags{{"h", kChannelText}, {"e", hex_of(8)}}));
  EXPECT_FALSE(build_edit(channel(), id_of(8), std::string(65537, 'x')));
  EXPECT_TRUE(build_edit(channel(), id_of(8), std::string(65536, 'x')));

  // This is 5,242,880 bytes, 80 times the message limit. Canvas content must not be run through
  // the size check that notes, messages and edits use.
  std::string big(5 * 1024 * 1024, 'c');
  auto canvas = build_set_canvas(channel(), big);
  ASSERT_TRUE(canvas);
  EXPECT_EQ(canvas->kind, 40100);
  EXPECT_EQ(canvas->content.size(), big.size());
  EXPECT_EQ(canvas->tags, (Tags{{"h", kChannelText}}));
}
