// The harness program and the mentions that wait for a turn: steers that
// race a turn's cancel, and a stop ("!shutdown", SIGTERM) with mentions
// still queued, read back by the next start. The relay runs in the test,
// the agent is the fake ACP agent, which logs what it reads and answers.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "harness_process.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kWaitChannel = "3f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

// The markers ("[tag ...]") a prompt's or a steer's text holds, each once.
std::set<std::string> markers_in(const json& message, const std::string& tag) {
  std::string text;
  const json::json_pointer blocks("/params/prompt");
  if (message.contains(blocks) && message.at(blocks).is_array())
    for (const auto& block : message.at(blocks))
      if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
  std::set<std::string> out;
  const std::string open = "[" + tag + " ";
  for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const auto end = text.find(']', at);
    if (end != std::string::npos) out.insert(text.substr(at, end - at + 1));
  }
  return out;
}

// What the agent's log of reads and answers says of the markers: how many
// times each was answered, in a prompt or in a steer taken into that
// prompt's turn, when the turn was not cancelled; and how many steers were
// written after a cancel.
struct Delivery {
  std::map<std::string, std::size_t> prompted;
  std::size_t steers_after_cancel = 0;
};

Delivery deliveries(const fs::path& log, const std::string& tag) {
  Delivery out;
  std::optional<json> open_prompt;  // the id of the unanswered session/prompt
  bool cancelled = false;
  std::set<std::string> in_turn;                        // the open turn's markers
  std::map<std::string, std::set<std::string>> steers;  // unanswered steers before a cancel: id -> markers
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const json m = json::parse(line, nullptr, false);
    if (!m.is_object()) continue;
    const std::string method = m.value("method", "");
    if (method == "session/prompt") {
      open_prompt = m["id"];
      cancelled = false;
      in_turn = markers_in(m, tag);
    } else if (method == "session/cancel") {
      cancelled = open_prompt.has_value();
    } else if (method == "_session/steering") {
      if (cancelled) {
        ++out.steers_after_cancel;
      } else {
        steers[m["id"].dump()] = markers_in(m, tag);
      }
    } else if (method.empty() && m.contains("id")) {
      // An answer of the agent.
      if (auto steer = steers.find(m["id"].dump()); steer != steers.end()) {
        if (m.contains("result") && m["result"].value("outcome", "") == "injected")
          in_turn.insert(steer->second.begin(), steer->second.end());
        steers.erase(steer);
      } else if (open_prompt && m["id"] == *open_prompt) {
        if (m.contains("result") && m["result"].value("stopReason", "") != "cancelled")
          for (const auto& marker : in_turn) ++out.prompted[marker];
        open_prompt.reset();
        cancelled = false;
        in_turn.clear();
      }
    }
  }
  return out;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WaitingMentions : public harness_test::HarnessProcessTest {
 protected:
  void start_relay() {
    relay.emplace();
    const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(relay_secret),
                                      nostr::SecretKey::parse(relay_secret)->public_key_hex()};
    relay->seed(tw_test::make_event(relay_keys, 39000, "", {{"d", kWaitChannel}, {"name", "waiting"}}));
    relay->seed(tw_test::make_event(relay_keys, 39002, "", {{"d", kWaitChannel}, {"p", agent.pubkey}, {"p", owner.pubkey}}));
    make_poster();
  }
  std::string mention(const std::string& text) {
    return post(tw_test::make_event(owner, 9, text, {{"h", kWaitChannel}, {"p", agent.pubkey}}));
  }
};

// A turn that receives more mentions while it runs takes each as a steer
// while its steer slot is free and is cancelled and merged when it is
// full. The agent takes steers while its prompt is unanswered, also after
// the cancel (one agent answers the cancel 300 ms late, the other at
// once). The harness used to write a steer still waiting after the cancel
// had gone out, and to count a steer taken into a turn that was then
// cancelled as answered: such mentions were left out of the merged prompt
// (never answered) or prompted twice. Now no steer follows a cancel and
// each mention is answered once (in a turn that was not cancelled), 10 runs
// of 30 mentions in bursts of 3 for each agent.
TEST_F(WaitingMentions, SteersRacingACancelReachTheAgentOnce) {
  for (const int cancel_answer_ms : {300, 0}) {
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE("cancel answered after " + std::to_string(cancel_answer_ms) + " ms, run " + std::to_string(run));
      start_relay();
      const fs::path log = dir / ("agent-" + std::to_string(cancel_answer_ms) + "-" + std::to_string(run));
      const json script = {
          {"log_input", log.string()},
          {"log_answers", true},
          {"steering", true},
          {"initialize", {{"protocolVersion", 1}, {"agentInfo", {{"name", "fake-agent"}}}, {"_meta", {{"steering", {{"supported", true}}}}}}},
          {"methods",
           {{"session/prompt",
             {{"steps", {{{"await", "session/cancel"}, {"within_ms", 300}}, {{"serve_ms", cancel_answer_ms}}}},
              {"result", {{"stopReason", "end_turn"}}},
              {"result_if_awaited", {{"stopReason", "cancelled"}}}}}}}};
      auto h = start_harness(relay->ws_url(), script,
                             {"--agents", "1", "--no-presence", "--no-typing", "--dedup", "queue",
                              "--multiple-event-handling", "steer"});
      ASSERT_TRUE(h.wait_for_line("subscribed to channel " + kWaitChannel, 60s)) << h.out();
      const std::string tag = "steer" + std::to_string(run);
      std::vector<std::string> all;
      for (int burst = 0; burst < 10; ++burst) {
        std::vector<std::string> these;
        for (int i = 0; i < 3; ++i) {
          these.push_back("[" + tag + " " + std::to_string(burst) + "/" + std::to_string(i) + "]");
          mention(these.back());
        }
        all.insert(all.end(), these.begin(), these.end());
        // The next burst comes once the agent has one of these.
        ASSERT_TRUE(h.wait_until([&] {
          const auto d = deliveries(log, tag);
          for (const auto& m : these)
            if (d.prompted.contains(m)) return true;
          return false;
        }, 120s)) << h.out();
      }
      auto unanswered = [&] {
        const auto d = deliveries(log, tag);
        std::string missing;
        for (const auto& m : all)
          if (!d.prompted.contains(m)) missing += m;
        return missing;
      };
      ASSERT_TRUE(h.wait_until([&] { return unanswered().empty(); }, 120s)) << unanswered() << "\n" << h.out();
      // A last mention's turn comes after anything handed back before it.
      const std::string last = "[" + tag + " last]";
      mention(last);
      ASSERT_TRUE(h.wait_until([&] { return deliveries(log, tag).prompted.contains(last); }, 120s)) << h.out();
      ASSERT_TRUE(h.send_signal(SIGTERM));
      auto end = h.wait(60s);
      EXPECT_EQ(end.exit_code, 0) << end.out;
      const auto d = deliveries(log, tag);
      EXPECT_EQ(d.steers_after_cancel, 0u);
      for (const auto& m : all) EXPECT_EQ(d.prompted.count(m) ? d.prompted.at(m) : 0u, 1u) << m;
      relay.reset();
    }
  }
}

// A stop, by the owner's "!shutdown" or by SIGTERM, while 200 mentions wait
// behind a turn: each one's seen mark is removed, one line counts them for
// their channel, and the next start of the agent (without --replay-floor)
// prompts each of them once, then forgets them. They used to be lost with
// their marks left on.
TEST_F(WaitingMentions, AStopKeepsTheWaitingMentionsForTheNextStart) {
  constexpr std::size_t kWaiting = 200;
  for (const bool by_owner : {true, false}) {
    SCOPED_TRACE(by_owner ? "!shutdown" : "SIGTERM");
    start_relay();
    const fs::path release = dir / "release";
    fs::remove(release);
    const fs::path first_log = dir / "first-input", second_log = dir / "second-input";
    fs::remove(first_log);
    fs::remove(second_log);
    const json hold_first = {{"nth", {{"counter", (dir / (by_owner ? "prompts-a" : "prompts-b")).string()}, {"n", 1},
                                      {"then", {{{"wait_for_file", release.string()}}}}}}};
    auto first = start_harness(relay->ws_url(),
                               {{"log_input", first_log.string()},
                                {"log_answers", true},
                                {"methods", {{"session/prompt", {{"steps", {hold_first}}, {"result", {{"stopReason", "end_turn"}}}}}}}},
                               {"--agents", "1", "--no-presence", "--no-typing", "--multiple-event-handling", "queue"});
    ASSERT_TRUE(first.wait_for_line("subscribed to channel " + kWaitChannel, 60s)) << first.out();
    const std::string tag = by_owner ? "owner-stop" : "signal-stop";
    mention("[" + tag + " turn]");
    // The agent holds its first prompt.
    ASSERT_TRUE(first.wait_until([&] { return file_text(first_log).find("[" + tag + " turn]") != std::string::npos; }, 120s))
        << first.out();
    std::vector<std::string> ids, texts;
    for (std::size_t i = 0; i < kWaiting; ++i) {
      texts.push_back("[" + tag + " " + std::to_string(i) + "]");
      ids.push_back(mention(texts.back()));
    }
    // Each admitted and marked as seen while the turn holds.
    ASSERT_TRUE(first.wait_until([&] {
      const auto m = marks();
      for (const auto& id : ids)
        if (!m.reactions.contains(id) || !m.reactions.at(id).contains("👀")) return false;
      return true;
    }, 120s)) << first.out();
    if (by_owner) {
      mention("!shutdown");
    } else {
      ASSERT_TRUE(first.send_signal(SIGTERM));
    }
    ASSERT_TRUE(first.wait_for_line("shutdown: waiting for in-flight prompts", 60s)) << first.out();
    std::ofstream(release) << "go";
    auto end = first.wait(60s);
    EXPECT_EQ(end.exit_code, 0) << end.out;
    EXPECT_NE(end.out.find("stopping with mentions still waiting: kept for the next start"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("waiting=200"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("channels=" + kWaitChannel + "=200"), std::string::npos) << end.out;
    EXPECT_TRUE(marks().all_cleared(ids));
    // The first run answered only its held turn.
    EXPECT_EQ(deliveries(first_log, tag).prompted.size(), 1u);

    auto second = start_harness(relay->ws_url(), {{"log_input", second_log.string()}, {"log_answers", true}},
                                {"--agents", "1", "--no-presence", "--no-typing", "--multiple-event-handling", "queue"});
    ASSERT_TRUE(second.wait_until([&] { return deliveries(second_log, tag).prompted.size() >= kWaiting; }, 120s))
        << second.out();
    const std::string last = "[" + tag + " last]";
    mention(last);
    ASSERT_TRUE(second.wait_until([&] { return deliveries(second_log, tag).prompted.contains(last); }, 120s))
        << second.out();
    // Every mark cleared once its turn is over, the file gone once they were all prompted.
    EXPECT_TRUE(second.wait_until([&] { return marks().all_cleared(ids); }, 120s));
    EXPECT_TRUE(second.wait_until([&] {
      for (const auto& e : fs::directory_iterator(dir / "state" / "tw-harness"))
        if (e.path().filename().string().find(agent.pubkey) != std::string::npos) return false;
      return true;
    }, 120s));
    ASSERT_TRUE(second.send_signal(SIGTERM));
    auto second_end = second.wait(60s);
    EXPECT_EQ(second_end.exit_code, 0) << second_end.out;
    const auto d = deliveries(second_log, tag);
    for (const auto& text : texts) EXPECT_EQ(d.prompted.count(text) ? d.prompted.at(text) : 0u, 1u) << text;
    relay.reset();
  }
}

}  // namespace
