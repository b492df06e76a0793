// The harness program behind a relay that caps what one query returns
// (newest first, nothing said about the rest) and limits REST requests per
// key with 429 and Retry-After. The relay runs in the test, the agent is
// the fake ACP agent, which logs every prompt it is sent.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "platform/net/http.hpp"
#include "platform/uuid.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "support/subprocess.hpp"
#include "harness_process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string channel_id(std::size_t i) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zx", i + 1);
  return text;
}

// How the relay cuts one answer.
struct Cap {
  const char* name;
  std::optional<std::size_t> max_limit;      // the most one query returns
  std::optional<std::size_t> default_limit;  // for a filter without "limit"
};

class CappedRelay : public harness_test::HarnessProcessTest {
 protected:
  void start_relay(const Cap& cap, std::size_t channels) {
    relay.emplace();
    tw_test::QueryCaps caps;
    caps.max_limit = cap.max_limit;
    caps.default_limit = cap.default_limit;
    relay->set_query_caps(caps);
    const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(relay_secret),
                                      nostr::SecretKey::parse(relay_secret)->public_key_hex()};
    // Spread over seconds as a real relay's store is, each channel a second apart.
    const std::uint64_t at = unix_now() - 2000;
    for (std::size_t i = 0; i < channels; ++i) {
      relay->seed(tw_test::make_event(relay_keys, 39000, "", {{"d", channel_id(i)}, {"name", "c" + std::to_string(i)}},
                                      at + i));
      relay->seed(tw_test::make_event(relay_keys, 39002, "", {{"d", channel_id(i)}, {"p", agent.pubkey}, {"p", owner.pubkey}},
                                      at + i));
    }
    make_poster();
  }

  tw_test::StartedProcess harness(std::vector<std::string> extra = {}) {
    std::vector<std::string> options = {"--agents", "3"};
    options.insert(options.end(), extra.begin(), extra.end());
    return start_harness(relay->ws_url(),
                         json{{"log_input", (dir / "agent_input").string()}, {"numbered_sessions", true}}, options);
  }

  // The owner's mention of the agent, stored at the relay as if posted while
  // the harness could not hear it; its text is its marker.
  std::string mention_marker(std::size_t channel, std::size_t i) {
    return "[mention " + std::to_string(channel) + "/" + std::to_string(i) + "]";
  }
  void store_mention(std::size_t channel, std::size_t i, std::uint64_t created_at) {
    relay->seed(tw_test::make_event(owner, 9, mention_marker(channel, i),
                                    {{"h", channel_id(channel)}, {"p", agent.pubkey}}, created_at));
  }
  void post_mention(std::size_t channel, std::size_t i) {
    post(tw_test::make_event(owner, 9, mention_marker(channel, i), {{"h", channel_id(channel)}, {"p", agent.pubkey}}));
  }

  // How many "subscribed to channel" lines the harness has logged.
  static std::size_t subscribed_channels(const tw_test::StartedProcess& h) {
    std::size_t n = 0;
    const std::string out = h.out();
    for (auto at = out.find("subscribed to channel "); at != std::string::npos;
         at = out.find("subscribed to channel ", at + 1))
      ++n;
    return n;
  }

  // How many prompts each marker was in.
  std::map<std::string, std::size_t> prompted() const {
    std::map<std::string, std::size_t> out;
    std::ifstream in(dir / "agent_input");
    for (std::string line; std::getline(in, line);) {
      const json m = json::parse(line, nullptr, false);
      if (!m.is_object() || m.value("method", "") != "session/prompt") continue;
      std::string text;
      for (const auto& block : m["params"]["prompt"])
        if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
      // A prompt may quote an event twice (its reply target): counted once.
      std::set<std::string> in_prompt;
      for (std::size_t at = text.find("[mention "); at != std::string::npos; at = text.find("[mention ", at + 1)) {
        const auto end = text.find(']', at);
        if (end != std::string::npos) in_prompt.insert(text.substr(at, end - at + 1));
      }
      for (const auto& marker : in_prompt) ++out[marker];
    }
    return out;
  }

  // The REQ frames the harness sent on connections after `connection`.
  std::vector<json> reqs_after(std::uint64_t connection) const {
    std::vector<json> out;
    for (const auto& f : relay->frames())
      if (f.incoming && f.connection > connection && f.text.starts_with("[\"REQ\"")) out.push_back(json::parse(f.text));
    return out;
  }
};

const Cap kUncapped = {"no cap", std::nullopt, std::nullopt};
const Cap kCaps[] = {
    kUncapped,
    {"a maximum of 100 per query", 100, std::nullopt},
    {"the relay library's default of 100 (at most 1000)", 1000, 100},
};

constexpr std::size_t kChannels = 3;
constexpr std::size_t kPerChannel = 700;

// 2,100 mentions in 3 channels stored while the harness's connection was
// down: each is prompted, once, however the relay cuts its answers. They
// used to be read with one REQ per channel and taken as complete: all but
// the newest 100 of each channel were never prompted. And 700 a channel at
// once overflow a scope's queue: the harness takes no more than it can hold
// and the relay reads the rest again later. The fake agent answers at once,
// so the harness's cancels of turns that received more mentions mostly meet
// turns already ended: those are not prompted again.
TEST_F(CappedRelay, EveryMentionOfAnOutageIsPromptedOnce) {
  for (const Cap& cap : kCaps) {
    SCOPED_TRACE(cap.name);
    start_relay(cap, kChannels);
    const std::uint64_t now = unix_now();
    // One mention a channel is heard before the outage.
    for (std::size_t c = 0; c < kChannels; ++c) store_mention(c, 0, now - 880);
    auto h = harness({"--replay-floor", std::to_string(now - 890)});
    ASSERT_TRUE(h.wait_for_line("discovered " + std::to_string(kChannels) + " channel(s)", 60s)) << h.out();
    ASSERT_TRUE(h.wait_until([&] { return prompted().size() == kChannels; }, 120s)) << h.out();

    // The outage: the connection drops and the next login waits.
    tw_test::Fault hold;
    hold.websocket_upgrade = true;
    hold.hold = true;
    relay->add_fault(hold);
    std::uint64_t last_connection = 0;
    for (auto c : relay->connections()) last_connection = std::max(last_connection, c);
    relay->drop_connections();
    ASSERT_TRUE(relay->wait_until([&](const tw_test::FakeRelay& r) {
      for (const auto& q : r.requests())
        if (q.websocket_upgrade && q.connection > last_connection) return true;
      return false;
    }));
    // Stored meanwhile: 700 a channel, a few a second, as over a long outage.
    for (std::size_t c = 0; c < kChannels; ++c)
      for (std::size_t i = 1; i <= kPerChannel; ++i) store_mention(c, i, now - 800 + i);
    const auto released = std::chrono::steady_clock::now();
    relay->release_held();

    const std::size_t all = kChannels * (kPerChannel + 1);
    EXPECT_TRUE(h.wait_until([&] { return prompted().size() == all; }, 300s))
        << prompted().size() << " of " << all << " prompted\n" << h.out();
    const auto took = std::chrono::steady_clock::now() - released;
    std::size_t twice = 0;
    for (const auto& [marker, n] : prompted()) twice += n > 1 ? 1 : 0;
    EXPECT_EQ(twice, 0u);
    // The catch-up: each channel's first REQ and the pages below it. A
    // channel's later REQ and its pages replay what the harness could not
    // take at once (its queue full), from where it stopped.
    std::size_t catch_up = 0, replays = 0;
    std::map<std::string, std::size_t> reads;  // REQs from the store, by channel
    for (const auto& r : reqs_after(last_connection)) {
      const std::string sub = r[1].get<std::string>();
      if (sub.starts_with("membership")) continue;
      const std::string channel = r[2]["#h"][0].get<std::string>();
      if (sub.starts_with("ch-")) ++reads[channel];
      ++(reads[channel] > 1 ? replays : catch_up);
    }
    // Where nothing is cut, the catch-up costs one more query a channel.
    if (!cap.max_limit && !cap.default_limit) {
      EXPECT_LE(catch_up, 2 * kChannels);
    }
    std::cout << "[ figures ] " << cap.name << ": " << catch_up << " REQs for the catch-up of " << kChannels
              << " channels and " << replays << " replay(s); " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms from reconnect to the last prompt\n";
    h.send_signal(SIGTERM);
    auto end = h.wait(60s);
    EXPECT_EQ(end.exit_code, 0) << end.out;
    relay.reset();
    fs::remove(dir / "agent_input");
  }
}

// 150 channels behind a relay that answers a filter without "limit" with
// its newest 100: all 150 are discovered and subscribed, and a mention in
// each is prompted. Discovery used to take the 100 as the whole list.
TEST_F(CappedRelay, EveryChannelBeyondTheDefaultCapIsDiscoveredAndEachPrompted) {
  constexpr std::size_t kMany = 150;
  start_relay({"the relay library's default of 100", 1000, 100}, kMany);
  auto h = harness();
  ASSERT_TRUE(h.wait_for_line("discovered " + std::to_string(kMany) + " channel(s)", 60s)) << h.out();
  ASSERT_TRUE(h.wait_until([&] { return subscribed_channels(h) == kMany; }, 120s)) << h.out();
  for (std::size_t c = 0; c < kMany; ++c) post_mention(c, 1);
  EXPECT_TRUE(h.wait_until([&] { return prompted().size() == kMany; }, 300s))
      << prompted().size() << " of " << kMany << " prompted\n" << h.out();
  h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.out;
}

// The same 150 channels: all discovered and subscribed, and a mention in
// channels the first capped answer left out is prompted.
TEST_F(CappedRelay, EveryChannelBeyondTheDefaultCapIsDiscovered) {
  constexpr std::size_t kMany = 150;
  start_relay({"the relay library's default of 100", 1000, 100}, kMany);
  auto h = harness();
  ASSERT_TRUE(h.wait_for_line("discovered " + std::to_string(kMany) + " channel(s)", 60s)) << h.out();
  ASSERT_TRUE(h.wait_until([&] { return subscribed_channels(h) == kMany; }, 120s)) << h.out();
  // Channels are made oldest first, so the newest 100 are the last ones:
  // the first ones are those a capped answer leaves out.
  const std::vector<std::size_t> left_out = {0, 1, 24, 48, 49};
  for (std::size_t c : left_out) post_mention(c, 1);
  EXPECT_TRUE(h.wait_until([&] { return prompted().size() == left_out.size(); }, 300s))
      << prompted().size() << " of " << left_out.size() << " prompted\n" << h.out();
  h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.out;
}

// The agent's REST calls behind a relay that allows its key 10 requests in
// 10 s and answers the rest 429 with Retry-After, while the owner mentions
// the agent once a second for 30 s. Each mention is answered and no mark
// stays on it once the harness is done, however long its removals wait for
// windows. And once the harness has a 429 it sends nothing more until the
// window ends, then one request at a time: a window refuses only requests
// that were already on their way when its first 429 came. Removals used to
// give up after a minute of windows (marks left on answered messages), and
// every waiting request went out at once as a window ended, so the relay
// refused most of them and opened the next window on the rest.
TEST_F(CappedRelay, BehindARestRateLimitNoMarkStaysAndAWindowIsWaitedOut) {
  start_relay(kUncapped, 1);
  tw_test::RateLimit limit;
  limit.requests = 10;
  limit.window = 10s;
  relay->set_rate_limit(limit);
  auto h = harness();
  ASSERT_TRUE(h.wait_for_line("subscribed to channel " + channel_id(0), 60s)) << h.out();
  constexpr std::size_t kMentions = 30;
  std::vector<std::string> ids;
  // The owner's pace, not a wait for the harness: one mention a second.
  for (std::size_t i = 1; i <= kMentions; ++i) {
    if (i > 1) std::this_thread::sleep_for(1s);
    ids.push_back(post(tw_test::make_event(owner, 9, mention_marker(0, i), {{"h", channel_id(0)}, {"p", agent.pubkey}})));
  }
  // Every mention prompted, and every mark the relay took from the agent on
  // them deleted again (a mark the relay refused for good is a lost
  // reaction, counted at WARN, and leaves nothing to delete).
  auto cleared = [&] { return marks().all_cleared(ids); };
  EXPECT_TRUE(h.wait_until([&] { return prompted().size() == kMentions && cleared(); }, 800s))
      << prompted().size() << " of " << kMentions << " prompted\n" << h.out();
  EXPECT_EQ(h.out().find("reaction lost"), std::string::npos) << h.out();
  // The agent's requests as the relay read them. A window runs from its
  // first refusal's answer for the Retry-After it gave; the refusals in it
  // must have been on their way by then (read within a grace for the
  // requests the harness had already handed to its connections).
  struct Seen {
    std::chrono::steady_clock::time_point received, answered;
    unsigned status;
  };
  std::vector<Seen> agent_requests;
  for (const auto& r : relay->requests()) {
    if (r.websocket_upgrade || r.method != "POST") continue;
    const auto auth = r.header("Authorization");
    if (!auth) continue;
    const json e = json::parse(platform::base64::decode_to_string(auth->substr(6)).value_or(""), nullptr, false);
    if (!e.is_object() || e.value("pubkey", "") != agent.pubkey) continue;
    agent_requests.push_back({r.received, r.answered, r.status});
  }
  std::size_t refused = 0, windows = 0, late = 0, most_in_window = 0, in_window = 0;
  std::optional<std::chrono::steady_clock::time_point> window_start, window_end;
  for (const auto& r : agent_requests) {
    if (r.status != 429u) continue;
    ++refused;
    if (!window_end || r.received >= *window_end) {
      ++windows;
      window_start = r.answered;
      window_end = r.answered + limit.window;
      in_window = 0;
    }
    most_in_window = std::max(most_in_window, ++in_window);
    if (r.received > *window_start + 2s) ++late;
  }
  std::cout << "[ figures ] REST at 10 requests per 10 s, " << kMentions << " mentions: " << agent_requests.size()
            << " requests, " << refused << " refused in " << windows << " windows, at most " << most_in_window
            << " in one\n";
  EXPECT_EQ(late, 0u) << "requests sent into a window the relay had announced";
  h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.out;
}

}  // namespace
