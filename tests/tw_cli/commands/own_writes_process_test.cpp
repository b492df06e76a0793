// One user's own writes with no other writer about: a write that was stored
// but whose answer was lost is done, never a conflict with itself; and a
// second write of a record right after the first replaces it, whatever
// second both fall in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "../tw_process_fixture.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view kCutChannel = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kCutWorkflow = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";

std::string cut_workflow_yaml(const std::string& name) {
  return "name: " + name + "\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\n";
}

class OwnWritesTest : public tw_test::TwProcessTest {
 protected:
  // The stored events of `kind` by the agent.
  std::vector<json> own_stored(int kind) const {
    std::vector<json> out;
    for (const auto& text : relay.stored()) {
      json e = json::parse(text);
      if (e["kind"] == kind && e["pubkey"] == agent.pubkey) out.push_back(std::move(e));
    }
    return out;
  }
};

// Each family's write, with the relay storing it and the connection dropped
// before the answer: `tw` sends again, hears "duplicate" for its own event,
// and that is the write done (for a standing write, the read back decides).
TEST_F(OwnWritesTest, AStoredWriteWhoseAnswerWasLostIsDone) {
  const std::string contact = tw_test::seeded_keys(31).pubkey;
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    std::vector<std::string> write;
    // A text the relay's store holds once the write took place (none: `check`).
    std::string stored_marker;
    std::vector<std::string> check = {};
    std::string check_out = {};
  };
  const Case cases[] = {
      {"mem set", {}, {"mem", "set", "x", "m-cut", "--owner", owner.pubkey}, "", {"mem", "get", "x", "--owner", owner.pubkey}, "m-cut"},
      {"notes set", {}, {"notes", "set", "--name", "plan", "--title", "T", "--content", "n-cut"}, "n-cut"},
      {"workflows update", {}, {"workflows", "update", "--channel", std::string(kCutChannel), "--workflow",
                                std::string(kCutWorkflow), "--yaml", cut_workflow_yaml("W-cut")}, "W-cut"},
      {"users set-profile", {}, {"users", "set-profile", "--about", "p-cut"}, "p-cut"},
      {"users set-status", {}, {"users", "set-status", "--text", "s-cut"}, "s-cut"},
      {"social set-contacts", {}, {"social", "set-contacts", "--contacts", R"([{"pubkey":")" + contact + R"("}])"}, contact},
      {"social set-list", {}, {"social", "set-list", "--kind", "10000", "--tags", R"([["t","l-cut"]])"}, "l-cut"},
      {"social publish", {}, {"social", "publish", "--content", "note-cut"}, "note-cut"},
      {"channels set-add-policy", {}, {"channels", "set-add-policy", "--policy", "nobody"}, "nobody"},
      {"emoji set", {}, {"emoji", "set", "--shortcode", "cut", "--url", "https://e.example/cut.png"}, "cut.png"},
      {"repos create", {}, {"repos", "create", "--id", "cutrepo", "--name", "R-cut"}, "R-cut"},
      {"repos protect", {{"repos", "create", "--id", "r0"}},
       {"repos", "protect", "set", "--id", "r0", "--ref", "refs/heads/cut", "--push", "owner"}, "refs/heads/cut"},
      {"repos bind", {{"repos", "create", "--id", "r0"}}, {"repos", "bind", "--id", "r0", "--channel", std::string(kCutChannel)},
       std::string(kCutChannel)},
      {"projects add-repo", {{"projects", "create", "p0", "--repo", "base"}}, {"projects", "add-repo", "p0", "--repo", "addcut"},
       ":addcut"},
      {"projects update", {{"projects", "create", "p0", "--repo", "base"}}, {"projects", "update", "p0", "--name", "P-cut"},
       "P-cut"},
  };
  // The writes that read their record back: they decide by that read.
  const std::set<std::string> standing = {"mem set", "notes set", "workflows update", "users set-profile",
                                          "emoji set", "repos create", "repos protect", "repos bind",
                                          "projects add-repo", "projects update"};
  // When the look-up of the event the relay called a duplicate fails, its
  // storing is unknown: a standing write reads back and is done; another
  // write says the storing is unknown (exit 2), never that it failed.
  for (const bool lookup_fails : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (lookup_fails ? ", its look-up failing" : ""));
    relay.clear_store();
    relay.clear_faults();
    relay.seed(tw_test::make_event(agent, 30620, cut_workflow_yaml("W"),
                                   {{"d", std::string(kCutWorkflow)}, {"h", std::string(kCutChannel)}}));
    for (const auto& s : c.setup) ASSERT_EQ(tw(s).code, 0) << s[0] << " " << s[1];
    tw_test::Fault cut;
    cut.method = "POST";
    cut.path = "/events";
    cut.drop = true;
    cut.serve_before_drop = true;
    relay.add_fault(cut);
    if (lookup_fails)
      relay.add_fault({.method = "POST", .path = "/query", .times = 100, .status = 500, .body = "down",
                       .body_holds = "\"ids\":["});
    auto r = tw(c.write);
    if (lookup_fails && !standing.contains(c.name)) {
      EXPECT_EQ(r.code, 2) << r.out << r.err;
      EXPECT_EQ(json::parse(r.err)["error"], "delivery_unknown") << r.err;
    } else {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
    EXPECT_EQ(r.err.find("conflict"), std::string::npos) << r.err;
    if (!c.stored_marker.empty()) {
      bool found = false;
      for (const auto& text : relay.stored()) found = found || text.find(c.stored_marker) != std::string::npos;
      EXPECT_TRUE(found) << "the write is not in the store";
    } else {
      auto got = tw(c.check);
      EXPECT_EQ(got.code, 0) << got.err;
      EXPECT_EQ(got.out, c.check_out);
    }
  }
}

// Two writes of one record in a row from one script, with no other writer:
// the second stands and exits 0, in whatever second the two fall.
TEST_F(OwnWritesTest, TheSecondOfTwoWritesInARowStands) {
  const std::string first_contact = tw_test::seeded_keys(41).pubkey;
  const std::string second_contact = tw_test::seeded_keys(42).pubkey;
  struct Case {
    const char* name;
    int kind;
    std::vector<std::string> (*write)(int round, bool second, const std::string& a, const std::string& b);
    std::string (*held)(const json& event);
    std::string (*expected)(int round, const std::string& b);
  };
  auto content = [](const json& e) { return e["content"].get<std::string>(); };
  auto tags = [](const json& e) { return e["tags"].dump(); };
  const Case cases[] = {
      {"users set-status", 30315,
       [](int round, bool second, const std::string&, const std::string&) -> std::vector<std::string> {
         return {"users", "set-status", "--text", (second ? "b" : "a") + std::to_string(round)};
       },
       content, [](int round, const std::string&) { return "b" + std::to_string(round); }},
      {"social set-contacts", 3,
       [](int, bool second, const std::string& a, const std::string& b) -> std::vector<std::string> {
         return {"social", "set-contacts", "--contacts", R"([{"pubkey":")" + (second ? b : a) + R"("}])"};
       },
       tags, [](int, const std::string& b) { return json::array({json::array({"p", b, "", ""})}).dump(); }},
      {"social set-list", 10000,
       [](int round, bool second, const std::string&, const std::string&) -> std::vector<std::string> {
         return {"social", "set-list", "--kind", "10000", "--tags",
                 json::array({json::array({"t", (second ? "b" : "a") + std::to_string(round)})}).dump()};
       },
       tags,
       [](int round, const std::string&) { return json::array({json::array({"t", "b" + std::to_string(round)})}).dump(); }},
      {"channels set-add-policy", 10100,
       [](int round, bool second, const std::string&, const std::string&) -> std::vector<std::string> {
         const bool nobody = (round % 2 == 0) == second;
         return {"channels", "set-add-policy", "--policy", nobody ? "nobody" : "anyone"};
       },
       content,
       [](int round, const std::string&) {
         return json{{"channel_add_policy", round % 2 == 0 ? "nobody" : "anyone"}}.dump();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      for (bool second : {false, true}) {
        auto r = tw(c.write(round, second, first_contact, second_contact));
        ASSERT_EQ(r.code, 0) << "round " << round << (second ? " second" : " first") << ": " << r.out << r.err;
      }
      auto held = own_stored(c.kind);
      ASSERT_EQ(held.size(), 1u) << "round " << round;
      // The list's own tags, without the attestation a write may carry.
      json event = held[0];
      json kept = json::array();
      for (const auto& t : event["tags"])
        if (t[0] != "auth") kept.push_back(t);
      event["tags"] = kept;
      EXPECT_EQ(c.held(event), c.expected(round, second_contact)) << "round " << round;
    }
  }
}

// A single read is one request for a few records, with no information
// document, also from a relay that knows no `before_id` (the relay library
// kind, whose `until` gives the border second again).
TEST_F(OwnWritesTest, ASingleReadIsOneRequest) {
  ASSERT_EQ(tw({"mem", "set", "x", "v", "--owner", owner.pubkey}).code, 0);
  ASSERT_EQ(tw({"notes", "set", "--name", "plan", "--title", "T", "--content", "body"}).code, 0);
  relay.seed(tw_test::make_event(agent, 30620, cut_workflow_yaml("W"),
                                 {{"d", std::string(kCutWorkflow)}, {"h", std::string(kCutChannel)}}));
  struct Case {
    const char* name;
    std::vector<std::string> read;
    std::string printed;  // a text stdout holds
  };
  const Case cases[] = {
      {"mem get", {"mem", "get", "x", "--owner", owner.pubkey}, "v"},
      {"notes get", {"notes", "get", "--name", "plan", "--author", "me"}, "body"},
      {"workflows get", {"workflows", "get", "--workflow", std::string(kCutWorkflow)}, "name: W"},
  };
  for (const bool knows_before_id : {true, false}) {
    relay.set_query_caps(knows_before_id ? tw_test::QueryCaps{}
                                         : tw_test::QueryCaps{.max_limit = 1000, .before_id = false});
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (knows_before_id ? "" : ", no before_id"));
      relay.clear_logs();
      auto r = tw(c.read);
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
      auto requests = relay.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].path(), "/query");
      const json filters = json::parse(requests[0].body);
      ASSERT_EQ(filters.size(), 1u);
      EXPECT_LE(filters[0]["limit"].get<int>(), 16);
    }
  }
}

}  // namespace
