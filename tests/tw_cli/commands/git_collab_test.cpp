// `tw pr`, `tw issues` and `tw patches` run as processes against the
// loopback relay; the assignment reduction and labels as tables.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "../test_util.hpp"
#include "../tw_process_fixture.hpp"
#include "tw_cli/commands/issues.hpp"

namespace {

using nlohmann::json;

using tw_test::tagj;
using tw_test::make_event;

// Kept in lower case because tests pass upper(kCollabChannel) and expect exactly this spelling
// back in the "h" tag; an upper-case constant would make those comparisons fail.
constexpr const char* kCollabChannel = "8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7";

using tw_cli_test::upper;
// The case of the letter matters: tests pass hex_of('E') and expect hex_of('e') back, which shows
// that an id is lowered. A length of 40 makes a commit SHA, and 63 an id that is one digit short.
std::string hex_of(char c, std::size_t n = 64) { return std::string(n, c); }

class GitCollabTest : public tw_test::TwProcessTest {
 protected:
  // The initializer reads the inherited owner and agent, which exist by then because the base
  // class is constructed first. Commands given att.json run with an attested owner, and att.tag is
  // what their events then carry as the last tag.
  tw_test::Attestation att = tw_test::make_attestation(owner, agent, "");
  // The repository owner is never the signer: signing drops a "p" tag that
  // names the signer.
  tw_test::KeyPair repo_owner = tw_test::seeded_keys(81);
  tw_test::KeyPair third = tw_test::seeded_keys(82);
  // Always built from the lower-case key, so a command given upper(repo_owner.pubkey) must lower
  // it to match. The trailing "r" has to agree with the --repo-id that the tests pass.
  std::string coord() const { return "30617:" + repo_owner.pubkey + ":r"; }
  static json tags_of(const json& e) { return e["tags"]; }
  // Mixed case on purpose: the expected tags hold this same string, so a commit passed to these
  // commands must come through unchanged, unlike pubkeys and event ids, which are lowered.
  const std::string commit = "ABCDEF0123456789abcdef0123456789ABCDEF01";
};

TEST_F(GitCollabTest, PullRequestTagTables) {
  std::string rev = hex_of('E');
  // Upper-case keys and ids check normalization, and the padded " scout " checks that the origin
  // agent name is trimmed before it becomes a tag.
  auto r = tw({"pr", "open", "--repo-owner", upper(repo_owner.pubkey), "--repo-id", "r", "--title", "Fix it", "--body",
               "details", "--commit", commit, "--clone", "a", "--clone", "b", "--branch-name", "fix", "--merge-base",
               commit, "--euc", commit, "--label", "bug", "--label", "ui", "--to", repo_owner.pubkey, "--channel",
               upper(kCollabChannel), "--revision-of", rev},
              att.json, {{"TW_GIT_ORIGIN_AGENT_NAME", " scout "}});
  ASSERT_EQ(r.code, 0) << r.err;
  auto e = posted_event();
  EXPECT_EQ(e["kind"], 1618);
  EXPECT_EQ(e["content"], "details");
  // The comparison covers order as well as content. The owner appears in two "p" tags, once as
  // repository owner and once from --to, without merging. Repeated flags differ: two --clone
  // values share one "clone" tag, while two --label values give two "t" tags.
  json want = tagj({{"a", coord()},         {"r", commit},       {"p", repo_owner.pubkey}, {"p", repo_owner.pubkey},
               {"subject", "Fix it"},   {"t", "bug"},        {"t", "ui"},             {"c", commit},
               {"h", kCollabChannel},   {"clone", "a", "b"}, {"branch-name", "fix"},  {"merge-base", commit},
               {"e", hex_of('e')},      {"tw-origin-agent", "scout"}});
  want.push_back(att.tag);
  EXPECT_EQ(tags_of(e), want);
  // The link repeats the owner as typed, here in upper case, although the "a" tag of the same
  // event holds the lowered key.
  EXPECT_EQ(json::parse(r.out)["link"], "tarnwick://pr?id=" + e["id"].get<std::string>() + "&owner=" +
                                            upper(repo_owner.pubkey) + "&d=r");

  // Clearing the logs before each command makes posted_event() and posted() speak of that command
  // alone.
  relay.clear_logs();
  // No --channel is given here, so the "h" tag must come from the environment variable, lowered
  // like the flag would be. Without an attestation no extra tag follows it.
  auto u = tw({"pr", "update", "--repo-owner", repo_owner.pubkey, "--repo-id", "r", "--pr", upper(rev), "--pr-author",
               upper(third.pubkey), "--commit", commit, "--clone", "a", "--to", repo_owner.pubkey},
              std::nullopt, {{"TW_GIT_ORIGIN_CHANNEL_ID", upper(kCollabChannel)}});
  ASSERT_EQ(u.code, 0) << u.err;
  e = posted_event();
  EXPECT_EQ(e["kind"], 1619);
  EXPECT_EQ(tags_of(e), (tagj({{"a", coord()}, {"p", repo_owner.pubkey}, {"p", repo_owner.pubkey}, {"E", hex_of('e')},
                              {"P", third.pubkey}, {"c", commit}, {"clone", "a"}, {"h", kCollabChannel}})));
  // Compared as raw text, so key order, the lack of spaces and the final newline are all fixed,
  // and an update prints no link.
  EXPECT_EQ(u.out, R"({"accepted":true,"event_id":")" + e["id"].get<std::string>() + R"(","message":""})" "\n");

  relay.clear_logs();
  // One --merge-commit yields both a "merge-commit" and an "r" tag. The owner is named by
  // --repo-owner and by --to but is expected in a single "p" tag, unlike in open and update.
  auto s = tw({"pr", "status", "--pr", rev, "--status", "merged", "--repo-owner", repo_owner.pubkey, "--repo-id", "r",
               "--to", upper(repo_owner.pubkey), "--to", third.pubkey, "--merge-commit", commit});
  ASSERT_EQ(s.code, 0) << s.err;
  e = posted_event();
  EXPECT_EQ(e["kind"], 1631);
  EXPECT_EQ(tags_of(e), (tagj({{"e", hex_of('e'), "", "root"}, {"p", repo_owner.pubkey}, {"p", third.pubkey},
                              {"a", coord()}, {"merge-commit", commit}, {"r", commit}})));

  relay.clear_logs();
  expect_error(tw({"pr", "status", "--pr", rev, "--status", "closed", "--merge-commit", commit}), 1,
               "applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved status");
  // The first fault in the builder's order wins: the clone before the
  // recipient, the recipient before the channel.
  std::vector<std::string> open{"pr", "open", "--repo-owner", repo_owner.pubkey, "--repo-id", "r", "--subject", "S",
                                "--commit", commit, "--to", "bad", "--channel", "nope"};
  expect_error(tw(open), 1, "a pull request needs at least one --clone url where the tip commit can be fetched");
  // Adding the clone removes the first fault and leaves "bad" and "nope" in place, so the next
  // message shows which of those two is checked first.
  open.insert(open.end(), {"--clone", "a"});
  expect_error(tw(open), 1, "recipient must be a 64-character hex pubkey");
  expect_error(tw({"pr", "update", "--repo-owner", repo_owner.pubkey, "--repo-id", "r", "--pr", rev, "--pr-author",
                   third.pubkey, "--commit", commit}),
               1, "a pull request update needs at least one --clone url where the tip commit can be fetched");
  EXPECT_EQ(tw({"pr", "open", "--repo-owner", repo_owner.pubkey, "--repo-id", "r", "--subject", "S", "--commit", commit,
                "--clone", "a", "--body", "x", "--body-file", "y"})
                .code,
            1);
  // Pull requests take "merged" but not "resolved"; for issues it is the other way round. The next
  // check refuses a --repo-owner that comes without its --repo-id.
  EXPECT_EQ(tw({"pr", "status", "--pr", rev, "--status", "resolved"}).code, 1);
  EXPECT_EQ(tw({"pr", "status", "--pr", rev, "--status", "open", "--repo-owner", repo_owner.pubkey}).code, 1);
  // The log was last cleared before the "closed" attempt, so this proves that none of the refused
  // commands since then reached the relay with an event.
  EXPECT_TRUE(posted().empty());

  auto help = tw({"pr", "open", "--help"});
  EXPECT_EQ(help.code, 0);
  // --title is accepted, as the first command shows, but the help text names only --subject.
  EXPECT_NE(help.out.find("--subject"), std::string::npos);
  EXPECT_EQ(help.out.find("--title"), std::string::npos);

  // The relay answers this write with a refusal. The command must still print JSON on its output,
  // but without a link, since no event was accepted that it could point to.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: nope"});
  auto refused = tw({"pr", "open", "--repo-owner", repo_owner.pubkey, "--repo-id", "r", "--subject", "S", "--commit",
                     commit, "--clone", "a"});
  EXPECT_EQ(refused.code, 4);
  EXPECT_FALSE(json::parse(refused.out).contains("link"));
  EXPECT_EQ(refused.error()["message"], "relay rejected event: blocked: nope");
}

TEST_F(GitCollabTest, GetAndListSendCanonicalIds) {
  ASSERT_EQ(tw({"pr", "get", "--event", upper(hex_of('a'))}).code, 0);
  ASSERT_EQ(tw({"issues", "list", "--repo-owner", upper(repo_owner.pubkey), "--repo-id", "r", "--author",
                upper(third.pubkey), "--label", "bug", "--limit", "0"})
                .code,
            0);
  ASSERT_EQ(tw({"patches", "list", "--repo-owner", repo_owner.pubkey, "--repo-id", "r"}).code, 0);
  // Read page by page (an empty page ends each); a list of at most 0 is one request.
  auto f = filters();
  // Exactly three requests for three commands: with nothing stored, each read stops after its
  // first page.
  ASSERT_EQ(f.size(), 3u);
  // nlohmann turns a braced list into an object when every item is a pair that starts with a
  // string, as here; a list such as {1618} stays an array. Changing the shape of an item silently
  // changes the expected type.
  EXPECT_EQ(f[0], (json{{"ids", {hex_of('a')}}, {"kinds", {1618}}, {"limit", 500}}));
  EXPECT_EQ(f[1], (json{{"#a", {coord()}}, {"#t", {"bug"}}, {"authors", {third.pubkey}}, {"kinds", {1621}}, {"limit", 0}}));
  EXPECT_EQ(f[2], (json{{"#a", {coord()}}, {"kinds", {1617}}, {"limit", 500}}));
}

TEST_F(GitCollabTest, ApprovalDecisionTable) {
  std::string pr = hex_of('b');
  std::string c = "0123456789abcdef0123456789abcdef01234567";
  auto note = [&](std::uint64_t at, nostr::Tags tags) { return make_event(owner, 1, "", std::move(tags), at); };
  // The notes are signed by the attested owner, whose key is the only author the approval query
  // asks for.
  auto approve = [&](std::uint64_t at, std::string label = "approval", std::string commit_id = "") {
    return note(at, {{"e", pr}, {"c", commit_id.empty() ? c : commit_id}, {"t", label}});
  };
  // The store is emptied for each run, so a decision can come only from the notes passed in. Empty
  // output is replaced by "{}" so that a failed command is reported by the exit code check instead
  // of a parse exception.
  auto run = [&](std::vector<nostr::Event> notes, std::string commit_arg) {
    relay.clear_store();
    for (auto& n : notes) relay.seed(n);
    auto r = tw({"pr", "approval", "--pr", pr, "--commit", commit_arg}, att.json);
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out.empty() ? "{}" : r.out);
  };

  auto none = run({}, c);
  // Both sides go through the JSON parser, which sorts keys, so this checks the values and the set
  // of fields but not the printed order. With no notes the decision is "none" and the event id is
  // null, not absent.
  EXPECT_EQ(none.dump(), json::parse(R"({"approved":false,"commit":")" + c + R"(","decision":"none",)"
                                     R"("decision_event_id":null,"owner":")" + owner.pubkey + R"(","pr":")" + pr + R"("})")
                             .dump());
  EXPECT_EQ(filters().back(), (json{{"#e", {pr}}, {"#t", {"approval", "changes-requested"}}, {"authors", {owner.pubkey}},
                                    {"kinds", {1}}, {"limit", 500}}));

  auto a100 = approve(100), r200 = approve(200, "changes-requested"), a300 = approve(300);
  // Dated 400, later than the note at 200 it is paired with, so it would win if notes with both
  // labels were counted.
  auto both = note(400, {{"e", pr}, {"c", c}, {"t", "approval"}, {"t", "changes-requested"}});
  // Its first "c" tag names another commit and only the second names c. At 500 it would beat the
  // approval at 300 if any "c" tag were enough.
  auto second_c = note(500, {{"e", pr}, {"c", hex_of('f', 40)}, {"c", c}, {"t", "changes-requested"}});
  auto forged = approve(600, "changes-requested");
  // Changing the content after signing leaves an id that no longer matches the event. The note is
  // dated 600, so it would decide the case if it were not dropped.
  forged.content = "edited";
  auto tie_a = approve(700), tie_b = approve(700, "changes-requested");
  // Ids are hashes over the event and differ with the label, so which note has the greater id is
  // worked out at run time instead of being written into the table.
  const auto& tie_winner = tie_a.id > tie_b.id ? tie_a : tie_b;
  struct Case {
    const char* name;
    std::vector<nostr::Event> notes;
    std::string decision;
    std::string id;
  };
  std::vector<Case> cases{
      {"changes requested after approval", {a100, r200}, "changes-requested", r200.id},
      {"approval after changes requested", {r200, a300}, "approved", a300.id},
      {"both labels ignored", {both, r200}, "changes-requested", r200.id},
      {"only the first c tag counts", {second_c, a300}, "approved", a300.id},
      {"forged note ignored", {forged, a300}, "approved", a300.id},
      {"equal times: the greater id", {tie_a, tie_b}, tie_winner.id == tie_a.id ? "approved" : "changes-requested",
       tie_winner.id},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The commit goes in as upper case and is expected back in lower case: approval normalizes it,
    // where the tags of pr open keep it as typed.
    auto out = run(k.notes, upper(c));
    EXPECT_EQ(out["decision"], k.decision);
    EXPECT_EQ(out["approved"], k.decision == "approved");
    EXPECT_EQ(out["decision_event_id"], k.id);
    EXPECT_EQ(out["commit"], c);
  }
  // Without an attestation there is no owner whose notes could decide, so the command fails with
  // 3; a malformed commit is a usage error and gives 1.
  expect_error(tw({"pr", "approval", "--pr", pr, "--commit", c}), 3,
               "auth error: tw pr approval needs an agent identity with an owner (TW_AUTH_TAG)");
  expect_error(tw({"pr", "approval", "--pr", pr, "--commit", "abc"}, att.json), 1,
               "--commit must be a full 40- or 64-character hex SHA: abc");
}

// Calls the reduction directly, with no process or relay, so ids and authors can be chosen freely
// to force ties and trust cases.
TEST(AssignmentReduction, Table) {
  using namespace tw_cli::commands::issues;
  const std::string issue = hex_of('1'), author = hex_of('a'), owner = hex_of('b'), self = hex_of('c'),
                    other = hex_of('d');
  // The extra tags go after the "p" tags, which lets a case add a "prior", or a second "t" label,
  // to an otherwise well-formed note.
  auto op = [&](std::string id, std::string by, std::uint64_t at, std::string label, std::vector<std::string> who,
                std::vector<nostr::Tag> extra = {}) {
    AssignmentEvent e{std::move(id), std::move(by), {{"e", issue, "", "root"}, {"t", label}}, at};
    for (auto& w : who) e.tags.push_back({"p", w});
    for (auto& t : extra) e.tags.push_back(std::move(t));
    return e;
  };
  // Identifies the trusted first operation that later notes refer to as their prior. In the tie
  // case and the malformed-prior case that operation is an assignment.
  const std::string unassign_id = hex_of('7');
  // Each case checks two results: who is assigned at the end, and for each person the id of the
  // last operation that took effect.
  struct Case {
    const char* name;
    std::vector<AssignmentEvent> events;
    std::set<std::string> assignees;
    std::map<std::string, std::string> latest;
  };
  // The owner's unassignment at 100 makes 77… the latest operation for self. A self-assignment at
  // 200 without a prior changes nothing, although it is newer; naming 77… as prior, even in upper
  // case, makes it count and 88… becomes the latest. With two self-notes at 300 on the same prior,
  // 88… beats 99…, so the smaller id wins, the opposite of the approval tie. A malformed or
  // repeated prior leaves the earlier state standing.
  std::vector<Case> cases{
      {"a third party assigning another leaves no trace", {op("x1", other, 10, "assignment", {self})}, {}, {}},
      {"trusted unassignment, then self-assignment without prior",
       {op(unassign_id, owner, 100, "unassignment", {self}), op(hex_of('8'), self, 200, "assignment", {self})},
       {},
       {{self, unassign_id}}},
      {"trusted unassignment, then self-assignment with that prior",
       {op(unassign_id, owner, 100, "unassignment", {self}),
        op(hex_of('8'), self, 200, "assignment", {self}, {{"prior", upper(unassign_id)}})},
       {self},
       {{self, hex_of('8')}}},
      {"two self-notes with the same prior: the smaller id",
       {op(unassign_id, author, 100, "assignment", {self}),
        op(hex_of('9'), self, 300, "unassignment", {self}, {{"prior", unassign_id}}),
        op(hex_of('8'), self, 300, "assignment", {self}, {{"prior", unassign_id}})},
       {self},
       {{self, hex_of('8')}}},
      {"a 63-hex or doubled prior is skipped",
       {op(unassign_id, owner, 100, "assignment", {self}),
        op(hex_of('8'), self, 200, "unassignment", {self}, {{"prior", hex_of('7', 63)}}),
        op(hex_of('9'), self, 200, "unassignment", {self}, {{"prior", unassign_id}, {"prior", unassign_id}})},
       {self},
       {{self, unassign_id}}},
      {"both labels, or another issue, are skipped",
       {op("y1", owner, 100, "assignment", {other}, {{"t", "unassignment"}}),
        AssignmentEvent{"y2", owner, {{"e", hex_of('2')}, {"t", "assignment"}, {"p", other}}, 100}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner is passed in upper case while the events carry it in lower case, so trust must not
    // depend on the spelling of the key.
    auto state = reduce_assignment_operations(issue, author, upper(owner), c.events);
    EXPECT_EQ(state.assignees, c.assignees);
    EXPECT_EQ(state.latest_operation, c.latest);
  }
}

TEST(AssignmentLabel, ShortFormsAndLimits) {
  using tw_cli::commands::issues::assignment_note_label;
  std::vector<std::string> keys;
  for (char c : std::string("0123456789ab")) keys.push_back(hex_of(c));
  // n must not exceed the 12 keys built above, or the range would run past the end of the vector.
  auto take = [&](std::size_t n) { return std::vector<std::string>(keys.begin(), keys.begin() + n); };
  EXPECT_EQ(*assignment_note_label(take(1), std::nullopt), "00000000\u2026");
  auto eleven = *assignment_note_label(take(11), std::nullopt);
  // Eleven names of 8 digits plus an ellipsis make 99 characters, and ten ", " separators add 20,
  // giving 119. Each ellipsis takes two bytes more than one character, hence 11 * 2.
  EXPECT_EQ(eleven.size(), 119u + 11 * 2);  // "…" is three bytes
  EXPECT_TRUE(eleven.ends_with("aaaaaaaa\u2026"));
  // Twelve names would need 12 * 9 + 11 * 2 = 130 characters, above the 128 allowed for a custom
  // label below. The list therefore stops after ten names, the last being the key of nines, and
  // counts the other two.
  auto twelve = *assignment_note_label(take(12), std::nullopt);
  EXPECT_TRUE(twelve.ends_with("99999999\u2026, and 2 others")) << twelve;
  // A custom label is trimmed first; blank text or 129 characters gives no label at all, while
  // exactly 128 is accepted.
  EXPECT_EQ(*assignment_note_label(take(1), "  Alice  "), "Alice");
  EXPECT_FALSE(assignment_note_label(take(1), std::string(129, 'x')));
  EXPECT_FALSE(assignment_note_label(take(1), "   "));
  EXPECT_TRUE(assignment_note_label(take(1), std::string(128, 'x')));
}

// The steps build on each other: notes posted or seeded earlier stay in the store when the logs
// are cleared, and they affect the prior and the timestamp of later commands.
TEST_F(GitCollabTest, AssignmentNotes) {
  std::string issue_id;
  {
    auto root = make_event(third, 1621, "bug", {{"a", coord()}, {"subject", "S"}}, 100);
    issue_id = root.id;
    relay.seed(root);
  }
  auto assign = [&](std::vector<std::string> extra, std::string issue) {
    std::vector<std::string> a{"issues", "assign", "--issue", issue, "--repo-owner", repo_owner.pubkey, "--repo-id", "r"};
    a.insert(a.end(), extra.begin(), extra.end());
    return tw(a, att.json);
  };
  auto first = assign({"--assignee", upper(agent.pubkey)}, upper(issue_id));
  ASSERT_EQ(first.code, 0) << first.err;
  auto q = bodies("/query").at(0);
  // One request carries three filters: the issue root, the assignment notes on it, and the
  // signer's own newest note there, which is needed to keep timestamps moving forward.
  EXPECT_EQ(q, (json{{{"ids", {issue_id}}, {"kinds", {1621}}, {"limit", 1}},
                     {{"#e", {issue_id}}, {"#t", {"assignment", "unassignment"}}, {"kinds", {1}}, {"limit", 500}},
                     {{"#e", {issue_id}}, {"authors", {agent.pubkey}}, {"kinds", {1}}, {"limit", 1}}}));
  auto e1 = posted_event();
  json want = tagj({{"e", issue_id, "", "root"}, {"a", coord()}, {"p", agent.pubkey}, {"t", "assignment"}});
  want.push_back(att.tag);
  EXPECT_EQ(tags_of(e1), want);
  // The text shortens the key as it was typed, here in upper case, while the "p" tag above holds
  // the lowered key.
  EXPECT_EQ(e1["content"], "Assigned this issue to " + upper(agent.pubkey).substr(0, 8) + "\u2026");

  relay.clear_logs();
  ASSERT_EQ(assign({"--assignee", agent.pubkey, "--label", "me"}, issue_id).code, 0);
  auto e2 = posted_event();
  // Index 4 follows "e", "a", "p" and "t". The agent is assigning itself again, so the new note
  // must name its first one as prior.
  EXPECT_EQ(tags_of(e2)[4], (json{"prior", e1["id"]}));
  // Greater than the old time minus one means not earlier, so both notes may fall in the same
  // second.
  EXPECT_GT(e2["created_at"].get<std::uint64_t>(), e1["created_at"].get<std::uint64_t>() - 1);

  // The clock behind the signer's newest note: one second after it.
  std::uint64_t ahead = tw_test::unix_now() + 10000;
  // Signed by the agent itself, since it is the signer's own newest note that pushes the next
  // timestamp forward.
  relay.seed(make_event(agent, 1, "", {{"e", issue_id, "", "root"}, {"t", "assignment"}, {"p", third.pubkey}}, ahead));
  relay.clear_logs();
  ASSERT_EQ(assign({"--assignee", third.pubkey}, issue_id).code, 0);
  EXPECT_EQ(posted_event()["created_at"], ahead + 1);
  // The five tags are "e", "a", "p", "t" and the attestation.
  EXPECT_EQ(tags_of(posted_event()).size(), 5u);  // not self-service: no prior

  relay.clear_logs();
  std::vector<std::string> many;
  // Only two different keys are repeated over 51 flags, so the limit of 50 applies to the flags
  // given, not to distinct people.
  for (int i = 0; i < 51; ++i) many.insert(many.end(), {"--assignee", i % 2 ? third.pubkey : agent.pubkey});
  expect_error(assign(many, issue_id), 1, "between 1 and 50 assignees are required");
  // One query was sent although the command failed, so the count is checked after the lookup and
  // before anything is published.
  EXPECT_EQ(bodies("/query").size(), 1u);
  EXPECT_TRUE(posted().empty());

  // A valid issue from the same owner but another repository id: the root is found, then refused
  // because its "a" tag differs.
  auto foreign = make_event(third, 1621, "", {{"a", "30617:" + repo_owner.pubkey + ":other"}}, 100);
  relay.seed(foreign);
  expect_error(assign({"--assignee", agent.pubkey}, foreign.id), 4, "issue root does not match the requested repository");
  auto forged = make_event(third, 1621, "", {{"a", coord()}}, 100);
  // Edited after signing and before seeding, so the relay does hand it out, yet it must be treated
  // as if it had not been returned.
  forged.content = "edited";
  relay.seed(forged);
  expect_error(assign({"--assignee", agent.pubkey}, forged.id), 4, "issue root was not returned by the relay");
}

// The signer is also the repository owner here. An earlier assignment by the issue's author
// exists, but the owner's note counts without a prior, so none is written.
TEST_F(GitCollabTest, OwnerSelfAssignmentHasNoPrior) {
  std::string own = "30617:" + agent.pubkey + ":mine";
  auto root = make_event(third, 1621, "", {{"a", own}}, 100);
  relay.seed(root);
  relay.seed(make_event(third, 1, "", {{"e", root.id, "", "root"}, {"t", "assignment"}, {"p", agent.pubkey}}, 100));
  auto r = tw({"issues", "unassign", "--issue", root.id, "--repo-owner", agent.pubkey, "--repo-id", "mine",
               "--assignee", agent.pubkey});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(tags_of(posted_event()),
            (tagj({{"e", root.id, "", "root"}, {"a", own}, {"p", agent.pubkey}, {"t", "unassignment"}})));
  EXPECT_EQ(posted_event()["content"], "Unassigned " + agent.pubkey.substr(0, 8) + "\u2026 from this issue");
}

TEST_F(GitCollabTest, IssueCreateAndStatus) {
  // The channel's authoritative project gives the repository.
  relay.seed(make_event(repo_owner, 30617, "", {{"d", "r"}, {"tw-channel", kCollabChannel}}));
  // The project points to the repository through its "a" tag, and both events name the channel.
  // With no --repo-owner or --repo-id given, the command must get the coordinate expected below
  // from these two.
  relay.seed(make_event(repo_owner, 30621, "", {{"d", "p"}, {"a", coord()}, {"tw-channel", kCollabChannel}}));
  // The content "-" must not be published literally; no input is supplied, so the event is
  // expected to be empty.
  auto r = tw({"issues", "create", "--subject", "Broken", "--content", "-", "--label", "bug"}, std::nullopt,
              {{"TW_GIT_ORIGIN_CHANNEL_ID", upper(kCollabChannel)}});
  ASSERT_EQ(r.code, 0) << r.err;
  auto e = posted_event();
  EXPECT_EQ(e["kind"], 1621);
  EXPECT_EQ(e["content"], "");
  EXPECT_EQ(tags_of(e), (tagj({{"a", coord()}, {"p", repo_owner.pubkey}, {"subject", "Broken"}, {"t", "bug"}, {"h", kCollabChannel}})));
  EXPECT_EQ(json::parse(r.out)["link"],
            "tarnwick://issue?id=" + e["id"].get<std::string>() + "&owner=" + repo_owner.pubkey + "&d=r");

  relay.clear_logs();
  // With the repository fully given, the channel is neither looked up nor checked: "ignored" is no
  // channel id, yet the command succeeds without a query.
  ASSERT_EQ(tw({"issues", "create", "--repo-owner", repo_owner.pubkey, "--repo-id", "r", "--title", "T", "--content",
                "c", "--channel", "ignored"})
                .code,
            0);
  EXPECT_TRUE(filters().empty());
  // Half of the repository pair is refused even though a usable channel is present, so the channel
  // never fills in a missing half.
  expect_error(tw({"issues", "create", "--repo-owner", repo_owner.pubkey, "--channel", kCollabChannel, "--title", "T",
                   "--content", "c"}),
               1, "provide both --repo-owner and --repo-id, or --channel");

  relay.clear_logs();
  ASSERT_EQ(tw({"issues", "status", "--issue", hex_of('A'), "--status", "resolved", "--repo-owner", repo_owner.pubkey,
                "--repo-id", "r", "--to", upper(repo_owner.pubkey)})
                .code,
            0);
  e = posted_event();
  EXPECT_EQ(e["kind"], 1631);
  EXPECT_EQ(tags_of(e), (tagj({{"e", hex_of('a'), "", "root"}, {"p", repo_owner.pubkey}, {"a", coord()}})));
  EXPECT_EQ(tw({"issues", "status", "--issue", hex_of('a'), "--status", "merged"}).code, 1);
  // A refused write is printed as the relay answered, then fails.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: closed"});
  auto refused = tw({"issues", "status", "--issue", hex_of('a'), "--status", "closed"});
  EXPECT_EQ(refused.code, 4);
  EXPECT_EQ(json::parse(refused.out)["message"], "blocked: closed");
  EXPECT_EQ(refused.error()["message"], "relay rejected event: blocked: closed");
  EXPECT_EQ(tw({"patches", "status", "--root", hex_of('a'), "--status", "resolved"}).code, 1);
}

class PatchSendTest : public GitCollabTest {
 protected:
  // The process id keeps test processes that run at the same time out of each other's directory.
  std::filesystem::path work = std::filesystem::temp_directory_path() / ("tw-patch-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(work); }
  void TearDown() override { std::filesystem::remove_all(work); }

  // HOME points into the work directory and system configuration is off, so the developer's own
  // git settings cannot change the result. The ASSERT leaves only this helper; the calling test
  // goes on after a failure.
  void git(std::vector<std::string> args) {
    tw_test::RunRequest req;
    req.program = "git";
    req.args = {"-c", "user.name=Dev", "-c", "user.email=dev@example.com", "-c", "commit.gpgsign=false"};
    req.args.insert(req.args.end(), args.begin(), args.end());
    req.cwd = work.string();
    req.env = {{"HOME", work.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    // An inherited GIT_DIR or GIT_WORK_TREE would send the commands to another repository instead
    // of the work directory.
    req.env_remove = {"GIT_CONFIG_COUNT", "GIT_DIR", "GIT_WORK_TREE"};
    auto r = tw_test::run(req);
    ASSERT_EQ(r.exit_code.value_or(-1), 0) << r.err;
  }
  std::string write(std::string name, std::string text) {
    auto p = work / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Binary mode keeps the byte counts exact for the size checks.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  Result send(std::vector<std::string> extra) {
    std::vector<std::string> a{"patches", "send", "--repo-owner", upper(repo_owner.pubkey), "--repo-id", "r"};
    a.insert(a.end(), extra.begin(), extra.end());
    return tw(a);
  }
};

TEST_F(PatchSendTest, FormatPatchFileAndLimits) {
  git({"init", "-q", "-b", "main", "."});
  write("a.txt", "one\n");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});
  write("a.txt", "one\ntwo\n");
  git({"commit", "-q", "-am", "second"});
  git({"format-patch", "-1", "HEAD", "-o", "out"});
  std::string file;
  // The directory holds the single patch made by -1, so the loop finds its name without relying on
  // how git builds file names.
  for (const auto& entry : std::filesystem::directory_iterator(work / "out")) file = entry.path().string();
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_NE(text.find("Subject: [PATCH] second"), std::string::npos);

  std::string reply = hex_of('C');
  auto r = send({"--patch-file", file, "--euc", commit, "--to", repo_owner.pubkey, "--reply-to", reply, "--root",
                 "--commit", commit, "--parent-commit", hex_of('0', 40), "--commit-pgp-sig", "sig", "--committer",
                 "Dev|dev@example.com|1700000000|-60"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto e = posted_event();
  EXPECT_EQ(e["kind"], 1617);
  EXPECT_EQ(e["content"], text);
  // The two "r" tags differ by the "euc" marker: the first comes from --euc, the second
  // accompanies --commit. The committer string is split at "|" into four separate values.
  EXPECT_EQ(tags_of(e), (tagj({{"a", coord()},
                              {"r", commit, "euc"},
                              {"p", repo_owner.pubkey},
                              {"p", repo_owner.pubkey},
                              {"e", hex_of('c'), "", "reply"},
                              {"t", "root"},
                              {"commit", commit},
                              {"r", commit},
                              {"parent-commit", hex_of('0', 40)},
                              {"commit-pgp-sig", "sig"},
                              {"committer", "Dev", "dev@example.com", "1700000000", "-60"}})));

  relay.clear_logs();
  // Three bars give four empty fields, which is valid: the number of fields is checked, not their
  // content. The loop below tries three and five fields.
  ASSERT_EQ(send({"--patch-file", file, "--committer", "|||"}).code, 0);
  EXPECT_EQ(tags_of(posted_event()).back(), (json{"committer", "", "", "", ""}));
  for (const char* bad : {"a|b|c", "a|b|c|d|e"})
    expect_error(send({"--patch-file", file, "--committer", bad}), 1,
                 "--committer must be 'name|email|timestamp|tz-offset-minutes'");
  expect_error(send({"--patch-file", file, "--root", "--root-revision"}), 1,
               "patch cannot be both --root and --root-revision");

  relay.clear_logs();
  // The limit is inclusive: 61440 bytes are published and 61441 are refused.
  ASSERT_EQ(send({"--patch-file", write("max.patch", std::string(61440, 'x'))}).code, 0);
  EXPECT_EQ(posted_event()["content"].get<std::string>().size(), 61440u);
  expect_error(send({"--patch-file", write("big.patch", std::string(61441, 'x'))}), 4,
               "content exceeds maximum size of 61440 bytes (got 61441)");
  expect_error(send({"--patch-file", write("blank.patch", " \n\t\n")}), 1,
               "patch content must not be empty — refusing to publish an unappliable patch");
  // Only max.patch was published since the logs were cleared; the oversized and the blank patch
  // both stopped before sending.
  EXPECT_EQ(posted().size(), 1u);
}

TEST_F(GitCollabTest, PatchStatusAppliedPatches) {
  std::string id = hex_of('D'), key = hex_of('E');
  // Four forms of --q: id alone, id with relay, id with relay and key, and id with key only. Relay
  // urls contain colons themselves, so ":443" must stay in the url while a 64-digit ending is
  // split off as the key.
  auto r = tw({"patches", "status", "--root", hex_of('a'), "--status", "merged", "--q", id, "--q", id + ":wss://r:443",
               "--q", id + ":wss://r:" + key, "--q", id + "::" + key, "--applied-as-commit", commit,
               "--applied-as-commit", hex_of('2', 40), "--revision", hex_of('F')});
  ASSERT_EQ(r.code, 0) << r.err;
  auto e = posted_event();
  EXPECT_EQ(e["kind"], 1631);
  std::string lid = hex_of('d'), lkey = hex_of('e');
  // Without a relay the key still goes in the fourth place, so an empty string fills the gap. The
  // applied commits share one tag, and each also gets its own "r" tag.
  EXPECT_EQ(tags_of(e), (tagj({{"e", hex_of('a'), "", "root"},
                              {"e", hex_of('f'), "", "reply"},
                              {"q", lid},
                              {"q", lid, "wss://r:443"},
                              {"q", lid, "wss://r", lkey},
                              {"q", lid, "", lkey},
                              {"applied-as-commits", commit, hex_of('2', 40)},
                              {"r", commit},
                              {"r", hex_of('2', 40)}})));
  expect_error(tw({"patches", "status", "--root", hex_of('a'), "--status", "open", "--q", id}), 1,
               "applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved status");
}

}  // namespace
