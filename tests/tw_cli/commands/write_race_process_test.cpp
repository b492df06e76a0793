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
#include <functional>
#include <map>
#include <regex>

#include "../tw_process_fixture.hpp"
#include "platform/crypto.hpp"
#include "support/subprocess.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kRounds = 10;
// The reads a standing write makes before it gives up on a late relay.
constexpr std::size_t kStandingReads = 3;
constexpr std::string_view kRaceChannel = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kRaceWorkflow = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";

struct RelayRule {
  const char* name;
  bool newest_arrival_wins_ties;
};
constexpr RelayRule kRules[] = {{"lower id stays", false}, {"newest arrival stays", true}};

tw_test::FakeRelayOptions rule_options(const RelayRule& rule) {
  auto options = tw_test::process_relay_options();
  options.newest_arrival_wins_ties = rule.newest_arrival_wins_ties;
  return options;
}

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


// The commands that read a record, change one part and write it whole. Each
// writer changes a part of its own (a key and its value); writers that share
// a key replace each other's value, as writes in a row do.
struct RecordFamily {
  const char* name;
  int kind;
  std::vector<std::vector<std::string>> setup;
  std::function<std::vector<std::string>(int round, int writer)> command;
  // The key writer `writer` changes and the value it gives it.
  std::function<std::pair<std::string, std::string>(int round, int writer)> change;
  // The record's parts as key -> value.
  std::function<std::map<std::string, std::string>(const json& event)> parts;
  // For a record that fills up over the rounds: the "d" of a fresh record
  // each round, made by `round_setup`.
  std::function<std::string(int round)> round_record = nullptr;
  std::function<std::vector<std::vector<std::string>>(int round)> round_setup = nullptr;
};

std::string race_value(int round, int writer) { return "r" + std::to_string(round) + "w" + std::to_string(writer); }
std::string race_role(int round) {
  static const char* const kRoles[] = {"owner", "admin", "member"};
  return kRoles[round % 3];
}

// Tags named `name` as their second member -> third (or "set").
std::map<std::string, std::string> tag_parts(const json& event, std::string_view name) {
  std::map<std::string, std::string> out;
  for (const auto& t : event["tags"])
    if (t.size() >= 2 && t[0] == name) out[t[1].get<std::string>()] = t.size() >= 3 ? t[2].get<std::string>() : "set";
  return out;
}

std::vector<RecordFamily> record_families(const std::string& me) {
  return {
      {"users set-profile", 0, {},
       [](int r, int w) -> std::vector<std::string> {
         return {"users", "set-profile", w % 2 ? "--about" : "--name", race_value(r, w)};
       },
       [](int r, int w) { return std::make_pair(std::string(w % 2 ? "about" : "display_name"), race_value(r, w)); },
       [](const json& e) {
         std::map<std::string, std::string> out;
         json content = json::parse(e["content"].get<std::string>());
         for (const char* key : {"about", "display_name"})
           if (content.contains(key)) out[key] = content[key];
         return out;
       }},
      {"emoji set", 30030, {},
       [](int r, int w) -> std::vector<std::string> {
         return {"emoji", "set", "--shortcode", race_value(r, w), "--url", "https://e.example/" + race_value(r, w) + ".png"};
       },
       [](int r, int w) { return std::make_pair(race_value(r, w), "https://e.example/" + race_value(r, w) + ".png"); },
       [](const json& e) { return tag_parts(e, "emoji"); }},
      // A rule of each writer's own branch, its role changed every round
      // (a repository holds at most 50 rules).
      {"repos protect", 30617, {{"repos", "create", "--id", "race"}},
       [](int r, int w) -> std::vector<std::string> {
         return {"repos", "protect", "set", "--id", "race", "--ref", "refs/heads/w" + std::to_string(w), "--push",
                 race_role(r)};
       },
       [](int r, int w) { return std::make_pair("refs/heads/w" + std::to_string(w), "push:" + race_role(r)); },
       [](const json& e) { return tag_parts(e, "tw-protect"); }},
      {"projects add-repo", 30621, {},
       [](int r, int w) -> std::vector<std::string> {
         return {"projects", "add-repo", "race" + std::to_string(r), "--repo", race_value(r, w)};
       },
       [me](int r, int w) { return std::make_pair("30617:" + me + ":" + race_value(r, w), std::string("set")); },
       [](const json& e) {
         std::map<std::string, std::string> out;
         for (const auto& t : e["tags"])
           if (t.size() >= 2 && t[0] == "a") out[t[1].get<std::string>()] = "set";
         return out;
       },
       // A project holds at most 64 members: each round adds to a project
       // of its own.
       [](int r) { return "race" + std::to_string(r); },
       [](int r) -> std::vector<std::vector<std::string>> {
         return {{"projects", "create", "race" + std::to_string(r), "--repo", "base"}};
       }},
      {"projects update", 30621, {{"projects", "create", "race", "--repo", "base"}},
       [](int r, int w) -> std::vector<std::string> {
         return {"projects", "update", "race", w % 2 ? "--description" : "--name", race_value(r, w)};
       },
       [](int r, int w) { return std::make_pair(std::string(w % 2 ? "description" : "name"), race_value(r, w)); },
       [](const json& e) {
         std::map<std::string, std::string> out;
         for (const auto& t : e["tags"])
           if (t.size() >= 2 && (t[0] == "name" || t[0] == "description")) out[t[0].get<std::string>()] = t[1];
         return out;
       }},
  };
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


  // The record of the family's kind (and "d", where given) the relay holds.
  static std::optional<json> held_record(const tw_test::FakeRelay& on, int kind,
                                         const std::optional<std::string>& d = std::nullopt) {
    for (const auto& text : on.stored()) {
      json e = json::parse(text);
      if (e["kind"] != kind) continue;
      if (d && tag_parts(e, "d").count(*d) == 0) continue;
      return e;
    }
    return std::nullopt;
  }

  void set_up_round(const tw_test::FakeRelay& on, const RecordFamily& family, int round) {
    if (!family.round_setup) return;
    for (const auto& s : family.round_setup(round)) ASSERT_EQ(one(on, s).code, 0) << family.name << " " << round;
  }

  // Checks one round of a family's writers: each ends in exit 0 or a
  // conflict naming the version kept; of the writers that exited 0 changing
  // one key, the latest version's value is the one the record holds and the
  // others are older (replaced in turn, not lost). Returns the number of
  // exit-0 writes whose change is missing.
  static int check_round(const tw_test::FakeRelay& on, const RecordFamily& family, int round,
                         const std::vector<int>& writers, const std::vector<Outcome>& outcomes,
                         const std::string& what) {
    std::map<std::string, std::uint64_t> created_at;
    for (const auto& r : on.requests()) {
      if (r.method != "POST" || r.path() != "/events") continue;
      json e = json::parse(r.body);
      created_at[e["id"]] = e["created_at"];
    }
    auto record = held_record(on, family.kind,
                              family.round_record ? std::optional(family.round_record(round)) : std::nullopt);
    EXPECT_TRUE(record) << what;
    if (!record) return 0;
    const auto parts = family.parts(*record);
    struct Done {
      int writer;
      std::string value;
      std::uint64_t at;
    };
    std::map<std::string, std::vector<Done>> by_key;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      const Outcome& o = outcomes[i];
      expect_stood_or_lost(o, what + " writer " + std::to_string(writers[i]));
      if (o.code != 0) continue;
      const std::string id = json::parse(o.out)["event_id"];
      EXPECT_TRUE(created_at.count(id)) << what << ": " << o.out;
      auto [key, value] = family.change(round, writers[i]);
      by_key[key].push_back({writers[i], value, created_at[id]});
    }
    EXPECT_FALSE(by_key.empty()) << what << ": no writer exited 0";
    int missing = 0;
    for (const auto& [key, done] : by_key) {
      auto last = std::max_element(done.begin(), done.end(), [](const Done& a, const Done& b) { return a.at < b.at; });
      auto held = parts.find(key);
      const bool stands = held != parts.end() && held->second == last->value;
      if (!stands) ++missing;
      EXPECT_TRUE(stands) << what << ": writer " << last->writer << " exited 0 changing " << key << " to "
                          << last->value << "; the record holds " << record->dump();
      for (const auto& d : done)
        if (&d != &*last && d.at >= last->at) {
          ++missing;
          ADD_FAILURE() << what << ": writers " << d.writer << " and " << last->writer << " exited 0 changing " << key
                        << " with the same created_at";
        }
    }
    return missing;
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

// 8 writers, each changing a part of one record at once: every change
// reported done is in the record that stays (or was replaced by a later
// change of the same part).
TEST_F(WriteRaceTest, ReadModifyWriteCommandsLoseNoChangeReportedDone) {
  for (const auto& family : record_families(agent.pubkey)) {
    for (const auto& rule : kRules) {
      tw_test::FakeRelay on(rule_options(rule));
      for (const auto& s : family.setup) ASSERT_EQ(one(on, s).code, 0) << family.name;
      constexpr int kWriters = 8;
      int stood = 0, missing = 0;
      for (int round = 0; round < kRounds; ++round) {
        set_up_round(on, family, round);
        std::vector<std::vector<std::string>> commands;
        std::vector<int> writers;
        for (int w = 0; w < kWriters; ++w) {
          commands.push_back(family.command(round, w));
          writers.push_back(w);
        }
        auto outcomes = together(on, commands);
        for (const auto& o : outcomes) stood += o.code == 0;
        missing += check_round(on, family, round, writers, outcomes,
                               std::string(family.name) + ", " + rule.name + ", round " + std::to_string(round));
      }
      report(std::string(family.name) + ", " + rule.name + ", 8 writers, " + std::to_string(kRounds) +
             " rounds: " + std::to_string(stood) + " exit 0, " + std::to_string(missing) + " of them lost");
    }
  }
}

// Two writers, the reads of one of which (L, reaching the relay as
// "localhost") are answered 1.2 s late, showing the record as it was when
// they arrived: L must not put back what it read over the other's change
// while both report done. With only L's first read late, the other writer
// starts once it arrived; with every read of L late, L's last read is as late
// as the others, and the other writer starts once that read arrived, so that
// it writes and confirms its change before L could send a version built on
// what that read showed. L then fails without writing (exit 2, nothing sent)
// or its version stands.
TEST_F(WriteRaceTest, AReadAnsweredLateLosesNoChangeReportedDone) {
  constexpr int kLateRounds = 3;
  struct Lateness {
    const char* name;
    std::size_t late_reads;  // of L's reads, counting from the first
    std::size_t start_other_after;  // L's reads that reached the relay
  };
  const Lateness latenesses[] = {{"a read 1.2 s late", 1, 1},
                                 {"every read 1.2 s late", 100, kStandingReads}};
  for (const auto& lateness : latenesses) {
    for (const auto& family : record_families(agent.pubkey)) {
      for (const auto& rule : kRules) {
        tw_test::FakeRelay on(rule_options(rule));
        const std::string late_host = "localhost:" + std::to_string(on.port());
        for (const auto& s : family.setup) ASSERT_EQ(one(on, s).code, 0) << family.name;
        int conflicts = 0, unsent = 0;
        for (int round = 0; round < kLateRounds; ++round) {
          const std::string what = std::string(family.name) + ", " + rule.name + ", " + lateness.name + ", round " +
                                   std::to_string(round);
          set_up_round(on, family, round);
          on.clear_faults();
          tw_test::Fault late;
          late.method = "POST";
          late.path = "/query";
          late.query_kind = static_cast<std::uint16_t>(family.kind);
          late.times = lateness.late_reads;
          late.delay = std::chrono::milliseconds(1200);
          late.answer_on_arrival = true;
          late.host = late_host;
          on.add_fault(late);
          const std::size_t logged = on.requests().size();
          auto late_request = request(on, family.command(round, 0));
          late_request.args[0] = "--relay=http://" + late_host;
          auto late_writer = tw_test::StartedProcess::start(late_request);
          auto from_late = [&](const tw_test::LoggedRequest& r) { return r.header("Host") == late_host; };
          ASSERT_TRUE(on.wait_until([&](const tw_test::FakeRelay& r) {
            auto requests = r.requests();
            std::size_t reads = 0;
            for (std::size_t i = logged; i < requests.size(); ++i)
              reads += from_late(requests[i]) && requests[i].path() == "/query" &&
                       requests[i].body.find("\"kinds\":[" + std::to_string(family.kind) + "]") != std::string::npos;
            return reads >= lateness.start_other_after;
          })) << what;
          auto other = one(on, family.command(round, 1));
          auto r0 = late_writer.wait(std::chrono::seconds(60));
          ASSERT_TRUE(r0.exit_code) << what;
          std::vector<int> writers{1};
          std::vector<Outcome> outcomes{other};
          if (*r0.exit_code == 2) {
            // Failed unsent: it says so, and the relay got no event from it.
            ++unsent;
            EXPECT_NE(r0.err.find("nothing was written"), std::string::npos) << what << ": " << r0.err;
            auto requests = on.requests();
            for (std::size_t i = logged; i < requests.size(); ++i)
              EXPECT_FALSE(from_late(requests[i]) && requests[i].path() == "/events") << what << ": L sent an event";
          } else {
            writers.insert(writers.begin(), 0);
            outcomes.insert(outcomes.begin(), Outcome{*r0.exit_code, r0.out, r0.err});
          }
          for (const auto& o : outcomes) conflicts += o.code == 5;
          check_round(on, family, round, writers, outcomes, what);
        }
        report(std::string(family.name) + ", " + rule.name + ", " + lateness.name + ", " +
               std::to_string(kLateRounds) + " rounds: " + std::to_string(conflicts) + " conflicts, " +
               std::to_string(unsent) + " failed unsent");
      }
    }
  }
}

// Every request the relay answers `delay` late, as a relay on another
// continent does; `jitter` spreads the delays over 0 to `delay` instead.
void slow_relay(tw_test::FakeRelay& on, std::chrono::milliseconds delay, bool jitter = false,
                const std::string& path = "") {
  if (!jitter) {
    on.add_fault({.path = path, .times = 1'000'000, .delay = delay});
    return;
  }
  // A fixed spread (no draw), one delay a request.
  for (int i = 0; i < 4000; ++i)
    on.add_fault({.path = path, .times = 1, .delay = std::chrono::milliseconds((i * 137) % (delay.count() + 1))});
}

// One writer through a relay that answers every request late: each write of
// a row exits 0 and stands, and the next read shows it (a change another
// write lost would be missing from the record).
TEST_F(WriteRaceTest, WritesInARowThroughASlowRelayStand) {
  constexpr int kWrites = 3;
  const std::string slow_workflow = "name: W\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\n";
  struct Family {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    std::function<std::vector<std::vector<std::string>>(int)> before;  // run first, each must exit 0
    std::function<std::vector<std::string>(int)> write;
    std::function<std::vector<std::string>()> read;      // empty: the store is checked
    std::function<bool(const Outcome& read, const tw_test::FakeRelay& on, int i)> shows;
  };
  auto stored_holds = [](const tw_test::FakeRelay& on, int kind, const std::string& text) {
    for (const auto& t : on.stored())
      if (json::parse(t)["kind"] == kind && t.find(text) != std::string::npos) return true;
    return false;
  };
  const std::string o = owner.pubkey;
  const std::vector<Family> families = {
      {"mem set", {{"mem", "set", "x", "v", "--owner", o}}, nullptr,
       [o](int i) -> std::vector<std::string> { return {"mem", "set", "x", "v" + std::to_string(i), "--owner", o}; },
       [o]() -> std::vector<std::string> { return {"mem", "get", "x", "--owner", o}; },
       [](const Outcome& r, const tw_test::FakeRelay&, int i) { return r.out == "v" + std::to_string(i); }},
      {"mem patch", {{"mem", "set", "p", "v-1\n", "--owner", o}}, nullptr,
       [this, o](int i) -> std::vector<std::string> {
         const fs::path file = scratch("slow-patch");
         std::ofstream(file) << "--- a\n+++ b\n@@ -1 +1 @@\n-v" << i - 1 << "\n+v" << i << "\n";
         return {"mem", "patch", "p", "--no-base-hash", "--patch-file", file.string(), "--owner", o};
       },
       [o]() -> std::vector<std::string> { return {"mem", "get", "p", "--owner", o}; },
       [](const Outcome& r, const tw_test::FakeRelay&, int i) { return r.out == "v" + std::to_string(i) + "\n"; }},
      {"mem rm", {}, [o](int i) -> std::vector<std::vector<std::string>> {
         return {{"mem", "set", "r", "v" + std::to_string(i), "--owner", o}};
       },
       [o](int) -> std::vector<std::string> { return {"mem", "rm", "r", "--owner", o}; },
       [o]() -> std::vector<std::string> { return {"mem", "get", "r", "--owner", o}; },
       [](const Outcome& r, const tw_test::FakeRelay&, int) {
         return r.code == 1 && r.err.find("tombstoned: mem/r") != std::string::npos;
       }},
      {"notes set", {{"notes", "set", "--name", "plan", "--title", "T", "--content", "c"}}, nullptr,
       [](int i) -> std::vector<std::string> {
         return {"notes", "set", "--name", "plan", "--content", "c" + std::to_string(i)};
       },
       []() -> std::vector<std::string> { return {"notes", "get", "--name", "plan", "--author", "me", "--content-only"}; },
       [](const Outcome& r, const tw_test::FakeRelay&, int i) { return r.out == "c" + std::to_string(i) + "\n"; }},
      {"workflows update", {}, nullptr,
       [](int i) -> std::vector<std::string> {
         return {"workflows", "update", "--channel", std::string(kRaceChannel), "--workflow", std::string(kRaceWorkflow),
                 "--yaml", race_workflow_yaml("S" + std::to_string(i))};
       },
       []() -> std::vector<std::string> { return {"workflows", "get", "--workflow", std::string(kRaceWorkflow)}; },
       [](const Outcome& r, const tw_test::FakeRelay&, int i) {
         return r.code == 0 && json::parse(r.out)["content"] == race_workflow_yaml("S" + std::to_string(i));
       }},
      // Each write adds a shortcode: a version built on an older one loses one.
      {"emoji set", {}, nullptr,
       [](int i) -> std::vector<std::string> {
         return {"emoji", "set", "--shortcode", "e" + std::to_string(i), "--url", "https://e.example/" + std::to_string(i) + ".png"};
       },
       nullptr,
       [stored_holds](const Outcome&, const tw_test::FakeRelay& on, int i) {
         for (int k = 0; k <= i; ++k)
           if (!stored_holds(on, 30030, "https://e.example/" + std::to_string(k) + ".png")) return false;
         return true;
       }},
      {"users set-profile", {}, nullptr,
       [](int i) -> std::vector<std::string> {
         return {"users", "set-profile", i % 2 ? "--about" : "--name", "p" + std::to_string(i)};
       },
       nullptr,
       [stored_holds](const Outcome&, const tw_test::FakeRelay& on, int i) {
         // This write's field, and the other field as the write before set it.
         if (!stored_holds(on, 0, "p" + std::to_string(i))) return false;
         return i == 0 || stored_holds(on, 0, "p" + std::to_string(i - 1));
       }},
  };
  struct Latency {
    const char* name;
    std::chrono::milliseconds delay;
    std::string path;  // only requests of this path ("": every request)
  };
  const Latency latencies[] = {{"every request 400 ms late", std::chrono::milliseconds(400), ""},
                               {"every request 900 ms late", std::chrono::milliseconds(900), ""}};
  for (const auto& latency : latencies) {
    for (const auto& family : families) {
      // 900 ms: the REST records a profile or an emoji set reads.
      if (latency.delay.count() > 400 && std::string(family.name) != "emoji set" &&
          std::string(family.name) != "users set-profile")
        continue;
      const std::string what = std::string(family.name) + ", " + latency.name;
      tw_test::FakeRelay on(tw_test::process_relay_options());
      on.seed(tw_test::make_event(agent, 30620, race_workflow_yaml("W"),
                                  {{"d", std::string(kRaceWorkflow)}, {"h", std::string(kRaceChannel)}}));
      for (const auto& s : family.setup) ASSERT_EQ(one(on, s).code, 0) << what;
      slow_relay(on, latency.delay, false, latency.path);
      for (int i = 0; i < kWrites; ++i) {
        if (family.before) {
          for (const auto& b : family.before(i)) ASSERT_EQ(one(on, b).code, 0) << what;
        }
        auto w = one(on, family.write(i));
        EXPECT_EQ(w.code, 0) << what << " write " << i << ": " << w.err;
        Outcome read;
        if (family.read) read = one(on, family.read());
        EXPECT_TRUE(family.shows(read, on, i)) << what << " write " << i << ": " << read.out << read.err;
      }
      report(what + ": " + std::to_string(kWrites) + " writes in a row");
    }
  }
}

// The races above through a relay whose every answer is 0 to 400 ms late:
// still one version reported done per round is the one that stays.
TEST_F(WriteRaceTest, ConcurrentSetsThroughASlowRelayReportOnlyTheValueThatStands) {
  static const std::regex wrote(R"(^wrote mem/x \(event ([0-9a-f]{64}), created_at (\d+)\)\n$)");
  constexpr int kSlowRounds = 4;
  for (const auto& rule : kRules) {
    tw_test::FakeRelay on(rule_options(rule));
    slow_relay(on, std::chrono::milliseconds(400), true);
    constexpr int kWriters = 6;
    int stood = 0;
    for (int round = 0; round < kSlowRounds; ++round) {
      std::vector<std::vector<std::string>> commands;
      for (int w = 0; w < kWriters; ++w)
        commands.push_back({"mem", "set", "x", "r" + std::to_string(round) + "w" + std::to_string(w), "--owner",
                            owner.pubkey});
      auto outcomes = together(on, commands);
      const std::string final_value = one(on, {"mem", "get", "x", "--owner", owner.pubkey}).out;
      std::optional<std::pair<int, std::uint64_t>> last;
      std::vector<std::pair<int, std::uint64_t>> reported;
      for (int w = 0; w < kWriters; ++w) {
        expect_stood_or_lost(outcomes[w], std::string(rule.name) + " writer " + std::to_string(w));
        if (outcomes[w].code != 0) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(outcomes[w].err, m, wrote)) << outcomes[w].err;
        reported.emplace_back(w, std::stoull(m[2].str()));
        if (!last || reported.back().second > last->second) last = reported.back();
      }
      ASSERT_TRUE(last) << rule.name << " round " << round << ": no writer exited 0";
      stood += static_cast<int>(reported.size());
      EXPECT_EQ(final_value, "r" + std::to_string(round) + "w" + std::to_string(last->first))
          << rule.name << " round " << round;
      for (const auto& r : reported)
        if (r.first != last->first) {
          EXPECT_LT(r.second, last->second) << rule.name << " round " << round;
        }
    }
    report(std::string("mem set through a relay 0-400 ms late, ") + rule.name + ", 6 writers, " +
           std::to_string(kSlowRounds) + " rounds: " + std::to_string(stood) + " exit 0");
  }
  // Read-modify-writes: every change reported done is in the record.
  for (const auto& family : record_families(agent.pubkey)) {
    if (std::string(family.name) != "emoji set" && std::string(family.name) != "users set-profile") continue;
    tw_test::FakeRelay on(rule_options(kRules[1]));
    slow_relay(on, std::chrono::milliseconds(400), true);
    constexpr int kWriters = 4;
    for (int round = 0; round < kSlowRounds; ++round) {
      std::vector<std::vector<std::string>> commands;
      std::vector<int> writers;
      for (int w = 0; w < kWriters; ++w) {
        commands.push_back(family.command(round, w));
        writers.push_back(w);
      }
      auto outcomes = together(on, commands);
      check_round(on, family, round, writers, outcomes,
                  std::string(family.name) + " through a relay 0-400 ms late, round " + std::to_string(round));
    }
  }
}

}  // namespace
