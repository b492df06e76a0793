// Template roster resolution in-process against the loopback relay: the
// time bound of the hint lookups and the untrusted-snapshot warning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/commands/channel_roster.hpp"
#include "tw_cli/commands/channels.hpp"

using nlohmann::json;
using namespace std::chrono_literals;
namespace ch = tw_cli::commands::channels;

namespace {

// Each test gets a fresh loopback relay plus three key pairs. The agent key signs what is seeded
// for the owner, while k1 and k2 stand for instances of a persona. A test first seeds events or
// adds faults and routes, then makes a client and runs the lookup, so the relay already behaves as
// wanted when the first query arrives.
class RosterRelayTest : public testing::Test {
 protected:
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair k1 = tw_test::seeded_keys(61), k2 = tw_test::seeded_keys(62);

  // The 10 s request timeout lies far above the 300 ms bounds used below, so a query that ends
  // early was ended by its own bound. The replaced sleeper returns at once, so waits that go
  // through it cost no test time.
  tw_cli::client::TwClient client() {
    tw_cli::client::ClientSettings s;
    s.timeout = 10s;
    s.connect_timeout = 2s;
    s.sleeper = [](std::chrono::milliseconds) {};
    auto c = tw_cli::client::TwClient::create(relay.http_url(), agent.secret, std::nullopt, std::nullopt, s);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // The link between instance and persona is split over the event: the d tag holds the instance
  // key and the JSON content holds the persona, signed by the owner.
  void seed_agent(const tw_test::KeyPair& key, const std::string& persona, std::uint64_t at) {
    relay.seed(tw_test::make_event(agent, 30177, json{{"persona_id", persona}}.dump(), {{"d", key.pubkey}}, at));
  }
};

TEST_F(RosterRelayTest, BoundedQueryEndsAtItsBound) {
  auto c = client();
  // The same filter is sent twice. The first answer, an empty array, shows that the query itself
  // works, so the later failure can come only from the delay.
  const json presence = {{"kinds", {40902}}, {"authors", {k1.pubkey}}, {"limit", 1}};
  EXPECT_EQ(c.query_within(presence, 5s, "presence hint timeout").value(), "[]");

  // The 20 s delay is longer than both the 300 ms bound and the 10 s client timeout, and it
  // applies to queries for kind 40902 alone.
  relay.add_fault({.method = "POST", .path = "/query", .delay = 20s, .query_kind = 40902});
  auto hung = c.query_within(presence, 300ms, "presence hint timeout");
  ASSERT_FALSE(hung);
  // The error text is the one handed to query_within, which tells the bound apart from an ordinary
  // client timeout.
  EXPECT_EQ(hung.error().message(), "presence hint timeout");
  EXPECT_EQ(hung.error().exit_code(), 4);
}

TEST_F(RosterRelayTest, HungPresenceLookupLeavesTheProfileHints) {
  seed_agent(k1, "twin", 2000);
  seed_agent(k2, "twin", 1000);
  // 1767571200 is midnight UTC on 2026-01-05, the date expected beside k2. No profile is seeded
  // for k1, so its key appears bare in the message.
  relay.seed(tw_test::make_event(k2, 0, R"({"name":"two"})", {}, 1767571200));
  relay.add_fault({.method = "POST", .path = "/query", .delay = 20s, .query_kind = 40902});
  auto c = client();
  tw_cli::commands::channel_templates::TemplateAgentRoster roster{{{"twin"}}, {}};
  std::ostringstream warnings;
  // Two instances of one persona must be refused even when a hint lookup hangs. The short limit
  // drops the presence status but keeps the profile date.
  auto r = ch::build_roster_resolution(c, roster, agent.pubkey, ch::RosterLimits{300ms}, warnings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "persona 'twin' has 2 live instances for this owner (" + k1.pubkey + ", " + k2.pubkey +
                                     " [profile updated 2026-01-05]); pass a template with a single instance per "
                                     "persona, or resolve the duplicate in Tarnwick Desktop before creating the channel");
  // A hint lookup that runs out of time costs only its hints and is not reported as a warning.
  EXPECT_EQ(warnings.str(), "");
}

// Records how many events the relay had received when the first warning
// byte was written.
class EventCountAtFirstWrite : public std::streambuf {
 public:
  explicit EventCountAtFirstWrite(const tw_test::FakeRelay& relay) : relay_(relay) {}
  // Stays empty until the first write, so a test can tell "no warning written" from "written
  // before any event".
  std::optional<std::size_t> count;
  std::string text;

 protected:
  // No put area is set up, so single characters arrive here and blocks arrive in xsputn. Both must
  // call note first, since either can carry the first byte.
  int overflow(int c) override {
    note();
    if (c != EOF) text.push_back(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    note();
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  // Later calls return early, which freezes the number at the first write. Only requests to
  // exactly /events are counted, so queries made while resolving the roster do not matter.
  void note() {
    if (count) return;
    std::size_t n = 0;
    for (const auto& r : relay_.requests()) n += r.path() == "/events" ? 1 : 0;
    count = n;
  }
  const tw_test::FakeRelay& relay_;
};

TEST_F(RosterRelayTest, UntrustedSnapshotWarnsBeforeAnythingIsCreated) {
  seed_agent(k1, "solo", 1000);
  // A relay information document without "self": the snapshot cannot be trusted.
  relay.add_route({"GET", "/", 200, R"({"name":"no self"})", "application/nostr+json", false});
  auto dir = std::filesystem::temp_directory_path() / ("tw-roster-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command reads it.
  std::ofstream(dir / "t.json") << R"([{"name":"Solo","agents":{"personas":[{"personaId":"solo"}]}}])";
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);  // its note of the create, away from the user's

  // The name "solo" finds the template "Solo", as the lookup ignores ASCII case.
  tw_cli::ChannelsCmd::Create create{"room", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "solo",
                                     (dir / "t.json").string()};
  EventCountAtFirstWrite sink(relay);
  std::ostream warnings(&sink);
  auto c = client();
  // The report goes to stdout and the warning to the stream passed in, so the two are collected
  // separately.
  testing::internal::CaptureStdout();
  auto r = ch::cmd_create_channel_from_template(c, create, ch::RosterLimits{}, warnings);
  auto out = testing::internal::GetCapturedStdout();
  ::unsetenv("XDG_STATE_HOME");
  // The cleanup comes before the first ASSERT, which would leave the test and keep the directory
  // on disk.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r) << r.error().message();
  const std::string warning =
      "archived-identities snapshot untrusted, proceeding without archive filtering: relay info document missing 'self' "
      "field";
  EXPECT_EQ(sink.text, (json{{"warning", warning}}.dump() + "\n"));
  // An empty count would fail here too, so this proves both that a warning was written and that no
  // event had been sent by then.
  EXPECT_EQ(sink.count, 0u);
  auto report = json::parse(out);
  // The same text is repeated in the report, so a reader of stdout alone also learns that archive
  // filtering was skipped.
  EXPECT_EQ(report["archive_state_warning"], warning);
  EXPECT_EQ(report["members_added"], (json::array({{{"persona_id", "solo"}, {"pubkey", k1.pubkey}}})));
  EXPECT_EQ(report["canvas_applied"], false);
}

}  // namespace
