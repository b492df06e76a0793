// The harness program over a faulty network between it and the relay: a
// slow link (5 KB/s and 1 s each way, TLS) and, after a black hole, a burst
// behind a cap of 16 connections per address. The relay runs in the test,
// the link is a proxy in the test, the agent is the fake ACP agent.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/net/http.hpp"
#include "platform/uuid.hpp"
#include "platform/net/net_test_ca.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "support/link_proxy.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const auto kFaultChannel = *platform::uuid::Uuid::parse("6a1d3c5e-7b9f-4d2a-8c4e-1f3a5b7c9d0e");

class NetworkFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-faults-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directory(dir / "tmp");
  }
  void TearDown() override { fs::remove_all(dir); }

  void start_relay(bool tls) {
    tw_test::FakeRelayOptions o;
    if (tls) o = platform::net_test::tls_server_options<tw_test::FakeRelayOptions>(false);
    relay.emplace(o);
    const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(relay_secret), nostr::SecretKey::parse(relay_secret)->public_key_hex()};
    relay->seed(tw_test::make_event(relay_keys, 39000, "", {{"d", kFaultChannel.to_string()}, {"name", "general"}}));
    relay->seed(tw_test::make_event(relay_keys, 39002, "",
                                    {{"d", kFaultChannel.to_string()}, {"p", agent.pubkey}, {"p", owner.pubkey}}));
    platform::http::ClientOptions co;
    co.timeout = 30s;
    co.use_env_proxy = false;
    if (tls) co.extra_ca_file = platform::net_test::test_ca().ca_cert;
    poster.emplace(*platform::http::BlockingClient::create(co));
  }

  // The harness with the fake agent, whose turns end `turn_delay` after the
  // prompt; each prompt is stamped in dir/prompt_stamps.
  tw_test::StartedProcess harness(const std::string& relay_url, int turn_delay_ms) {
    json prompt_action = {{"delay_ms", turn_delay_ms}, {"result", {{"stopReason", "end_turn"}}}};
    std::ofstream(dir / "agent.json") << json{{"prompt_stamps", (dir / "prompt_stamps").string()},
                                              {"methods", {{"session/prompt", prompt_action}}}}
                                             .dump();
    std::vector<std::pair<std::string, std::string>> env = {{"TW_PRIVATE_KEY", agent.secret_hex()},
                                                            {"NO_COLOR", "1"},
                                                            {"TMPDIR", (dir / "tmp").string()},
                                                            {"SPDLOG_LEVEL", "tw_harness=info"},
                                                            {"SSL_CERT_FILE", platform::net_test::test_ca().ca_cert}};
    return tw_test::StartedProcess::start(
        {.program = std::string(TW_BINARY_DIR) + "/src/programs/tw-harness",
         .args = {"--relay-url", relay_url, "--agent-owner", owner.pubkey, "--agent-command",
                  std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent", "--agent-args",
                  (dir / "agent.json").string(), "--agents", "1"},
         .env = env,
         .env_remove = {"TW_AUTH_TAG", "TW_ACP_PRIVATE_KEY", "TW_ACP_SETUP_PAYLOAD", "https_proxy", "HTTPS_PROXY",
                        "http_proxy", "ALL_PROXY"},
         .time_limit = 300s});
  }

  // The owner's mention of the agent in the channel, posted straight to the relay.
  std::string mention(const std::string& text) {
    const auto event = tw_test::make_event(owner, 9, text, {{"h", kFaultChannel.to_string()}, {"p", agent.pubkey}});
    const std::string body = nostr::to_json(event);
    const std::string url = relay->http_url() + "/events";
    auto r = poster->send(platform::http::Request::post(url, body)
                              .header("Content-Type", "application/json")
                              .header("Authorization", tw_test::nip98_header(owner, url, "POST", body)));
    EXPECT_TRUE(r && r->status == 200u) << (r ? r->body : r.error().chain_text());
    return event.id;
  }

  std::size_t prompts() const {
    std::ifstream in(dir / "prompt_stamps");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // For each mention: the agent's reactions the relay accepted (emoji ->
  // reaction ids, one emoji may be given twice when mentions merge into a
  // later turn) and the reaction ids the agent's deletions named. Read from
  // the requests, since a deleted reaction leaves the store.
  struct Marks {
    std::map<std::string, std::map<std::string, std::set<std::string>>> reactions;
    std::set<std::string> deleted;
  };
  Marks marks() const {
    Marks m;
    for (const auto& r : relay->requests()) {
      if (r.method != "POST" || r.path() != "/events" || r.status != 200u) continue;
      const json e = json::parse(r.body, nullptr, false);
      if (!e.is_object() || e.value("pubkey", "") != agent.pubkey) continue;
      for (const auto& t : e["tags"]) {
        if (t.size() < 2 || t[0] != "e") continue;
        if (e["kind"] == 7) m.reactions[t[1].get<std::string>()][e["content"].get<std::string>()].insert(e["id"]);
        if (e["kind"] == 5) m.deleted.insert(t[1].get<std::string>());
      }
    }
    return m;
  }
  // Both marks of every mention stored, and every one deleted again.
  bool all_marked_and_cleared(const std::vector<std::string>& ids) const {
    const Marks m = marks();
    for (const auto& id : ids) {
      auto it = m.reactions.find(id);
      if (it == m.reactions.end() || it->second.size() != 2) return false;
      for (const auto& [emoji, reactions] : it->second)
        for (const auto& reaction : reactions)
          if (!m.deleted.contains(reaction)) return false;
    }
    return true;
  }

  fs::path dir;
  const std::string relay_secret = std::string(62, '0') + "5d";
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  std::optional<tw_test::FakeRelay> relay;
  std::optional<platform::http::BlockingClient> poster;
};

TEST_F(NetworkFaults, ASlowLinkAnswersTheMentionOverAFewKeptConnections) {
  // Every REST request of a turn used to be given up mid-handshake (3 s
  // limits against a TLS set-up of several round trips), so no mention was
  // answered and every attempt opened another connection.
  start_relay(true);
  tw_test::LinkProxy link({.target_port = relay->port(), .bytes_per_second = 5000, .latency = 1s});
  const auto started = std::chrono::steady_clock::now();
  // The turn lasts long enough for its working mark to be stored before
  // the marks are cleared (a slow request takes seconds).
  auto h = harness("wss://127.0.0.1:" + std::to_string(link.port()), 15000);
  ASSERT_TRUE(h.wait_for_line("subscribed to channel " + kFaultChannel.to_string(), 120s)) << h.out() << h.err();

  const std::string id = mention("please answer over the slow link");
  const auto posted = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.wait_until([&] { return prompts() >= 1; }, 60s))
      << "no prompt within 60 s of the mention; connections so far: " << link.accepted() << "\n" << h.out();
  const auto answered = std::chrono::steady_clock::now() - posted;
  EXPECT_LE(answered, 60s);
  // The seen mark reaches the relay over the same link.
  EXPECT_TRUE(h.wait_until([&] { return marks().reactions.contains(id); }, 60s)) << h.out();
  // Its turn ends and both marks are cleared, every request over the slow
  // link: the connections it took are all the turn needed.
  EXPECT_TRUE(h.wait_until([&] { return all_marked_and_cleared({id}); }, 120s)) << h.out();
  EXPECT_LE(std::chrono::steady_clock::now() - started, 120s);
  EXPECT_LE(link.accepted(), 10u) << h.out();
  h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.out;
}

TEST_F(NetworkFaults, ABurstAfterABlackHoleKeepsToThePoolBehindAConnectionCap) {
  // Mentions sent while the link is a black hole reach the harness at once
  // when it comes back: each gets its seen mark at the same moment. One
  // connection per request went past the relay's cap of 16, whose resets
  // lost marks and deletions.
  start_relay(false);
  tw_test::LinkProxy link({.target_port = relay->port(), .max_open = 16});
  auto h = harness("ws://127.0.0.1:" + std::to_string(link.port()), 3000);
  ASSERT_TRUE(h.wait_for_line("subscribed to channel " + kFaultChannel.to_string(), 60s)) << h.out() << h.err();
  // The channel's subscription has reached the relay and been answered.
  ASSERT_TRUE(h.wait_until(
      [&] {
        std::set<std::string> subs;
        for (const auto& f : relay->frames()) {
          if (f.incoming && f.text.starts_with("[\"REQ\"") && f.text.find(kFaultChannel.to_string()) != std::string::npos)
            subs.insert(json::parse(f.text)[1].get<std::string>());
          if (!f.incoming && f.text.starts_with("[\"EOSE\"") && subs.contains(json::parse(f.text)[1].get<std::string>()))
            return true;
        }
        return false;
      },
      60s));

  link.set_black_hole(true);
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(mention("mention " + std::to_string(i)));
  // The hole lasts until the harness has given its connection up for dead
  // (its ping unanswered) and is trying new ones into the hole.
  ASSERT_TRUE(h.wait_for_line("connection dead, reconnecting", 180s)) << h.out();
  const std::size_t before = link.accepted();
  ASSERT_TRUE(h.wait_until([&] { return link.accepted() > before; }, 120s)) << h.out();
  link.set_black_hole(false);

  EXPECT_TRUE(h.wait_until([&] { return all_marked_and_cleared(ids); }, 180s)) << h.out();
  EXPECT_EQ(link.resets(), 0u);
  EXPECT_LE(link.most_open(), 6u + 2u) << "the pool of 6, the WebSocket and one attempt into the hole";
  EXPECT_GT(prompts(), 0u);
  h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.out;
}

}  // namespace
