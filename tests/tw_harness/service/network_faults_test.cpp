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
#include "harness_process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const auto kFaultChannel = *platform::uuid::Uuid::parse("6a1d3c5e-7b9f-4d2a-8c4e-1f3a5b7c9d0e");

class NetworkFaults : public harness_test::HarnessProcessTest {
 protected:
  void start_relay(bool tls) {
    tw_test::FakeRelayOptions o;
    if (tls) o = platform::net_test::tls_server_options<tw_test::FakeRelayOptions>(false);
    relay.emplace(o);
    const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(relay_secret), nostr::SecretKey::parse(relay_secret)->public_key_hex()};
    relay->seed(tw_test::make_event(relay_keys, 39000, "", {{"d", kFaultChannel.to_string()}, {"name", "general"}}));
    relay->seed(tw_test::make_event(relay_keys, 39002, "",
                                    {{"d", kFaultChannel.to_string()}, {"p", agent.pubkey}, {"p", owner.pubkey}}));
    make_poster(tls ? std::optional(platform::net_test::test_ca().ca_cert) : std::nullopt);
  }

  // The harness with the fake agent, whose turns end `turn_delay` after the
  // prompt; each prompt is stamped in dir/prompt_stamps.
  tw_test::StartedProcess harness(const std::string& relay_url, int turn_delay_ms) {
    json prompt_action = {{"delay_ms", turn_delay_ms}, {"result", {{"stopReason", "end_turn"}}}};
    return start_harness(relay_url,
                         json{{"prompt_stamps", (dir / "prompt_stamps").string()},
                              {"methods", {{"session/prompt", prompt_action}}}},
                         {"--agents", "1"}, {{"SSL_CERT_FILE", platform::net_test::test_ca().ca_cert}}, 300s);
  }

  // The harness with extra options (and the same fake agent).
  tw_test::StartedProcess harness_with(const std::string& relay_url, std::vector<std::string> options) {
    json prompt_action = {{"result", {{"stopReason", "end_turn"}}}};
    options.insert(options.begin(), {"--agents", "1"});
    return start_harness(relay_url,
                         json{{"prompt_stamps", (dir / "prompt_stamps").string()},
                              {"log_input", (dir / "agent_input").string()},
                              {"methods", {{"session/prompt", prompt_action}}}},
                         options, {}, 300s);
  }

  // How many of the prompts the agent read name `text`.
  std::size_t prompts_naming(const std::string& text) const {
    std::ifstream in(dir / "agent_input");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.find("\"session/prompt\"") != std::string::npos && line.find(text) != std::string::npos;
    return n;
  }

  // The owner's mention of the agent in the channel, posted straight to the relay.
  std::string mention(const std::string& text) {
    return post(tw_test::make_event(owner, 9, text, {{"h", kFaultChannel.to_string()}, {"p", agent.pubkey}}));
  }

  std::size_t prompts() const {
    std::ifstream in(dir / "prompt_stamps");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Both marks of every mention stored, and every one deleted again.
  bool all_marked_and_cleared(const std::vector<std::string>& ids) const {
    const Marks m = marks();
    for (const auto& id : ids) {
      auto it = m.reactions.find(id);
      if (it == m.reactions.end() || it->second.size() != 2) return false;
    }
    return m.all_cleared(ids);
  }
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

TEST_F(NetworkFaults, ConnectionsCutDuringDiscoveryAreRetriedAndTheWaitingMentionPromptedOnce) {
  // Discovery's first read finds its connection closed before any answer,
  // four times over (more than one call's own ladder takes). The harness
  // used to end at once: exit 1 "channel discovery error: ... connection
  // closed before any answer", the waiting mention never prompted. The
  // lookup of the relay's own document goes out beside the discovery: cut
  // as well, neither read gives up the start.
  struct Case {
    std::string label;
    bool document_cut;
  };
  for (const Case& c : {Case{"discovery's read cut", false}, Case{"the relay's document cut beside it", true}}) {
    SCOPED_TRACE(c.label);
    start_relay(false);
    const std::string waiting = "the mention waiting while the harness was away (" + c.label + ")";
    const std::string id = mention(waiting);
    tw_test::Fault cut;
    cut.method = "POST";
    cut.path = "/query";
    cut.body_holds = "39002";
    cut.drop = true;
    cut.times = 4;
    relay->add_fault(cut);
    if (c.document_cut) {
      tw_test::Fault document;
      document.method = "GET";
      document.drop = true;
      for (const char* path : {"/", "/info"}) {
        document.path = path;
        relay->add_fault(document);
      }
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto h = harness_with(relay->ws_url(), {"--replay-floor", std::to_string(now - 60)});
    ASSERT_TRUE(h.wait_for_line("discovered 1 channel(s)", 120s)) << h.out() << h.err();
    EXPECT_NE(h.out().find("channel discovery attempt 1 failed: "), std::string::npos) << h.out();
    ASSERT_TRUE(h.wait_until([&] { return all_marked_and_cleared({id}) && marks().reactions.contains(id); }, 120s))
        << h.out();
    EXPECT_EQ(prompts_naming(waiting), 1u) << h.out();
    h.send_signal(SIGTERM);
    auto end = h.wait(60s);
    EXPECT_EQ(end.exit_code, 0) << end.out;
    EXPECT_EQ(prompts_naming(waiting), 1u);
    relay.reset();
  }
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
