// Repository announcements, patches, pull requests, issues, status events
// and issue assignment notes.
#include "tw_core/builders_git.hpp"

#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "platform/utf8.hpp"
#include "test_util.hpp"

using namespace tw_sdk;
using namespace tw_sdk::builders;
using tw_core_test::error_text;

namespace {

using Strings = std::vector<std::string>;

// Upper- and lower-case twins of the same values show which fields a builder lower-cases. Public
// keys and event ids are folded to lower case; commit ids keep the case they came in.
const std::string kOwnerUpper(64, 'A');
const std::string kOwner(64, 'a');
const std::string kCoord = "30617:" + kOwner + ":repo";
// The owner is upper case here while kCoord is lower case, so each expected "a" tag also checks
// that the owner key was folded.
const GitRepoCoord kRepo{kOwnerUpper, "repo"};
const std::string kSha1(40, 'c');
const std::string kSha1Upper(40, 'C');
const std::string kSha256(64, 'd');
const std::string kId(64, 'e');
const std::string kIdUpper(64, 'E');
const std::string kKey1(64, '1');
const std::string kKey2(64, '2');

// The value must arrive already quoted and escaped. Adding the quotes here would hide how the code
// under test escapes a value that itself contains a quote.
std::string commit_error(std::string_view label, std::string_view quoted_value) {
  return "invalid input: " + std::string(label) +
         " must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got " +
         std::string(quoted_value) + ")";
}

}  // namespace

TEST(RepoIdTest, Checks) {
  // Some ids break two rules to pin the order of the checks: 65 slashes report the length, not the
  // characters, and "..." reports the leading dot, not the "..". A single trailing dot is allowed.
  // error_text gives "<ok>" for a success, so good and bad cases share one table.
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"repo", "<ok>"},
      {"A.b_c-9", "<ok>"},
      {std::string(64, 'r'), "<ok>"},
      {"", "invalid input: repo_id must not be empty"},
      {std::string(65, '/'), "invalid input: repo_id exceeds 64 characters (got 65)"},
      {"a/b", "invalid input: repo_id may only contain [a-zA-Z0-9._-]"},
      {"caf\xC3\xA9", "invalid input: repo_id may only contain [a-zA-Z0-9._-]"},
      {".hidden", "invalid input: repo_id must not start with a dot"},
      {"...", "invalid input: repo_id must not start with a dot"},
      {"a..b", "invalid input: repo_id must not contain '..'"},
      {"a.b.", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(check_repo_id(c.id)), c.want) << c.id;
}

TEST(GitRepoCoordTest, Text) {
  EXPECT_EQ(*kRepo.to_a_tag_value(), kCoord);
  // Both parts are wrong here, and the owner is reported because it is checked before the repo id.
  EXPECT_EQ(error_text(GitRepoCoord{"abc", ""}.to_a_tag_value()),
            "invalid input: repo owner must be a 64-character hex pubkey");
  EXPECT_EQ(error_text(GitRepoCoord{kOwner, "a..b"}.to_a_tag_value()), "invalid input: repo_id must not contain '..'");
}

TEST(CommitHexTest, Lengths) {
  // Only the two full lengths pass, in either letter case. The failing list takes one character
  // either side of 40 and 64, so abbreviated ids are refused, along with a non-hex letter and the
  // empty string.
  for (const std::string& ok : {kSha1, kSha1Upper, kSha256, std::string(64, 'F')}) {
    EXPECT_TRUE(check_commit_hex(ok, "commit")) << ok;
  }
  for (const std::string& bad : {std::string(39, 'c'), std::string(41, 'c'), std::string(63, 'c'), std::string(65, 'c'),
                                 std::string(40, 'g'), std::string()}) {
    EXPECT_EQ(error_text(check_commit_hex(bad, "merge_base")), commit_error("merge_base", "\"" + bad + "\""));
  }
  // A quote inside the value comes back escaped, so the end of the quoted value in the message
  // stays unambiguous.
  EXPECT_EQ(error_text(check_commit_hex("a\"b", "euc")), commit_error("euc", "\"a\\\"b\""));
}

TEST(RepoAnnouncementTest, TagOrder) {
  Strings clones{"https://git/a.git", "ssh://b"};
  Strings relays{"wss://r1", "ws://r2"};
  // Clone URLs share one tag, and so do relays, with one value per entry. The name is set but
  // empty and still gets its tag, which is different from leaving it out.
  auto t = build_repo_announcement("repo", "", "Desc", clones, "https://web", relays);
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(t->kind, 30617);
  EXPECT_EQ(t->content, "");
  EXPECT_EQ(t->tags, (Tags{{"d", "repo"},
                           {"name", ""},
                           {"description", "Desc"},
                           {"clone", "https://git/a.git", "ssh://b"},
                           {"web", "https://web"},
                           {"relays", "wss://r1", "ws://r2"}}));
  // With nothing optional given only the "d" tag is left; empty lists add no "clone" or "relays"
  // tag.
  auto bare = build_repo_announcement("repo", std::nullopt, std::nullopt, {}, std::nullopt, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->tags, (Tags{{"d", "repo"}}));
}

TEST(RepoAnnouncementTest, Limits) {
  // The lambda takes owning strings so that a case can pass temporaries. The views made from them
  // stay valid because the builder runs, and its result becomes text, before the lambda returns.
  auto build = [](std::string id, std::optional<std::string> name, std::optional<std::string> desc, Strings clones,
                  std::optional<std::string> web, Strings relays) {
    std::optional<std::string_view> n, d, w;
    if (name) n = *name;
    if (desc) d = *desc;
    if (web) w = *web;
    return error_text(build_repo_announcement(id, n, d, clones, w, relays));
  };
  const auto none = std::nullopt;
  // The oversized lists also hold bad entries, six empty clone URLs and eleven relays with the
  // wrong scheme, to show that the count is checked before the entries.
  Strings five(5, "u"), six(6, "");
  Strings ten(10, "wss://r"), eleven(11, "http://x");
  EXPECT_EQ(build("r", std::string(128, 'n'), std::string(1024, 'd'), five, "http://", ten), "<ok>");
  // The name is also one character too long, but the repo id is checked first.
  EXPECT_EQ(build("", std::string(129, 'n'), none, {}, none, {}), "invalid input: repo_id must not be empty");
  EXPECT_EQ(build("r", std::string(129, 'n'), none, {}, none, {}),
            "invalid input: name exceeds 128 characters (got 129)");
  EXPECT_EQ(build("r", none, std::string(1025, 'd'), {}, none, {}),
            "invalid input: description exceeds 1024 characters (got 1025)");
  EXPECT_EQ(build("r", none, none, six, none, {}), "invalid input: too many clone_urls (max 5, got 6)");
  EXPECT_EQ(build("r", none, none, {"ok", ""}, none, {}), "invalid input: clone_url must not be empty");
  EXPECT_EQ(build("r", none, none, {std::string(512, 'u')}, none, {}), "<ok>");
  EXPECT_EQ(build("r", none, none, {std::string(513, 'u')}, none, {}),
            "invalid input: clone_url exceeds 512 characters (got 513)");
  EXPECT_EQ(build("r", none, none, {}, "", {}),
            "invalid input: web_url must start with http:// or https:// (got \"\")");
  EXPECT_EQ(build("r", none, none, {}, "HTTPS://x", {}),
            "invalid input: web_url must start with http:// or https:// (got \"HTTPS://x\")");
  EXPECT_EQ(build("r", none, none, {}, "https://" + std::string(504, 'w'), {}), "<ok>");
  EXPECT_EQ(build("r", none, none, {}, "https://" + std::string(505, 'w'), {}),
            "invalid input: web_url exceeds 512 characters (got 513)");
  EXPECT_EQ(build("r", none, none, {}, none, eleven), "invalid input: too many relays (max 10, got 11)");
  // The first relay passes as a bare scheme, so the error must come from the second: each entry is
  // checked, not just the first.
  EXPECT_EQ(build("r", none, none, {}, none, {"ws://", "https://relay"}),
            "invalid input: relay must start with ws:// or wss:// (got \"https://relay\")");
  EXPECT_EQ(build("r", none, none, {}, none, {"wss://" + std::string(250, 'r')}), "<ok>");
  EXPECT_EQ(build("r", none, none, {}, none, {"wss://" + std::string(251, 'r')}),
            "invalid input: relay exceeds 256 characters (got 257)");
}

TEST(RepoAnnouncementTest, WithTags) {
  // Tags named "d" are dropped, even the one without a value, and a new "d" tag with the given id
  // goes first. The empty tag must survive, so the filter has to test for it before reading a
  // tag's name. "D" stays because names are compared with case.
  Tags tags{{"tw-protect", "refs/heads/main", "no-delete"}, {"d", "old"}, {}, {"d"}, {"D", "kept"}};
  auto t = build_repo_announcement_with_tags("new-id", "hello", tags);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, 30617);
  EXPECT_EQ(t->content, "hello");
  EXPECT_EQ(t->tags, (Tags{{"d", "new-id"}, {"tw-protect", "refs/heads/main", "no-delete"}, {}, {"D", "kept"}}));
  // The id is checked here too, under the same rules as in build_repo_announcement.
  EXPECT_EQ(error_text(build_repo_announcement_with_tags("a/b", "", tags)),
            "invalid input: repo_id may only contain [a-zA-Z0-9._-]");
}

TEST(GitPatchTest, FullTagOrder) {
  // The repeated recipient stays repeated, since this builder does not merge duplicates, and the
  // recipients follow the owner's own "p" tag. An empty signature is still written as a tag
  // because the field was set.
  GitPatchMeta meta{.recipients = {kKey1, std::string(64, 'B'), kKey1},
                    .euc = kSha1Upper,
                    .reply_to = kIdUpper,
                    .commit = kSha256,
                    .parent_commit = kSha1,
                    .commit_pgp_sig = "",
                    .committer = GitCommitter{"Ann", "ann@x", "1700000000", "-120"},
                    .root = true};
  auto t = build_git_patch(kRepo, "diff --git a b\n", meta);
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(t->kind, 1617);
  EXPECT_EQ(t->content, "diff --git a b\n");
  // The "r" tag for euc carries a third value, "euc", which separates it from the plain "r" tag
  // that repeats the commit id. The commit ids keep their case, while the key and the reply id are
  // lower-cased.
  EXPECT_EQ(t->tags, (Tags{{"a", kCoord},
                           {"r", kSha1Upper, "euc"},
                           {"p", kOwner},
                           {"p", kKey1},
                           {"p", std::string(64, 'b')},
                           {"p", kKey1},
                           {"e", kId, "", "reply"},
                           {"t", "root"},
                           {"commit", kSha256},
                           {"r", kSha256},
                           {"parent-commit", kSha1},
                           {"commit-pgp-sig", ""},
                           {"committer", "Ann", "ann@x", "1700000000", "-120"}}));

  // Without a commit both the "commit" tag and its matching "r" tag go, but the parent, signature
  // and committer tags do not depend on it and are still written.
  auto no_commit = build_git_patch(kRepo, "x",
                                   GitPatchMeta{.parent_commit = kSha1,
                                                .commit_pgp_sig = "sig",
                                                .committer = GitCommitter{"n", "e", "t", "0"},
                                                .root_revision = true});
  ASSERT_TRUE(no_commit);
  EXPECT_EQ(no_commit->tags, (Tags{{"a", kCoord},
                                   {"p", kOwner},
                                   {"t", "root-revision"},
                                   {"parent-commit", kSha1},
                                   {"commit-pgp-sig", "sig"},
                                   {"committer", "n", "e", "t", "0"}}));
}

TEST(GitPatchTest, Checks) {
  // The defaults are valid, so a case only has to name the part it breaks.
  auto patch = [](std::string content, GitPatchMeta meta = {}, GitRepoCoord repo = kRepo) {
    return error_text(build_git_patch(repo, content, meta));
  };
  const std::string blank =
      "invalid input: patch content must not be empty \xE2\x80\x94 refusing to publish an unappliable patch";
  EXPECT_EQ(patch(""), blank);
  // Blankness is judged by Unicode whitespace, not just ASCII, so an em space does not count as
  // patch content.
  EXPECT_EQ(patch(" \n\t\n\xE2\x80\x83"), blank);    // includes an em space
  EXPECT_EQ(patch(std::string(70000, ' ')), blank);  // blank wins over size
  EXPECT_EQ(patch(std::string(61440, 'x')), "<ok>");
  // A patch may hold 61440 bytes, less than the 65536 allowed for pull request, issue and status
  // text. The error kind is checked as well, since callers can branch on it without reading the
  // message.
  auto big = build_git_patch(kRepo, std::string(61441, 'x'), {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), SdkError::Kind::ContentTooLarge);
  EXPECT_EQ(big.error().message(), "content exceeds maximum size of 61440 bytes (got 61441)");
  EXPECT_EQ(patch("x", {}, GitRepoCoord{"zz", "repo"}), "invalid input: repo owner must be a 64-character hex pubkey");
  EXPECT_EQ(patch("x", {}, GitRepoCoord{kOwner, ".x"}), "invalid input: repo_id must not start with a dot");
  // The optional fields are checked whenever they are set. An empty reply_to or parent_commit is
  // therefore an error and not the same as leaving it out.
  EXPECT_EQ(patch("x", {.euc = "abc"}), commit_error("euc", "\"abc\""));
  EXPECT_EQ(patch("x", {.recipients = {kKey1, "nope"}}), "invalid input: recipient must be a 64-character hex pubkey");
  EXPECT_EQ(patch("x", {.reply_to = ""}), "invalid input: reply_to must be a 64-character hex string");
  // A patch can start a series or start a revised one, but not both; each flag alone adds its own
  // "t" tag.
  EXPECT_EQ(patch("x", {.root = true, .root_revision = true}),
            "invalid input: patch cannot be both --root and --root-revision");
  EXPECT_EQ(patch("x", {.commit = std::string(39, 'c')}), commit_error("commit", "\"" + std::string(39, 'c') + "\""));
  EXPECT_EQ(patch("x", {.parent_commit = ""}), commit_error("parent_commit", "\"\""));
}

TEST(GitPullRequestTest, FullTagOrder) {
  // The loose fields are used on purpose: a subject of one space, an empty label and an empty
  // second clone URL pass and are written as given. The channel id has no hyphens and is upper
  // case, yet the "h" tag must hold the hyphenated lower-case form.
  GitPullRequestMeta meta{.recipients = {kKey2},
                          .subject = " ",
                          .labels = {"bug", ""},
                          .commit = kSha1Upper,
                          .clone_urls = {"https://a", ""},
                          .euc = kSha1,
                          .channel_id = "0F8E4B7A1C2D4E5F8A9B0C1D2E3F4A5B",
                          .branch_name = "feature/x",
                          .merge_base = kSha256,
                          .revision_of = kIdUpper};
  auto t = build_git_pull_request(kRepo, "body", meta);
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(t->kind, 1618);
  EXPECT_EQ(t->content, "body");
  // The euc "r" tag has no "euc" marker here, unlike the one on a patch, and the tip commit goes
  // into "c" with no extra "r" tag. revision_of becomes a lower-case "e" tag at the end.
  EXPECT_EQ(t->tags, (Tags{{"a", kCoord},
                           {"r", kSha1},
                           {"p", kOwner},
                           {"p", kKey2},
                           {"subject", " "},
                           {"t", "bug"},
                           {"t", ""},
                           {"c", kSha1Upper},
                           {"h", "0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b"},
                           {"clone", "https://a", ""},
                           {"branch-name", "feature/x"},
                           {"merge-base", kSha256},
                           {"e", kId}}));

  // Subject, commit and one clone URL are the least a pull request needs; the body may be empty.
  auto minimal = build_git_pull_request(kRepo, "", {.subject = "s", .commit = kSha1, .clone_urls = {"u"}});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->tags, (Tags{{"a", kCoord}, {"p", kOwner}, {"subject", "s"}, {"c", kSha1}, {"clone", "u"}}));
}

TEST(GitPullRequestTest, Checks) {
  auto pr = [](GitPullRequestMeta meta, std::string content = "") {
    return error_text(build_git_pull_request(kRepo, content, meta));
  };
  // The base case sits exactly on the subject limit, so it checks the inclusive bound while
  // serving as the valid start for the others.
  GitPullRequestMeta ok{.subject = std::string(256, 's'), .commit = kSha1, .clone_urls = {"u"}};
  EXPECT_EQ(pr(ok, std::string(65536, 'c')), "<ok>");
  EXPECT_EQ(pr(ok, std::string(65537, 'c')), "content exceeds maximum size of 65536 bytes (got 65537)");
  // Each change is made to a fresh copy, so a case cannot leak into the next one and breaks only
  // what its lambda touches.
  auto with = [&](auto change) {
    GitPullRequestMeta m = ok;
    change(m);
    return pr(m);
  };
  EXPECT_EQ(with([](auto& m) { m.subject = ""; }), "invalid input: subject must not be empty");
  EXPECT_EQ(with([](auto& m) { m.subject = std::string(257, 's'); }),
            "invalid input: subject exceeds 256 characters (got 257)");
  // The commit is checked before the clone URLs.
  EXPECT_EQ(with([](auto& m) {
              m.commit = "bad";
              m.clone_urls.clear();
            }),
            commit_error("commit", "\"bad\""));
  EXPECT_EQ(with([](auto& m) { m.clone_urls.clear(); }),
            "invalid input: a pull request needs at least one --clone url where the tip commit can be fetched");
  EXPECT_EQ(with([](auto& m) { m.euc = ""; }), commit_error("euc", "\"\""));
  EXPECT_EQ(with([](auto& m) { m.recipients = {"x"}; }), "invalid input: recipient must be a 64-character hex pubkey");
  // What follows the prefix comes from the UUID parser. The test fixes only the prefix and that
  // some reason follows, so the parser's wording can change freely.
  auto bad_uuid = with([](auto& m) { m.channel_id = "not-a-uuid"; });
  EXPECT_TRUE(bad_uuid.starts_with("invalid input: channel_id must be a valid UUID: ")) << bad_uuid;
  EXPECT_GT(bad_uuid.size(), std::string("invalid input: channel_id must be a valid UUID: ").size());
  // 40 characters plus one make 41, which is neither full length. The next case uses a valid
  // SHA-1, which is still too short for revision_of because that names a 64-character event id.
  EXPECT_EQ(with([](auto& m) { m.merge_base = kSha1 + "0"; }), commit_error("merge_base", "\"" + kSha1 + "0\""));
  EXPECT_EQ(with([](auto& m) { m.revision_of = kSha1; }),
            "invalid input: revision_of must be a 64-character hex string");
}

TEST(GitPrUpdateTest, TagOrderAndChecks) {
  // The pull request's id and author go into upper-case "E" and "P" tags, apart from the
  // lower-case "p" tags used for the owner and recipients. Both values are lower-cased, while
  // merge_base keeps its case.
  GitPrUpdateMeta meta{.recipients = {kKey1},
                       .pr_event = kIdUpper,
                       .pr_author = std::string(64, 'F'),
                       .commit = kSha256,
                       .clone_urls = {"https://a", "https://b"},
                       .euc = kSha1,
                       .merge_base = kSha1Upper};
  auto t = build_git_pr_update(kRepo, "moved", meta);
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(t->kind, 1619);
  EXPECT_EQ(t->content, "moved");
  EXPECT_EQ(t->tags, (Tags{{"a", kCoord},
                           {"r", kSha1},
                           {"p", kOwner},
                           {"p", kKey1},
                           {"E", kId},
                           {"P", std::string(64, 'f')},
                           {"c", kSha256},
                           {"clone", "https://a", "https://b"},
                           {"merge-base", kSha1Upper}}));

  auto with = [&](auto change) {
    GitPrUpdateMeta m = meta;
    change(m);
    return error_text(build_git_pr_update(kRepo, "", m));
  };
  EXPECT_EQ(error_text(build_git_pr_update(kRepo, std::string(65537, 'c'), meta)),
            "content exceeds maximum size of 65536 bytes (got 65537)");
  // This case and the two after it each break two fields and expect the error of the earlier one,
  // which fixes the order: pr_event, pr_author, commit, clone URLs.
  EXPECT_EQ(with([](auto& m) {
              m.pr_event = "x";
              m.pr_author = "y";
            }),
            "invalid input: pr_event must be a 64-character hex string");
  EXPECT_EQ(with([](auto& m) {
              m.pr_author = "y";
              m.commit = "";
            }),
            "invalid input: pr_author must be a 64-character hex pubkey");
  EXPECT_EQ(with([](auto& m) {
              m.commit = "";
              m.clone_urls.clear();
            }),
            commit_error("commit", "\"\""));
  EXPECT_EQ(with([](auto& m) { m.clone_urls.clear(); }),
            "invalid input: a pull request update needs at least one --clone url where the tip commit can be fetched");
  EXPECT_EQ(with([](auto& m) { m.merge_base = "z"; }), commit_error("merge_base", "\"z\""));
}

TEST(GitIssueTest, TagOrderAndChecks) {
  // Recipients keep the given order and come before the subject, with the labels last. A subject
  // of three spaces passes because only an empty one is refused.
  auto t = build_git_issue(kRepo, "   ", "It broke", {.labels = {"bug", ""}, .recipients = {kKey2, kKey1}});
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(t->kind, 1621);
  EXPECT_EQ(t->content, "It broke");
  EXPECT_EQ(
      t->tags,
      (Tags{{"a", kCoord}, {"p", kOwner}, {"p", kKey2}, {"p", kKey1}, {"subject", "   "}, {"t", "bug"}, {"t", ""}}));

  // Wrong in both owner and id, this repo shows what is checked before it: content over the limit
  // is reported first, then the subject, and only then the repo owner.
  GitRepoCoord bad_repo{"x", ""};
  EXPECT_EQ(error_text(build_git_issue(bad_repo, "", "", {})), "invalid input: subject must not be empty");
  EXPECT_TRUE(build_git_issue(kRepo, std::string(256, 's'), std::string(65536, 'c'), {}));
  EXPECT_EQ(error_text(build_git_issue(kRepo, std::string(257, 's'), "", {})),
            "invalid input: subject exceeds 256 characters (got 257)");
  EXPECT_EQ(error_text(build_git_issue(bad_repo, "", std::string(65537, 'c'), {})),
            "content exceeds maximum size of 65536 bytes (got 65537)");
  EXPECT_EQ(error_text(build_git_issue(bad_repo, "s", "", {})),
            "invalid input: repo owner must be a 64-character hex pubkey");
  // The first recipient is valid, so the error shows that the later ones are checked too.
  EXPECT_EQ(error_text(build_git_issue(kRepo, "s", "", {.recipients = {kOwner, "Q"}})),
            "invalid input: recipient must be a 64-character hex pubkey");
}

TEST(GitIssueTest, SignerOwnerLosesOwnPTag) {
  auto key = nostr::SecretKey::generate();
  // The signer owns the repo, so the template starts with a "p" tag for the signer's own key.
  // Signing drops that tag, but the "a" tag with the same key inside it must stay, as must the
  // other recipient.
  GitRepoCoord mine{key.public_key_hex(), "repo"};
  auto t = build_git_issue(mine, "s", "", {.recipients = {kKey1}});
  ASSERT_TRUE(t);
  nostr::Event ev = sign_template(*t, key, 1700000000);
  EXPECT_EQ(ev.tags, (Tags{{"a", "30617:" + key.public_key_hex() + ":repo"}, {"p", kKey1}, {"subject", "s"}}));
}

TEST(GitSigningTest, NoGitTemplateKeepsTheSignersPTag) {
  // The signer as repository owner, recipient or assignee: its "p" tag goes,
  // every other tag stays in place.
  auto key = nostr::SecretKey::generate();
  const std::string me = key.public_key_hex();
  // The upper-case form checks that the templates fold keys to lower case. Otherwise the signer's
  // tag would not match the signer's own key and would outlive signing.
  const std::string me_upper = platform::utf8::to_ascii_upper(me);
  GitRepoCoord mine{me_upper, "repo"};
  struct Case {
    const char* what;
    SdkResult<EventTemplate> t;
  } cases[] = {
      {"patch", build_git_patch(mine, "diff", {.recipients = {kKey1, me_upper}})},
      {"pull request", build_git_pull_request(mine, "", {.recipients = {me}, .subject = "s", .commit = kSha1,
                                                         .clone_urls = {"u"}})},
      {"update", build_git_pr_update(mine, "", {.recipients = {kKey1}, .pr_event = kId, .pr_author = me,
                                                .commit = kSha1, .clone_urls = {"u"}})},
      {"status", build_git_status(GitStatusKind::Open, "", {.root_event = kId, .recipients = {me_upper, kKey1}})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.t) << c.what << ": " << error_text(c.t);
    // This flag on the template decides what sign_template does with the signer's own "p" tag, and
    // the git builders listed above leave it off.
    EXPECT_FALSE(c.t->keep_self_mentions) << c.what;
    Tags expected;
    // The expected list is the template without "p" tags that name the signer. The comparison is
    // on lower-case "p", so the update's "P" tag, whose author is also the signer, has to stay.
    for (const Tag& tag : c.t->tags) {
      if (!(tag.size() >= 2 && tag[0] == "p" && tag[1] == me)) expected.push_back(tag);
    }
    // Without this check a template that never named the signer would pass even if signing removed
    // nothing.
    ASSERT_LT(expected.size(), c.t->tags.size()) << c.what << ": the template names the signer";
    EXPECT_EQ(sign_template(*c.t, key, 1).tags, expected) << c.what;
  }
  // An assignment note names its assignees for the reader: the signer's own
  // "p" tag stays, or a self-assignment would assign no one.
  auto note = build_git_issue_assignment(kRepo, kId, Strings{me_upper}, "");
  ASSERT_TRUE(note) << error_text(note);
  EXPECT_TRUE(note->keep_self_mentions);
  // With the flag set signing leaves the tags exactly as built, including the signer's own.
  EXPECT_EQ(sign_template(*note, key, 1).tags, note->tags);
}

TEST(GitAppliedPatchRefTest, Parse) {
  const std::string key(64, 'A');
  const std::string key_lc(64, 'a');
  using R = GitAppliedPatchRef;
  struct Case {
    std::string text;
    R want;
  } cases[] = {
      {"abc", R{"abc", std::nullopt, std::nullopt}},
      {"", R{"", std::nullopt, std::nullopt}},
      {"abc:wss://relay", R{"abc", "wss://relay", std::nullopt}},
      {"abc:wss://relay:7447", R{"abc", "wss://relay:7447", std::nullopt}},
      {"abc:wss://relay:7447:" + key, R{"abc", "wss://relay:7447", key_lc}},
      {"abc:wss://relay:" + key, R{"abc", "wss://relay", key_lc}},
      {"abc::" + key, R{"abc", "", key_lc}},
      {"abc:" + key, R{"abc", key, std::nullopt}},
      {"abc:", R{"abc", "", std::nullopt}},
      {"abc:wss://r:" + std::string(63, 'a'), R{"abc", "wss://r:" + std::string(63, 'a'), std::nullopt}},
      {"abc:wss://r:" + std::string(65, 'a'), R{"abc", "wss://r:" + std::string(65, 'a'), std::nullopt}},
      {"abc:wss://r:" + std::string(64, 'g'), R{"abc", "wss://r:" + std::string(64, 'g'), std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(GitAppliedPatchRef::parse(c.text), c.want) << c.text;
}

TEST(GitStatusTest, KindsAndTagOrder) {
  // The four states differ only in kind. With just a root event set, the one tag is its "e" tag,
  // lower-cased and marked "root".
  for (auto [status, kind] : {std::pair{GitStatusKind::Open, 1630},
                              {GitStatusKind::Merged, 1631},
                              {GitStatusKind::Closed, 1632},
                              {GitStatusKind::Draft, 1633}}) {
    auto t = build_git_status(status, "", {.root_event = kIdUpper});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kind, kind);
    EXPECT_EQ(t->tags, (Tags{{"e", kId, "", "root"}}));
  }

  // The four patch references cover each shape a "q" tag can take: id alone, id and relay, an
  // empty relay holding the place before a key, and a trailing colon that leaves an empty relay
  // value.
  GitStatusMeta meta{
      .root_event = kId,
      .recipients = {std::string(64, 'B'), kKey1},
      .applied_patches = {GitAppliedPatchRef::parse(kIdUpper), GitAppliedPatchRef::parse(kId + ":wss://r:1"),
                          GitAppliedPatchRef::parse(kId + "::" + std::string(64, 'C')),
                          GitAppliedPatchRef::parse(kId + ":")},
      .applied_as_commits = {kSha1, kSha256},
      .accepted_revision_root = std::string(64, '9'),
      .repo = kRepo,
      .euc = kSha1Upper,
      .merge_commit = kSha1};
  auto t = build_git_status(GitStatusKind::Merged, "merged it", meta);
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(t->kind, 1631);
  EXPECT_EQ(t->content, "merged it");
  // The merge commit and the applied commits each repeat as "r" tags, and nothing is merged: kSha1
  // is both the merge commit and the first applied one, so it appears twice. A status adds no "p"
  // tag for the repo owner, only for its recipients.
  EXPECT_EQ(t->tags, (Tags{{"e", kId, "", "root"},
                           {"e", std::string(64, '9'), "", "reply"},
                           {"p", std::string(64, 'b')},
                           {"p", kKey1},
                           {"a", kCoord},
                           {"r", kSha1Upper},
                           {"q", kId},
                           {"q", kId, "wss://r:1"},
                           {"q", kId, "", std::string(64, 'c')},
                           {"q", kId, ""},
                           {"merge-commit", kSha1},
                           {"r", kSha1},
                           {"applied-as-commits", kSha1, kSha256},
                           {"r", kSha1},
                           {"r", kSha256}}));
}

TEST(GitStatusTest, Checks) {
  auto status = [](GitStatusKind s, GitStatusMeta meta, std::string content = "") {
    return error_text(build_git_status(s, content, meta));
  };
  using K = GitStatusKind;
  // Each of the three fields is enough on its own to trigger this error, as the Closed, Draft and
  // Open cases below show one by one.
  const std::string merged_only =
      "invalid input: applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved status";
  // The root event is bad as well, but the content size is checked first.
  EXPECT_EQ(status(K::Open, {.root_event = "x"}, std::string(65537, 'c')),
            "content exceeds maximum size of 65536 bytes (got 65537)");
  EXPECT_EQ(status(K::Open, {.root_event = ""}), "invalid input: root_event must be a 64-character hex string");
  EXPECT_EQ(status(K::Open, {.root_event = kId, .accepted_revision_root = "x"}),
            "invalid input: accepted_revision_root must be a 64-character hex string");
  EXPECT_EQ(status(K::Open, {.root_event = kId, .recipients = {"x"}}),
            "invalid input: recipient must be a 64-character hex pubkey");
  EXPECT_EQ(status(K::Open, {.root_event = kId, .repo = GitRepoCoord{kOwner, ""}}),
            "invalid input: repo_id must not be empty");
  EXPECT_EQ(status(K::Open, {.root_event = kId, .euc = "e"}), commit_error("euc", "\"e\""));
  EXPECT_EQ(status(K::Closed, {.root_event = kId, .applied_patches = {GitAppliedPatchRef::parse(kId)}}), merged_only);
  EXPECT_EQ(status(K::Draft, {.root_event = kId, .merge_commit = kSha1}), merged_only);
  EXPECT_EQ(status(K::Open, {.root_event = kId, .applied_as_commits = {kSha1}}), merged_only);
  // GitAppliedPatchRef::parse accepts "nope" as an id, so the builder has to be the one that
  // checks it.
  EXPECT_EQ(status(K::Merged, {.root_event = kId, .applied_patches = {GitAppliedPatchRef::parse("nope")}}),
            "invalid input: applied_patch must be a 64-character hex string");
  // Built by hand because parse yields a key only together with a relay, even an empty one. In the
  // "q" tag the key comes after the relay, so a key alone would land in the relay's place.
  EXPECT_EQ(status(K::Merged, {.root_event = kId, .applied_patches = {GitAppliedPatchRef{kId, std::nullopt, kKey1}}}),
            "invalid input: applied_patch pubkey hint requires a relay-url hint");
  EXPECT_EQ(status(K::Merged, {.root_event = kId, .applied_patches = {GitAppliedPatchRef{kId, "r", "bad"}}}),
            "invalid input: applied_patch pubkey must be a 64-character hex pubkey");
  EXPECT_EQ(status(K::Merged, {.root_event = kId, .merge_commit = ""}), commit_error("merge_commit", "\"\""));
  // The label in the message is the singular "applied_as_commit", since it speaks of the one bad
  // entry and not of the list.
  EXPECT_EQ(status(K::Merged, {.root_event = kId, .applied_as_commits = {kSha1, "x"}}),
            commit_error("applied_as_commit", "\"x\""));
}

TEST(GitAssignmentTest, TagsAndEntryPoints) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  // Assignees are lower-cased, merged and sorted: c, a, B, b becomes a, b, c. The same set of
  // people therefore gives the same tags whatever order the caller used.
  Strings given{c, a, std::string(64, 'B'), b};
  auto t = build_git_issue_assignment(kRepo, kIdUpper, given, "note");
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(t->kind, 1);
  EXPECT_EQ(t->content, "note");
  EXPECT_EQ(t->tags, (Tags{{"e", kId, "", "root"}, {"a", kCoord}, {"p", a}, {"p", b}, {"p", c}, {"t", "assignment"}}));

  auto un = build_git_issue_unassignment(kRepo, kId, Strings{b}, "");
  ASSERT_TRUE(un);
  EXPECT_EQ(un->tags.back(), (Tag{"t", "unassignment"}));

  // The earlier operation's id goes last, after the "t" tag, and is lower-cased like other event
  // ids.
  auto with_prior = build_git_issue_assignment_with_prior(kRepo, kId, Strings{b}, "", std::string(64, 'F'));
  ASSERT_TRUE(with_prior);
  EXPECT_EQ(
      with_prior->tags,
      (Tags{{"e", kId, "", "root"}, {"a", kCoord}, {"p", b}, {"t", "assignment"}, {"prior", std::string(64, 'f')}}));
  // At index 3 because the root "e" tag, the "a" tag and the single assignee come first; with more
  // assignees it would move along.
  auto un_prior = build_git_issue_unassignment_with_prior(kRepo, kId, Strings{b}, "", std::string(64, 'f'));
  ASSERT_TRUE(un_prior);
  EXPECT_EQ(un_prior->tags[3], (Tag{"t", "unassignment"}));
  EXPECT_EQ(un_prior->tags[4], (Tag{"prior", std::string(64, 'f')}));
}

TEST(GitAssignmentTest, Checks) {
  const std::string a(64, 'a');
  auto assign = [](Strings keys, std::string issue = kId, std::string content = "", GitRepoCoord repo = kRepo) {
    return error_text(build_git_issue_assignment(repo, issue, keys, content));
  };
  // The keys must differ, since equal ones would merge into a single assignee. The last two
  // characters count from 00 to 49, so i = 37 gives a key ending in "37".
  Strings fifty;
  for (int i = 0; i < 50; ++i) {
    std::string k(64, '0');
    k[62] = "0123456789"[i / 10];
    k[63] = "0123456789"[i % 10];
    fifty.push_back(k);
  }
  EXPECT_EQ(assign(fifty), "<ok>");
  // 50 "p" tags plus the "e", "a" and "t" tags make 53.
  EXPECT_EQ(build_git_issue_assignment(kRepo, kId, fifty, "")->tags.size(), 53u);
  // These 51 copies would merge into one assignee, yet they are refused: the count is taken from
  // the list as given, before merging.
  EXPECT_EQ(assign(Strings(51, a)), "invalid input: between 1 and 50 assignees are required");
  EXPECT_EQ(assign({}), "invalid input: between 1 and 50 assignees are required");
  EXPECT_EQ(assign({a}, kId, std::string(65537, 'c')), "content exceeds maximum size of 65536 bytes (got 65537)");
  // The list is empty here and in the next case too, but the issue id and the repo are checked
  // before the number of assignees.
  EXPECT_EQ(assign({}, "x"), "invalid input: issue must be a 64-character hex string");
  EXPECT_EQ(assign({}, kId, "", GitRepoCoord{kOwner, "a/b"}), "invalid input: repo_id may only contain [a-zA-Z0-9._-]");
  EXPECT_EQ(assign({a, "bad", "worse"}), "invalid input: assignee must be a 64-character hex pubkey");
  // An empty prior id is refused, not taken to mean that there is none; callers without one use
  // build_git_issue_assignment instead.
  EXPECT_EQ(error_text(build_git_issue_assignment_with_prior(kRepo, kId, Strings{a}, "", "")),
            "invalid input: prior assignment operation must be a 64-character hex string");

  // The same key in two cases is one assignee.
  auto dup = build_git_issue_assignment(kRepo, kId, Strings{a, std::string(64, 'A')}, "");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->tags, (Tags{{"e", kId, "", "root"}, {"a", kCoord}, {"p", a}, {"t", "assignment"}}));
}
