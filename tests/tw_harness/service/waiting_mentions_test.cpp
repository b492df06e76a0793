// The harness program and the mentions that wait for a turn: steers that
// race a turn's cancel, and a stop ("!shutdown", SIGTERM) with mentions
// still queued, read back by the next start. The relay runs in the test,
// the agent is the fake ACP agent, which logs what it reads and answers.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness_process.hpp"
#include "platform/fs.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "support/subprocess.hpp"
#include "tw_harness/service/waiting.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace waiting = tw_harness::waiting;

const std::string kWaitChannel = "3f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
// A second channel, after the first in byte order.
const std::string kOtherChannel = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::vector<std::string> kQueueOptions = {"--agents", "1", "--no-presence", "--no-typing",
                                                "--multiple-event-handling", "queue"};

// The markers of the answered prompts (not cancelled), in the order the
// agent was given them, each with the channels its prompt names.
struct PromptedMarker {
  std::string marker;
  std::set<std::string> channels;
};
std::vector<PromptedMarker> prompted_in_order(const fs::path& log, const std::string& tag) {
  std::vector<PromptedMarker> out;
  std::optional<json> open_prompt;
  std::vector<std::string> markers;
  std::set<std::string> channels;
  bool cancelled = false;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const json m = json::parse(line, nullptr, false);
    if (!m.is_object()) continue;
    const std::string method = m.value("method", "");
    if (method == "session/prompt") {
      open_prompt = m["id"];
      cancelled = false;
      markers.clear();
      channels.clear();
      std::string text;
      for (const auto& block : m["params"]["prompt"])
        if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
      const std::string open = "[" + tag + " ";
      for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const auto end = text.find(']', at);
        if (end != std::string::npos) markers.push_back(text.substr(at, end - at + 1));
      }
      for (auto at = text.find("(#"); at != std::string::npos; at = text.find("(#", at + 1))
        channels.insert(text.substr(at + 2, 36));
    } else if (method == "session/cancel") {
      cancelled = open_prompt.has_value();
    } else if (method.empty() && open_prompt && m.contains("id") && m["id"] == *open_prompt) {
      if (!cancelled && m.contains("result"))
        for (const auto& marker : markers) out.push_back({marker, channels});
      open_prompt.reset();
    }
  }
  return out;
}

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
  std::string mention(const std::string& text, const std::string& channel = kWaitChannel) {
    return post(tw_test::make_event(owner, 9, text, {{"h", channel}, {"p", agent.pubkey}}));
  }
  // Both channels on a relay of their own (a new one holds none of the
  // mentions an earlier one was given).
  void start_two_channel_relay() {
    start_relay();
    const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(relay_secret),
                                      nostr::SecretKey::parse(relay_secret)->public_key_hex()};
    relay->seed(tw_test::make_event(relay_keys, 39000, "", {{"d", kOtherChannel}, {"name", "other"}}));
    relay->seed(tw_test::make_event(relay_keys, 39002, "", {{"d", kOtherChannel}, {"p", agent.pubkey}, {"p", owner.pubkey}}));
  }
  fs::path state_folder() const { return dir / "state" / "tw-harness"; }
  fs::path waiting_path() const { return state_folder() / ("tw-harness-" + agent.pubkey + ".waiting.json"); }
  // An agent whose first prompt holds until `release` exists.
  json holding_agent(const fs::path& log, const fs::path& release, const std::string& counter) {
    const json hold_first = {{"nth", {{"counter", (dir / counter).string()}, {"n", 1},
                                      {"then", {{{"wait_for_file", release.string()}}}}}}};
    return {{"log_input", log.string()},
            {"log_answers", true},
            {"methods", {{"session/prompt", {{"steps", {hold_first}}, {"result", {{"stopReason", "end_turn"}}}}}}}};
  }
  // A file of `filed` mentions of one channel, a second for every seven,
  // on a relay that holds none of them: the start prompts each once, in
  // order, and removes the file after the last. The harness's peak
  // resident memory (KiB) before it stops.
  std::size_t prompt_whole_file(std::size_t filed_count) {
    start_relay();
    std::vector<waiting::WaitingMention> filed;
    std::vector<std::string> texts;
    const auto channel = *platform::uuid::Uuid::parse(kWaitChannel);
    for (std::size_t i = 0; i < filed_count; ++i) {
      texts.push_back("[big " + std::to_string(i) + "]");
      filed.push_back({channel, tw_test::make_event(owner, 9, texts.back(), {{"h", kWaitChannel}, {"p", agent.pubkey}},
                                                    1700000000 + i / 7)});
    }
    fs::create_directory(state_folder(), dir);
    fs::permissions(state_folder(), fs::perms(0700));
    EXPECT_TRUE(waiting::write_waiting(waiting_path(), filed));
    const fs::path log = dir / "input";
    auto h = start_harness(relay->ws_url(), {{"log_input", log.string()}, {"log_answers", true}}, kQueueOptions);
    EXPECT_TRUE(h.wait_until([&] { return prompted_in_order(log, "big").size() >= filed_count; }, 600s))
        << prompted_in_order(log, "big").size() << " prompted\n" << h.out();
    EXPECT_TRUE(h.wait_until([&] { return !fs::exists(waiting_path()); }, 120s));
    std::size_t peak_kib = 0;
    {
      std::ifstream status("/proc/" + std::to_string(h.pid()) + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) peak_kib = std::stoul(line.substr(6));
    }
    EXPECT_TRUE(h.send_signal(SIGTERM));
    auto end = h.wait(60s);
    EXPECT_EQ(end.exit_code, 0);
    const auto announced = end.out.find("prompting the mentions an earlier stop left waiting");
    EXPECT_NE(announced, std::string::npos) << end.out;
    if (announced != std::string::npos) {
      const std::string line = end.out.substr(announced, end.out.find('\n', announced) - announced);
      EXPECT_NE(line.find("mentions=" + std::to_string(filed_count)), std::string::npos) << line;
    }
    std::vector<std::string> order;
    for (const auto& p : prompted_in_order(log, "big")) order.push_back(p.marker);
    EXPECT_EQ(order, texts);
    return peak_kib;
  }
  std::size_t lines_with(const std::string& out, const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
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

// 600 mentions in one channel and 20 in another while the first turn holds:
// the first channel's queue takes 499 beside the turn's one (its cap of
// 500), one waits held and 100 are handed back to the relay. A stop used
// to keep only what the queue and the hold had (521 of 620): the 99 handed
// back were never prompted after the restart, and no line named them. Now
// the stop keeps all 620, and the next start, on the same relay or on one
// that no longer holds them, prompts each once, in its own channel's
// prompt, in the order they were posted.
TEST_F(WaitingMentions, AStopKeepsWhatTheFullQueueHandedBack) {
  constexpr std::size_t kFirst = 600, kSecond = 20;
  for (const bool same_relay : {true, false}) {
    SCOPED_TRACE(same_relay ? "restarted on the same relay" : "restarted on a relay without them");
    start_two_channel_relay();
    const fs::path release = dir / "release", first_log = dir / "first-input", second_log = dir / "second-input";
    for (const auto& p : {release, first_log, second_log}) fs::remove(p);
    const std::string tag = same_relay ? "same" : "empty";
    auto first = start_harness(relay->ws_url(), holding_agent(first_log, release, "prompts-" + tag), kQueueOptions,
                               {{"SPDLOG_LEVEL", "tw_harness=debug"}});
    ASSERT_TRUE(first.wait_for_line("subscribed to channel " + kOtherChannel, 60s)) << first.out();
    mention("[hold " + tag + "]");
    ASSERT_TRUE(first.wait_until([&] { return file_text(first_log).find("[hold " + tag + "]") != std::string::npos; }, 120s))
        << first.out();
    std::vector<std::string> first_texts, second_texts;
    for (std::size_t i = 0; i < kFirst; ++i) {
      first_texts.push_back("[" + tag + " a" + std::to_string(i) + "]");
      mention(first_texts.back());
    }
    for (std::size_t i = 0; i < kSecond; ++i) {
      second_texts.push_back("[" + tag + " b" + std::to_string(i) + "]");
      mention(second_texts.back(), kOtherChannel);
    }
    // Every one of them taken: queued (and marked as seen), held or handed back.
    ASSERT_TRUE(first.wait_until([&] {
      return lines_with(first.out(), "handed back to the relay") >= kFirst - 500 &&
             lines_with(first.out(), "scope queue full: holding the event") >= 1 &&
             lines_with(first.out(), "admitted event: resolved session scope") >= kFirst + kSecond + 1;
    }, 300s)) << first.out().substr(first.out().size() > 20000 ? first.out().size() - 20000 : 0);
    ASSERT_TRUE(first.send_signal(SIGTERM));
    ASSERT_TRUE(first.wait_for_line("shutdown: waiting for in-flight prompts", 60s)) << first.out();
    std::ofstream(release) << "go";
    auto end = first.wait(60s);
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_NE(end.out.find("stopping with mentions still waiting: kept for the next start"), std::string::npos);
    const std::string tail = end.out.substr(end.out.size() > 5000 ? end.out.size() - 5000 : 0);
    EXPECT_NE(end.out.find("waiting=620"), std::string::npos) << tail;
    EXPECT_NE(end.out.find("channels=" + kWaitChannel + "=600," + kOtherChannel + "=20"), std::string::npos) << tail;

    if (!same_relay) start_two_channel_relay();
    auto second = start_harness(relay->ws_url(), {{"log_input", second_log.string()}, {"log_answers", true}}, kQueueOptions);
    ASSERT_TRUE(second.wait_until([&] { return prompted_in_order(second_log, tag).size() >= kFirst + kSecond; }, 300s))
        << prompted_in_order(second_log, tag).size() << " prompted\n" << second.out();
    // The file goes once they were all prompted.
    EXPECT_TRUE(second.wait_until([&] { return !fs::exists(waiting_path()); }, 120s));
    ASSERT_TRUE(second.send_signal(SIGTERM));
    auto second_end = second.wait(60s);
    EXPECT_EQ(second_end.exit_code, 0);
    const auto prompted = prompted_in_order(second_log, tag);
    std::map<std::string, std::size_t> times;
    std::map<std::string, std::vector<std::string>> order;  // by channel
    for (const auto& p : prompted) {
      ++times[p.marker];
      const std::string& channel = p.marker.find(" a") != std::string::npos ? kWaitChannel : kOtherChannel;
      EXPECT_EQ(p.channels, std::set<std::string>{channel}) << p.marker;
      order[channel].push_back(p.marker);
    }
    EXPECT_EQ(order[kWaitChannel], first_texts);
    EXPECT_EQ(order[kOtherChannel], second_texts);
    for (const auto& [marker, n] : times) EXPECT_EQ(n, 1u) << marker;
    EXPECT_EQ(second_end.out.find("stopping with mentions still waiting"), std::string::npos);
    relay.reset();
  }
}

// A file of far more mentions than one channel's queue holds, on a relay
// that does not hold them: the start fed its queue from the file and handed
// the rest to the relay, which had none of them to give again; 501 of 1,200
// were prompted and the file was removed. Now each is prompted once, in
// order, the file kept until the last was.
TEST_F(WaitingMentions, AFileLargerThanTheQueueIsPromptedWhole) { prompt_whole_file(1200); }

// The figures of a file of 10,000 mentions of one channel, on a relay that
// does not hold them: each prompted once, in order, and the harness's peak
// resident memory. Run by hand (--gtest_also_run_disabled_tests).
TEST_F(WaitingMentions, DISABLED_TenThousandWaitingMentionsFigures) {
  const std::size_t peak_kib = prompt_whole_file(10000);
  std::cout << "[ figures ] 10000 of 10000 waiting mentions prompted once, in order; peak RSS " << peak_kib << " KiB\n";
}

// An entry filed under a channel that is not its event's own is refused
// and counted at start, as a broken signature is, and never prompted: it
// used to be prompted in the other channel's session, the agent told to
// answer there.
TEST_F(WaitingMentions, AnEntryFiledUnderAnotherChannelIsNeverPrompted) {
  start_two_channel_relay();
  const auto first = *platform::uuid::Uuid::parse(kWaitChannel), second = *platform::uuid::Uuid::parse(kOtherChannel);
  const auto tagged = [&](const std::string& text, const std::string& channel) {
    return tw_test::make_event(owner, 9, text, {{"h", channel}, {"p", agent.pubkey}});
  };
  fs::create_directory(state_folder(), dir);
  fs::permissions(state_folder(), fs::perms(0700));
  ASSERT_TRUE(waiting::write_waiting(waiting_path(), {{first, tagged("[filed own-a]", kWaitChannel)},
                                                      {second, tagged("[filed misfiled]", kWaitChannel)},
                                                      {second, tagged("[filed own-b]", kOtherChannel)}}));
  const fs::path log = dir / "input";
  auto h = start_harness(relay->ws_url(), {{"log_input", log.string()}, {"log_answers", true}}, kQueueOptions);
  ASSERT_TRUE(h.wait_until([&] { return prompted_in_order(log, "filed").size() >= 2; }, 120s)) << h.out();
  EXPECT_TRUE(h.wait_until([&] { return !fs::exists(waiting_path()); }, 120s));
  ASSERT_TRUE(h.send_signal(SIGTERM));
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_NE(end.out.find("waiting file: entries left out"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("refused=1"), std::string::npos) << end.out;
  std::map<std::string, std::set<std::string>> where;
  for (const auto& p : prompted_in_order(log, "filed")) where[p.marker] = p.channels;
  EXPECT_EQ(where, (std::map<std::string, std::set<std::string>>{{"[filed own-a]", {kWaitChannel}},
                                                                  {"[filed own-b]", {kOtherChannel}}}));
}

// A waiting file open to others, or cut in the middle, is refused at start
// with a WARN naming where it was moved: the next stop used to write over
// it or remove it, losing what it held. Now it stays byte for byte beside
// the file that stop writes, which the start after reads.
TEST_F(WaitingMentions, ARefusedFileOutlivesTheNextStop) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string reason;
  };
  const Case cases[] = {
      {"open to others", [](const fs::path& p) { fs::permissions(p, fs::perms(0644)); }, "open to other users (mode 0644)"},
      {"cut in the middle", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, ""},
  };
  const auto channel = *platform::uuid::Uuid::parse(kWaitChannel);
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++run;
    start_relay();
    fs::remove_all(state_folder());
    fs::create_directory(state_folder(), dir);
    fs::permissions(state_folder(), fs::perms(0700));
    std::vector<waiting::WaitingMention> old;
    for (int i = 0; i < 4; ++i)
      old.push_back({channel, tw_test::make_event(owner, 9, "[old " + std::to_string(i) + "]",
                                                  {{"h", kWaitChannel}, {"p", agent.pubkey}}, 1700000000 + i)});
    ASSERT_TRUE(waiting::write_waiting(waiting_path(), old));
    c.spoil(waiting_path());
    const std::string bytes = file_text(waiting_path());
    const fs::path release = dir / "release", log = dir / ("input-" + std::to_string(run));
    fs::remove(release);
    auto h = start_harness(relay->ws_url(), holding_agent(log, release, "prompts-" + std::to_string(run)), kQueueOptions);
    ASSERT_TRUE(h.wait_for_line("subscribed to channel " + kWaitChannel, 60s)) << h.out();
    EXPECT_NE(h.out().find("failed to read the waiting mentions an earlier stop kept: " + waiting_path().string() + ": " +
                           c.reason),
              std::string::npos)
        << h.out();
    std::optional<fs::path> aside;
    for (const auto& e : fs::directory_iterator(state_folder()))
      if (e.path().filename().string().find(".refused-") != std::string::npos) aside = e.path();
    ASSERT_TRUE(aside) << h.out();
    EXPECT_NE(h.out().find("moved_to=" + aside->string()), std::string::npos) << h.out();
    mention("[new turn]");
    ASSERT_TRUE(h.wait_until([&] { return file_text(log).find("[new turn]") != std::string::npos; }, 120s)) << h.out();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(mention("[new " + std::to_string(i) + "]"));
    ASSERT_TRUE(h.wait_until([&] {
      const auto m = marks();
      for (const auto& id : ids)
        if (!m.reactions.contains(id)) return false;
      return true;
    }, 120s)) << h.out();
    ASSERT_TRUE(h.send_signal(SIGTERM));
    ASSERT_TRUE(h.wait_for_line("shutdown: waiting for in-flight prompts", 60s)) << h.out();
    std::ofstream(release) << "go";
    auto end = h.wait(60s);
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(file_text(*aside), bytes);
    auto kept = waiting::read_waiting(waiting_path());
    ASSERT_TRUE(kept && *kept) << (kept ? "no file" : kept.error());
    std::vector<std::string> kept_ids;
    for (const auto& m : (*kept)->mentions) kept_ids.push_back(m.event.id);
    EXPECT_EQ(kept_ids, ids);
    relay.reset();
  }
}

}  // namespace
