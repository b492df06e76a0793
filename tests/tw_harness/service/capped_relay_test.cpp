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
#include <sstream>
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
  // The channels' member lists and metadata a second apart, or all written
  // within one second (as an import writes them); `options` as the relay
  // is made.
  void start_relay(const Cap& cap, std::size_t channels, bool lists_in_one_second = false,
                   tw_test::FakeRelayOptions options = {}) {
    relay.emplace(std::move(options));
    tw_test::QueryCaps caps;
    caps.max_limit = cap.max_limit;
    caps.default_limit = cap.default_limit;
    relay->set_query_caps(caps);
    const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(relay_secret),
                                      nostr::SecretKey::parse(relay_secret)->public_key_hex()};
    // Spread over seconds as a real relay's store is, each channel a second apart.
    const std::uint64_t at = unix_now() - 2000;
    for (std::size_t i = 0; i < channels; ++i) {
      const std::uint64_t written = lists_in_one_second ? at : at + i;
      relay->seed(tw_test::make_event(relay_keys, 39000, "", {{"d", channel_id(i)}, {"name", "c" + std::to_string(i)}},
                                      written));
      relay->seed(tw_test::make_event(relay_keys, 39002, "", {{"d", channel_id(i)}, {"p", agent.pubkey}, {"p", owner.pubkey}},
                                      written));
    }
    make_poster();
  }

  tw_test::StartedProcess harness(std::vector<std::string> extra = {}) {
    return harness_at(relay->ws_url(), std::move(extra));
  }
  tw_test::StartedProcess harness_at(const std::string& relay_url, std::vector<std::string> extra = {}) {
    std::vector<std::string> options = {"--agents", "3"};
    options.insert(options.end(), extra.begin(), extra.end());
    return start_harness(relay_url,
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
  // The text of each prompt the agents were sent, its text blocks joined.
  template <typename Take>
  void each_prompt(Take&& take) const {
    std::ifstream in(dir / "agent_input");
    for (std::string line; std::getline(in, line);) {
      const json m = json::parse(line, nullptr, false);
      if (!m.is_object() || m.value("method", "") != "session/prompt") continue;
      std::string text;
      for (const auto& block : m["params"]["prompt"])
        if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
      take(text);
    }
  }

  std::map<std::string, std::size_t> prompted() const {
    std::map<std::string, std::size_t> out;
    each_prompt([&](const std::string& text) {
      // A prompt may quote an event twice (its reply target): counted once.
      std::set<std::string> in_prompt;
      for (std::size_t at = text.find("[mention "); at != std::string::npos; at = text.find("[mention ", at + 1)) {
        const auto end = text.find(']', at);
        if (end != std::string::npos) in_prompt.insert(text.substr(at, end - at + 1));
      }
      for (const auto& marker : in_prompt) ++out[marker];
    });
    return out;
  }

  // The channels named by the prompts each marker was in ("(#uuid)" of a
  // "Channel:" line, the scope's and each event's).
  std::map<std::string, std::set<std::string>> prompt_channels() const {
    std::map<std::string, std::set<std::string>> out;
    each_prompt([&](const std::string& text) {
      std::set<std::string> named;
      for (auto at = text.find("Channel: "); at != std::string::npos; at = text.find("Channel: ", at + 1)) {
        const auto eol = text.find('\n', at);
        const std::string l = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        if (auto hash = l.find("(#"); hash != std::string::npos) named.insert(l.substr(hash + 2, 36));
      }
      for (std::size_t at = text.find("[mention "); at != std::string::npos; at = text.find("[mention ", at + 1)) {
        const auto end = text.find(']', at);
        if (end != std::string::npos) out[text.substr(at, end - at + 1)].insert(named.begin(), named.end());
      }
    });
    return out;
  }

  // The distinct channels the harness says it subscribed to.
  static std::set<std::string> channels_subscribed(const tw_test::StartedProcess& h) {
    std::set<std::string> out;
    const std::string out_text = h.out();
    const std::string key = "subscribed to channel ";
    for (auto at = out_text.find(key); at != std::string::npos; at = out_text.find(key, at + 1))
      out.insert(out_text.substr(at + key.size(), 36));
    return out;
  }

  // Markers prompted in a prompt that named a channel other than their
  // own ("[mention C/I]" is channel C's), or no channel at all.
  std::size_t prompted_elsewhere() const {
    std::size_t n = 0;
    for (const auto& [marker, named] : prompt_channels()) {
      const std::size_t c = std::stoul(marker.substr(std::string("[mention ").size()));
      n += named == std::set<std::string>{channel_id(c)} ? 0 : 1;
    }
    return n;
  }

  // SIGTERM, and the harness ends well.
  static void stop(tw_test::StartedProcess& h) {
    h.send_signal(SIGTERM);
    auto end = h.wait(60s);
    EXPECT_EQ(end.exit_code, 0) << end.out;
  }

  // Markers prompted more than once.
  std::size_t prompted_twice() const {
    std::size_t twice = 0;
    for (const auto& [marker, n] : prompted()) twice += n > 1 ? 1 : 0;
    return twice;
  }

  // An outage: the connection drops and the next login is held until the
  // test releases it. The last connection before it.
  std::uint64_t begin_outage() {
    tw_test::Fault hold;
    hold.websocket_upgrade = true;
    hold.hold = true;
    relay->add_fault(hold);
    std::uint64_t last_connection = 0;
    for (auto c : relay->connections()) last_connection = std::max(last_connection, c);
    relay->drop_connections();
    EXPECT_TRUE(relay->wait_until([&](const tw_test::FakeRelay& r) {
      for (const auto& q : r.requests())
        if (q.websocket_upgrade && q.connection > last_connection) return true;
      return false;
    }));
    return last_connection;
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
    const std::uint64_t last_connection = begin_outage();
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
    // The queries: each channel's REQs (the first after the reconnect, and
    // those that replay what the harness could not take at once, its queue
    // full: how many depends on how fast the machine lets it drain) and the
    // pages read below their answers. A read begun before the outage (its
    // page on its way when the connection dropped) goes on after it under
    // its own name: not one of these.
    std::set<std::string> earlier_reads;
    for (const auto& f : relay->frames())
      if (f.incoming && f.connection <= last_connection && f.text.starts_with("[\"REQ\",\"pg-"))
        earlier_reads.insert(json::parse(f.text)[1].get<std::string>());
    std::size_t reads = 0, pages = 0;
    std::set<std::string> read_channels;
    for (const auto& r : reqs_after(last_connection)) {
      const std::string sub = r[1].get<std::string>();
      if (sub.starts_with("ch-")) {
        ++reads;
        read_channels.insert(r[2]["#h"][0].get<std::string>());
      } else if (sub.starts_with("pg-") && !earlier_reads.contains(sub)) {
        ++pages;
      }
    }
    EXPECT_EQ(read_channels.size(), kChannels);
    // Where nothing is cut, an answer is whole after one more query: one
    // page a REQ, however many replays there were. A REQ written while the
    // last one's answer was still coming takes its read over, whose older
    // part is then read below it too: twice that is a generous bound, which
    // a read that pages through an uncut answer would still pass by far.
    if (!cap.max_limit && !cap.default_limit) {
      EXPECT_LE(pages, 2 * reads);
    }
    std::cout << "[ figures ] " << cap.name << ": " << reads << " REQs (" << reads - read_channels.size()
              << " of them replays) and " << pages << " pages for the catch-up of " << kChannels << " channels; "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms from reconnect to the last prompt\n";
    h.send_signal(SIGTERM);
    auto end = h.wait(60s);
    EXPECT_EQ(end.exit_code, 0) << end.out;
    relay.reset();
    fs::remove(dir / "agent_input");
  }
}

// Until the wall clock has reached `unix_seconds` (a floor the relay's
// events are dated after); false past a minute.
bool clock_reaches(std::uint64_t unix_seconds) {
  for (int i = 0; i < 600 && unix_now() < unix_seconds; ++i) std::this_thread::sleep_for(100ms);
  return unix_now() >= unix_seconds;
}

// The harness's log lines that hold `text`.
std::vector<std::string> log_lines(const tw_test::StartedProcess& h, std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in(h.out());
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// 40 mentions one a second, then 150 within one second (a script), all
// while the harness's connection is down: every one is prompted once on a
// relay that serves a larger limit when asked; on one that never gives more
// than 100 for a query, the 40 older ones are still prompted, 100 of the
// second, and the harness names the channel and the second it could not
// read whole, once. It used to take the second page (`until` that second,
// the same 100 again) as the end: the rest of the second and every older
// mention were lost, with nothing said above DEBUG.
TEST_F(CappedRelay, ASecondOfMoreMentionsThanOneAnswerHoldsIsReadOrNamed) {
  struct Case {
    Cap cap;
    std::size_t of_burst;  // mentions of the one second prompted
    bool named;            // the second said to be incomplete
  };
  const Case cases[] = {
      {{"the relay library's default of 100 (at most 1000)", 1000, 100}, 150, false},
      {{"100 at most, a larger limit ignored", 100, std::nullopt}, 100, true},
  };
  constexpr std::size_t kOlder = 40, kBurst = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap.name);
    start_relay(c.cap, 1);
    const std::uint64_t now = unix_now();
    store_mention(0, 0, now - 300);
    auto h = harness({"--replay-floor", std::to_string(now - 310)});
    ASSERT_TRUE(h.wait_until([&] { return prompted().size() == 1; }, 120s)) << h.out();
    begin_outage();
    for (std::size_t i = 1; i <= kOlder; ++i) store_mention(0, i, now - 200 + i);
    const std::uint64_t burst_at = now - 100;
    for (std::size_t i = 1; i <= kBurst; ++i) store_mention(0, kOlder + i, burst_at);
    relay->release_held();

    const std::size_t expected = 1 + kOlder + c.of_burst;
    const std::string named = "relay gave only part of second " + std::to_string(burst_at) + " of channel " + channel_id(0);
    EXPECT_TRUE(h.wait_until([&] { return prompted().size() == expected && (!c.named || !log_lines(h, named).empty()); },
                             300s))
        << prompted().size() << " of " << expected << " prompted\n" << h.out();
    std::size_t older = 0, twice = 0;
    for (const auto& [marker, n] : prompted()) {
      twice += n > 1 ? 1 : 0;
      for (std::size_t i = 0; i <= kOlder; ++i) older += marker == mention_marker(0, i) ? 1 : 0;
    }
    EXPECT_EQ(older, 1 + kOlder) << "an older mention lost";
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(prompted().size(), expected);
    const auto lines = log_lines(h, named);
    EXPECT_EQ(lines.size(), c.named ? 1u : 0u) << h.out();
    for (const auto& line : lines) EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    h.send_signal(SIGTERM);
    auto end = h.wait(60s);
    EXPECT_EQ(end.exit_code, 0) << end.out;
    relay.reset();
    fs::remove(dir / "agent_input");
  }
}

// The relay comes back from a restart with its maximum raised from 200 to
// 1,000 (its information document says so), and 620 mentions of one second
// wait for the harness: each is prompted once. The catch-up used to ask the
// maximum the relay had published before the restart, the document being
// read again only once the first event of the new connection had come: 200
// of the second, the rest lost, with one WARN.
TEST_F(CappedRelay, ACatchUpAfterARestartAsksWhatTheRelayNowServes) {
  tw_test::FakeRelayOptions options;
  options.info_extras = R"({"limitation":{"max_limit":200}})";
  start_relay({"at most 200, 100 without a limit", 200, 100}, 1, false, options);
  const std::uint64_t now = unix_now();
  store_mention(0, 0, now - 300);
  auto h = harness({"--replay-floor", std::to_string(now - 310)});
  ASSERT_TRUE(h.wait_until([&] { return prompted().size() == 1; }, 120s)) << h.out();
  begin_outage();
  // The restart: larger answers, and a document that says so.
  tw_test::QueryCaps raised;
  raised.max_limit = 1000;
  raised.default_limit = 100;
  relay->set_query_caps(raised);
  relay->set_info_extras(R"({"limitation":{"max_limit":1000}})");
  constexpr std::size_t kBurst = 620;
  const std::uint64_t burst_at = now - 100;
  for (std::size_t i = 1; i <= kBurst; ++i) store_mention(0, i, burst_at);
  relay->release_held();
  EXPECT_TRUE(h.wait_until([&] { return prompted().size() == 1 + kBurst; }, 300s))
      << prompted().size() << " of " << 1 + kBurst << " prompted\n" << h.out();
  std::size_t twice = 0;
  for (const auto& [marker, n] : prompted()) twice += n > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0u);
  EXPECT_TRUE(log_lines(h, "relay gave only part of second").empty()) << h.out();
  h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.out;
}

// A relay that is slow to serve its information document (held here until
// the test lets it go; the harness gives up on a GET after 10 s, then asks
// "/info"): the harness subscribes, and prompts a mention, without waiting
// for it, at start-up and after a reconnect. Each of them used to wait for
// the document, path after path: 20 s before the first REQ, and a mention
// after a reconnect prompted 20 s late.
TEST_F(CappedRelay, ARelaySlowToServeItsDocumentHoldsNoMentionBack) {
  start_relay(kUncapped, 1);
  auto hold_document = [&] { relay->add_fault({.method = "GET", .path = "/", .times = 1000, .hold = true}); };
  // Asked only once a GET of "/" has failed (after its 10 s).
  auto second_path_asked = [&] {
    std::size_t n = 0;
    for (const auto& r : relay->requests()) n += r.method == "GET" && r.path() == "/info" ? 1 : 0;
    return n;
  };
  // A mention posted now, prompted; how long that took (a figure).
  auto prompt_one = [&](tw_test::StartedProcess& h, std::size_t i) {
    const auto posted = std::chrono::steady_clock::now();
    post_mention(0, i);
    EXPECT_TRUE(h.wait_until([&] { return prompted().size() == i; }, 120s)) << h.out();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - posted);
  };
  hold_document();
  auto h = harness();
  ASSERT_TRUE(h.wait_for_line("subscribed to channel " + channel_id(0), 60s)) << h.out();
  EXPECT_EQ(second_path_asked(), 0u) << "subscribed only once the document had failed\n" << h.out();
  const auto at_start = prompt_one(h, 1);
  EXPECT_EQ(second_path_asked(), 0u) << h.out();

  // Served at last; then a reconnect, the document held again.
  relay->clear_faults();
  relay->release_held();
  ASSERT_TRUE(relay->wait_until([](const tw_test::FakeRelay& r) {
    for (const auto& q : r.requests())
      if (q.method == "GET" && q.path() == "/" && q.status == 0) return false;
    return true;
  }));
  hold_document();
  const std::size_t before = second_path_asked();
  std::uint64_t last_connection = 0;
  for (auto c : relay->connections()) last_connection = std::max(last_connection, c);
  relay->drop_connections();
  ASSERT_TRUE(relay->wait_until([&](const tw_test::FakeRelay& r) {
    for (const auto& f : r.frames())
      if (f.incoming && f.connection > last_connection && f.text.starts_with("[\"REQ\",\"ch-")) return true;
    return false;
  }));
  const auto after_reconnect = prompt_one(h, 2);
  EXPECT_EQ(second_path_asked(), before) << h.out();
  std::cout << "[ figures ] document held: a mention prompted " << at_start.count() << " ms after it was posted at "
            << "start-up, " << after_reconnect.count() << " ms after a reconnect\n";
  relay->clear_faults();
  relay->release_held();
  h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.out;
}

// An agent in 300 channels whose member lists and metadata were written
// within one second, behind a relay that answers 100 without a limit and
// refuses a filter of more than 256 values: every channel is discovered
// and subscribed, and a mention in each is prompted. Discovery used to stop
// at the first 100 (the next page brought the same second again), and
// asked the metadata of every channel in one filter, which such a relay
// refuses: start-up ended with exit 1.
TEST_F(CappedRelay, ThreeHundredChannelsWrittenInOneSecondAreEachDiscoveredAndPrompted) {
  constexpr std::size_t kMany = 300;
  tw_test::FakeRelayOptions options;
  options.max_filter_values = 256;
  start_relay({"the relay library's default of 100 (at most 1000)", 1000, 100}, kMany, true, options);
  auto h = harness();
  ASSERT_TRUE(h.wait_for_line("discovered " + std::to_string(kMany) + " channel(s)", 60s)) << h.out();
  ASSERT_TRUE(h.wait_until([&] { return subscribed_channels(h) == kMany; }, 120s)) << h.out();
  for (std::size_t c = 0; c < kMany; ++c) post_mention(c, 1);
  EXPECT_TRUE(h.wait_until([&] { return prompted().size() == kMany; }, 300s))
      << prompted().size() << " of " << kMany << " prompted\n" << h.out();
  EXPECT_TRUE(log_lines(h, "relay gave only part of second").empty()) << h.out();
  h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.out;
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

// The harness against a relay made of @nostr-relay/core and its sqlite
// repository (tests/interop/servers/nostr_relay_core.mjs, run with node):
// 100 events for a filter without "limit", at most 1000 when asked, no
// information document, a filter of more than 256 values refused.
class LibraryRelay : public CappedRelay {
 protected:
  void start_library_relay(std::vector<std::string> args = {}) {
    args.insert(args.begin(), std::string(TW_TEST_DATA_DIR) + "/../interop/servers/nostr_relay_core.mjs");
    library.emplace(tw_test::StartedProcess::start({.program = "node", .args = args, .time_limit = 900s}));
    ASSERT_TRUE(library->spawn_error().empty()) << library->spawn_error();
    ASSERT_TRUE(library->wait_until([&] { return library->out().find('\n') != std::string::npos; }, 60s))
        << library->err();
    port = std::stoi(library->out());
    make_poster();
  }
  // Posts one event as a client would (the relay stores it and sends it to
  // the subscriptions it matches, live).
  void publish(const nostr::Event& e) {
    auto r = poster->send(platform::http::Request::post(library_http() + "/events", nostr::to_json(e))
                              .header("Content-Type", "application/json"));
    ASSERT_TRUE(r && r->status == 200u && json::parse(r->body)["accepted"] == true)
        << (r ? r->body : r.error().chain_text());
  }
  std::string library_http() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string library_ws() const { return "ws://127.0.0.1:" + std::to_string(port); }

  // Stores the events as they are (the relay checks their signatures: a
  // few thousand take Node many seconds on a loaded machine).
  void seed(const std::vector<nostr::Event>& events) {
    std::string body = "[";
    for (const auto& e : events) body += (body.size() > 1 ? "," : "") + nostr::to_json(e);
    body += "]";
    auto r = poster->send(platform::http::Request::post(library_http() + "/_seed", body)
                              .header("Content-Type", "application/json")
                              .with_timeout(std::chrono::minutes(3)));
    ASSERT_TRUE(r && r->status == 200u) << (r ? r->body : r.error().chain_text());
    EXPECT_EQ(json::parse(r->body)["stored"], events.size()) << library->err();
  }
  // Channel metadata and member lists of `channels` channels, all written in one second.
  void seed_channels(std::size_t channels, std::uint64_t at) {
    const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(relay_secret),
                                      nostr::SecretKey::parse(relay_secret)->public_key_hex()};
    std::vector<nostr::Event> events;
    for (std::size_t i = 0; i < channels; ++i) {
      events.push_back(tw_test::make_event(relay_keys, 39000, "", {{"d", channel_id(i)}, {"name", "c" + std::to_string(i)}}, at));
      events.push_back(tw_test::make_event(relay_keys, 39002, "",
                                           {{"d", channel_id(i)}, {"p", agent.pubkey}, {"p", owner.pubkey}}, at));
    }
    seed(events);
  }
  // The catch-up's channels and their kPerChannel mentions each, stored
  // while the harness was down: one a second over the last 800 s, but the
  // first channel's newest 150 all within one second.
  void seed_catch_up(std::uint64_t now) {
    seed_channels(kChannels, now - 2000);
    std::vector<nostr::Event> mentions;
    for (std::size_t c = 0; c < kChannels; ++c)
      for (std::size_t i = 1; i <= kPerChannel; ++i)
        mentions.push_back(mention(c, i, c == 0 && i > kPerChannel - 150 ? now - 50 : now - 800 + i));
    seed(mentions);
  }
  nostr::Event mention(std::size_t channel, std::size_t i, std::uint64_t created_at) {
    return tw_test::make_event(owner, 9, mention_marker(channel, i), {{"h", channel_id(channel)}, {"p", agent.pubkey}},
                               created_at);
  }
  // Requests the relay served, by "METHOD /path".
  json served() {
    auto r = poster->send(platform::http::Request::get(library_http() + "/count"));
    return r && r->status == 200u ? json::parse(r->body) : json::object();
  }

  std::optional<tw_test::StartedProcess> library;
  int port = 0;
};

// 40 mentions one a second, then 150 within one second, all while the
// harness was down: started with a floor before them, it prompts each once.
// The relay answered its first query with 100 of that second, and the next
// page (`until` that second) with the same 100: the read used to end there,
// losing the rest of the second and every older mention.
TEST_F(LibraryRelay, MentionsOfAnOutageSharingOneSecondArePromptedOnce) {
  start_library_relay();
  const std::uint64_t now = unix_now();
  seed_channels(1, now - 1000);
  constexpr std::size_t kOlder = 40, kBurst = 150;
  std::vector<nostr::Event> mentions;
  for (std::size_t i = 1; i <= kOlder; ++i) mentions.push_back(mention(0, i, now - 200 + i));
  for (std::size_t i = 1; i <= kBurst; ++i) mentions.push_back(mention(0, kOlder + i, now - 100));
  seed(mentions);
  auto h = harness_at(library_ws(), {"--replay-floor", std::to_string(now - 300)});
  EXPECT_TRUE(h.wait_until([&] { return prompted().size() == kOlder + kBurst; }, 300s))
      << prompted().size() << " of " << kOlder + kBurst << " prompted\n" << h.out();
  std::size_t twice = 0;
  for (const auto& [marker, n] : prompted()) twice += n > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0u);
  EXPECT_TRUE(log_lines(h, "relay gave only part of second").empty()) << h.out();
  // No information document: asked a handful of times, and said once.
  const json counts = served();
  EXPECT_LE(counts.value("GET /", 0) + counts.value("GET /info", 0), 6) << counts.dump();
  EXPECT_EQ(log_lines(h, "failed to refresh relay NIP-11 identity").size(), 1u) << h.out();
  h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.out;
}

// The catch-up of 2,100 mentions in 3 channels stored while the harness was
// down, 150 of them within one second, on the library's caps (100 without
// a limit, at most 1000) and with a maximum of 500: the REQs a channel took
// and the WARN lines logged until the last prompt. Run by
// bench/harness/harness_catch_up.sh.
TEST_F(LibraryRelay, DISABLED_CatchUpFigures) {
  for (const char* max : {"1000", "500"}) {
    start_library_relay({"--max-limit", max});
    const std::uint64_t now = unix_now();
    seed_catch_up(now);
    // Within the 15 minutes a replay floor reaches back.
    auto h = harness_at(library_ws(), {"--replay-floor", std::to_string(now - 850)});
    const std::size_t all = kChannels * kPerChannel;
    // Until every mention is prompted, or (a build that loses some) none
    // more for 30 s.
    for (std::size_t seen = 0; prompted().size() < all;) {
      seen = prompted().size();
      if (!h.wait_until([&] { return prompted().size() != seen; }, 30s)) break;
    }
    std::size_t twice = 0;
    for (const auto& [marker, n] : prompted()) twice += n > 1 ? 1 : 0;
    const json counts = served();
    std::cout << "[ figures ] @nostr-relay/core, at most " << max << " a query: " << prompted().size() << " of " << all
              << " prompted (" << twice << " twice); REQs per channel:";
    for (std::size_t c = 0; c < kChannels; ++c) std::cout << " " << counts.value("REQ " + channel_id(c), 0);
    std::cout << "; " << counts.value("EVENT sent", 0) << " events sent for " << all << " ("
              << static_cast<double>(counts.value("EVENT sent", 0)) / static_cast<double>(all) << " a mention); "
              << log_lines(h, " WARN ").size() << " WARN line(s)\n";
    h.send_signal(SIGTERM);
    auto end = h.wait(60s);
    EXPECT_EQ(end.exit_code, 0);
    library.reset();
    fs::remove(dir / "agent_input");
  }
}

// The catch-up of 2,100 mentions in 3 channels stored while the harness was
// down, 150 of them within one second, on the library at its defaults,
// while the first turn holds: that turn's scope fills and the rest of its
// channel is handed back, to be read again once the turn ends. Each event
// is prompted once, and the relay sends each once, and again only those the
// harness could not take (handed back, or past a full inbound channel),
// besides the crowded second asked again and the second each page ends on:
// about 1.15 times in all on a quiet machine. Each replay used to ask its
// channel again from the oldest event handed back up to now, so every newer
// event, taken long before, was sent again with each replay: 1.4 to 2.1
// times in all.
TEST_F(LibraryRelay, ACatchUpPastAFullQueueReadsEachEventAboutOnce) {
  start_library_relay();
  const std::uint64_t now = unix_now();
  seed_catch_up(now);
  const fs::path release = dir / "release", input = dir / "agent_input";
  const json hold_first = {{"nth", {{"counter", (dir / "prompts").string()}, {"n", 1},
                                    {"then", {{{"wait_for_file", release.string()}}}}}}};
  auto h = start_harness(
      library_ws(),
      {{"log_input", input.string()},
       {"numbered_sessions", true},
       {"methods", {{"session/prompt", {{"steps", {hold_first}}, {"result", {{"stopReason", "end_turn"}}}}}}}},
      {"--agents", "3", "--multiple-event-handling", "queue", "--replay-floor", std::to_string(now - 850)},
      {{"SPDLOG_LEVEL", "tw_harness=debug"}});
  // More of the held turn's channel than its scope holds: handed back.
  ASSERT_TRUE(h.wait_until([&] { return log_lines(h, "handed back to the relay").size() >= 100; }, 300s)) << h.out();
  std::ofstream(release) << "go";
  const std::size_t all = kChannels * kPerChannel;
  if (!h.wait_until([&] { return prompted().size() == all; }, 300s)) {
    const auto got = prompted();
    std::string missing;
    for (std::size_t c = 0; c < kChannels; ++c)
      for (std::size_t i = 1; i <= kPerChannel; ++i)
        if (!got.contains(mention_marker(c, i))) missing += " " + mention_marker(c, i);
    ADD_FAILURE() << got.size() << " of " << all << " prompted; never:" << missing << "\n" << h.out();
  }
  EXPECT_EQ(prompted_twice(), 0u);
  EXPECT_EQ(prompted_elsewhere(), 0u);
  // How many the harness could not take depends on how fast the machine
  // lets the other channels' turns drain; what it did take is not sent again.
  const std::size_t not_taken = log_lines(h, "handed back to the relay").size() +
                                log_lines(h, "event channel full, dropping event for channel").size();
  const std::size_t sent = static_cast<std::size_t>(served().value("EVENT sent", 0));
  constexpr std::size_t kAskedAgain = 150;  // the crowded second's first 100, and the seconds pages end on
  EXPECT_LE(sent, all + not_taken + kAskedAgain) << sent << " events sent for " << all << " mentions, "
                                                 << not_taken << " of them not taken at once\n" << h.out();
  std::cout << "[ figures ] a catch-up past a full queue: " << sent << " events sent for " << all << " ("
            << static_cast<double>(sent) / all << " a mention), " << not_taken << " not taken at once, "
            << log_lines(h, "attempting targeted overflow replay").size() << " replay(s)\n";
  stop(h);
}

// The library at its defaults: 600 mentions in one channel and 20 in
// another while the first turn holds, a stop past the grace, and a restart
// on the same relay and on a new one that holds none of them. A stop used
// to keep only what the queue and the hold had (the first channel's 100
// handed back to the relay were lost to a relay without them); now each of
// the 620 is prompted once, in its own channel, in the order it was posted.
TEST_F(LibraryRelay, AStopKeepsEveryWaitingMentionForTheNextStart) {
  constexpr std::size_t kFirst = 600, kSecond = 20;
  int run = 0;
  for (const bool same_relay : {true, false}) {
    SCOPED_TRACE(same_relay ? "restarted on the same relay" : "restarted on a relay without them");
    ++run;
    start_library_relay({"--default-subscriptions"});
    seed_channels(2, unix_now() - 1000);
    const fs::path release = dir / "release", input = dir / "agent_input";
    fs::remove(release);
    fs::remove(input);
    const json hold_first = {{"nth", {{"counter", (dir / ("prompts-" + std::to_string(run))).string()}, {"n", 1},
                                      {"then", {{{"wait_for_file", release.string()}}}}}}};
    const std::vector<std::string> options = {"--agents", "1", "--no-presence", "--no-typing", "--multiple-event-handling",
                                              "queue"};
    auto first = start_harness(
        library_ws(),
        {{"log_input", input.string()},
         {"methods", {{"session/prompt", {{"steps", {hold_first}}, {"result", {{"stopReason", "end_turn"}}}}}}}},
        options, {{"SPDLOG_LEVEL", "tw_harness=debug"}});
    ASSERT_TRUE(first.wait_until([&] { return channels_subscribed(first).size() == 2; }, 120s)) << first.out();
    publish(tw_test::make_event(owner, 9, "[hold]", {{"h", channel_id(0)}, {"p", agent.pubkey}}));
    ASSERT_TRUE(first.wait_until([&] {
      std::ifstream in(input);
      std::stringstream text;
      text << in.rdbuf();
      return text.str().find("[hold]") != std::string::npos;
    }, 120s)) << first.out();
    for (std::size_t i = 0; i < kFirst; ++i) publish(mention(0, i, unix_now()));
    for (std::size_t i = 0; i < kSecond; ++i) publish(mention(1, i, unix_now()));
    ASSERT_TRUE(first.wait_until([&] {
      const std::string out = first.out();
      std::size_t admitted = 0;
      for (auto at = out.find("admitted event: resolved session scope"); at != std::string::npos;
           at = out.find("admitted event: resolved session scope", at + 1))
        ++admitted;
      return admitted >= kFirst + kSecond + 1;
    }, 300s));
    ASSERT_TRUE(first.send_signal(SIGTERM));
    ASSERT_TRUE(first.wait_for_line("shutdown: waiting for in-flight prompts", 60s));
    std::ofstream(release) << "go";
    auto end = first.wait(60s);
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_NE(end.out.find("waiting=620"), std::string::npos);
    if (!same_relay) {
      library.reset();
      start_library_relay({"--default-subscriptions"});
      seed_channels(2, unix_now() - 1000);
    }
    fs::remove(input);
    auto second = harness_at(library_ws());
    EXPECT_TRUE(second.wait_until([&] { return prompted().size() == kFirst + kSecond; }, 300s))
        << prompted().size() << " of " << kFirst + kSecond << " prompted\n" << second.out();
    stop(second);
    EXPECT_EQ(prompted_twice(), 0u);
    EXPECT_EQ(prompted_elsewhere(), 0u);
    // Each channel's in the order it was posted.
    std::map<std::size_t, std::vector<std::string>> order;
    each_prompt([&](const std::string& text) {
      std::set<std::string> in_prompt;  // a reply target quoted again counts once
      for (std::size_t at = text.find("[mention "); at != std::string::npos; at = text.find("[mention ", at + 1)) {
        const auto end_at = text.find(']', at);
        if (end_at == std::string::npos) continue;
        const std::string marker = text.substr(at, end_at - at + 1);
        if (!in_prompt.insert(marker).second) continue;
        order[marker.starts_with("[mention 0/") ? 0 : 1].push_back(marker);
      }
    });
    for (const auto& [c, n] : {std::pair<std::size_t, std::size_t>{0, kFirst}, {1, kSecond}}) {
      std::vector<std::string> posted;
      for (std::size_t i = 0; i < n; ++i) posted.push_back(mention_marker(c, i));
      const auto& got = order[c];
      std::size_t same = 0;
      while (same < got.size() && same < posted.size() && got[same] == posted[same]) ++same;
      EXPECT_EQ(same, posted.size()) << "channel " << c << ": prompted " << (same < got.size() ? got[same] : "nothing")
                                     << " where " << (same < posted.size() ? posted[same] : "nothing") << " was due";
    }
    library.reset();
  }
}

// 300 channels on the library keeping 8 subscriptions a client (and saying
// so in its information document), a mention in each, then every
// connection of the relay ended: the REQs of the catch-up after the
// reconnect and the events the relay sent for it, against the events it
// covers (each channel's mention, within the resubscription's overlap).
// Run by hand (--gtest_also_run_disabled_tests).
TEST_F(LibraryRelay, DISABLED_ReconnectCatchUpFigures) {
  start_library_relay({"--max-subscriptions", "8"});
  constexpr std::size_t kMany = 300;
  seed_channels(kMany, unix_now() - 1000);
  auto h = harness_at(library_ws());
  ASSERT_TRUE(h.wait_until([&] { return channels_subscribed(h).size() == kMany; }, 300s)) << h.out();
  for (std::size_t c = 0; c < kMany; ++c) publish(mention(c, 1, unix_now()));
  ASSERT_TRUE(h.wait_until([&] { return prompted().size() == kMany; }, 300s)) << h.out();
  // Until the relay has served nothing more for 10 s (these reads of the counts aside).
  auto counts = [&] {
    json c = served();
    c.erase("GET /count");
    return c;
  };
  auto settle = [&] {
    for (json seen = counts();; seen = counts())
      if (!h.wait_until([&] { return counts() != seen; }, 10s)) return seen;
  };
  const json before = settle();
  auto r = poster->send(platform::http::Request::post(library_http() + "/_drop", "{}"));
  ASSERT_TRUE(r && r->status == 200u);
  ASSERT_TRUE(h.wait_until([&] { return counts().value("REQ", 0) > before.value("REQ", 0); }, 120s)) << h.out();
  const json after = settle();
  const int reqs = after.value("REQ", 0) - before.value("REQ", 0);
  const int sent = after.value("EVENT sent", 0) - before.value("EVENT sent", 0);
  std::cout << "[ figures ] reconnect of " << kMany << " channels, 8 subscriptions: " << reqs << " REQs, " << sent
            << " events sent for " << kMany << " (" << static_cast<double>(sent) / kMany << " an event); "
            << log_lines(h, "(the relay caps its answers)").size() << " capped-read line(s), " << prompted_twice()
            << " prompted twice\n";
  EXPECT_EQ(prompted_twice(), 0u);
  h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0);
}

// An agent in 300 channels whose member lists and metadata were written in
// one second: every channel is discovered and subscribed, and a mention in
// each is prompted. Discovery used to stop at the first 100 member lists,
// and to ask the metadata of all channels in one filter, which the
// library's validator refuses (more than 256 values).
TEST_F(LibraryRelay, AnAgentInThreeHundredChannelsIsServedInEach) {
  start_library_relay();
  constexpr std::size_t kMany = 300;
  seed_channels(kMany, unix_now() - 1000);
  auto h = harness_at(library_ws());
  ASSERT_TRUE(h.wait_for_line("discovered " + std::to_string(kMany) + " channel(s)", 60s)) << h.out();
  ASSERT_TRUE(h.wait_until([&] { return subscribed_channels(h) == kMany; }, 120s)) << h.out();
  std::vector<nostr::Event> mentions;
  for (std::size_t c = 0; c < kMany; ++c) {
    auto e = tw_test::make_event(owner, 9, mention_marker(c, 1), {{"h", channel_id(c)}, {"p", agent.pubkey}});
    auto r = poster->send(platform::http::Request::post(library_http() + "/events", nostr::to_json(e))
                              .header("Content-Type", "application/json"));
    ASSERT_TRUE(r && r->status == 200u && json::parse(r->body)["accepted"] == true)
        << (r ? r->body : r.error().chain_text());
  }
  EXPECT_TRUE(h.wait_until([&] { return prompted().size() == kMany; }, 300s))
      << prompted().size() << " of " << kMany << " prompted\n" << h.out();
  h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.out;
}

// The library left at its defaults: 20 subscriptions a client, the oldest
// dropped without a word past them, and live events matched by kinds and
// times only (every channel's event goes to every channel subscription).
const std::vector<std::string> kLibraryDefaults = {"--default-subscriptions"};

// An agent in A and B, not in Z. The mention in Z came in on A's and B's
// subscriptions and was prompted as one of theirs; A's and B's mentions
// were prompted in one session. Now each event is its own channel's (its
// `h` tag), taken only from a subscription whose filter it matches.
TEST_F(LibraryRelay, AMentionIsPromptedOnlyInItsOwnChannelsSession) {
  start_library_relay(kLibraryDefaults);
  seed_channels(2, unix_now() - 1000);
  auto h = harness_at(library_ws());
  ASSERT_TRUE(h.wait_until([&] { return channels_subscribed(h).size() == 2; }, 120s)) << h.out();
  constexpr std::size_t kZ = 2;
  publish(mention(kZ, 1, unix_now()));
  publish(mention(0, 1, unix_now()));
  publish(mention(1, 1, unix_now()));
  publish(mention(kZ, 2, unix_now()));
  publish(mention(0, 2, unix_now()));
  ASSERT_TRUE(h.wait_until([&] { return prompted().size() >= 3; }, 120s)) << h.out();
  // Each mention in a prompt of its own channel's scope, naming no other.
  const auto channels = prompt_channels();
  EXPECT_EQ(channels.count(mention_marker(kZ, 1)) + channels.count(mention_marker(kZ, 2)), 0u) << h.out();
  for (auto [c, i] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 1}, {0, 2}}) {
    ASSERT_TRUE(channels.contains(mention_marker(c, i))) << mention_marker(c, i) << "\n" << h.out();
    EXPECT_EQ(channels.at(mention_marker(c, i)), std::set<std::string>{channel_id(c)}) << mention_marker(c, i);
  }
  EXPECT_EQ(prompted_twice(), 0u);
  // Said at WARN in a bounded number of lines, not one per event.
  EXPECT_LE(log_lines(h, "outside its subscription's filter").size(), 1u) << h.out();
  stop(h);
  EXPECT_EQ(prompt_channels().count(mention_marker(kZ, 1)), 0u);
}

// A live burst of 2,100 mentions in 3 channels: the harness takes what its
// scope queues hold and hands the rest back under each event's own channel,
// whose replay reads it again. Each is prompted once. Handed back under the
// channel of the subscription that happened to deliver it, a mention of
// another channel was never read again.
TEST_F(LibraryRelay, ALiveBurstInThreeChannelsIsPromptedOnce) {
  start_library_relay(kLibraryDefaults);
  seed_channels(kChannels, unix_now() - 1000);
  auto h = harness_at(library_ws());
  ASSERT_TRUE(h.wait_until([&] { return channels_subscribed(h).size() == kChannels; }, 120s)) << h.out();
  // Stored 300 a request, back to back: the relay sends each to the live
  // subscriptions as it stores it, faster than the agents answer.
  std::vector<nostr::Event> burst;
  for (std::size_t i = 1; i <= kPerChannel; ++i) {
    for (std::size_t c = 0; c < kChannels; ++c) burst.push_back(mention(c, i, unix_now()));
    if (burst.size() >= 300 || i == kPerChannel) {
      seed(burst);
      burst.clear();
    }
  }
  const std::size_t all = kChannels * kPerChannel;
  EXPECT_TRUE(h.wait_until([&] { return prompted().size() == all; }, 600s))
      << prompted().size() << " of " << all << " prompted\n" << h.out();
  EXPECT_EQ(prompted_twice(), 0u);
  EXPECT_EQ(prompted_elsewhere(), 0u);
  stop(h);
}

// An agent in 21, 60 and 300 channels on the library at its 20
// subscriptions: a mention in each channel is prompted once, live, and
// after a restart, each mention stored while the harness was down. One
// subscription a channel (and a page read a channel at once for a catch-up)
// lost the membership subscription and channels from the start, in silence.
TEST_F(LibraryRelay, EveryChannelIsServedWithinTwentySubscriptions) {
  for (std::size_t many : {21u, 60u, 300u}) {
    SCOPED_TRACE(std::to_string(many) + " channels");
    start_library_relay(kLibraryDefaults);
    seed_channels(many, unix_now() - 1000);
    {
      auto h = harness_at(library_ws());
      ASSERT_TRUE(h.wait_until([&] { return channels_subscribed(h).size() == many; }, 300s)) << h.out();
      for (std::size_t c = 0; c < many; ++c) publish(mention(c, 1, unix_now()));
      EXPECT_TRUE(h.wait_until([&] { return prompted().size() == many; }, 300s))
          << prompted().size() << " of " << many << " prompted live\n" << h.out();
      EXPECT_EQ(prompted_elsewhere(), 0u);
      stop(h);
    }
    // Stored while the harness is down, after a floor that leaves the live
    // ones out (a floor is read from 5 s before it).
    const std::uint64_t floor = unix_now() + 6;
    ASSERT_TRUE(clock_reaches(floor + 1));
    std::vector<nostr::Event> stored;
    for (std::size_t c = 0; c < many; ++c) stored.push_back(mention(c, 2, floor + 1));
    seed(stored);
    auto h = harness_at(library_ws(), {"--replay-floor", std::to_string(floor)});
    EXPECT_TRUE(h.wait_until([&] { return prompted().size() == 2 * many; }, 300s))
        << prompted().size() << " of " << 2 * many << " prompted after the restart\n" << h.out();
    // And live again once it has caught up.
    for (std::size_t c = 0; c < many; ++c) publish(mention(c, 3, unix_now()));
    EXPECT_TRUE(h.wait_until([&] { return prompted().size() == 3 * many; }, 300s))
        << prompted().size() << " of " << 3 * many << " prompted\n" << h.out();
    EXPECT_EQ(prompted_twice(), 0u);
    EXPECT_EQ(prompted_elsewhere(), 0u);
    stop(h);
    library.reset();
    fs::remove(dir / "agent_input");
  }
}

// 30 channels behind a relay that keeps 20 subscriptions a connection: one
// that says so (NIP-11 `max_subscriptions`) and answers CLOSED past it, and
// one that drops the oldest in silence. Every catch-up mention is prompted
// once, and a live mention in every channel too. One subscription a channel
// left 11 channels unserved and lost their catch-up.
TEST_F(CappedRelay, ThirtyChannelsAreServedWithinTwentySubscriptions) {
  struct Case {
    const char* name;
    bool drop_oldest;
    bool published;
  };
  const Case cases[] = {{"CLOSED past 20, published", false, true},
                        {"CLOSED past 20, not published", false, false},
                        {"oldest dropped in silence", true, false}};
  constexpr std::size_t kThirty = 30, kStored = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tw_test::FakeRelayOptions options;
    options.max_subscriptions = 20;
    options.drop_oldest_subscription = c.drop_oldest;
    if (c.published) options.info_extras = R"({"limitation":{"max_subscriptions":20}})";
    start_relay(kUncapped, kThirty, false, options);
    const std::uint64_t now = unix_now();
    for (std::size_t ch = 0; ch < kThirty; ++ch)
      for (std::size_t i = 1; i <= kStored; ++i) store_mention(ch, i, now - 100 + i);
    auto h = harness({"--replay-floor", std::to_string(now - 200)});
    EXPECT_TRUE(h.wait_until([&] { return prompted().size() == kThirty * kStored; }, 300s))
        << prompted().size() << " of " << kThirty * kStored << " catch-up mentions prompted\n" << h.out();
    ASSERT_TRUE(h.wait_until([&] { return channels_subscribed(h).size() == kThirty; }, 120s)) << h.out();
    for (std::size_t ch = 0; ch < kThirty; ++ch) post_mention(ch, kStored + 1);
    EXPECT_TRUE(h.wait_until([&] { return prompted().size() == kThirty * (kStored + 1); }, 300s))
        << prompted().size() << " of " << kThirty * (kStored + 1) << " prompted\n" << h.out();
    EXPECT_EQ(prompted_twice(), 0u);
    EXPECT_EQ(prompted_elsewhere(), 0u);
    // A refusal for too many is said once at WARN.
    EXPECT_LE(log_lines(h, "as one too many").size(), 1u) << h.out();
    stop(h);
    relay.reset();
    fs::remove(dir / "agent_input");
  }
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
  // first refusal's answer for the Retry-After that answer gave; the
  // refusals in it must have been on their way by then (read within a grace
  // for the requests the harness had already handed to its connections).
  struct Seen {
    std::chrono::steady_clock::time_point received, answered;
    unsigned status;
    std::string retry_after;
  };
  std::vector<Seen> agent_requests;
  for (const auto& r : relay->requests()) {
    if (r.websocket_upgrade || r.method != "POST") continue;
    const auto auth = r.header("Authorization");
    if (!auth) continue;
    const json e = json::parse(platform::base64::decode_to_string(auth->substr(6)).value_or(""), nullptr, false);
    if (!e.is_object() || e.value("pubkey", "") != agent.pubkey) continue;
    agent_requests.push_back({r.received, r.answered, r.status, r.retry_after});
  }
  std::size_t refused = 0, windows = 0, late = 0, most_in_window = 0, in_window = 0;
  std::optional<std::chrono::steady_clock::time_point> window_start, window_end;
  for (const auto& r : agent_requests) {
    if (r.status != 429u) continue;
    ++refused;
    if (!window_end || r.received >= *window_end) {
      ++windows;
      window_start = r.answered;
      window_end = r.answered + std::chrono::seconds(std::stoul(r.retry_after.empty() ? "1" : r.retry_after));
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
