// Several `tw` processes writing one record at once, against relays that
// keep one version of it: on equal created_at NIP-01's lower id, or the last
// arrival. Whatever a writer reports done (exit 0) is in the version that
// stays; the others end with a conflict (exit 5) naming the version the relay
// keeps. The writers run truly at once; the tests assert the outcome, never
// an interleaving, and a round lasts the second or two a write waits out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>

#include "../tw_process_fixture.hpp"
#include "platform/crypto.hpp"
#include "support/subprocess.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kRounds = 10;
constexpr std::string_view kRaceChannel = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kRaceWorkflow = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";

struct RelayRule {
  const char* name;
  bool newest_arrival_wins_ties;
};
constexpr RelayRule kRules[] = {{"lower id stays", false}, {"newest arrival stays", true}};

std::string race_workflow_yaml(const std::string& name) {
  return "name: " + name + "\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\n";
}

// The version a conflict names: "... (the relay keeps event <id>)", or for a
// patch whose base changed, the digest of the value it found.
std::optional<std::string> named_version(const std::string& err) {
  static const std::regex kept(R"((?:the relay keeps event|has changed since patch was generated \(expected sha256 [0-9a-fA-F]{64}, got) ([0-9a-f]{64})\))");
  std::smatch m;
  if (!std::regex_search(err, m, kept)) return std::nullopt;
  return m[1].str();
}

class WriteRaceTest : public tw_test::TwProcessTest {
 protected:
  struct Outcome {
    int code = -1;
    std::string out, err;
  };

  tw_test::RunRequest request(const tw_test::FakeRelay& on, std::vector<std::string> args) const {
    tw_test::RunRequest req;
    req.program = (dir_ / "tw").string();
    args.insert(args.begin(), "--relay=" + on.http_url());
    req.args = std::move(args);
    req.env_remove = {"TW_SERVER_URL", "TW_AUTH_TAG", "TW_GIT_ORIGIN_CHANNEL_ID", "TW_GIT_ORIGIN_AGENT_NAME"};
    req.env = {{"TW_PRIVATE_KEY", agent.secret_hex()}};
    req.time_limit = std::chrono::seconds(60);
    return req;
  }

  // Starts every command before waiting for any.
  std::vector<Outcome> together(const tw_test::FakeRelay& on, const std::vector<std::vector<std::string>>& commands) {
    std::vector<tw_test::StartedProcess> running;
    for (const auto& c : commands) running.push_back(tw_test::StartedProcess::start(request(on, c)));
    std::vector<Outcome> out;
    for (auto& p : running) {
      auto r = p.wait(std::chrono::seconds(60));
      EXPECT_TRUE(r.exit_code) << r.spawn_error << (r.timed_out ? " (timed out)" : "");
      out.push_back({r.exit_code.value_or(-1), r.out, r.err});
    }
    return out;
  }

  Outcome one(const tw_test::FakeRelay& on, std::vector<std::string> args) {
    auto r = tw_test::run(request(on, std::move(args)));
    EXPECT_TRUE(r.exit_code) << r.spawn_error;
    return {r.exit_code.value_or(-1), r.out, r.err};
  }

  // Exit 0, or a conflict that names the version the relay keeps.
  static void expect_stood_or_lost(const Outcome& o, const std::string& what) {
    EXPECT_TRUE(o.code == 0 || o.code == 5) << what << ": " << o.code << " " << o.err;
    if (o.code == 5) {
      EXPECT_TRUE(named_version(o.err)) << what << ": " << o.err;
    }
  }

  static void report(const std::string& row) { std::cout << "[race] " << row << std::endl; }

  fs::path scratch(const std::string& name) const { return dir_ / name; }
};

// Each writer appends its own line to the value it hashed.
TEST_F(WriteRaceTest, ConcurrentPatchesKeepEveryLineReportedWritten) {
  for (const auto& rule : kRules) {
    for (int writers : {2, 8}) {
      auto options = tw_test::process_relay_options();
      options.newest_arrival_wins_ties = rule.newest_arrival_wins_ties;
      tw_test::FakeRelay on(options);
      ASSERT_EQ(one(on, {"mem", "set", "x", "base\n", "--owner", owner.pubkey}).code, 0);
      int stood = 0, lost = 0;
      for (int round = 0; round < kRounds; ++round) {
        auto current = one(on, {"mem", "get", "x", "--owner", owner.pubkey});
        ASSERT_EQ(current.code, 0) << current.err;
        const std::string value = current.out;
        const std::size_t lines = static_cast<std::size_t>(std::count(value.begin(), value.end(), '\n'));
        const std::string last = value.substr(value.rfind('\n', value.size() - 2) + 1);
        const std::string hash = platform::crypto::sha256_hex(value);
        std::vector<std::vector<std::string>> commands;
        std::vector<std::string> added;
        for (int w = 0; w < writers; ++w) {
          added.push_back("r" + std::to_string(round) + "w" + std::to_string(w) + "\n");
          const fs::path file = scratch("patch-" + std::to_string(w));
          std::ofstream(file) << "--- a\n+++ b\n@@ -" << lines << ",1 +" << lines << ",2 @@\n " << last << "+"
                              << added.back();
          commands.push_back({"mem", "patch", "x", "--base-hash", hash, "--patch-file", file.string(), "--owner",
                              owner.pubkey});
        }
        auto outcomes = together(on, commands);
        auto final_value = one(on, {"mem", "get", "x", "--owner", owner.pubkey}).out;
        int round_stood = 0;
        for (int w = 0; w < writers; ++w) {
          const std::string what = std::string(rule.name) + " round " + std::to_string(round) + " writer " +
                                   std::to_string(w);
          expect_stood_or_lost(outcomes[w], what);
          if (outcomes[w].code != 0) continue;
          ++round_stood;
          if (final_value.find(added[w]) == std::string::npos) {
            ++lost;
            ADD_FAILURE() << what << " exited 0 but its line is not in the entry:\n" << final_value;
          }
        }
        EXPECT_GE(round_stood, 1) << rule.name << " round " << round;
        stood += round_stood;
      }
      report(std::string("mem patch, ") + rule.name + ", " + std::to_string(writers) + " writers, " +
             std::to_string(kRounds) + " rounds: " + std::to_string(stood) + " exit 0, " + std::to_string(lost) +
             " of them missing");
    }
  }
}

// Whole values: a value reported written is the one that stays, unless a
// later writer that read it replaced it with a later created_at.
TEST_F(WriteRaceTest, ConcurrentSetsReportOnlyTheValueThatStands) {
  static const std::regex wrote(R"(^wrote mem/x \(event ([0-9a-f]{64}), created_at (\d+)\)\n$)");
  for (const auto& rule : kRules) {
    auto options = tw_test::process_relay_options();
    options.newest_arrival_wins_ties = rule.newest_arrival_wins_ties;
    tw_test::FakeRelay on(options);
    constexpr int kWriters = 8;
    int stood = 0, not_standing = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::vector<std::string>> commands;
      for (int w = 0; w < kWriters; ++w)
        commands.push_back({"mem", "set", "x", "r" + std::to_string(round) + "w" + std::to_string(w), "--owner",
                            owner.pubkey});
      auto outcomes = together(on, commands);
      const std::string final_value = one(on, {"mem", "get", "x", "--owner", owner.pubkey}).out;
      struct Stood {
        int writer;
        std::string id;
        std::uint64_t created_at;
      };
      std::vector<Stood> reported;
      for (int w = 0; w < kWriters; ++w) {
        expect_stood_or_lost(outcomes[w], std::string(rule.name) + " writer " + std::to_string(w));
        if (outcomes[w].code != 0) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(outcomes[w].err, m, wrote)) << outcomes[w].err;
        reported.push_back({w, m[1].str(), std::stoull(m[2].str())});
      }
      ASSERT_FALSE(reported.empty()) << rule.name << " round " << round;
      stood += static_cast<int>(reported.size());
      // The last of them stays; any other was replaced by a later one.
      auto last = std::max_element(reported.begin(), reported.end(),
                                   [](const Stood& a, const Stood& b) { return a.created_at < b.created_at; });
      for (const auto& r : reported) {
        const bool is_final = final_value == "r" + std::to_string(round) + "w" + std::to_string(r.writer);
        if (&r == &*last) {
          if (!is_final) ++not_standing;
          EXPECT_TRUE(is_final) << rule.name << " round " << round << ": writer " << r.writer << " exited 0, the entry holds "
                                << final_value;
        } else {
          if (r.created_at >= last->created_at) ++not_standing;
          EXPECT_LT(r.created_at, last->created_at) << rule.name << " round " << round << ": writer " << r.writer
                                                     << " exited 0 with the same created_at as the one that stays";
        }
      }
    }
    report(std::string("mem set, ") + rule.name + ", 8 writers, " + std::to_string(kRounds) +
           " rounds: " + std::to_string(stood) + " exit 0, " + std::to_string(not_standing) + " of them not standing");
  }
}

// One writer changes the title, the other the topic tags; neither may undo the other.
TEST_F(WriteRaceTest, ConcurrentNoteFieldChangesAreNeverReverted) {
  for (const auto& rule : kRules) {
    auto options = tw_test::process_relay_options();
    options.newest_arrival_wins_ties = rule.newest_arrival_wins_ties;
    tw_test::FakeRelay on(options);
    ASSERT_EQ(one(on, {"notes", "set", "--name", "plan", "--title", "T", "--tag", "t", "--content", "body"}).code, 0);
    int stood = 0, reverted = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string title = "T" + std::to_string(round);
      const std::string topic = "t" + std::to_string(round);
      auto outcomes = together(on, {{"notes", "set", "--name", "plan", "--title", title, "--content", "body"},
                                    {"notes", "set", "--name", "plan", "--tag", topic, "--content", "body"}});
      auto got = one(on, {"notes", "get", "--name", "plan", "--author", "me"});
      ASSERT_EQ(got.code, 0) << got.err;
      const json note = json::parse(got.out);
      for (int w = 0; w < 2; ++w) expect_stood_or_lost(outcomes[w], std::string(rule.name) + " note writer");
      EXPECT_TRUE(outcomes[0].code == 0 || outcomes[1].code == 0) << rule.name << " round " << round;
      if (outcomes[0].code == 0) {
        ++stood;
        if (note["title"] != title) ++reverted;
        EXPECT_EQ(note["title"], title) << rule.name << " round " << round << ": " << got.out;
      }
      if (outcomes[1].code == 0) {
        ++stood;
        if (note["tags"] != json::array({topic})) ++reverted;
        EXPECT_EQ(note["tags"], json::array({topic})) << rule.name << " round " << round << ": " << got.out;
      }
    }
    report(std::string("notes set, ") + rule.name + ", 2 writers, " + std::to_string(kRounds) +
           " rounds: " + std::to_string(stood) + " exit 0, " + std::to_string(reverted) + " of them reverted");
  }
}

// The fake relay does not check expected-revision: the writers' own
// confirmation is all that keeps an update from vanishing.
TEST_F(WriteRaceTest, ConcurrentWorkflowUpdatesStayInTheRevisionChain) {
  for (const auto& rule : kRules) {
    auto options = tw_test::process_relay_options();
    options.newest_arrival_wins_ties = rule.newest_arrival_wins_ties;
    tw_test::FakeRelay on(options);
    on.seed(tw_test::make_event(agent, 30620, race_workflow_yaml("W"),
                                {{"d", std::string(kRaceWorkflow)}, {"h", std::string(kRaceChannel)}}));
    constexpr int kWriters = 4;
    int stood = 0, missing = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::vector<std::string>> commands;
      for (int w = 0; w < kWriters; ++w)
        commands.push_back({"workflows", "update", "--channel", std::string(kRaceChannel), "--workflow",
                            std::string(kRaceWorkflow), "--yaml",
                            race_workflow_yaml("R" + std::to_string(round) + "W" + std::to_string(w))});
      auto outcomes = together(on, commands);
      // Every version ever sent, by id: what it replaced.
      std::map<std::string, std::string> revision_of;
      for (const auto& r : on.requests()) {
        if (r.method != "POST" || r.path() != "/events") continue;
        json e = json::parse(r.body);
        for (const auto& t : e["tags"])
          if (t.size() >= 2 && t[0] == "expected-revision") revision_of[e["id"]] = t[1];
      }
      std::set<std::string> chain;
      auto stored = on.stored();
      std::string at;
      for (const auto& s : stored) {
        json e = json::parse(s);
        if (e["kind"] == 30620) at = e["id"];
      }
      while (!at.empty() && chain.insert(at).second) at = revision_of.count(at) ? revision_of[at] : std::string();
      for (int w = 0; w < kWriters; ++w) {
        expect_stood_or_lost(outcomes[w], std::string(rule.name) + " workflow writer");
        if (outcomes[w].code != 0) continue;
        ++stood;
        const std::string id = json::parse(outcomes[w].out)["event_id"];
        if (!chain.count(id)) ++missing;
        EXPECT_TRUE(chain.count(id)) << rule.name << " round " << round << ": update " << id
                                     << " exited 0 and is not in the standing version's chain";
      }
    }
    report(std::string("workflows update, ") + rule.name + ", 4 writers, " + std::to_string(kRounds) +
           " rounds: " + std::to_string(stood) + " exit 0, " + std::to_string(missing) + " of them missing");
  }
}

}  // namespace
