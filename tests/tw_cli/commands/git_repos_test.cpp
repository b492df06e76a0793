// `tw repos` and `tw projects` run as processes against the loopback relay,
// and the repository of a project home channel resolved in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "../test_util.hpp"
#include "../tw_process_fixture.hpp"
#include "nostr/nip44.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/commands/project_channel.hpp"
#include "tw_cli/commands/projects.hpp"
#include "tw_cli/commands/repos.hpp"

namespace {

using nlohmann::json;

using tw_test::tagj;
using tw_test::make_event;

// Kept in lower case on purpose: the tests pass upper(kRepoChannel) on the command line and
// compare the posted tags with this form, so they also show that channel ids are lower-cased
// before they are written. The value needs hex letters for that to mean anything.
constexpr const char* kRepoChannel = "8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7";
// Must differ from kRepoChannel: it stands for a repository bound elsewhere, so a rewrite that
// keeps, replaces or refuses a binding can be told apart.
constexpr const char* kOtherChannel = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

using tw_cli_test::upper;

// Changes the content after the event was made and leaves the id and signature as they were, so
// neither fits the content any more. The argument is a copy, so the caller's event stays intact.
nostr::Event tampered(nostr::Event e) {
  e.content += " (edited)";
  return e;
}

// Commands run as processes under the agent key, so "the current identity" in the expected
// messages is agent. Tests seed the relay's store directly, run a command, then compare its exit
// code, its output and the events it posted. Seeded events do not count as posted, which is why
// posted().empty() still holds after a seed.
class GitReposTest : public tw_test::TwProcessTest {
 protected:
  // Passing att.json as the second argument of tw() makes the command attach att.tag, which the
  // tests expect as the last tag. Runs without it are expected to post no auth tag.
  tw_test::Attestation att = tw_test::make_attestation(owner, agent, "");
  tw_test::KeyPair other = tw_test::seeded_keys(71);
  tw_test::KeyPair third = tw_test::seeded_keys(72);

  // The default time of 1000 lies far in the past. Tests that need the head to be ahead of the
  // clock pass a time built from unix_now() instead.
  void seed_repo(const tw_test::KeyPair& by, nostr::Tags tags, std::uint64_t created_at = 1000) {
    relay.seed(make_event(by, 30617, "", std::move(tags), created_at));
  }
  // The content comes last because only the test that checks that a rewrite preserves it passes
  // one.
  void seed_project(const tw_test::KeyPair& by, nostr::Tags tags, std::uint64_t created_at = 1000,
                    std::string content = "") {
    relay.seed(make_event(by, 30621, std::move(content), std::move(tags), created_at));
  }
  static json tags_of(const json& event) { return event["tags"]; }
  // Builds the plain form, kind, owner key and d value joined by colons without spaces, which the
  // commands are expected to write into "a" tags and quote in messages.
  std::string coord(const tw_test::KeyPair& who, std::string_view d) const {
    return "30617:" + who.pubkey + ":" + std::string(d);
  }
};

// The successful create pins the tag order and shows that repeated --clone options are gathered
// into one tag. The failing commands after it must all stop on local checks, which the empty
// request log at the end proves.
TEST_F(GitReposTest, CreateTagOrderAndRefusalsBeforeAnyRequest) {
  auto r = tw({"repos", "create", "--id", "alpha", "--name", "Alpha", "--description", "D", "--clone", "https://a",
               "--clone", "https://b", "--web", "https://w", "--nostr-relay", "wss://r", "--channel", upper(kRepoChannel)});
  ASSERT_EQ(r.code, 0) << r.err;
  auto e = posted_event();
  EXPECT_EQ(e["kind"], 30617);
  EXPECT_EQ(tags_of(e), json::parse(R"([["d","alpha"],["name","Alpha"],["description","D"],["clone","https://a","https://b"],)"
                                    R"(["web","https://w"],["relays","wss://r"],["tw-channel",")" +
                                    std::string(kRepoChannel) + R"("]])"));
  // The output is compared as text, not as parsed JSON, so the key order and the closing newline
  // are part of what is fixed here.
  EXPECT_EQ(r.out, R"({"accepted":true,"event_id":")" + e["id"].get<std::string>() +
                       R"(","link":"tarnwick://repo?owner=)" + agent.pubkey + R"(&d=alpha","message":""})" "\n");
  // Before posting, create asks for its own announcement with the same d value, since an existing
  // one decides which tags carry over. Only the first filter is looked at because --channel leads
  // to further queries for the project.
  EXPECT_EQ(filters().at(0),
            (json{{"authors", {agent.pubkey}}, {"#d", {"alpha"}}, {"kinds", {30617}}, {"limit", 1}}));

  // Drops the requests of the successful create, so the final check covers only the refused
  // commands.
  relay.clear_logs();
  std::vector<std::string> six{"repos", "create", "--id", "x"};
  for (int i = 0; i < 6; ++i) six.insert(six.end(), {"--clone", "https://c" + std::to_string(i)});
  expect_error(tw(six), 4, "build_repo_announcement failed: invalid input: too many clone_urls (max 5, got 6)");
  expect_error(tw({"repos", "protect", "set", "--id", "alpha", "--ref", "refs/heads/main"}), 1,
               "invalid protection rule: tw-protect tag needs pattern + at least one rule");
  // Both the id and the ref are wrong here, and the ref is the one reported: the rule is checked
  // before the repository id. The next command has a valid ref and so reaches the id check.
  expect_error(tw({"repos", "protect", "set", "--id", "bad id", "--ref", "heads/main", "--no-delete"}), 1,
               "invalid protection rule: invalid pattern: pattern must start with 'refs/'");
  expect_error(tw({"repos", "protect", "set", "--id", ".bad", "--ref", "refs/heads/*", "--no-delete"}), 1,
               "repo ID must not start with '.'");
  // The trailing slash leaves an empty last segment, which the message quotes as "".
  expect_error(tw({"repos", "protect", "remove", "--id", "alpha", "--ref", "refs/heads/"}), 1,
               "invalid ref pattern: invalid segment: \"\"");
  EXPECT_TRUE(relay.requests().empty());
}

// Follows one repository through several rewrites. Each rewrite must start from the newest valid
// head, carry over tags it does not understand or change, and put the changed tag behind them.
TEST_F(GitReposTest, RewritesKeepTagsMoveTheChangeLastAndFollowTheHead) {
  // The head mixes what a rewrite must keep (the binding, the maintainers, a rule with an unknown
  // word) with what it must not: the rule for main, which is about to be replaced, and an old auth
  // tag.
  nostr::Tags head{{"d", "alpha"},
                   {"tw-protect", "refs/heads/main", "no-delete"},
                   {"tw-channel", kOtherChannel},
                   {"maintainers", third.pubkey},
                   {"tw-protect", "refs/heads/dev", "push:owner", "typo-rule"},
                   {"auth", owner.pubkey, "", "00"}};
  seed_repo(agent, head, 1000);
  auto r = tw({"repos", "protect", "set", "--id", "alpha", "--ref", "refs/heads/main", "--push", "admin"}, att.json);
  ASSERT_EQ(r.code, 0) << r.err;
  auto e = posted_event();
  // The new time is the head's 1000 plus 1, not the current time. It has to be later than the
  // head, or the relay would not take the rewrite as the newer version.
  EXPECT_EQ(e["created_at"], 1001);
  // The rule for main has left its place and stands after dev. Its old no-delete is gone, since
  // set replaces the whole rule for a ref instead of merging into it. The stored auth tag is
  // dropped and the fresh one is added last.
  json want = json::parse(R"([["d","alpha"],["tw-channel",")" + std::string(kOtherChannel) +
                          R"("],["maintainers",")" + third.pubkey +
                          R"("],["tw-protect","refs/heads/dev","push:owner","typo-rule"],)"
                          R"(["tw-protect","refs/heads/main","push:admin"]])");
  want.push_back(att.tag);
  EXPECT_EQ(tags_of(e), want);
  EXPECT_EQ(r.out, R"({"accepted":true,"event_id":")" + e["id"].get<std::string>() + R"(","message":""})" "\n");

  // The head is now the rewrite.
  relay.clear_logs();
  auto list = tw({"repos", "protect", "list", "--id", "alpha"});
  ASSERT_EQ(list.code, 0) << list.err;
  // An unknown rule word is listed under unknown_rules but is no validation error, so
  // validation_error stays null.
  EXPECT_EQ(json::parse(list.out),
            json::parse(R"({"protections":[{"ref":"refs/heads/dev","rules":["push:owner","typo-rule"]},)"
                        R"({"ref":"refs/heads/main","rules":["push:admin"]}],"repo_id":"alpha",)"
                        R"("unknown_rules":["typo-rule"],"validation_error":null})"));
  // A tampered newer copy reads as no head at all.
  relay.seed(tampered(make_event(agent, 30617, "", {{"d", "alpha"}}, 5000)));
  // The copy's time of 5000 is later than the rewrite's 1001, and the command reports the
  // repository as missing instead of falling back to the older rules.
  expect_error(tw({"repos", "protect", "list", "--id", "alpha"}), 1,
               "repository \"alpha\" was not found for the current identity");

  // A head far ahead of the clock: still head + 1; the binding moves last.
  std::uint64_t future = tw_test::unix_now() + 100000;
  // Two tw-channel tags are seeded, one of them already the wanted channel. Bind must remove both
  // and append a single one, so the expected tags hold the binding once, after the name.
  seed_repo(agent, {{"d", "beta"}, {"tw-channel", kOtherChannel}, {"name", "B"}, {"tw-channel", kRepoChannel}}, future);
  relay.clear_logs();
  auto bind = tw({"repos", "bind", "--id", "beta", "--channel", upper(kRepoChannel)});
  ASSERT_EQ(bind.code, 0) << bind.err;
  EXPECT_EQ(posted_event()["created_at"], future + 1);
  EXPECT_EQ(tags_of(posted_event()), json::parse(R"([["d","beta"],["name","B"],["tw-channel",")" +
                                                 std::string(kRepoChannel) + R"("]])"));

  relay.clear_logs();
  expect_error(tw({"repos", "bind", "--id", "beta", "--channel", "nope"}), 1, "invalid UUID: nope");
  // One query and no post: the head is read before the channel id is checked, so a bad id costs a
  // request but changes nothing.
  EXPECT_EQ(filters().size(), 1u);
  EXPECT_TRUE(posted().empty());
  // After the bind, beta has no tw-protect tag, so the removal fails and quotes the ref exactly as
  // typed.
  expect_error(tw({"repos", "protect", "remove", "--id", "beta", "--ref", "refs/heads/MAIN"}), 1,
               "repository \"beta\" has no protection rule for \"refs/heads/MAIN\"");
  expect_error(tw({"repos", "bind", "--id", "gamma", "--channel", kRepoChannel}), 1,
               "repository \"gamma\" was not found for the current identity");
}

// Covers the limit on rules, stored rules that do not validate, and the relay's possible answers
// to a post: a duplicate, a refusal and text that is not JSON. Exit code 5 stands for a conflict
// here, 4 for the other failures.
TEST_F(GitReposTest, RuleCapInvalidStoredRulesAndRelayAnswers) {
  // Rules b0 to b49 make exactly 50, the most a repository may have, so a rule for a new ref would
  // be number 51 and is refused.
  nostr::Tags fifty{{"d", "fifty"}};
  for (int i = 0; i < 50; ++i) fifty.push_back({"tw-protect", "refs/heads/b" + std::to_string(i), "no-delete"});
  seed_repo(agent, fifty);
  expect_error(tw({"repos", "protect", "set", "--id", "fifty", "--ref", "refs/heads/new", "--no-delete"}), 4,
               "repository contains invalid protection rules; refusing update: exceeds max 50 rules per repo");
  EXPECT_TRUE(posted().empty());
  // The ref b3 already has a rule, so it is replaced and the count stays at 50. With the d tag
  // that makes 51 tags, the new rule last.
  auto replaced = tw({"repos", "protect", "set", "--id", "fifty", "--ref", "refs/heads/b3", "--require-patch"});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  auto t = tags_of(posted_event());
  EXPECT_EQ(t.size(), 51u);
  EXPECT_EQ(t.back(), json::parse(R"(["tw-protect","refs/heads/b3","require-patch"])"));

  // A role that does not exist makes the stored rule invalid. Listing still works and reports it,
  // while bind refuses although it does not touch the rules.
  seed_repo(agent, {{"d", "bad"}, {"tw-protect", "refs/heads/x", "push:guest"}});
  relay.clear_logs();
  auto list = tw({"repos", "protect", "list", "--id", "bad"});
  ASSERT_EQ(list.code, 0) << list.err;
  // The word push is known and only its role is wrong, so the fault appears in validation_error
  // and unknown_rules stays empty, the reverse of typo-rule.
  EXPECT_EQ(list.out, R"({"protections":[{"ref":"refs/heads/x","rules":["push:guest"]}],"repo_id":"bad",)"
                      R"("unknown_rules":[],"validation_error":"invalid role in push rule: \"guest\""})" "\n");
  expect_error(tw({"repos", "bind", "--id", "bad", "--channel", kRepoChannel}), 4,
               "repository contains invalid protection rules; refusing update: invalid role in push rule: \"guest\"");
  EXPECT_TRUE(posted().empty());
  // Removing the broken rule is allowed, because the rules that are left validate. This is how
  // such a repository gets out of the refused state.
  ASSERT_EQ(tw({"repos", "protect", "remove", "--id", "bad", "--ref", "refs/heads/x"}).code, 0);
  EXPECT_EQ(tags_of(posted_event()), json::parse(R"([["d","bad"]])"));

  // A "duplicate" for a version the relay did not store: lost, naming the one it keeps.
  std::string kept;
  // Looks up the id of the version the relay holds now, the rewrite posted above, because the
  // conflict message must name it. The comparison relies on the d tag being the first tag.
  for (const auto& text : relay.stored()) {
    json e = json::parse(text);
    if (e["kind"] == 30617 && e["tags"][0] == json::array({"d", "fifty"})) kept = e["id"];
  }
  relay.add_fault({.method = "POST", .path = "/events", .status = 200,
                   .body = R"({"accepted":true,"event_id":"","message":"duplicate: a newer version is stored"})"});
  expect_error(tw({"repos", "bind", "--id", "fifty", "--channel", kRepoChannel}), 5,
               "conflict: repository changed concurrently; fetch the latest rules and retry (the relay keeps event " +
                   kept + ")");
  // An open refusal gives exit code 4 with the relay's own reason, unlike the duplicate above,
  // which counts as a lost race.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: no"});
  expect_error(tw({"repos", "bind", "--id", "fifty", "--channel", kRepoChannel}), 4, "relay rejected event: blocked: no");
  relay.add_fault({.method = "POST", .path = "/events", .status = 200, .body = "not json"});
  auto garbled = tw({"repos", "bind", "--id", "fifty", "--channel", kRepoChannel});
  EXPECT_EQ(garbled.code, 4);
  // Only the start of the message is fixed; the parser's own wording after it is left open.
  EXPECT_TRUE(garbled.error()["message"].get<std::string>().starts_with("failed to parse relay response: "));

  // create prints a refused answer, then fails.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: quota"});
  auto refused = tw({"repos", "create", "--id", "fresh"});
  EXPECT_EQ(refused.code, 4);
  EXPECT_EQ(json::parse(refused.out)["accepted"], false);
  // No link is printed, as it would point to a repository that was not announced.
  EXPECT_FALSE(json::parse(refused.out).contains("link"));
  EXPECT_EQ(refused.error()["message"], "relay rejected event: blocked: quota");
}

TEST_F(GitReposTest, CreateOverAnExistingIdKeepsItsAccessRules) {
  // With the head ahead of the clock, the expected time is exactly future + 1, so the test does
  // not depend on when it runs.
  std::uint64_t future = tw_test::unix_now() + 5000;
  seed_repo(agent,
            {{"d", "keep"}, {"name", "Old"}, {"tw-protect", "refs/heads/main", "no-force-push"}, {"tw-channel", kOtherChannel},
             {"clone", "https://old"}},
            future);
  ASSERT_EQ(tw({"repos", "create", "--id", "keep", "--name", "New"}).code, 0);
  auto e = posted_event();
  EXPECT_EQ(e["created_at"], future + 1);
  // The name is the new one and the clone tag is gone because this command did not give it again.
  // The protection rule and the channel binding carry over, so creating over an existing id cannot
  // silently drop them.
  EXPECT_EQ(tags_of(e), json::parse(R"([["d","keep"],["name","New"],["tw-protect","refs/heads/main","no-force-push"],)"
                                    R"(["tw-channel",")" + std::string(kOtherChannel) + R"("]])"));
  relay.clear_logs();
  ASSERT_EQ(tw({"repos", "create", "--id", "keep", "--channel", kRepoChannel}).code, 0);
  // This run gives no name, so the name goes too, while a given channel replaces the stored
  // binding instead of adding a second one.
  EXPECT_EQ(tags_of(posted_event()), json::parse(R"([["d","keep"],["tw-protect","refs/heads/main","no-force-push"],)"
                                                 R"(["tw-channel",")" + std::string(kRepoChannel) + R"("]])"));
}

// A create bound to a channel also adds the repository to the caller's
// project of that channel: a refused add exits non-zero and says what was
// done; run again, the add is made and the repository stays one.
TEST_F(GitReposTest, CreateWithAChannelSaysWhenItsProjectAddFailed) {
  // The project starts with no "a" tag, so an "a" tag found later must come from the command.
  seed_project(agent, {{"d", "home"}, {"tw-channel", kRepoChannel}});
  const std::vector<std::string> create = {"repos", "create", "--id", "joined", "--channel", kRepoChannel};
  // The skip lets the first post through, which is the announcement, and refuses the second, which
  // is the project rewrite.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: projects frozen",
                   .skip = 1});
  auto half = tw(create);
  EXPECT_EQ(half.code, 4) << half.err;
  EXPECT_EQ(json::parse(half.out)["accepted"], true);  // the announcement's answer
  // The message is checked in three parts: what was done, the relay's reason, and the advice to
  // run the command again.
  const std::string message = half.error()["message"];
  EXPECT_TRUE(message.starts_with("repository 'joined' was announced, bound to channel " + std::string(kRepoChannel) +
                                  "; not done: adding it to the channel's project (")) << message;
  EXPECT_NE(message.find("blocked: projects frozen"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("; run the same command again to complete it")) << message;

  // Reads the relay's store rather than the log of posts, so a refused event does not show up.
  auto stored_of = [&](int kind) {
    std::vector<json> out;
    for (const auto& text : relay.stored())
      if (auto e = json::parse(text); e["kind"] == kind) out.push_back(e);
    return out;
  };
  // Collects the coordinate from every "a" tag of the stored projects; a repository added twice
  // would appear twice.
  auto project_repos = [&] {
    std::vector<json> out;
    for (const auto& e : stored_of(30621))
      for (const auto& t : e["tags"])
        if (t[0] == "a") out.push_back(t[1]);
    return out;
  };
  EXPECT_TRUE(project_repos().empty());

  relay.clear_faults();
  auto rerun = tw(create);
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_EQ(project_repos(), std::vector<json>{coord(agent, "joined")});
  // The second run announces the same d value again, so the relay replaces the first announcement
  // and still holds one.
  EXPECT_EQ(stored_of(30617).size(), 1u);
}

TEST_F(GitReposTest, GetAndListFilters) {
  ASSERT_EQ(tw({"repos", "get", "--id", "alpha", "--owner", upper(other.pubkey)}).code, 0);
  ASSERT_EQ(tw({"repos", "list"}).code, 0);
  ASSERT_EQ(tw({"repos", "list", "--limit", "0"}).code, 0);
  // Read page by page (an empty page ends each); a list of at most 0 is one request.
  auto f = filters();
  // One filter for each command. With --owner the lower-cased key is the author, without it the
  // agent. The limit of 500 is the page size, while an explicit limit of 0 is sent as it is.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], (json{{"#d", {"alpha"}}, {"authors", {other.pubkey}}, {"kinds", {30617}}, {"limit", 500}}));
  EXPECT_EQ(f[1], (json{{"authors", {agent.pubkey}}, {"kinds", {30617}}, {"limit", 500}}));
  EXPECT_EQ(f[2], (json{{"authors", {agent.pubkey}}, {"kinds", {30617}}, {"limit", 0}}));
  expect_error(tw({"repos", "get", "--id", "alpha", "--owner", "abc"}), 1, "must be a 64-character hex string: abc");
}

// Without --repo, create makes a default repository from the project's id, posts its announcement
// first and then the project that refers to it, so the "a" tag names something already written.
TEST_F(GitReposTest, ProjectCreateWithADefaultRepository) {
  // 200 bytes lie between the two limits: over the 128 of a default repository's name, under the
  // 256 of a project's name. The announcement gets the cut name, the project the full one.
  std::string name(200, 'n');
  auto r = tw({"projects", "create", "my-proj", "--channel", upper(kRepoChannel), "--name", name});
  ASSERT_EQ(r.code, 0) << r.err;
  auto events = posted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], 30617);
  EXPECT_EQ(tags_of(events[0]), (tagj({{"d", "my-proj"}, {"name", std::string(128, 'n')}, {"tw-channel", kRepoChannel}})));
  EXPECT_EQ(events[1]["kind"], 30621);
  EXPECT_EQ(tags_of(events[1]),
            (tagj({{"d", "my-proj"}, {"name", name}, {"a", coord(agent, "my-proj")}, {"tw-channel", kRepoChannel}})));
  EXPECT_EQ(r.out, R"({"accepted":true,"event_id":")" + events[1]["id"].get<std::string>() +
                       R"(","link":"tarnwick://project?owner=)" + agent.pubkey + R"(&d=my-proj","message":""})" "\n");
  // The announcement is read again after it was written.
  auto f = filters();
  ASSERT_EQ(f.size(), 4u);
  // The search for projects of the channel names no author, so it also returns other people's
  // projects. The conflict below concerns only one the caller owns.
  EXPECT_EQ(f[1], (json{{"#tw-channel", {kRepoChannel}}, {"kinds", {30621}}, {"limit", 500}}));
  EXPECT_EQ(f[3], f[2]);

  relay.clear_logs();
  // The id is not valid as a repository id, so the repository becomes "Team-Alpha" while the
  // project keeps "Team Alpha!". Without --name the repository is named after the project id, the
  // project gets no name tag, and the visibility goes on the project alone.
  auto unnamed = tw({"projects", "create", "Team Alpha!", "--channel", kOtherChannel, "--visibility", "listed"});
  ASSERT_EQ(unnamed.code, 0) << unnamed.err;
  events = posted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(tags_of(events[0]), (tagj({{"d", "Team-Alpha"}, {"name", "Team Alpha!"}, {"tw-channel", kOtherChannel}})));
  EXPECT_EQ(tags_of(events[1]), (tagj({{"d", "Team Alpha!"}, {"a", coord(agent, "Team-Alpha")},
                                      {"tw-channel", kOtherChannel}, {"tw-visibility", "listed"}})));
  EXPECT_FALSE(json::parse(unnamed.out).contains("link"));

  relay.clear_logs();
  expect_error(tw({"projects", "create", "my-proj", "--repo", "x"}), 5,
               "conflict: project \"my-proj\" already exists; use 'tw projects update' to modify it");
  // The id "second" is free, but the caller already has a project for this channel, so the check
  // goes by channel as well as by id.
  expect_error(tw({"projects", "create", "second", "--channel", kRepoChannel, "--repo", "x"}), 5,
               "conflict: you already own project \"my-proj\" for channel " + std::string(kRepoChannel) +
                   "; update that project instead");
  // The default repository for project "bound" would be this one, which belongs to another
  // channel. The command must refuse instead of moving the binding.
  seed_repo(agent, {{"d", "bound"}, {"tw-channel", kOtherChannel}});
  expect_error(tw({"projects", "create", "bound", "--channel", "b5a2c3d4-0000-4000-8000-000000000001"}), 5,
               "conflict: repository bound is already bound to channel " + std::string(kOtherChannel) +
                   "; pass --repo-owner and --repo-id");
  EXPECT_TRUE(posted().empty());
}

// Up to the check of the request log, each command must fail on its arguments alone. The commands
// after it need the relay.
TEST_F(GitReposTest, ProjectChecksBeforeTheRelay) {
  std::string long_name(300, 'x');
  expect_error(tw({"projects", "create", "p", "--repo", "a", "--name", long_name}), 1,
               "project name must not exceed 256 bytes (got 300)");
  expect_error(tw({"projects", "create", "my-proj"}), 1,
               "pass --channel to create a default repository, or --repo to attach an existing one");
  // A bare id is completed with the caller's key before the comparison, so the message shows the
  // full coordinate.
  expect_error(tw({"projects", "create", "p", "--repo", "alpha", "--repo", "alpha"}), 1,
               "duplicate --repo coordinate in this invocation: \"" + coord(agent, "alpha") + "\"");
  // A value with a colon is read as a full coordinate, so "team" is taken for the kind and
  // refused.
  expect_error(tw({"projects", "create", "p", "--repo", "team:alpha"}), 1,
               "invalid repo coordinate: invalid input: member coordinate must start with '30617:' (got kind \"team\")");
  // The first update asks for no change and the second both sets and clears the name; each is a
  // usage error.
  EXPECT_EQ(tw({"projects", "update", "p"}).code, 1);
  EXPECT_EQ(tw({"projects", "update", "p", "--name", "a", "--clear-name"}).code, 1);
  EXPECT_TRUE(relay.requests().empty());

  seed_project(agent, {{"d", "p"}});
  // In update the same long name is caught only when the rewritten event is validated, hence exit
  // code 4 here against 1 in create.
  expect_error(tw({"projects", "update", "p", "--name", long_name}), 4,
               "envelope validation failed: invalid input: 'name' tag exceeds 256 bytes (rule: metadata-length)");
  EXPECT_TRUE(posted().empty());
  expect_error(tw({"projects", "get", "nope"}), 1, "project \"nope\" not found for current identity");
}

// The commands on project p form a chain, each building on the event the one before it stored, so
// their order matters and the expected times count up from future.
TEST_F(GitReposTest, ProjectRewritesFollowTheHead) {
  std::uint64_t future = tw_test::unix_now() + 5000;
  seed_project(agent,
               {{"d", "p"}, {"name", "Old"}, {"a", coord(agent, "one")}, {"x", "y"}, {"tw-visibility", "listed"},
                {"auth", owner.pubkey, "", "00"}},
               future, "keep me");
  // "one" is already a member and "two" is not. A partly new request succeeds and appends only the
  // new member; the next command, where both are members, is a conflict.
  auto added = tw({"projects", "add-repo", "p", "--repo", "one", "--repo", "two"}, att.json);
  ASSERT_EQ(added.code, 0) << added.err;
  auto e = posted_event();
  EXPECT_EQ(e["created_at"], future + 1);
  EXPECT_EQ(e["content"], "keep me");
  json want = tagj({{"d", "p"}, {"name", "Old"}, {"a", coord(agent, "one")}, {"x", "y"}, {"tw-visibility", "listed"},
               {"a", coord(agent, "two")}});
  want.push_back(att.tag);
  EXPECT_EQ(tags_of(e), want);
  EXPECT_EQ(added.out, R"({"accepted":true,"event_id":")" + e["id"].get<std::string>() + R"(","message":""})" "\n");

  relay.clear_logs();
  expect_error(tw({"projects", "add-repo", "p", "--repo", "one", "--repo", "two"}), 5,
               "conflict: all requested repositories are already members of project \"p\"");
  EXPECT_TRUE(posted().empty());

  auto upd = tw({"projects", "update", "p", "--name", "New", "--clear-visibility", "--channel", upper(kRepoChannel)});
  ASSERT_EQ(upd.code, 0) << upd.err;
  e = posted_event();
  EXPECT_EQ(e["created_at"], future + 2);
  EXPECT_EQ(e["content"], "keep me");
  // The cleared visibility is gone, the new name and the channel stand at the end, and the unknown
  // tag "x" is kept. This run has no attestation, so the auth tag written by add-repo is dropped
  // as well.
  EXPECT_EQ(tags_of(e), (tagj({{"d", "p"}, {"a", coord(agent, "one")}, {"x", "y"}, {"a", coord(agent, "two")},
                              {"name", "New"}, {"tw-channel", kRepoChannel}})));

  relay.clear_logs();
  // Removal is all or nothing: "three" is no member, so "one" stays too and the next command can
  // still remove it. Naming "one" twice there is accepted, unlike a repeated --repo in create.
  expect_error(tw({"projects", "remove-repo", "p", "--repo", "one", "--repo", "three"}), 1,
               "project \"p\" does not contain member \"" + coord(agent, "three") + "\"");
  ASSERT_EQ(tw({"projects", "remove-repo", "p", "--repo", "one", "--repo", "one"}).code, 0);
  EXPECT_EQ(tags_of(posted_event()), (tagj({{"d", "p"}, {"x", "y"}, {"a", coord(agent, "two")}, {"name", "New"},
                                           {"tw-channel", kRepoChannel}})));

  // A head in the past is rewritten at the current time; two "name" tags
  // become one, last.
  seed_project(agent, {{"d", "old"}, {"name", "A"}, {"name", "B"}, {"description", "D"}}, 1000);
  relay.clear_logs();
  // Taken before the command starts, so the new time can be at or after it but not earlier,
  // however long the process takes.
  std::uint64_t before = tw_test::unix_now();
  ASSERT_EQ(tw({"projects", "update", "old", "--name", "C"}).code, 0);
  EXPECT_GE(posted_event()["created_at"].get<std::uint64_t>(), before);
  EXPECT_EQ(tags_of(posted_event()), tagj({{"d", "old"}, {"description", "D"}, {"name", "C"}}));

  relay.clear_logs();
  auto del = tw({"projects", "delete", "p"});
  ASSERT_EQ(del.code, 0) << del.err;
  e = posted_event();
  EXPECT_EQ(e["kind"], 5);
  // add-repo, update and remove-repo took future + 1 to + 3, so the deletion gets + 4. It has to
  // be later than the version it deletes, since a deletion by coordinate does not reach newer
  // ones.
  EXPECT_EQ(e["created_at"], future + 4);
  EXPECT_EQ(tags_of(e), (tagj({{"a", "30621:" + agent.pubkey + ":p"}})));
  EXPECT_EQ(del.out, "{\"deleted\":\"p\",\"status\":\"ok\"}\n");
  expect_error(tw({"projects", "delete", "p"}), 1, "project \"p\" not found");

  const auto q = make_event(agent, 30621, "", {{"d", "q"}}, 2000);
  relay.seed(q);
  // The canned answer claims success while the relay still has q. Delete must look again after
  // posting, and then reports the conflict with the id of the surviving event.
  relay.add_fault({.method = "POST", .path = "/events", .status = 200,
                   .body = R"({"accepted":true,"event_id":"x","message":""})"});
  expect_error(tw({"projects", "delete", "q"}), 5,
               "conflict: project \"q\" still exists; a concurrent write raced the delete (the relay keeps event " +
                   q.id + ")");
}

// The draft travels as an encrypted event over the socket, not as a post to /events. The test
// therefore searches the relay's frames and decrypts with the owner's key.
TEST_F(GitReposTest, AddChannelDraftReachesTheOwner) {
  expect_error(tw({"projects", "add-channel", "--home-channel", kRepoChannel, "--name", "Design"}), 3,
               "auth error: project channel requests require TW_AUTH_TAG");
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(relay.frames().empty());

  auto r = tw({"projects", "add-channel", "--home-channel", kRepoChannel, "--name", " Design ", "--ttl", "3600"}, att.json);
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = json::parse(r.out);
  EXPECT_EQ(out["action"], "add-channel");
  EXPECT_EQ(out["saved"], false);
  EXPECT_EQ(out["accepted"], true);
  EXPECT_EQ(out["message"],
            "Project channel draft sent to Tarnwick Desktop for owner review. The channel is not created until the "
            "owner approves it.");
  std::optional<json> frame;
  for (const auto& f : relay.frames()) {
    // Texts that start with "<" are not JSON, and json::parse would throw on them. If there are
    // several EVENT frames, the last one is kept.
    if (!f.incoming || f.text.starts_with("<")) continue;
    auto v = json::parse(f.text);
    if (v[0] == "EVENT") frame = v[1];
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["kind"], 24200);
  EXPECT_EQ(out["event_id"], (*frame)["id"]);
  auto agent_key = nostr::PublicKey::parse(agent.pubkey);
  ASSERT_TRUE(agent_key);
  // NIP-44 derives the same key from either side's secret and the other's public key, so
  // decrypting with the owner's secret shows that the agent encrypted the draft for the owner.
  auto plain = nostr::nip44::decrypt(owner.secret, *agent_key, (*frame)["content"].get<std::string>());
  ASSERT_TRUE(plain) << plain.error().message();
  // The search includes the quotes, so it fails if the spaces around " Design " were not trimmed.
  EXPECT_NE(plain->find("\"Design\""), std::string::npos) << *plain;
  EXPECT_NE(plain->find(out["request_id"].get<std::string>()), std::string::npos);
  EXPECT_TRUE(posted().empty());

  expect_error(tw({"projects", "add-channel", "--home-channel", kRepoChannel, "--name", "D", "--ttl", "0"}, att.json), 1,
               "ttl must be greater than zero");
  expect_error(tw({"projects", "add-channel", "--home-channel", kRepoChannel, "--name", "D", "--ttl", "-5"}, att.json), 1,
               "ttl must be greater than zero");
}

// The channel resolution, in-process against the same relay.
class ChannelRepoTest : public GitReposTest {
 protected:
  // Builds a client that signs as the agent and talks to the same relay over HTTP.
  tw_cli::client::TwClient client() {
    tw_cli::client::ClientSettings s;
    s.timeout = std::chrono::seconds(10);
    s.connect_timeout = std::chrono::seconds(2);
    // Waits pass at once: the clock moves on by what each one asked.
    auto waited = std::make_shared<std::chrono::milliseconds>(0);
    // Clock and sleeper share one counter through the shared_ptr, which keeps it alive after this
    // function returns. A wait of 2 s returns at once but moves the clock 2 s on, so time limits
    // measured by this clock still run out.
    s.clock = [waited] { return std::chrono::system_clock::now() + *waited; };
    s.sleeper = [waited](std::chrono::milliseconds d) { *waited += d; };
    auto c = tw_cli::client::TwClient::create(relay.http_url(), agent.secret, std::nullopt, std::nullopt, s);
    // An ASSERT macro cannot be used here because the function returns a value.
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // Makes a new client for each call, so a second call cannot profit from anything the first
  // client remembered and must find its answer on the relay.
  std::expected<tw_cli::commands::project_channel::RepoRef, tw_cli::CliError> resolve(std::string channel = kRepoChannel) {
    auto c = client();
    return tw_cli::commands::project_channel::resolve_or_ensure_repo_for_channel(c, channel);
  }
};

// A project counts only if its author owns the repository it names or is listed among that
// repository's maintainers. Each row changes one condition, and no row may lead to a post.
TEST_F(ChannelRepoTest, ResolutionTable) {
  using tw_cli::commands::project_channel::RepoRef;
  // When want is set, the result must equal it and error is ignored; when it is empty, the call
  // must fail with exactly the text in error.
  struct Case {
    const char* name;
    std::function<void()> seed;
    std::optional<RepoRef> want;
    std::string error;
  };
  const std::string multi = "conflict: channel " + std::string(kRepoChannel) +
                            " has multiple authoritative projects; pass --repo-owner and --repo-id";
  const std::string not_home = "this channel is not a project home; pass --repo-owner and --repo-id";
  std::vector<Case> cases{
      {"another person's project names its own bound repository",
       [&] {
         seed_repo(other, {{"d", "r"}, {"tw-channel", kRepoChannel}});
         // The coordinate is written with spaces and an upper-case key, and must still match the
         // repository and resolve to the lower-case key.
         seed_project(other, {{"d", "p"}, {"a", "30617: " + upper(other.pubkey) + " :r"}, {"tw-channel", kRepoChannel}});
       },
       RepoRef{other.pubkey, "r"}, ""},
      {"a maintainer's project is authoritative",
       [&] {
         seed_repo(other, {{"d", "r"}, {"tw-channel", kRepoChannel}, {"maintainers", upper(third.pubkey)}});
         seed_project(third, {{"d", "p"}, {"a", coord(other, "r")}, {"tw-channel", kRepoChannel}});
       },
       RepoRef{other.pubkey, "r"}, ""},
      {"a project of someone named nowhere is no candidate",
       [&] {
         // No maintainers tag here, the only real difference from the row above, so the project of
         // third does not count.
         seed_repo(other, {{"d", "r"}, {"tw-channel", kRepoChannel}});
         seed_project(third, {{"d", "p"}, {"a", coord(other, "r")}, {"tw-channel", kRepoChannel}});
       },
       std::nullopt, not_home},
      {"two entitled projects conflict",
       [&] {
         // Both projects name the same repository and it is still a conflict, since the choice is
         // between projects, not repositories.
         seed_repo(other, {{"d", "r"}, {"tw-channel", kRepoChannel}, {"maintainers", third.pubkey}});
         seed_project(other, {{"d", "p"}, {"a", coord(other, "r")}, {"tw-channel", kRepoChannel}});
         seed_project(third, {{"d", "q"}, {"a", coord(other, "r")}, {"tw-channel", kRepoChannel}});
       },
       std::nullopt, multi},
      {"an unlisted project leaves the other one",
       [&] {
         seed_repo(other, {{"d", "r"}, {"tw-channel", kRepoChannel}, {"maintainers", third.pubkey}});
         seed_project(other, {{"d", "p"}, {"a", coord(other, "r")}, {"tw-channel", kRepoChannel}});
         // The same data as the row before except for this tag, which takes the second project out
         // and leaves one clear answer.
         seed_project(third, {{"d", "q"}, {"a", coord(other, "r")}, {"tw-channel", kRepoChannel},
                              {"tw-visibility", "unlisted"}});
       },
       RepoRef{other.pubkey, "r"}, ""},
      {"unlisted, unbound and forged repositories are ignored",
       [&] {
         // Each of the three repositories fails for a single reason, and the project names all of
         // them, so wrongly accepting any one would change the result.
         seed_repo(other, {{"d", "r"}, {"tw-channel", kRepoChannel}, {"tw-visibility", "unlisted"}});
         seed_repo(other, {{"d", "s"}, {"tw-channel", kOtherChannel}});
         relay.seed(tampered(make_event(other, 30617, "", {{"d", "t"}, {"tw-channel", kRepoChannel}})));
         seed_project(other, {{"d", "p"},
                              {"a", coord(other, "r")},
                              {"a", coord(other, "s")},
                              {"a", coord(other, "t")},
                              {"tw-channel", kRepoChannel}});
       },
       std::nullopt, not_home},
      {"the caller's bound repository",
       [&] { seed_repo(agent, {{"d", "mine"}, {"tw-channel", kRepoChannel}}); },
       RepoRef{agent.pubkey, "mine"}, ""},
      {"a forged project of the caller is no home",
       [&] { relay.seed(tampered(make_event(agent, 30621, "", {{"d", "home"}, {"tw-channel", kRepoChannel}}))); },
       std::nullopt, not_home},
      {"the caller's unlisted project is no home",
       [&] { seed_project(agent, {{"d", "home"}, {"tw-channel", kRepoChannel}, {"tw-visibility", "unlisted"}}); },
       std::nullopt, not_home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is emptied for each row, otherwise repositories and projects of earlier rows would
    // count as candidates.
    relay.clear_store();
    relay.clear_logs();
    c.seed();
    auto got = resolve();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_TRUE(posted().empty());
  }
}

// The caller's own project for the channel names no repository yet, so the first call creates one
// and adds it to the project. The second call must find that repository and write nothing.
TEST_F(ChannelRepoTest, HomeProjectGetsADefaultRepositoryOnce) {
  seed_project(agent, {{"d", "Home Base"}, {"name", "Base camp"}, {"tw-channel", kRepoChannel}});
  auto got = resolve(upper(kRepoChannel));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (tw_cli::commands::project_channel::RepoRef{agent.pubkey, "Home-Base"}));
  auto events = posted();
  ASSERT_EQ(events.size(), 2u);
  // The repository id is derived from "Home Base", while the project keeps its own d value so that
  // the rewrite replaces it. The binding is in lower case although the call passed upper case.
  EXPECT_EQ(tags_of(events[0]), (tagj({{"d", "Home-Base"}, {"name", "Base camp"}, {"tw-channel", kRepoChannel}})));
  EXPECT_EQ(tags_of(events[1]), (tagj({{"d", "Home Base"}, {"name", "Base camp"}, {"tw-channel", kRepoChannel},
                                      {"a", coord(agent, "Home-Base")}})));

  relay.clear_logs();
  auto again = resolve();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *got);
  EXPECT_TRUE(posted().empty());
}

TEST_F(ChannelRepoTest, RepoTargetOptions) {
  using tw_cli::commands::issues::resolve_issue_repo_target;
  auto c = client();
  // A complete owner and id win over the channel, which is not even checked: "not-a-uuid" raises
  // no error and no request is made. The spaces around the owner are trimmed.
  auto both = resolve_issue_repo_target(c, " " + other.pubkey + " ", "r", "not-a-uuid");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->owner, other.pubkey);
  EXPECT_TRUE(relay.requests().empty());
  // Half a pair is an error even with a valid channel beside it, and an id of spaces counts as not
  // given.
  for (auto [owner, id] : {std::pair<std::optional<std::string>, std::optional<std::string>>{other.pubkey, "  "},
                           {std::nullopt, "r"}}) {
    auto one = resolve_issue_repo_target(c, owner, id, kRepoChannel);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), "provide both --repo-owner and --repo-id, or --channel");
  }
  ::unsetenv("TW_GIT_ORIGIN_CHANNEL_ID");
  // The variable is unset first because it would otherwise supply the channel; a channel of spaces
  // does not count as given.
  auto none = resolve_issue_repo_target(c, std::nullopt, std::nullopt, "  ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "provide --repo-owner and --repo-id, or --channel (or set TW_GIT_ORIGIN_CHANNEL_ID)");
  EXPECT_TRUE(relay.requests().empty());

  seed_repo(agent, {{"d", "mine"}, {"tw-channel", kRepoChannel}});
  ::setenv("TW_GIT_ORIGIN_CHANNEL_ID", kRepoChannel, 1);
  // With a blank channel the value comes from the environment. The variable is unset before the
  // assertion below, so a failure there does not leave it set for later tests.
  auto from_env = resolve_issue_repo_target(c, std::nullopt, std::nullopt, " ");
  ::unsetenv("TW_GIT_ORIGIN_CHANNEL_ID");
  ASSERT_TRUE(from_env) << from_env.error().message();
  EXPECT_EQ(from_env->id, "mine");
}

TEST(ProjectChannelRules, SlugsNamesAndCoordinates) {
  using namespace tw_cli::commands::project_channel;
  struct SlugCase {
    std::string slug;
    std::string want;
  };
  // A want that starts with "!" is an expected error text. Runs of characters an id cannot hold
  // become one "-", as in "a  b", and é, two bytes in UTF-8, also gives one. Dots may stay inside
  // an id, so "a..b c" reaches the check for ".." and fails there, while "####" leaves nothing and
  // fails with length 0.
  for (const auto& c : std::vector<SlugCase>{{"My Project!", "My-Project"},
                                             {"..hidden", "hidden"},
                                             {"ok-id", "ok-id"},
                                             {"a  b", "a-b"},
                                             {"héllo wörld", "h-llo-w-rld"},
                                             {std::string(100, 'q'), std::string(64, 'q')},
                                             {"####", "!repo ID must be 1-64 characters (got 0)"},
                                             {"a..b c", "!repo ID must not contain '..'"}}) {
    auto got = repo_id_from_project_slug(c.slug);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.slug;
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << c.slug << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(truncate_repo_name(std::string(130, 'a')), std::string(128, 'a'));
  // The limit is 128 bytes and the euro sign takes 3. After 126 letters it would end at 129, so it
  // is dropped whole rather than split; after 125 it ends at exactly 128 and stays, and only the x
  // is cut.
  EXPECT_EQ(truncate_repo_name(std::string(126, 'a') + "€x"), std::string(126, 'a'));
  EXPECT_EQ(truncate_repo_name(std::string(125, 'a') + "€x"), std::string(125, 'a') + "€");
  std::string hex(64, 'A');
  // Only the first two colons separate fields, so the id may contain one. Spaces around the key
  // and the id are trimmed and the key is lower-cased.
  auto a = parse_repo_a_tag("30617: " + hex + " : repo:x ");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (RepoRef{std::string(64, 'a'), "repo:x"}));
  EXPECT_FALSE(parse_repo_a_tag("30617:" + std::string(63, 'a') + ":r"));
  // A space before the kind is not trimmed, so this is no repository tag. The line before it has a
  // key one character short, the line after it a blank id.
  EXPECT_FALSE(parse_repo_a_tag(" 30617:" + hex + ":r"));
  EXPECT_FALSE(parse_repo_a_tag("30617:" + hex + ": "));
}

TEST(ProjectChannelRules, BindingCheck) {
  using tw_cli::commands::project_channel::require_repo_channel_binding;
  auto keys = tw_test::seeded_keys(5);
  auto ann = [&](nostr::Tags tags) { return make_event(keys, 30617, "", std::move(tags)); };
  // The empty tw-channel tag is passed over and the second one matches despite its upper case.
  EXPECT_TRUE(require_repo_channel_binding(ann({{"d", "r"}, {"tw-channel", ""}, {"tw-channel", upper(kRepoChannel)}}), kRepoChannel));
  auto other = require_repo_channel_binding(ann({{"d", "r"}, {"tw-channel", kOtherChannel}}), kRepoChannel);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "conflict: repository r is already bound to channel " + std::string(kOtherChannel) +
                                         "; pass --repo-owner and --repo-id");
  // With no d tag the message falls back to <unknown>. A missing binding has its own text, which
  // asks to bind the repository.
  auto none = require_repo_channel_binding(ann({{"name", "x"}}), kRepoChannel);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "conflict: repository <unknown> has no channel binding; bind it to " +
                                        std::string(kRepoChannel) + " or pass --repo-owner and --repo-id");
}

}  // namespace
