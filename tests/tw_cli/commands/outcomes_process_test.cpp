// What `tw` reports done is done: output that cannot be written fails the
// command (a reader that left early ends it quietly), and reactions are one
// per person and emoji, all gone after a remove.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "../tw_process_fixture.hpp"
#include "tw_persona/pack_fixture.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view kOutcomeChannel = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class OutcomesTest : public tw_test::TwProcessTest {
 protected:
  // `tw` with its stdout wired by a small wrapper: `wrapper` runs with the
  // tw command line as its own arguments.
  tw_test::RunResult wrapped(std::vector<std::string> wrapper, std::vector<std::string> args) {
    tw_test::RunRequest req;
    req.program = wrapper.front();
    req.args.assign(wrapper.begin() + 1, wrapper.end());
    req.args.push_back((dir_ / "tw").string());
    req.args.push_back("--relay=" + relay.http_url());
    req.args.insert(req.args.end(), args.begin(), args.end());
    req.env_remove = {"TW_SERVER_URL", "TW_AUTH_TAG", "TW_GIT_ORIGIN_CHANNEL_ID", "TW_GIT_ORIGIN_AGENT_NAME"};
    req.env = {{"TW_PRIVATE_KEY", agent.secret_hex()}};
    req.time_limit = std::chrono::seconds(30);
    return tw_test::run(req);
  }

  json reactions_on(const std::string& event) {
    auto r = tw({"reactions", "get", "--event", event});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out)["reactions"];
  }
};

TEST_F(OutcomesTest, OutputThatCannotBeWrittenFailsTheCommand) {
  tw_persona_test::PackDir pack;
  pack.personas({"scout"});
  relay.seed(tw_test::make_event(agent, 30023, "body", {{"d", "plan"}, {"title", "Plan"}}));
  const std::string yaml =
      "name: Hook\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\n";
  const std::string target(64, 'a');
  const std::vector<std::vector<std::string>> commands = {
      {"pack", "inspect", pack.root().string()},
      {"pack", "validate", pack.root().string()},
      {"workflows", "validate", "--yaml", yaml},
      {"workflows", "list", "--channel", std::string(kOutcomeChannel)},
      {"notes", "get", "--name", "plan", "--author", "me"},
      {"notes", "ls"},
      {"notes", "set", "--name", "other", "--title", "Other", "--content", "text"},
      {"channels", "list"},
      {"messages", "get", "--channel", std::string(kOutcomeChannel)},
      {"reactions", "get", "--event", target},
      {"mem", "ls", "--owner", owner.pubkey, "--json"},
  };
  for (const auto& c : commands) {
    const std::string name = c[0] + " " + c[1];
    // Each prints something when its output can go somewhere.
    auto fine = wrapped({"/bin/sh", "-c", "exec \"$0\" \"$@\""}, c);
    ASSERT_EQ(fine.exit_code, 0) << name << ": " << fine.err;
    ASSERT_FALSE(fine.out.empty()) << name;

    auto full = wrapped({"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"}, c);
    EXPECT_EQ(full.exit_code, 4) << name << ": " << full.err;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << name << ": " << full.err;

    // A reader that is gone before anything is written: the end SIGPIPE
    // gives, whether SIGPIPE is left as it is or ignored by the parent.
    for (const char* sigpipe : {"DEFAULT", "IGNORE"}) {
      auto gone = wrapped({"/usr/bin/perl", "-e",
                           std::string("$SIG{PIPE} = '") + sigpipe +
                               "'; pipe(my $r, my $w) or die; close $r; open(STDOUT, '>&', $w) or die; "
                               "close $w; exec @ARGV or die"},
                          c);
      EXPECT_EQ(gone.signal, SIGPIPE) << name << " (SIGPIPE " << sigpipe << "): exit "
                                      << gone.exit_code.value_or(-1) << " " << gone.err;
      EXPECT_EQ(gone.err, "") << name << " (SIGPIPE " << sigpipe << ")";
    }

    auto head = wrapped({"/bin/sh", "-c", "\"$0\" \"$@\" | head -1"}, c);
    EXPECT_EQ(head.exit_code, 0) << name;
    EXPECT_EQ(head.err, "") << name;
    // The first line; a write prints a new event id each time, so there the label.
    const std::string first = fine.out.substr(0, fine.out.find('\n') + 1);
    if (first.starts_with("event_id ")) {
      EXPECT_TRUE(head.out.starts_with("event_id ") && std::count(head.out.begin(), head.out.end(), '\n') == 1)
          << name << ": " << head.out;
    } else {
      EXPECT_EQ(head.out, first) << name;
    }
  }
}

TEST_F(OutcomesTest, AReactionIsAddedOnceAndRemovedEntirely) {
  const std::string target(64, 'b');
  struct Case {
    std::string name;
    std::vector<std::string> add;  // the options after --event
    std::string content;           // what the reaction holds
    int seeded_copies;             // earlier duplicates already on the relay
  };
  const Case cases[] = {
      {"plain emoji", {"--emoji", "👍"}, "👍", 0},
      {"custom emoji", {"--emoji", ":Party:", "--emoji-url", "https://x.test/p.png"}, ":party:", 0},
      {"duplicates from before", {"--emoji", "🎉"}, "🎉", 2},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.seeded_copies; ++i)
      relay.seed(tw_test::make_event(agent, 7, c.content, {{"e", target}}, tw_test::unix_now() - 10 - i));
    std::vector<std::string> add = {"reactions", "add", "--event", target};
    add.insert(add.end(), c.add.begin(), c.add.end());
    auto first = tw(add);
    ASSERT_EQ(first.code, 0) << c.name << ": " << first.err;
    auto second = tw(add);
    ASSERT_EQ(second.code, 0) << c.name << ": " << second.err;
    int mine = 0;
    for (const auto& g : reactions_on(target))
      if (g["emoji"] == c.content) mine = g["count"];
    EXPECT_EQ(mine, c.seeded_copies == 0 ? 1 : c.seeded_copies) << c.name;

    auto removed = tw({"reactions", "remove", "--event", target, "--emoji", c.content});
    EXPECT_EQ(removed.code, 0) << c.name << ": " << removed.err;
    for (const auto& g : reactions_on(target)) EXPECT_NE(g["emoji"], c.content) << c.name << ": " << g.dump();

    auto again = tw({"reactions", "remove", "--event", target, "--emoji", c.content});
    EXPECT_EQ(again.code, 4) << c.name;
    EXPECT_EQ(again.error()["message"], "no reaction with emoji '" + c.content +
                                            "' found for your pubkey on event " + target);
  }
}

}  // namespace
