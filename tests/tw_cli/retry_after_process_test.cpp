// A relay's Retry-After is real protocol time: `tw` has no sleeping seam a
// process test can reach, so this waits for real, in an executable of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tw_process_fixture.hpp"

namespace {

// Checks how `tw` behaves when the relay turns a request down with 429 or 503, using real waiting
// time. The first test refuses one read and expects a late success; the second runs five kinds of
// write against four refusals. Both first fill the relay and add the fault, then time one tw()
// call, and then read the relay's request log, with the second also comparing its store.
class RetryAfterTest : public tw_test::TwProcessTest {};

TEST_F(RetryAfterTest, TwWaitsAsTheRelayAsksThenSucceeds) {
  relay.seed(tw_test::make_event(owner, 39000, "", {{"d", "00000000-0000-4000-8000-000000000001"}, {"name", "one"}}, 10));
  relay.add_fault({.method = "POST", .path = "/query", .status = 429, .body = R"({"error":"rate-limited"})",
                   .headers = {{"Retry-After", "5"}}});
  // steady_clock does not jump when the system time is set. Only a lower bound is checked, as a
  // slow machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  auto r = tw({"channels", "list"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).size(), 1u);
  EXPECT_GE(took, std::chrono::seconds(5));
  // Each comparison adds 0 or 1. A count of one shows that the fault was really met, so the time
  // measured includes a refusal.
  std::size_t refused = 0;
  for (const auto& q : relay.requests()) refused += q.path() == "/query" && q.status == 429;
  EXPECT_EQ(refused, 1u);
}

// A standing write the relay refuses for the moment, storing nothing: sent
// again as the relay asks (built from a new read), and done once taken;
// refused on every try, its delivery is unknown (exit 2), never a conflict.
TEST_F(RetryAfterTest, AStandingWriteRefusedForTheMomentIsSentAgain) {
  constexpr std::string_view kChannel = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  constexpr std::string_view kWorkflow = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";
  // Only the name differs between versions, so "W-new" in the store can come only from the update.
  auto yaml = [](const std::string& name) {
    return "name: " + name + "\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\n";
  };
  struct Family {
    const char* name;
    std::vector<std::string> seed;   // an existing version, written first
    std::vector<std::string> write;  // the write refused
    std::string marker;              // a text of the new version
  };
  // An empty marker means the new value is read back through `tw mem get` instead of being looked
  // for in the stored texts.
  const Family families[] = {
      {"mem set", {"mem", "set", "x", "old", "--owner", owner.pubkey}, {"mem", "set", "x", "new-x", "--owner", owner.pubkey},
       ""},
      {"notes set", {"notes", "set", "--name", "plan", "--title", "T", "--content", "old"},
       {"notes", "set", "--name", "plan", "--content", "new-note"}, "new-note"},
      {"workflows update", {},
       {"workflows", "update", "--channel", std::string(kChannel), "--workflow", std::string(kWorkflow), "--yaml",
        yaml("W-new")},
       "W-new"},
      {"emoji set", {"emoji", "set", "--shortcode", "old", "--url", "https://e.example/old.png"},
       {"emoji", "set", "--shortcode", "new", "--url", "https://e.example/new.png"}, "new.png"},
      {"users set-profile", {"users", "set-profile", "--about", "old"}, {"users", "set-profile", "--about", "new-about"},
       "new-about"},
  };
  struct Refusal {
    const char* name;
    unsigned status;
    tw_test::HeaderList headers;
    std::size_t times;
  };
  // `tw` makes three tries at most: one refusal gives two posts and success, three refusals use up
  // every try.
  const Refusal refusals[] = {
      {"429, Retry-After 2, once", 429, {{"Retry-After", "2"}}, 1},
      {"503 once", 503, {}, 1},
      {"429 on every try", 429, {{"Retry-After", "1"}}, 3},
      {"503 on every try", 503, {}, 3},
  };
  for (const auto& family : families) {
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(std::string(family.name) + ", " + refusal.name);
      // One relay serves all 20 rounds, so data and faults of the last round must go first.
      relay.clear_store();
      relay.clear_faults();
      // This is the older version for `workflows update`, which is why that family has no seed
      // command.
      relay.seed(tw_test::make_event(agent, 30620, yaml("W-old"),
                                     {{"d", std::string(kWorkflow)}, {"h", std::string(kChannel)}}));
      if (!family.seed.empty()) {
        ASSERT_EQ(tw(family.seed).code, 0);
      }
      // Taken after the seed and before the refused write. Clearing the log next keeps the seed's
      // own post out of the count.
      const auto before = relay.stored();
      relay.clear_logs();
      relay.add_fault({.method = "POST", .path = "/events", .times = refusal.times, .status = refusal.status,
                       .body = R"({"error":"busy"})", .headers = refusal.headers});
      const auto start = std::chrono::steady_clock::now();
      auto r = tw(family.write);
      const auto took = std::chrono::steady_clock::now() - start;
      std::size_t posts = 0;
      for (const auto& q : relay.requests()) posts += q.method == "POST" && q.path() == "/events";
      if (refusal.times < 3) {
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(posts, refusal.times + 1);
        // Only the 429 carries a Retry-After, so no waiting time is checked for the 503.
        if (refusal.status == 429) {
          EXPECT_GE(took, std::chrono::seconds(2));
        }
        if (!family.marker.empty()) {
          bool found = false;
          for (const auto& text : relay.stored()) found = found || text.find(family.marker) != std::string::npos;
          EXPECT_TRUE(found) << "the write is not in the store";
        } else {
          auto got = tw({"mem", "get", "x", "--owner", owner.pubkey});
          EXPECT_EQ(got.out, "new-x");
        }
      } else {
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(json::parse(r.err)["error"], "delivery_unknown") << r.err;
        EXPECT_NE(r.err.find("delivery unknown"), std::string::npos) << r.err;
        // A fourth post would get through, since the fault covers only three; the count shows that
        // `tw` gave up before that.
        EXPECT_EQ(posts, 3u);
        // The older version must still be there, unchanged, after the failed write.
        EXPECT_EQ(relay.stored(), before);
      }
    }
  }
}

}  // namespace
