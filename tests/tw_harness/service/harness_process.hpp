#pragma once
// The harness program as a test runs it: against the loopback fake relay,
// with the fake ACP agent, in a private folder; the owner posts to the
// relay, and the agent's seen and working marks are read from what the
// relay took.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/http.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "support/subprocess.hpp"

namespace harness_test {

class HarnessProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-harness-process-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directory(dir / "tmp");
    std::filesystem::create_directory(dir / "state", dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The owner's client for posting to the relay (trusting `extra_ca` too, for TLS).
  void make_poster(std::optional<std::string> extra_ca = std::nullopt) {
    platform::http::ClientOptions co;
    co.timeout = std::chrono::seconds(30);
    co.use_env_proxy = false;
    if (extra_ca) co.extra_ca_file = *extra_ca;
    poster.emplace(*platform::http::BlockingClient::create(co));
  }

  // Posts the owner's event to the relay; its id.
  std::string post(const nostr::Event& event) {
    const std::string body = nostr::to_json(event);
    const std::string url = relay->http_url() + "/events";
    auto r = poster->send(platform::http::Request::post(url, body)
                              .header("Content-Type", "application/json")
                              .header("Authorization", tw_test::nip98_header(owner, url, "POST", body)));
    EXPECT_TRUE(r && r->status == 200u) << (r ? r->body : r.error().chain_text());
    return event.id;
  }

  // tw-harness with the fake agent running `agent_script` (written to
  // dir/agent.json), the given options after the usual ones and the given
  // variables beside the usual ones.
  tw_test::StartedProcess start_harness(const std::string& relay_url, const nlohmann::json& agent_script,
                                        std::vector<std::string> options,
                                        std::vector<std::pair<std::string, std::string>> env = {},
                                        std::chrono::seconds time_limit = std::chrono::seconds(600)) {
    std::ofstream(dir / "agent.json") << agent_script.dump();
    env.insert(env.begin(), {{"TW_PRIVATE_KEY", agent.secret_hex()},
                             {"NO_COLOR", "1"},
                             {"TMPDIR", (dir / "tmp").string()},
                             // What a stop keeps stays in the test's folder.
                             {"XDG_STATE_HOME", (dir / "state").string()},
                             {"SPDLOG_LEVEL", "tw_harness=info"}});
    std::vector<std::string> args = {"--relay-url", relay_url, "--agent-owner", owner.pubkey, "--agent-command",
                                     std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent", "--agent-args",
                                     (dir / "agent.json").string()};
    args.insert(args.end(), options.begin(), options.end());
    // A bench may compare another build's program (TW_HARNESS_UNDER_TEST).
    const char* other = std::getenv("TW_HARNESS_UNDER_TEST");
    return tw_test::StartedProcess::start(
        {.program = other && *other ? std::string(other) : std::string(TW_BINARY_DIR) + "/src/programs/tw-harness",
         .args = args,
         .env = env,
         .env_remove = {"TW_AUTH_TAG", "TW_ACP_PRIVATE_KEY", "TW_ACP_SETUP_PAYLOAD", "https_proxy", "HTTPS_PROXY",
                        "http_proxy", "ALL_PROXY"},
         .time_limit = time_limit});
  }

  // For each event: the agent's reactions the relay accepted (emoji ->
  // reaction ids; one emoji may be given twice when events merge into a
  // later turn), and the reaction ids the agent's deletions named. Read from
  // the requests and the WebSocket frames (an EVENT the relay answered with
  // OK true), since a deleted reaction leaves the store.
  struct Marks {
    std::map<std::string, std::map<std::string, std::set<std::string>>> reactions;
    std::set<std::string> deleted;
    // Every mark put on `ids` deleted again.
    bool all_cleared(const std::vector<std::string>& ids) const {
      for (const auto& id : ids) {
        auto it = reactions.find(id);
        if (it == reactions.end()) continue;
        for (const auto& [emoji, marks] : it->second)
          for (const auto& mark : marks)
            if (!deleted.contains(mark)) return false;
      }
      return true;
    }
  };
  Marks marks() const {
    Marks m;
    auto take = [&](const nlohmann::json& e) {
      if (!e.is_object() || e.value("pubkey", "") != agent.pubkey) return;
      for (const auto& t : e["tags"]) {
        if (t.size() < 2 || t[0] != "e") continue;
        if (e["kind"] == 7) m.reactions[t[1].get<std::string>()][e["content"].get<std::string>()].insert(e["id"]);
        if (e["kind"] == 5) m.deleted.insert(t[1].get<std::string>());
      }
    };
    for (const auto& r : relay->requests()) {
      if (r.method != "POST" || r.path() != "/events" || r.status != 200u) continue;
      take(nlohmann::json::parse(r.body, nullptr, false));
    }
    std::map<std::pair<std::uint64_t, std::string>, nlohmann::json> sent;  // by connection and event id
    for (const auto& f : relay->frames()) {
      const nlohmann::json frame = nlohmann::json::parse(f.text, nullptr, false);
      if (!frame.is_array() || frame.size() < 2 || !frame[0].is_string()) continue;
      if (f.incoming && frame[0] == "EVENT" && frame[1].is_object()) {
        sent[{f.connection, frame[1].value("id", "")}] = frame[1];
      } else if (!f.incoming && frame[0] == "OK" && frame.size() >= 3 && frame[1].is_string() && frame[2] == true) {
        auto it = sent.find({f.connection, frame[1].get<std::string>()});
        if (it != sent.end()) take(it->second);
      }
    }
    return m;
  }

  std::filesystem::path dir;
  const std::string relay_secret = std::string(62, '0') + "5d";
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  std::optional<tw_test::FakeRelay> relay;
  std::optional<platform::http::BlockingClient> poster;
};

}  // namespace harness_test
