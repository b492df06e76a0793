// The service's main loop and shutdown in-process, on a manual clock: the
// loop's timers (typing, inactivity, idle pool, maintenance) move only when
// the test moves the clock, against the loopback fake relay and real fake
// agent processes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../acp/test_util.hpp"
#include "../test_support.hpp"
#include "nostr/nip19.hpp"
#include "platform/log.hpp"
#include "platform/net/http.hpp"
#include "platform/scrub.hpp"
#include "platform/utf8.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_core/observer.hpp"
#include "tw_harness/control/inbound_author_gate.hpp"
#include "tw_harness/service/service.hpp"
#include "tw_harness/service/waiting.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = platform::rt;
using platform::log::Level;

const std::string kLoopRelaySecret = std::string(62, '0') + "4d";
const auto kLoopChannel = *platform::uuid::Uuid::parse("2f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");

class ServiceLoop : public ::testing::Test {
 protected:
  ServiceLoop() : relay(relay_options()) {}

  static tw_test::FakeRelayOptions relay_options() {
    tw_test::FakeRelayOptions o;
    o.self_secret_hex = kLoopRelaySecret;
    return o;
  }

  void SetUp() override {
    fs::create_directory(dir.path() / "pids");
    const auto relay_keys = tw_test::KeyPair{*nostr::SecretKey::parse(kLoopRelaySecret), relay.self_pubkey()};
    relay.seed(tw_test::make_event(relay_keys, 39000, "", {{"d", kLoopChannel.to_string()}, {"name", "general"}}));
    relay.seed(tw_test::make_event(relay_keys, 39002, "",
                                   {{"d", kLoopChannel.to_string()}, {"p", agent.pubkey}, {"p", owner.pubkey}}));
  }

  void TearDown() override {
    // A test that failed half-way still stops its service and its agents.
    if (started_service && !done) {
      shutdown_tx.send(true);
      for (int i = 0; i < 4 && !done; ++i) {
        settle();
        advance(31s);  // past any grace period the sequence waits in
        run_until([&] { return done; }, 5s);
      }
    }
    EXPECT_TRUE(!started_service || done);
    for (const auto& e : fs::directory_iterator(dir.path() / "pids")) {
      EXPECT_TRUE(acp_test::wait_gone(std::stol(e.path().filename().string()), false)) << e.path();
    }
  }

  // The fake agent's script: `script` plus the pid directory and the input log.
  std::string agent_script(json script) {
    script["pid_dir"] = (dir.path() / "pids").string();
    script["log_input"] = (dir.path() / "agent-input.log").string();
    return dir.write("agent.json", script.dump()).string();
  }

  // What a test changes about the service's start: no owner, or its own
  // relay handle.
  struct Launch {
    bool with_owner = true;
    decltype(tw_harness::ServiceOptions::connect_relay) connect_relay;
    // Called while the start is waited for (to move the clock past a wait of the start).
    std::function<void()> while_starting;
  };

  void start(json script, std::vector<std::string> extra, std::string agents = "1") {
    launch(std::move(script), std::move(extra), std::move(agents), {});
    ASSERT_FALSE(done) << start_error;
  }

  // Starts the service and runs it until it has started or start-up failed.
  void launch(json script, std::vector<std::string> extra, std::string agents, Launch how) {
    std::vector<std::string> args = {"--relay-url",     relay.ws_url(),
                                     "--agent-command", std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent",
                                     "--agent-args",    agent_script(std::move(script)),
                                     "--agents",        agents};
    if (how.with_owner) args.insert(args.end(), {"--agent-owner", owner.pubkey});
    args.insert(args.end(), extra.begin(), extra.end());
    auto config = tw_harness::config::Config::from_cli(tw_harness_test::argv_of(args),
                                                       tw_harness_test::env_of({{"TW_PRIVATE_KEY", agent.secret_hex()}}));
    ASSERT_TRUE(config.has_value()) << config.error().message();
    tw_harness::ServiceOptions options;
    options.clock = &clock;
    options.executable = std::string(TW_BINARY_DIR) + "/src/programs/tw-harness";
    const char* path = std::getenv("PATH");
    options.env = tw_harness_test::env_of(
        {{"PATH", path ? path : "/usr/bin:/bin"}, {"XDG_STATE_HOME", (dir.path() / "state").string()}});
    options.connect_relay = std::move(how.connect_relay);
    auto [tx, rx] = rt::oneshot<bool>();
    started_rx.emplace(std::move(rx));
    started_service = true;
    asio::co_spawn(io,
                   [this, config = std::move(*config), tx = std::move(tx),
                    options = std::move(options)]() mutable -> asio::awaitable<void> {
                     auto r = co_await tw_harness::run_harness(std::move(config), shutdown_rx, shutdown_tx,
                                                               std::move(tx), std::move(options));
                     if (!r) start_error = r.error().message;
                     done = true;
                   },
                   asio::detached);
    ASSERT_TRUE(run_until([&] {
      if (how.while_starting) how.while_starting();
      return done || started_rx->try_recv().has_value();
    }, 60s)) << "start-up";
  }

  // Runs the io context until `pred` holds or `limit` passes (real time, for
  // the relay and the agent processes; the suite's generous limit by default).
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return true;
  }
  // Runs every handler that is ready now (what the clock just woke up).
  void settle() {
    if (io.stopped()) io.restart();
    while (io.poll() > 0) {
    }
  }
  void advance(rt::Clock::duration d) {
    clock.advance(d);
    settle();
  }
  // What the harness has begun and not finished, of the work its log shows:
  // turns handed to an agent that have not come back, agents started that
  // have not answered their initialize, respawns whose backoff has passed
  // that have not ended. Empty once none is left. `parked` turns wait for
  // something the test never sends (a silent prompt, a cancel), so they
  // count as finished.
  std::string outstanding(std::size_t parked = 0) {
    std::string out;
    const std::size_t claimed = count("agent_claimed", Level::debug);
    const std::size_t returned = count_prefix("agent_returned") + count_prefix("transport/protocol error: respawning");
    if (claimed > returned + parked) out += std::to_string(claimed - returned - parked) + " turn(s) with an agent; ";
    const std::size_t started = agents_started();
    const std::size_t settled = count_prefix("agent initialized: ") + count_prefix("agent initialize failed: ") +
                                count_prefix("agent failed to spawn: ") + count_prefix("agent timed out during init") +
                                count_prefix("respawn failed: ");
    if (started > settled) out += std::to_string(started - settled) + " agent(s) starting; ";
    // A respawn waits out its backoff on the clock, then starts its agent.
    const auto records = capture.records();
    for (std::size_t i = respawns_seen; i < records.size(); ++i) {
      const auto& r = records[i];
      if (r.message == "respawn backoff") {
        std::chrono::milliseconds delay{0};
        for (const auto& f : r.fields)
          if (f.key == "delay_ms") delay = std::chrono::milliseconds(std::stoll(f.value));
        respawn_due.push_back(clock.now() + delay);
      } else if (r.message == "circuit half-open: probe respawn" ||
                 r.message == "slot refill: spawning background respawn") {
        respawn_due.push_back(clock.now());
      }
    }
    respawns_seen = records.size();
    std::size_t due = 0;
    for (const auto& t : respawn_due) due += t <= clock.now() ? 1 : 0;
    const std::size_t ended = count("respawn complete") + count_prefix("respawn failed: ") +
                              count_prefix("respawn task exited without sending result") +
                              count_prefix("respawn result channel full or closed: ");
    if (due > ended) out += std::to_string(due - ended) + " respawn(s) starting; ";
    return out;
  }
  // Real time the harness may take to finish the work of one moment of the
  // clock: many times what it needs on a loaded machine.
  static constexpr std::chrono::seconds kSettleLimit{60};
  // Moves the clock `step` at a time, at most `limit` in all, until `pred`
  // holds. Before each step the harness finishes the work the clock's last
  // move started (see outstanding()), however long that takes: a loaded
  // machine slows the test down, it does not let the clock outrun the
  // harness. Work the log does not show (frames being prepared and sent,
  // requests in flight) still gets a slice of real time after each step.
  bool advance_until(const std::function<bool()>& pred, rt::Clock::duration step, rt::Clock::duration limit,
                     std::size_t parked = 0) {
    for (rt::Clock::duration moved{0}; moved <= limit; moved += step) {
      if (run_until(pred, 300ms)) return true;
      if (!run_until([&] { return pred() || outstanding(parked).empty(); }, kSettleLimit)) {
        ADD_FAILURE() << "the harness did not finish the work of clock step " << moved / step << " within "
                      << kSettleLimit.count() << " s; waiting for: " << outstanding(parked);
        return false;
      }
      if (pred()) return true;
      advance(step);
    }
    return pred();
  }

  std::size_t count(std::string_view message, Level level = Level::info) const {
    std::size_t n = 0;
    for (const auto& r : capture.records()) {
      if (r.level == level && r.message == message) ++n;
    }
    return n;
  }
  // The harness's log so far, for failure messages.
  std::string log_text() const {
    std::string out;
    for (const auto& r : capture.records()) {
      if (!r.target.starts_with("tw_harness")) continue;
      out += std::string(platform::log::level_name(r.level)) + " " + r.target + ": " + r.message;
      for (const auto& f : r.fields) out += " " + f.key + "=" + f.value;
      out += "\n";
    }
    return out;
  }
  std::size_t count_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : capture.records()) n += r.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Index of the first record with `message`, or the number of records.
  std::size_t first(std::string_view message) const {
    const auto records = capture.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].message == message) return i;
    }
    return records.size();
  }
  std::string agent_input() const {
    std::ifstream in(dir.path() / "agent-input.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool prompted() const { return agent_input().find("\"session/prompt\"") != std::string::npos; }
  // How many times the agent was sent `method`.
  std::size_t calls(std::string_view method) const {
    const std::string in = agent_input();
    const std::string quoted = "\"" + std::string(method) + "\"";
    std::size_t n = 0;
    for (std::size_t at = in.find(quoted); at != std::string::npos; at = in.find(quoted, at + 1)) ++n;
    return n;
  }
  // A scripted agent whose first prompt makes it exit (9); later prompts end the turn.
  json first_prompt_exits() const {
    return {{"steps", {{{"nth", {{"counter", (dir.path() / "prompts").string()}, {"n", 1}, {"then", {{{"exit", 9}}}}}}}}},
            {"result", {{"stopReason", "end_turn"}}}};
  }
  std::size_t agents_started() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path() / "pids"), fs::directory_iterator{}));
  }

  // The owner's kind 9 in the channel, tagging the agent, submitted over REST.
  nostr::Event owner_message(std::string text) {
    return submit(owner, tw_test::make_event(owner, 9, std::move(text), {{"h", kLoopChannel.to_string()}, {"p", agent.pubkey}}));
  }
  // `n` mentions of the agent by the owner in the channel, submitted over
  // REST on one connection; their ids in order.
  std::vector<std::string> post_mentions(std::size_t n) {
    platform::http::ClientOptions o;
    o.timeout = 10s;
    o.use_env_proxy = false;
    auto client = *platform::http::BlockingClient::create(o);
    const std::string url = relay.http_url() + "/events";
    std::vector<std::string> posted;
    for (std::size_t i = 0; i < n; ++i) {
      auto e = tw_test::make_event(owner, 9, "mention " + std::to_string(i),
                                   {{"h", kLoopChannel.to_string()}, {"p", agent.pubkey}});
      const std::string body = nostr::to_json(e);
      auto r = client.send(platform::http::Request::post(url, body)
                               .header("Content-Type", "application/json")
                               .header("Authorization", tw_test::nip98_header(owner, url, "POST", body)));
      EXPECT_TRUE(r && r->status == 200u) << (r ? r->body : r.error().chain_text());
      if (!r || r->status != 200u) break;
      posted.push_back(e.id);
    }
    return posted;
  }
  // How often each event was prompted: each prompted event's block names its id once.
  std::map<std::string, std::size_t> prompted_ids() const {
    std::map<std::string, std::size_t> out;
    const std::string in = agent_input();
    const std::string block = "Event ID: ";
    for (auto at = in.find(block); at != std::string::npos; at = in.find(block, at + 1))
      ++out[in.substr(at + block.size(), 64)];
    return out;
  }
  // Waits until every posted event was prompted, then checks each was prompted once.
  void expect_each_prompted_once(const std::vector<std::string>& posted) {
    ASSERT_TRUE(run_until(now_and_then([&] { return prompted_ids().size() >= posted.size(); })))
        << prompted_ids().size() << " prompted of " << posted.size();
    const auto answered = prompted_ids();
    for (const auto& id : posted) {
      auto it = answered.find(id);
      EXPECT_TRUE(it != answered.end() && it->second == 1u) << id;
    }
    EXPECT_EQ(answered.size(), posted.size());
  }
  // A check that reads the whole log or the agent's input, made a few times a second.
  static std::function<bool()> now_and_then(std::function<bool()> pred) {
    return [pred = std::move(pred), next = std::chrono::steady_clock::now()]() mutable {
      if (std::chrono::steady_clock::now() < next) return false;
      next = std::chrono::steady_clock::now() + 100ms;
      return pred();
    };
  }

  // An event submitted over REST, signed for by `by`.
  nostr::Event submit(const tw_test::KeyPair& by, nostr::Event e) {
    platform::http::ClientOptions o;
    o.timeout = 10s;
    o.use_env_proxy = false;
    auto client = *platform::http::BlockingClient::create(o);
    const std::string url = relay.http_url() + "/events";
    const std::string body = nostr::to_json(e);
    auto r = client.send(platform::http::Request::post(url, body)
                             .header("Content-Type", "application/json")
                             .header("Authorization", tw_test::nip98_header(by, url, "POST", body)));
    EXPECT_TRUE(r && r->status == 200u) << (r ? r->body : r.error().chain_text());
    return e;
  }

  // The client frames of one type ("REQ", "CLOSE", "EVENT") whose second
  // element (subscription id or event) contains `part`, as texts in order.
  std::vector<std::string> client_frames(std::string_view type, std::string_view part = {}) const {
    std::vector<std::string> out;
    for (const auto& f : relay.frames()) {
      if (!f.incoming) continue;
      auto frame = json::parse(f.text, nullptr, false);
      if (!frame.is_array() || frame.size() < 2 || frame[0] != type) continue;
      const std::string second = frame[1].is_string() ? frame[1].get<std::string>() : frame[1].dump();
      if (second.find(part) != std::string::npos) out.push_back(f.text);
    }
    return out;
  }
  // Records of `message` whose channel_id field is `channel`.
  std::size_t count_for(std::string_view message, const platform::uuid::Uuid& channel) const {
    std::size_t n = 0;
    for (const auto& r : capture.records()) {
      if (r.message != message) continue;
      for (const auto& f : r.fields) n += (f.key == "channel_id" && f.value == channel.to_string()) ? 1 : 0;
    }
    return n;
  }

  // Events the harness sent over its WebSocket, by kind.
  std::vector<nostr::Event> sent(std::uint16_t kind) const {
    std::vector<nostr::Event> out;
    for (const auto& f : relay.frames()) {
      if (!f.incoming) continue;
      auto frame = json::parse(f.text, nullptr, false);
      if (!frame.is_array() || frame.size() < 2 || frame[0] != "EVENT") continue;
      auto e = nostr::event_from_json(frame[1].dump());
      if (e && e->kind == kind) out.push_back(*e);
    }
    return out;
  }
  // The payloads of the observer events of `kind` the owner received, in order.
  std::vector<json> observed(std::string_view kind) const {
    std::vector<json> out;
    for (const auto& e : sent(24200)) {
      auto plain = tw_core::observer::decrypt_observer_payload(owner.secret, e);
      if (!plain) continue;
      std::vector<json> events;
      if ((*plain)["kind"] == "batch") {
        for (const auto& x : (*plain)["payload"]["events"]) events.push_back(x);
      } else {
        events.push_back(*plain);
      }
      for (const auto& x : events) {
        if (x["kind"] == kind) out.push_back(x["payload"]);
      }
    }
    return out;
  }
  // The lifecycle states of the observer frames the owner received, in order.
  std::vector<std::string> lifecycle_frames() const {
    std::vector<std::string> out;
    for (const auto& p : observed("managed_agent_runtime_lifecycle")) out.push_back(p["lifecycle"].get<std::string>());
    return out;
  }
  // Publishes what the observer holds (once a second of the clock) and waits
  // for `n` lifecycle frames.
  std::vector<std::string> lifecycle_after_flush(std::size_t n) {
    advance_until([&] { return lifecycle_frames().size() >= n; }, 1s, 10s);
    return lifecycle_frames();
  }

  void stop() {
    shutdown_tx.send(true);
    settle();
  }

  tw_harness_test::TempDir dir;
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  rt::ManualClock clock{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  asio::io_context io;
  platform::log::CaptureGuard capture;
  rt::WatchSender<bool> shutdown_tx = rt::watch(false).first;
  rt::WatchReceiver<bool> shutdown_rx = shutdown_tx.subscribe();
  std::optional<rt::OneshotReceiver<bool>> started_rx;
  bool started_service = false;
  bool done = false;
  std::string start_error;
  // When each respawn the harness began starts its agent, on the clock (from
  // the log records read so far).
  std::vector<rt::Clock::time_point> respawn_due;
  std::size_t respawns_seen = 0;
};

const json kSilentPrompt = {{"methods", {{"session/prompt", {{"silent", true}}}}}};

TEST_F(ServiceLoop, TypingIndicatorEveryThreeSecondsWhileATurnRuns) {
  start(kSilentPrompt, {"--no-presence"});
  const auto message = owner_message("hello there");
  ASSERT_TRUE(run_until([&] { return prompted(); })) << agent_input();
  EXPECT_TRUE(sent(20002).empty());
  // One indicator per 3 s period of the clock, none in between.
  for (int period = 1; period <= 3; ++period) {
    advance(2s);
    advance(1s);
    ASSERT_TRUE(run_until([&] { return sent(20002).size() == static_cast<std::size_t>(period); }))
        << "period " << period << ": " << sent(20002).size();
  }
  const auto typing = sent(20002);
  for (const auto& e : typing) {
    EXPECT_EQ(e.pubkey, agent.pubkey);
    EXPECT_EQ(e.tags, (nostr::Tags{{"h", kLoopChannel.to_string()}}));
  }
  stop();
  advance(30s);  // the turn never ends: the grace period runs out
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(sent(20002).size(), 3u);
  (void)message;
}

// The shutdown waits up to 30 s of the clock for running turns: a turn that
// ends inside it is reaped without touching the queue; one that does not is
// aborted when the 30 s are up.
struct GraceCase {
  const char* name;
  json prompt;
  bool ends_inside;
};
class ShutdownGrace : public ServiceLoop, public ::testing::WithParamInterface<GraceCase> {};

TEST_P(ShutdownGrace, RunningTurns) {
  const auto& c = GetParam();
  start(json{{"methods", {{"session/prompt", c.prompt}}}}, {});
  owner_message("work that takes a while");
  ASSERT_TRUE(run_until([&] { return prompted(); })) << agent_input();
  stop();
  ASSERT_TRUE(run_until([&] { return count("shutdown: waiting for in-flight prompts") == 1; }));
  if (c.ends_inside) {
    // The clock does not move: the turn ends on its own.
    ASSERT_TRUE(run_until([&] { return count("reaped checked-out agent on shutdown", Level::debug) == 1; }))
        << log_text();
    EXPECT_EQ(count("agent_returned", Level::debug), 0u);  // the result is not applied
  } else {
    advance(29s);
    EXPECT_EQ(count("grace period expired, aborting remaining tasks", Level::warn), 0u);
    advance(1s);
    ASSERT_TRUE(run_until([&] { return count("grace period expired, aborting remaining tasks", Level::warn) == 1; }));
    EXPECT_EQ(count("reaped checked-out agent on shutdown", Level::debug), 0u);
  }
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(count("presence set to offline"), 1u);
  EXPECT_EQ(count("tw-harness stopped"), 1u);
  EXPECT_LT(first("presence set to offline"), first("tw-harness stopped"));
  const auto presence = sent(20001);
  ASSERT_FALSE(presence.empty());
  EXPECT_EQ(presence.back().content, "offline");
  // The connection is closed after the offline presence went out. The relay
  // logs the close on its own thread, maybe after the harness has ended.
  std::optional<std::size_t> offline_at, close_at;
  auto closed = [&] {
    offline_at.reset();
    close_at.reset();
    const auto frames = relay.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!frames[i].incoming) continue;
      if (frames[i].text.starts_with("<close")) close_at = close_at.value_or(i);
      if (frames[i].text.find("\"offline\"") != std::string::npos) offline_at = i;
    }
    return offline_at && close_at;
  };
  ASSERT_TRUE(run_until(closed, 60s)) << "the relay to log the offline presence and the close";
  EXPECT_LT(*offline_at, *close_at);
}

INSTANTIATE_TEST_SUITE_P(
    Turns, ShutdownGrace,
    ::testing::Values(GraceCase{"EndsInside", {{"delay_ms", 2500}, {"result", {{"stopReason", "end_turn"}}}}, true},
                      GraceCase{"NeverEnds", {{"silent", true}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The inactivity bound is checked every 30 s (every 10 s for a bound of 10)
// and ends the service at the first check at or past the bound, unless a
// turn is in flight.
struct InactivityCase {
  const char* name;
  std::string bound;
  bool turn_in_flight;
  std::optional<int> ends_at;  // seconds of the clock
  std::vector<std::string> extra = {};
};
class InactivityBound : public ServiceLoop, public ::testing::WithParamInterface<InactivityCase> {};

TEST_P(InactivityBound, EndsAtTheFirstCheckPastIt) {
  const auto& c = GetParam();
  std::vector<std::string> extra = {"--no-presence", "--exit-after-inactivity", c.bound};
  extra.insert(extra.end(), c.extra.begin(), c.extra.end());
  start(kSilentPrompt, extra);
  if (c.turn_in_flight) {
    owner_message("keep me busy");
    ASSERT_TRUE(run_until([&] { return prompted(); })) << agent_input();
  }
  std::optional<int> ended;
  for (int t = 5; t <= 700 && !ended; t += 5) {
    advance(5s);
    if (count("inactivity bound reached: exiting gracefully") > 0) ended = t;
  }
  EXPECT_EQ(ended, c.ends_at);
  if (!c.ends_at) {
    EXPECT_TRUE(run_until([&] { return prompted(); })) << "nothing was in flight";
  }
  if (ended) {
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_LT(first("inactivity bound reached: exiting gracefully"), first("shutting down"));
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, InactivityBound,
                         ::testing::Values(InactivityCase{"Bound600", "600", false, 600},
                                           InactivityCase{"Bound45CheckedAt60", "45", false, 60},
                                           InactivityCase{"Bound10OwnPeriod", "10", false, 10},
                                           InactivityCase{"TurnInFlight", "60", true, std::nullopt},
                                           // The heartbeat's turn (from 30 s on) never ends.
                                           InactivityCase{"HeartbeatInFlight", "60", false, std::nullopt,
                                                          {"--heartbeat-interval", "30", "--heartbeat-prompt", "beat"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The inactivity bound only raises the shutdown signal: a source earlier in
// the loop's order that is ready at that moment (here the heartbeat, due in
// the same second) is still handled before the loop ends.
TEST_F(ServiceLoop, ReadySourcesBeforeAPendingShutdown) {
  start(kSilentPrompt, {"--no-presence", "--exit-after-inactivity", "30", "--heartbeat-interval", "30",
                        "--heartbeat-prompt", "beat"});
  advance(30s);
  ASSERT_TRUE(run_until([&] { return count("shutting down") == 1; })) << log_text();
  EXPECT_EQ(count("heartbeat_fired"), 1u) << log_text();
  EXPECT_LT(first("inactivity bound reached: exiting gracefully"), first("heartbeat_fired"));
  EXPECT_LT(first("heartbeat_fired"), first("shutting down"));
  advance(30s);  // the heartbeat's turn never ends: the grace period runs out
  ASSERT_TRUE(run_until([&] { return done; }));
}

// A lazy pool starts its agent for the first work, tells the owner "waking"
// and "ready", and goes back to sleep ("listening") once idle for the bound.
TEST_F(ServiceLoop, LazyPoolWakesForWorkAndSleepsWhenIdle) {
  start(json::object(), {"--lazy-pool", "--idle-pool-sleep", "60", "--relay-observer", "--no-presence"});
  EXPECT_EQ(lifecycle_after_flush(1), std::vector<std::string>{"listening"});
  EXPECT_EQ(agents_started(), 0u);
  const auto flushed_at = clock.now();

  owner_message("wake up");
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 1; }));
  EXPECT_EQ(agents_started(), 1u);
  EXPECT_EQ(lifecycle_after_flush(3), (std::vector<std::string>{"listening", "waking", "ready"}));

  // The idle check runs every 30 s; the pool sleeps at the first check 60 s
  // after the last dispatch.
  const auto dispatched = flushed_at;  // the clock stood still while the turn ran
  const std::string bound = "idle pool sleep bound reached: tearing pool back to lazy state";
  while (clock.now() - dispatched < 59s) advance(1s);
  EXPECT_EQ(count(bound), 0u);
  while (count(bound) == 0 && clock.now() - dispatched < 91s) advance(1s);
  EXPECT_EQ(count(bound), 1u);
  EXPECT_GE(clock.now() - dispatched, 60s);
  EXPECT_EQ(lifecycle_after_flush(4), (std::vector<std::string>{"listening", "waking", "ready", "listening"}));
  for (const auto& e : fs::directory_iterator(dir.path() / "pids")) {
    EXPECT_TRUE(acp_test::wait_gone(std::stol(e.path().filename().string()), true)) << e.path();
  }
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

// A wake whose agent fails is retried after the lifecycle's delay (5 s for
// the first failure), and the work then runs.
TEST_F(ServiceLoop, FailedWakeIsRetried) {
  const json script = {{"on_start", {{{"nth", {{"counter", (dir.path() / "starts").string()},
                                               {"n", 1},
                                               {"then", {{{"exit", 3}}}}}}}}}};
  start(script, {"--lazy-pool", "--relay-observer", "--no-presence"});
  owner_message("wake up");
  ASSERT_TRUE(run_until([&] { return count_prefix("agent initialize failed: ") == 1; }));
  ASSERT_TRUE(advance_until([&] { return lifecycle_frames().size() >= 3; }, 1s, 4s));
  EXPECT_EQ(lifecycle_frames(), (std::vector<std::string>{"listening", "waking", "failed"}));
  EXPECT_EQ(agents_started(), 1u);
  // The retry waits for the clock (5 s after the first failure).
  ASSERT_TRUE(advance_until([&] { return count("agent_returned", Level::debug) == 1; }, 1s, 10s));
  EXPECT_EQ(agents_started(), 2u);
  EXPECT_EQ(lifecycle_after_flush(5), (std::vector<std::string>{"listening", "waking", "failed", "waking", "ready"}));
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

// An agent that exits during its prompt is replaced, and the batch it held,
// requeued with a retry backoff of about 5 s, goes to the new agent as soon as
// the backoff has passed: nothing else has to wake the loop first (its
// maintenance comes only every 30 s). The owner sees a "turn_error".
TEST_F(ServiceLoop, BatchOfAnExitedAgentRunsWhenItsBackoffEnds) {
  start(json{{"methods", {{"session/prompt", first_prompt_exits()}}}}, {"--relay-observer", "--no-presence"});
  owner_message("answer me");
  ASSERT_TRUE(run_until([&] { return count("agent 0 exited during prompt", Level::error) == 1; })) << log_text();
  const auto exited_at = clock.now();
  ASSERT_TRUE(run_until([&] { return count("requeueing failed batch with backoff", Level::warn) == 1; })) << log_text();

  ASSERT_TRUE(advance_until([&] { return count("agent_returned", Level::debug) == 1; }, 1s, 20s)) << log_text();
  EXPECT_LT(clock.now() - exited_at, 20s);
  EXPECT_EQ(count("respawn complete"), 1u);
  EXPECT_EQ(agents_started(), 2u);
  EXPECT_EQ(calls("session/prompt"), 2u);

  ASSERT_TRUE(advance_until([&] { return !observed("turn_error").empty(); }, 1s, 5s));
  const auto errors = observed("turn_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["outcome"], "exited");
  EXPECT_EQ(errors[0]["error"], "Agent process exited unexpectedly");
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

// An agent whose every prompt fails with the key in its error (as a provider
// echoing its request might), in every form it is written in, is retried
// until the batch is dead-lettered. The notice every member of the channel
// reads, the owner's turn errors and every log line that carries the error
// hold no form of the key; an error of megabytes gives each of them a
// bounded prefix.
struct AgentErrorCase {
  const char* name;
  std::size_t padding;  // bytes between the two mentions of the key
};
class AgentErrorWithKey : public ServiceLoop, public ::testing::WithParamInterface<AgentErrorCase> {
 protected:
  void TearDown() override {
    ServiceLoop::TearDown();
    platform::scrub::clear_secrets();
  }
  // The agent's kind 9 events the relay stored.
  std::vector<json> agent_messages() const {
    std::vector<json> out;
    for (const auto& text : relay.stored()) {
      auto e = json::parse(text);
      if (e["pubkey"] == agent.pubkey && e["kind"] == 9) out.push_back(e);
    }
    return out;
  }
};

TEST_P(AgentErrorWithKey, NoticeTurnErrorsAndLogLinesHoldNoKey) {
  // The program registers its key at start, as here.
  nostr::nip19::scrub_secret_key(agent.secret);
  const std::string hex = agent.secret_hex();
  const std::vector<std::string> forms = {hex, platform::utf8::to_ascii_upper(hex),
                                          nostr::nip19::encode_nsec(agent.secret)};
  const std::string said = "provider failed with key " + forms[0] + " / " + forms[1] + " / " + forms[2];
  const json error = {{"code", -32603}, {"message", said + std::string(GetParam().padding, '.') + " " + said}};
  start(json{{"methods", {{"session/prompt", {{"error", error}}}}}}, {"--relay-observer", "--no-presence", "--no-typing"});
  owner_message("answer me");
  // Ten retries with their backoff (5 s doubling up to 300 s), then the
  // notice. The clock moves only once an attempt's error has been handled
  // (its batch requeued with the backoff the log gives), by that backoff
  // exactly; the retry's prompt is then due and comes.
  const std::string requeued = "requeueing failed batch with backoff";
  for (std::size_t attempt = 1; attempt <= 10; ++attempt) {
    ASSERT_TRUE(run_until([&] { return count(requeued, Level::warn) == attempt; }, 60s))
        << "the error of attempt " << attempt << " to be handled\n"
        << log_text().substr(0, 4000);
    double delay_secs = 0;
    for (const auto& r : capture.records())
      if (r.message == requeued)
        for (const auto& f : r.fields)
          if (f.key == "delay_secs") delay_secs = std::stod(f.value);
    advance(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(delay_secs)) + 1ms);
    ASSERT_TRUE(run_until([&] { return calls("session/prompt") == attempt + 1; }, 60s))
        << "the prompt of retry " << attempt << " after its backoff of " << delay_secs << " s\n"
        << log_text().substr(0, 4000);
  }
  ASSERT_TRUE(run_until([&] { return !agent_messages().empty(); }, 60s))
      << "the notice after the last attempt\n" << log_text().substr(0, 4000);
  EXPECT_EQ(calls("session/prompt"), 11u);
  const auto notices = agent_messages();
  ASSERT_EQ(notices.size(), 1u);
  const std::string notice = notices[0]["content"].get<std::string>();
  EXPECT_TRUE(notice.starts_with("\u26A0\uFE0F I couldn't process the last request after multiple retries (Agent "
                                 "reported error (code -32603): provider failed with key *** / *** / ***"))
      << notice.substr(0, 300);
  EXPECT_TRUE(notice.ends_with("). Please re-send if it's still needed.")) << notice.substr(0, 300);
  EXPECT_LT(notice.size(), 2048u);

  ASSERT_TRUE(advance_until([&] { return observed("turn_error").size() == 11; }, 1s, 60s))
      << observed("turn_error").size() << " turn errors";
  for (const auto& payload : observed("turn_error")) {
    const std::string text = payload["error"].get<std::string>();
    EXPECT_TRUE(text.starts_with("Agent reported error (code -32603): provider failed with key *** / *** / ***"));
    EXPECT_LT(text.size(), 2048u);
    for (const auto& form : forms) EXPECT_EQ(text.find(form), std::string::npos);
  }
  std::size_t carrying = 0;
  for (const auto& r : capture.records()) {
    std::string line = r.message;
    for (const auto& f : r.fields) line += " " + f.key + "=" + f.value;
    if (line.find("provider failed with key") == std::string::npos) continue;
    ++carrying;
    EXPECT_LT(line.size(), 2048u) << r.message.substr(0, 200);
    for (const auto& form : forms) EXPECT_EQ(line.find(form), std::string::npos);
  }
  EXPECT_GE(carrying, 22u);  // at least the error line and the result line of each attempt
  for (const auto& form : forms) EXPECT_EQ(notice.find(form), std::string::npos);
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, AgentErrorWithKey,
                         ::testing::Values(AgentErrorCase{"Short", 0}, AgentErrorCase{"EightMiB", 8u << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// An agent's error code read as ACP means it: -32000 is "Authentication
// required", whichever agent says it (tw-agent names the command that
// restores its login, the SDK's agents say just that), so the batch is not
// tried again and the owner gets the authentication notice at once; an
// internal error (-32603) is tried again after its backoff, with no notice.
struct AgentCodeCase {
  const char* name;
  int code;
  const char* message;
  bool notice_at_once;
  friend std::ostream& operator<<(std::ostream& out, const AgentCodeCase& c) { return out << c.name; }
};
class AgentErrorCode : public ServiceLoop, public ::testing::WithParamInterface<AgentCodeCase> {
 protected:
  std::vector<std::string> agent_notices() const {
    std::vector<std::string> out;
    for (const auto& text : relay.stored()) {
      auto e = json::parse(text);
      if (e["pubkey"] == agent.pubkey && e["kind"] == 9) out.push_back(e["content"].get<std::string>());
    }
    return out;
  }
};

TEST_P(AgentErrorCode, DecidesRetryAndNotice) {
  const json error = {{"code", GetParam().code}, {"message", GetParam().message}};
  start(json{{"methods", {{"session/prompt", {{"error", error}}}}}}, {"--relay-observer", "--no-presence", "--no-typing"});
  owner_message("answer me");
  const std::string requeued = "requeueing failed batch with backoff";
  // The first of the two to come tells which way the batch went.
  ASSERT_TRUE(run_until([&] { return !agent_notices().empty() || count(requeued, Level::warn) > 0; }, 60s))
      << log_text().substr(0, 4000);
  if (GetParam().notice_at_once) {
    ASSERT_EQ(count(requeued, Level::warn), 0u) << "the batch was requeued";
    const auto notices = agent_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("authentication failed"), std::string::npos) << notices[0];
  } else {
    EXPECT_EQ(count(requeued, Level::warn), 1u);
    EXPECT_TRUE(agent_notices().empty());
  }
  EXPECT_EQ(calls("session/prompt"), 1u);
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, AgentErrorCode,
    ::testing::Values(AgentCodeCase{"SdkAuthRequired", -32000, "Authentication required", true},
                      AgentCodeCase{"TwAgentLoginLost", -32000,
                                    "llm auth: the Databricks login has expired or was revoked: run `tw-agent auth "
                                    "databricks`",
                                    true},
                      AgentCodeCase{"InternalError", -32603, "Internal error: provider down", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A respawned agent is taken back as soon as it is ready: its result wakes
// the loop by itself. Nothing else is due (no typing or presence timer, the
// failed batch's retry 4 s or more away), and the clock stands still from the
// new agent's start on.
TEST_F(ServiceLoop, RespawnedAgentIsTakenBackAtOnce) {
  start(json{{"methods", {{"session/prompt", first_prompt_exits()}}}}, {"--no-presence", "--no-typing"});
  owner_message("answer me");
  ASSERT_TRUE(run_until([&] { return count("respawn backoff") == 1; })) << log_text();
  const auto exited_at = clock.now();
  // The respawn waits out its backoff (at most 1.2 s) on the clock.
  ASSERT_TRUE(advance_until([&] { return agents_started() == 2; }, 250ms, 3s)) << log_text();
  const auto started_at = clock.now();
  ASSERT_LT(started_at - exited_at, 4s);  // the batch's retry is not due: it cannot wake the loop
  ASSERT_TRUE(run_until([&] { return count_prefix("agent initialized: ") == 2; })) << log_text();
  ASSERT_TRUE(run_until([&] { return count("respawn complete") == 1; })) << log_text();
  EXPECT_EQ(clock.now(), started_at);
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

// The relay sends the owner's signed cancel_turn again while a later turn
// runs: the frame acts once, so the agent sees one session/cancel in all and
// the owner one answer.
TEST_F(ServiceLoop, ReplayedControlFrameActsOnce) {
  // Turn A ends when cancelled; turn B would end the same way.
  const json until_cancelled = {{"steps", {{{"await", "session/cancel"}}}}, {"result", {{"stopReason", "cancelled"}}}};
  start(json{{"methods", {{"session/prompt", {until_cancelled, until_cancelled}}}}},
        {"--relay-observer", "--no-presence"});
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  auto control_frame = [&](const json& payload) {
    const auto content = *tw_core::observer::encrypt_observer_payload(owner.secret, agent.secret.public_key(), payload);
    return tw_test::make_event(owner, 24200, content, {{"p", agent.pubkey}}, now);
  };
  auto send = [&](const nostr::Event& frame) {
    relay.inject(tw_test::Injection{.kind = tw_test::Injection::Kind::text,
                                    .text = tw_test::frames::event("agent-observer-control", nostr::to_json(frame))});
  };
  const auto cancel = control_frame({{"type", "cancel_turn"}, {"channelId", kLoopChannel.to_string()}, {"requestId", "r-1"}});

  owner_message("task A");
  ASSERT_TRUE(run_until([&] { return calls("session/prompt") == 1; })) << agent_input();
  send(cancel);
  ASSERT_TRUE(run_until([&] { return calls("session/cancel") == 1; })) << agent_input() << log_text();
  ASSERT_TRUE(run_until([&] { return count_prefix("agent_returned") == 1; })) << log_text();

  owner_message("task B");
  ASSERT_TRUE(run_until([&] { return calls("session/prompt") == 2; })) << agent_input() << log_text();
  send(cancel);
  // Frames are handled in order: once a new frame after it is, the copy was.
  send(control_frame({{"type", "marker"}}));
  ASSERT_TRUE(run_until([&] { return count("ignoring unknown observer control frame", Level::debug) == 1; }))
      << log_text();
  EXPECT_EQ(count("observer control frame already handled: dropping", Level::debug), 1u);
  // The owner's answers go out once a second of the clock; both would be
  // held by then, so the first flush carries every answer. Turn B waits for
  // a cancel that never comes.
  advance_until([&] { return !observed("control_result").empty(); }, 1s, 60s, /*parked=*/1);
  const auto answers = observed("control_result");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers, std::vector<json>{(json{{"type", "cancel_turn"}, {"status", "sent"}, {"requestId", "r-1"}})});
  stop();
  advance(30s);  // turn B never ends: the grace period runs out
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(calls("session/cancel"), 1u) << agent_input();
}

// Maintenance (every 30 s) refills a slot left empty; a refill that fails
// keeps the slot empty for 300 s, then the half-open circuit tries once more.
TEST_F(ServiceLoop, MaintenanceRefillsEmptySlots) {
  // Starts 2 and 3 fail: the second slot is empty after start-up, and its
  // first refill fails too (start 2 exits before the second step counts it).
  const json script = {
      {"on_start",
       {{{"nth", {{"counter", (dir.path() / "c2").string()}, {"n", 2}, {"then", {{{"exit", 3}}}}}}},
        {{"nth", {{"counter", (dir.path() / "c3").string()}, {"n", 2}, {"then", {{{"exit", 3}}}}}}}}}};
  start(script, {"--no-presence"}, "2");
  EXPECT_EQ(count("agent_pool_ready agents=1"), 1u);
  const std::string refill = "slot refill: spawning background respawn";
  const auto t0 = clock.now();
  ASSERT_TRUE(advance_until([&] { return count(refill) == 1; }, 3s, 33s));
  EXPECT_GE(clock.now() - t0, 30s);
  ASSERT_TRUE(advance_until([&] { return count_prefix("respawn failed: ") == 1; }, 3s, 30s)) << log_text();
  const auto failed_at = clock.now();
  // Open for 300 s: no refill before, one at the first maintenance after.
  while (count(refill) < 2 && clock.now() - failed_at < 340s) advance(3s);
  ASSERT_EQ(count(refill), 2u);
  EXPECT_GE(clock.now() - failed_at, 300s);
  ASSERT_TRUE(advance_until([&] { return count("respawn complete") == 1; }, 3s, 30s));
  EXPECT_EQ(agents_started(), 4u);
  // Both slots are filled: later maintenance leaves them alone.
  advance_until([] { return false; }, 30s, 60s);
  EXPECT_EQ(count(refill), 2u);
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}


// A relay handle whose background task is the test: it holds the command
// receiver and the event sender, and drops them to make the task "gone".
struct HeldRelay {
  std::optional<rt::Receiver<tw_harness::relay::RelayCommand>> commands;
  std::optional<rt::Sender<tw_harness::relay::EventItem>> events;
  std::optional<rt::Sender<nostr::Event>> control;

  decltype(tw_harness::ServiceOptions::connect_relay) connector(rt::Clock& clock, bool gone_already) {
    return [this, &clock, gone_already](std::string url, std::string, nostr::SecretKey keys,
                                        std::optional<tw_harness::relay::OwnerAttestation>, tw_harness::relay::RelayOptions)
               -> asio::awaitable<std::expected<tw_harness::relay::HarnessRelay, tw_harness::relay::RelayError>> {
      auto exec = co_await asio::this_coro::executor;
      auto [etx, erx] = rt::channel<tw_harness::relay::EventItem>(16);
      auto [ctlx, ctlrx] = rt::channel<nostr::Event>(4);
      auto [ctx, crx] = rt::channel<tw_harness::relay::RelayCommand>(64);
      if (!gone_already) {
        commands.emplace(std::move(crx));
        events.emplace(std::move(etx));
        control.emplace(std::move(ctlx));
      }
      platform::http::ClientOptions o;
      o.timeout = 10s;
      o.use_env_proxy = false;
      tw_harness::relay::RelayParts parts{.relay_url = std::move(url),
                                          .keys = std::move(keys),
                                          .auth_tag = std::nullopt,
                                          .event_rx = std::move(erx),
                                          .control_rx = std::move(ctlrx),
                                          .cmd_tx = std::move(ctx),
                                          .task = std::nullopt,
                                          .http = *platform::http::Client::create(exec, o),
                                          .clock = &clock};
      co_return tw_harness::relay::HarnessRelay::from_parts(std::move(parts));
    };
  }
  void end() {
    commands.reset();
    events.reset();
    control.reset();
  }
};

// When the relay's background task is gone the service says so, runs its
// shutdown and ends (a second after the error, by the clock) with that error.
TEST_F(ServiceLoop, RelayTaskGoneEndsTheService) {
  HeldRelay held;
  launch(json::object(), {"--no-presence"}, "1", {.connect_relay = held.connector(clock, false)});
  ASSERT_FALSE(done) << start_error;
  held.end();
  const std::string prefix = "relay background task is gone: ";
  ASSERT_TRUE(run_until([&] { return count_prefix(prefix) == 1; })) << log_text();
  std::string line;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with(prefix)) {
      EXPECT_EQ(r.level, Level::error);
      line = r.message;
    }
  }
  EXPECT_TRUE(line.ends_with(": exiting")) << line;
  EXPECT_EQ(count("shutting down"), 0u);
  advance(1s);
  ASSERT_TRUE(run_until([&] { return done; })) << log_text();
  // The shutdown runs as usual, and the service, which can no longer serve,
  // ends in failure.
  EXPECT_EQ(start_error, "relay background task is gone: " + line.substr(prefix.size(), line.size() - prefix.size() - 9));
  EXPECT_EQ(count("shutdown: waiting for in-flight prompts"), 1u);
  EXPECT_EQ(count("tw-harness stopped"), 1u);
  EXPECT_LT(first(line), first("tw-harness stopped"));
}

// Start-up steps after the relay connection whose failure ends the start:
// the service returns the error and leaves no agent behind.
struct StartFailure {
  const char* name;
  bool relay_task_gone;  // the membership subscription cannot be queued
  bool discovery_fails;  // the channel query answers 500
  std::string error_prefix;
};
class StartupFailure : public ServiceLoop, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartupFailure, EndsTheStart) {
  const auto& c = GetParam();
  if (c.discovery_fails) {
    relay.add_fault(tw_test::Fault{.method = "POST", .path = "/query", .times = 1000, .status = 500u,
                                   .body = R"({"error":"down"})"});
  }
  HeldRelay held;
  Launch how;
  if (c.relay_task_gone) how.connect_relay = held.connector(clock, true);
  launch(json::object(), {}, "1", std::move(how));
  // A step may wait on the clock (retries): move it until the start ends.
  ASSERT_TRUE(advance_until([&] { return done; }, 1s, 120s)) << log_text();
  EXPECT_TRUE(start_error.starts_with(c.error_prefix)) << start_error;
  EXPECT_FALSE(started_rx->try_recv().has_value());
  EXPECT_EQ(count("presence set to online"), 0u);
  EXPECT_TRUE(sent(20001).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFailure,
    ::testing::Values(StartFailure{"MembershipSubscribe", true, false, "membership notification subscribe error: "},
                      StartFailure{"ChannelDiscovery", false, true, "channel discovery error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The observer's control subscription is asked for only with
// --relay-observer and an owner; the start-up frames keep their order.
struct ControlCase {
  const char* name;
  bool observer;
  bool owner;
  bool control_req;
};
class StartupFrames : public ServiceLoop, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(StartupFrames, InOrder) {
  const auto& c = GetParam();
  std::vector<std::string> extra;
  if (c.observer) extra.push_back("--relay-observer");
  launch(json::object(), extra, "1", {.with_owner = c.owner});
  ASSERT_FALSE(done) << start_error;
  ASSERT_TRUE(run_until([&] { return !sent(20001).empty(); })) << log_text();
  std::vector<std::string> order;  // REQ subscription ids and the presence, as sent
  for (const auto& f : relay.frames()) {
    if (!f.incoming) continue;
    auto frame = json::parse(f.text, nullptr, false);
    if (!frame.is_array() || frame.size() < 2) continue;
    if (frame[0] == "REQ") order.push_back(frame[1].get<std::string>());
    if (frame[0] == "EVENT" && frame[1].value("kind", 0) == 20001) order.push_back("presence " + frame[1].value("content", ""));
  }
  std::vector<std::string> expected = {"membership-notif"};
  if (c.control_req) expected.push_back("agent-observer-control");
  expected.push_back("ch-" + kLoopChannel.to_string());
  expected.push_back("presence online");
  EXPECT_EQ(order, expected);
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(Observer, StartupFrames,
                         ::testing::Values(ControlCase{"ObserverAndOwner", true, true, true},
                                           ControlCase{"ObserverWithoutOwner", true, false, false},
                                           ControlCase{"OwnerWithoutObserver", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// No channel at all: the agent still starts, says it is online and waits.
TEST_F(ServiceLoop, ZeroChannelsStillRun) {
  relay.clear_store();
  start(json::object(), {});
  EXPECT_EQ(count("discovered 0 channel(s)"), 1u);
  EXPECT_EQ(count("no channel subscriptions resolved: agent will sit idle", Level::warn), 1u);
  ASSERT_TRUE(run_until([&] { return !sent(20001).empty(); }));
  EXPECT_EQ(sent(20001).front().content, "online");
  EXPECT_TRUE(client_frames("REQ", "ch-").empty());
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(count("tw-harness stopped"), 1u);
}

// Membership notices, in the order given (their effects add up): a join
// subscribes, a leave unsubscribes, the same notice again or an older one
// changes nothing, two of the same second both apply; a notice delivered on
// a channel subscription or addressed to someone else is dropped.
TEST_F(ServiceLoop, MembershipNotices) {
  start(json::object(), {"--no-presence"});
  const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(kLoopRelaySecret), relay.self_pubkey()};
  const auto x = *platform::uuid::Uuid::parse("5f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  const auto y = *platform::uuid::Uuid::parse("6f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  const std::string join = "membership notification: subscribing to new channel";
  const std::string leave = "membership notification: unsubscribing from channel";
  const std::string dropped = "dropping membership notification not from the relay's membership subscription";
  struct Case {
    const char* name;
    std::uint16_t kind;
    platform::uuid::Uuid channel;
    std::uint64_t at;
    bool on_channel_sub;  // delivered on the ordinary channel subscription
    bool to_agent;
    bool repeat;  // the previous notice, byte for byte
    std::vector<std::string> logged;  // one of these marks the notice handled
    std::size_t joins, leaves;        // for `channel`, after the notice
  };
  const std::vector<Case> cases = {
      {"join", 44100, x, now - 100, false, true, false, {join}, 1, 0},
      {"same notice again", 44100, x, now - 100, false, true, true,
       {"duplicate membership notification: skipping", "skipping duplicate membership notification (same event_id)"}, 1, 0},
      {"leave", 44101, x, now - 90, false, true, false, {leave}, 1, 1},
      {"older join", 44100, x, now - 95, false, true, false,
       {"skipping stale membership notification (older than newest)"}, 1, 1},
      {"join", 44100, y, now - 80, false, true, false, {join}, 1, 0},
      {"leave in the same second", 44101, y, now - 80, false, true, false, {leave}, 1, 1},
      {"on a channel subscription", 44100, x, now - 70, true, true, false, {dropped}, 1, 1},
      {"addressed to someone else", 44100, x, now - 70, false, false, false, {dropped}, 1, 1},
  };
  nostr::Event previous;
  for (const auto& c : cases) {
    nostr::Event e = c.repeat ? previous
                              : tw_test::make_event(relay_keys, c.kind, "",
                                                    {{"h", c.channel.to_string()}, {"p", c.to_agent ? agent.pubkey : owner.pubkey}},
                                                    c.at);
    previous = e;
    const std::string sub = c.on_channel_sub ? "ch-" + kLoopChannel.to_string() : "membership-notif";
    // A notice outside the filter of the subscription that brought it is
    // dropped by the relay connection already.
    std::vector<std::string> logged = c.logged;
    logged.push_back("dropping event " + e.id + " outside the filter of subscription " + sub);
    auto handled = [&] {
      std::size_t n = 0;
      for (const auto& m : logged) n += count(m, Level::debug) + count(m, Level::info);
      return n;
    };
    const std::size_t before = handled();
    relay.inject(tw_test::Injection{.kind = tw_test::Injection::Kind::text,
                                    .text = tw_test::frames::event(sub, nostr::to_json(e))});
    ASSERT_TRUE(run_until([&] { return handled() == before + 1; })) << c.name << "\n" << log_text();
    EXPECT_EQ(count_for(join, c.channel), c.joins) << c.name;
    EXPECT_EQ(count_for(leave, c.channel), c.leaves) << c.name;
  }
  // The relay saw one subscription and one close for each channel.
  ASSERT_TRUE(run_until([&] { return client_frames("CLOSE", "ch-" + y.to_string()).size() == 1; }));
  for (const auto& channel : {x, y}) {
    EXPECT_EQ(client_frames("REQ", "ch-" + channel.to_string()).size(), 1u) << channel.to_string();
    EXPECT_EQ(client_frames("CLOSE", "ch-" + channel.to_string()).size(), 1u) << channel.to_string();
  }
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

// The agent's own events are dropped unless --no-ignore-self is given.
struct SelfCase {
  const char* name;
  bool no_ignore_self;
};
class SelfFilter : public ServiceLoop, public ::testing::WithParamInterface<SelfCase> {};

TEST_P(SelfFilter, OwnEvents) {
  const auto& c = GetParam();
  std::vector<std::string> extra = {"--no-presence", "--respond-to", "anyone"};
  if (c.no_ignore_self) extra.push_back("--no-ignore-self");
  start(json::object(), extra);
  submit(agent, tw_test::make_event(agent, 9, "a note to myself", {{"h", kLoopChannel.to_string()}, {"p", agent.pubkey}}));
  if (c.no_ignore_self) {
    ASSERT_TRUE(run_until([&] { return prompted(); })) << log_text();
    EXPECT_EQ(count("dropping self-authored event", Level::debug), 0u);
  } else {
    ASSERT_TRUE(run_until([&] { return count("dropping self-authored event", Level::debug) == 1; })) << log_text();
    // Someone else's message after it is still answered: only the own one was dropped.
    owner_message("and one from the owner");
    ASSERT_TRUE(run_until([&] { return prompted(); })) << log_text();
    EXPECT_EQ(agent_input().find("a note to myself"), std::string::npos);
  }
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(Flags, SelfFilter,
                         ::testing::Values(SelfCase{"Default", false}, SelfCase{"NoIgnoreSelf", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The owner's "!cancel" and "!rotate" in a channel: with a turn running,
// both cancel it (a cancelled turn's session is not reused); with none,
// "!cancel" is a logged no-op that keeps the session and "!rotate" drops the
// idle session, so the next turn opens a new one.
struct OwnerCommandCase {
  const char* name;
  std::string command;
  bool turn_running;
  std::string logged;  // empty: nothing logged, the cancel shows at the agent
  Level level;
  bool new_session;
};
class OwnerCommand : public ServiceLoop, public ::testing::WithParamInterface<OwnerCommandCase> {};

TEST_P(OwnerCommand, Effects) {
  const auto& c = GetParam();
  // The first turn waits for a cancel when it is to be running; later ones end at once.
  const json first = c.turn_running ? json{{"steps", {{{"await", "session/cancel"}}}}, {"result", {{"stopReason", "cancelled"}}}}
                                    : json{{"result", {{"stopReason", "end_turn"}}}};
  start(json{{"methods", {{"session/prompt", {first, {{"result", {{"stopReason", "end_turn"}}}}}}}}}, {"--no-presence"});
  owner_message("the first task");
  if (c.turn_running) {
    ASSERT_TRUE(run_until([&] { return prompted(); })) << agent_input();
  } else {
    ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 1; })) << log_text();
  }
  const std::size_t sessions_before = calls("session/new");
  owner_message(" " + c.command + "\n");
  if (!c.logged.empty()) {
    ASSERT_TRUE(run_until([&] { return count(c.logged, c.level) == 1; })) << log_text();
  }
  if (c.turn_running) {
    ASSERT_TRUE(run_until([&] { return calls("session/cancel") == 1; })) << agent_input();
  } else {
    EXPECT_EQ(calls("session/cancel"), 0u) << agent_input();
  }
  owner_message("the next task");
  ASSERT_TRUE(run_until([&] { return calls("session/prompt") == 2; })) << agent_input() << log_text();
  EXPECT_EQ(calls("session/new"), sessions_before + (c.new_session ? 1 : 0)) << agent_input();
  // The command itself never reaches the agent.
  EXPECT_EQ(agent_input().find(c.command), std::string::npos);
  stop();
  advance(30s);
  ASSERT_TRUE(run_until([&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OwnerCommand,
    ::testing::Values(
        OwnerCommandCase{"CancelRunning", "!cancel", true, "", Level::info, true},
        OwnerCommandCase{"CancelIdle", "!cancel", false, "!cancel received but no in-flight task: no-op", Level::warn,
                         false},
        OwnerCommandCase{"RotateRunning", "!rotate", true,
                         "!rotate received: cancelling in-flight turn and rotating session", Level::info, true},
        OwnerCommandCase{"RotateIdle", "!rotate", false, "!rotate received: invalidated idle session for scope",
                         Level::info, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An admitted event logs the scope it resolved to, with the policy that chose
// it: the channel policy keeps one conversation; the thread policy scopes a
// top-level message by its own id and a reply by its thread's root.
struct AdmittedScopeCase {
  const char* name;
  std::string policy;
  bool reply;
};
class AdmittedScope : public ServiceLoop, public ::testing::WithParamInterface<AdmittedScopeCase> {};

TEST_P(AdmittedScope, LogsTheResolvedScope) {
  const auto& c = GetParam();
  const std::string root(64, 'a');
  start(json::object(), {"--no-presence", "--session-policy", c.policy});
  nostr::Tags tags = {{"h", kLoopChannel.to_string()}, {"p", agent.pubkey}};
  if (c.reply) {
    tags.push_back({"e", root, "", "root"});
    tags.push_back({"e", std::string(64, 'b'), "", "reply"});
  }
  const auto e = submit(owner, tw_test::make_event(owner, 9, "hello there", tags));
  const std::string message = "admitted event: resolved session scope";
  ASSERT_TRUE(run_until([&] { return count(message, Level::debug) == 1; })) << log_text();
  const bool thread = c.policy == "thread";
  const std::string thread_root = !thread ? "" : c.reply ? root : e.id;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"channel_id", kLoopChannel.to_string()},
      {"scope", thread ? "thread:" + thread_root.substr(0, 8) : "conversation"},
      {"thread_scoped", thread ? "true" : "false"},
      {"thread_root", thread_root},
      {"policy", c.policy}};
  for (const auto& r : capture.records()) {
    if (r.message != message) continue;
    EXPECT_EQ(r.target, "tw_harness");
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : r.fields) fields.emplace_back(f.key, f.value);
    EXPECT_EQ(fields, expected);
  }
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 1; })) << log_text();
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(Policies, AdmittedScope,
                         ::testing::Values(AdmittedScopeCase{"ChannelReply", "channel", true},
                                           AdmittedScopeCase{"ThreadTopLevel", "thread", false},
                                           AdmittedScopeCase{"ThreadReply", "thread", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Events stored while the relay connection was down reach the agent once the
// harness is back, even when dated behind the newest event it had taken: an
// earlier member's message dated ahead of the clock, the owner's clock running
// behind, a join notice dated behind the membership watermark (raised by a
// notice dated ahead). What the resubscription brings again of the events
// taken before the outage is not handed on a second time.
struct OutageCase {
  const char* name;
  std::optional<std::int64_t> member_before;  // a member's message before the outage, dated now + this
  std::optional<std::int64_t> owner_during;   // the owner's message in the outage, dated now + this
  std::optional<std::int64_t> join_during;    // a join notice in the outage, dated now + this
};
class Outage : public ServiceLoop, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(Outage, EventsStoredMeanwhileArriveOnce) {
  const auto& c = GetParam();
  const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(kLoopRelaySecret), relay.self_pubkey()};
  const tw_test::KeyPair member = tw_test::seeded_keys(21);
  const auto x = *platform::uuid::Uuid::parse("5f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  const auto y = *platform::uuid::Uuid::parse("6f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  const std::string join = "membership notification: subscribing to new channel";
  const std::string gate_drop = "inbound author gate: dropping event";
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  auto at = [&](std::int64_t offset) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + offset); };
  auto message = [&](const tw_test::KeyPair& by, std::string text, std::uint64_t when) {
    return submit(by, tw_test::make_event(by, 9, std::move(text), {{"h", kLoopChannel.to_string()}, {"p", agent.pubkey}},
                                          when));
  };
  auto join_notice = [&](const platform::uuid::Uuid& channel, std::uint64_t when) {
    return submit(relay_keys,
                  tw_test::make_event(relay_keys, 44100, "", {{"h", channel.to_string()}, {"p", agent.pubkey}}, when));
  };
  // Each triggering event's block in a prompt names its id once.
  auto prompts_of = [&](const nostr::Event& e) {
    const std::string in = agent_input();
    const std::string block = "Event ID: " + e.id;
    std::size_t n = 0;
    for (auto pos = in.find(block); pos != std::string::npos; pos = in.find(block, pos + 1)) ++n;
    return n;
  };
  auto eose = [&](std::string_view sub) { return count("EOSE for subscription " + std::string(sub), Level::debug); };
  const std::string channel_sub = "ch-" + kLoopChannel.to_string();

  // Replay from ten minutes back, so a resubscription is bounded by its
  // since mark and not by the start.
  start(json::object(), {"--no-presence", "--replay-floor", std::to_string(now - 600)});
  // Taken before the outage: the owner's message (prompted), a join notice
  // and, in some cases, a member's message (who may not prompt the agent).
  const auto before = message(owner, "before the outage", now);
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 1; })) << log_text();
  join_notice(x, now + 55);
  ASSERT_TRUE(run_until([&] { return count_for(join, x) == 1 && eose("ch-" + x.to_string()) == 1; })) << log_text();
  // The channel joined is read from no later than the notice's receipt.
  const auto x_req = json::parse(client_frames("REQ", "ch-" + x.to_string()).at(0));
  EXPECT_LE(x_req[2]["since"].get<std::uint64_t>(), now - 5) << x_req.dump();
  if (c.member_before) {
    message(member, "from a member", at(*c.member_before));
    ASSERT_TRUE(run_until([&] { return count(gate_drop, Level::debug) == 1; })) << log_text();
  }

  // The connection drops and the relay refuses every attempt back for 3 s.
  // (It had served less than a minute: the harness waits on its reconnect
  // ladder before each attempt.)
  relay.add_fault(tw_test::Fault{.websocket_upgrade = true, .times = 1000, .status = 503u});
  relay.drop_connections();
  ASSERT_TRUE(run_until([&] { return count_prefix("retrying reconnect in ") >= 1; })) << log_text();
  std::optional<nostr::Event> during;
  if (c.owner_during) during = message(owner, "during the outage", at(*c.owner_during));
  if (c.join_during) join_notice(y, at(*c.join_during));
  for (int i = 0; i < 12; ++i) {
    advance(250ms);
    run_until([] { return false; }, 20ms);
  }
  relay.clear_faults();
  ASSERT_TRUE(advance_until([&] { return count_prefix("relay reconnected to ") >= 1; }, 500ms, 10s))
      << log_text();
  // Back: every subscription answered again, what it brought handled.
  ASSERT_TRUE(advance_until(
      [&] { return eose(channel_sub) >= 2 && eose("ch-" + x.to_string()) >= 2 && eose("membership-notif") >= 2; },
      125ms, 5s))
      << log_text();
  if (during) {
    ASSERT_TRUE(run_until([&] { return prompts_of(*during) == 1 && count("agent_returned", Level::debug) == 2; }))
        << agent_input() << log_text();
  }
  if (c.join_during) {
    ASSERT_TRUE(run_until([&] { return count_for(join, y) == 1 && !client_frames("REQ", "ch-" + y.to_string()).empty(); }))
        << log_text();
  }
  // The resubscriptions reached back past the events taken before the
  // outage; none of them was handed on again.
  EXPECT_GE(count("dropping duplicate event for channel " + kLoopChannel.to_string(), Level::debug), 1u) << log_text();
  EXPECT_GE(count("duplicate membership notification: skipping", Level::debug), 1u) << log_text();
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(prompts_of(before), 1u) << agent_input();
  if (during) {
    EXPECT_EQ(prompts_of(*during), 1u) << agent_input();
  }
  EXPECT_EQ(count(gate_drop, Level::debug), c.member_before ? 1u : 0u) << log_text();
  EXPECT_EQ(count_for(join, x), 1u);
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(
    Dating, Outage,
    ::testing::Values(OutageCase{"MemberDatedAheadThenOwner", 55, 0, std::nullopt},
                      OutageCase{"OwnerDatedBehind", std::nullopt, -90, std::nullopt},
                      OutageCase{"JoinBehindTheWatermark", std::nullopt, std::nullopt, -30}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// 1,000 mentions to one channel while its agent holds the first turn: the
// queue fills to its cap and the harness takes no more until the turn makes
// room (the rest wait at the relay, which hands them over again later);
// none is dropped, and every mention is prompted once. The cap used to drop
// the oldest for good.
TEST_F(ServiceLoop, MentionsBeyondTheQueueCapWaitAndAreEachPromptedOnce) {
  const fs::path release = dir.path() / "release";
  const json hold_first = {{"nth", {{"counter", (dir.path() / "prompts").string()}, {"n", 1},
                                    {"then", {{{"wait_for_file", release.string()}}}}}}};
  start({{"methods", {{"session/prompt", {{"steps", {hold_first}}, {"result", {{"stopReason", "end_turn"}}}}}}}},
        {"--no-presence", "--no-typing", "--multiple-event-handling", "queue"});
  const std::string admitted = "admitted event: resolved session scope";
  const auto posted = post_mentions(1000);
  ASSERT_EQ(posted.size(), 1000u);
  // The queue holds what its cap allows beside the turn in flight; the rest waits.
  ASSERT_TRUE(run_until(now_and_then([&] { return count(admitted, Level::debug) > 500; })))
      << count(admitted, Level::debug) << " admitted\n" << log_text().substr(0, 4000);
  std::ofstream(release) << "go";
  expect_each_prompted_once(posted);
  for (const auto& r : capture.records())
    EXPECT_FALSE(r.level == Level::warn && r.message.find("cap reached") != std::string::npos) << r.message;
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

// While a scope's queue is full and the harness holds one more of its
// events, the same stream still carries the owner's commands and the relay's
// membership notices: each is acted on at once, not after the turn that
// keeps the scope full (here one that ends only when cancelled). The held
// scope's further mentions are read again later, so after a cancel every
// mention is still prompted once. The harness used to stop reading the
// stream until the scope made room.
struct HeldCase {
  const char* name;
  enum class Act { Cancel, Removal, Shutdown } act;
};
class WhileAnEventIsHeld : public ServiceLoop, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(WhileAnEventIsHeld, OwnerCommandsAndMembershipAreActedOnAtOnce) {
  const auto& c = GetParam();
  using Act = HeldCase::Act;
  const json first_waits_for_cancel = {
      {"nth", {{"counter", (dir.path() / "prompts").string()}, {"n", 1}, {"then", {{{"await", "session/cancel"}}}}}}};
  start({{"methods",
          {{"session/prompt", {{"steps", {first_waits_for_cancel}}, {"result", {{"stopReason", "end_turn"}}}}}}}},
        {"--no-presence", "--no-typing", "--multiple-event-handling", "queue"});
  // The first mention's turn plus the scope's cap of 500, and more.
  const auto posted = post_mentions(600);
  ASSERT_EQ(posted.size(), 600u);
  const std::string holding = "scope queue full: holding the event until its scope has room";
  ASSERT_TRUE(run_until(now_and_then([&] { return count(holding, Level::debug) >= 1; })))
      << log_text().substr(0, 4000);
  // The agent has the first turn.
  ASSERT_TRUE(run_until(now_and_then([&] { return calls("session/prompt") == 1; }))) << agent_input();
  switch (c.act) {
    case Act::Cancel: {
      owner_message("!cancel");
      ASSERT_TRUE(run_until(now_and_then([&] { return calls("session/cancel") == 1; })))
          << count(holding, Level::debug) << " held\n" << log_text().substr(0, 4000);
      expect_each_prompted_once(posted);
      stop();
      ASSERT_TRUE(run_until([&] { return done; }));
      return;
    }
    case Act::Removal: {
      const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(kLoopRelaySecret), relay.self_pubkey()};
      const auto removal =
          tw_test::make_event(relay_keys, 44101, "", {{"h", kLoopChannel.to_string()}, {"p", agent.pubkey}});
      relay.inject(tw_test::Injection{.kind = tw_test::Injection::Kind::text,
                                      .text = tw_test::frames::event("membership-notif", nostr::to_json(removal))});
      ASSERT_TRUE(run_until(now_and_then([&] {
        return count_for("membership notification: unsubscribing from channel", kLoopChannel) == 1;
      }))) << log_text().substr(0, 4000);
      ASSERT_TRUE(run_until([&] { return count("cleaned up after membership removal") == 1; }));
      // The turn still runs: the removal did not wait for it.
      EXPECT_EQ(calls("session/cancel"), 0u);
      EXPECT_EQ(calls("session/prompt"), 1u);
      break;
    }
    case Act::Shutdown:
      owner_message("!shutdown");
      ASSERT_TRUE(run_until(now_and_then([&] { return count("shutdown command from owner: exiting gracefully") == 1; })))
          << log_text().substr(0, 4000);
      break;
  }
  // The turn never ends: the shutdown's grace period runs out.
  stop();
  ASSERT_TRUE(run_until([&] { return count("shutdown: waiting for in-flight prompts") == 1; })) << log_text();
  advance(30s);
  ASSERT_TRUE(run_until([&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(Acts, WhileAnEventIsHeld,
                         ::testing::Values(HeldCase{"Cancel", HeldCase::Act::Cancel},
                                           HeldCase{"MembershipRemoval", HeldCase::Act::Removal},
                                           HeldCase{"Shutdown", HeldCase::Act::Shutdown}),
                         [](const auto& info) { return std::string(info.param.name); });

// An agent line nested far deeper than any message (100,000 levels, far
// under the line limit), alone or as a tool call's raw output, is skipped
// with a warning; the service goes on and takes the owner's next message.
TEST_F(ServiceLoop, DeepAgentLinesAreSkippedAndTheNextMessageIsServed) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string update = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":)"
                             R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"x","rawOutput":)" + deep + "}}}";
  start(json{{"methods",
              {{"session/prompt",
                {{"steps", json::array({json{{"line", deep}}, json{{"line", update}}})},
                 {"result", {{"stopReason", "end_turn"}}}}}}}},
        {"--no-presence"});
  auto skipped = [&] {
    std::size_t n = 0;
    for (const auto& r : capture.records())
      n += r.level == Level::warn && r.message.starts_with("failed to parse line as JSON: recursion limit exceeded");
    return n;
  };
  owner_message("first");
  ASSERT_TRUE(run_until([&] { return skipped() == 2; })) << log_text();
  owner_message("second");
  ASSERT_TRUE(run_until([&] { return calls("session/prompt") == 2; })) << agent_input().substr(0, 2000);
  EXPECT_NE(agent_input().find("second"), std::string::npos);
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

}  // namespace

namespace {

// The scripted agent's answers for the session tests: each session a number
// of its own, session/close advertised or not.
json numbered_sessions(bool close) {
  json init = {{"protocolVersion", 1}, {"agentInfo", {{"name", "fake-agent"}}}};
  if (close) init["agentCapabilities"] = {{"sessionCapabilities", {{"close", json::object()}}}};
  return {{"initialize", init}, {"numbered_sessions", true}};
}

// The agent's input, one message per line, in the order read.
std::vector<json> input_messages(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto m = json::parse(line, nullptr, false);
    if (m.is_object()) out.push_back(std::move(m));
  }
  return out;
}

// "new sess-1", "prompt sess-1", "close sess-1": the session requests the
// agent read, in order.
std::vector<std::string> session_requests(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : input_messages(text)) {
    const std::string method = m.value("method", "");
    if (method == "session/new") out.push_back("new");
    if (method == "session/prompt") out.push_back("prompt " + m["params"].value("sessionId", ""));
    if (method == "session/close") out.push_back("close " + m["params"].value("sessionId", ""));
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + "\n";
  return out;
}

// A rotated session is closed once its turn has ended, whatever rotated it,
// on an agent that advertised close; one that did not is sent no close.
struct RotationCase {
  const char* name;
  bool close;
  bool rotate_command;  // "!rotate" from the owner instead of a turn limit
};
class RotationCloses : public ServiceLoop, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationCloses, TheRotatedSessionAfterItsTurn) {
  const auto& c = GetParam();
  std::vector<std::string> args = {"--no-presence", "--no-typing"};
  if (!c.rotate_command) args.insert(args.end(), {"--max-turns-per-session", "1"});
  start(numbered_sessions(c.close), args);
  owner_message("one");
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 1; })) << log_text();
  if (c.rotate_command) {
    owner_message("!rotate");
    ASSERT_TRUE(run_until([&] { return count("!rotate received: invalidated idle session for scope") == 1; }))
        << log_text();
  }
  owner_message("two");
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 2; })) << log_text();
  if (c.close) {
    // The second session goes too: by a rotation, or when a later "!rotate"
    // comes (a tag of its own makes it another event than the first).
    if (c.rotate_command) {
      submit(owner, tw_test::make_event(owner, 9, "!rotate",
                                        {{"h", kLoopChannel.to_string()}, {"p", agent.pubkey}, {"client", "again"}}));
    }
    ASSERT_TRUE(run_until([&] { return calls("session/close") == 2; })) << joined(session_requests(agent_input()));
    EXPECT_EQ(session_requests(agent_input()),
              (std::vector<std::string>{"new", "prompt sess-1", "close sess-1", "new", "prompt sess-2", "close sess-2"}));
    EXPECT_EQ(count("closed session sess-1"), 1u);
  } else {
    EXPECT_EQ(session_requests(agent_input()),
              (std::vector<std::string>{"new", "prompt sess-1", "new", "prompt sess-2"}));
  }
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(calls("session/close"), c.close ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Causes, RotationCloses,
                         ::testing::Values(RotationCase{"TurnLimit", true, false},
                                           RotationCase{"RotateCommand", true, true},
                                           RotationCase{"TurnLimitWithoutClose", false, false},
                                           RotationCase{"RotateCommandWithoutClose", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Thread sessions: a 33rd thread closes the least recently used one first;
// an hour idle on the clock closes the rest; a later mention in a closed
// thread opens a new session.
TEST_F(ServiceLoop, ThreadSessionsAreClosedPastThirtyTwoAndAfterAnIdleHour) {
  start(numbered_sessions(true), {"--no-presence", "--no-typing", "--session-policy", "thread"});
  std::vector<nostr::Event> roots;
  // One thread at a time, a second of the clock apart: thread i's turn ends
  // at i - 1 s, the first is the least recently used.
  const auto t0 = clock.now();
  for (int i = 1; i <= 33; ++i) {
    roots.push_back(owner_message("thread " + std::to_string(i)));
    ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == static_cast<std::size_t>(i); }, 60s))
        << "thread " << i << "\n" << log_text().substr(0, 4000);
    advance(1s);
  }
  auto requests = session_requests(agent_input());
  EXPECT_EQ(calls("session/new"), 33u);
  ASSERT_EQ(calls("session/close"), 1u) << joined(requests);
  // The close of the first thread's session comes right before the 33rd session.
  const auto close_at = std::find(requests.begin(), requests.end(), "close sess-1");
  ASSERT_NE(close_at, requests.end());
  EXPECT_EQ(std::count(requests.begin(), close_at, std::string("new")), 32);
  EXPECT_EQ(*(close_at + 1), "new");
  EXPECT_EQ(count("thread session limit reached: closing the least recently used thread session"), 1u);

  // Nothing closes before a session's hour is up (thread 2's at 1 h 1 s);
  // then the other 32 go, each at its hour.
  auto let_io_run = [&] { run_until([] { return false; }, 300ms); };
  advance(59min);
  let_io_run();
  advance(t0 + 1h - clock.now());
  let_io_run();
  EXPECT_EQ(calls("session/close"), 1u);
  ASSERT_TRUE(advance_until([&] { return calls("session/close") == 33; }, 5s, 2min)) << log_text().substr(0, 4000);
  EXPECT_EQ(count("closing idle thread session"), 32u);

  // A reply in the first thread: a new session for it.
  submit(owner, tw_test::make_event(owner, 9, "back to thread 1",
                                    {{"h", kLoopChannel.to_string()}, {"p", agent.pubkey}, {"e", roots[0].id, "", "root"}}));
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 34; })) << log_text();
  requests = session_requests(agent_input());
  EXPECT_EQ(std::vector<std::string>(requests.end() - 2, requests.end()),
            (std::vector<std::string>{"new", "prompt sess-34"}));
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

// An agent that answers session/new with "max sessions reached": one idle
// session closed and the session asked for again when it advertised close,
// else a new agent process; every mention is prompted, none is retried.
struct SessionLimitCase {
  const char* name;
  bool close;
};
class SessionLimit : public ServiceLoop, public ::testing::WithParamInterface<SessionLimitCase> {};

TEST_P(SessionLimit, EveryMentionIsPrompted) {
  const auto& c = GetParam();
  json script = numbered_sessions(c.close);
  script["max_sessions"] = 2;
  start(script, {"--no-presence", "--no-typing", "--session-policy", "thread"});
  // Prompts whose whole line the agent has logged.
  auto prompts = [&] {
    const auto requests = session_requests(agent_input());
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [](const std::string& r) { return r.starts_with("prompt"); }));
  };
  for (std::size_t i = 1; i <= 3; ++i) {
    owner_message("thread " + std::to_string(i));
    ASSERT_TRUE(run_until([&] { return prompts() == i; }, 60s))
        << "thread " << i << "\n" << log_text().substr(0, 4000);
    // The turn's result handled a second of the clock after the last one.
    ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == std::min<std::size_t>(i, 2); }))
        << log_text();
    advance(1s);
  }
  ASSERT_TRUE(run_until([&] { return count_prefix("agent_returned") + count("respawn complete") >= 3; }))
      << log_text();
  const auto requests = session_requests(agent_input());
  if (c.close) {
    EXPECT_EQ(requests, (std::vector<std::string>{"new", "prompt sess-1", "new", "prompt sess-2", "new", "close sess-1",
                                                  "new", "prompt sess-3"}));
    EXPECT_EQ(count("agent at its session limit: closing the least recently used session"), 1u);
    EXPECT_EQ(agents_started(), 1u);
  } else {
    // The new process numbers its sessions from 1 again.
    EXPECT_EQ(requests, (std::vector<std::string>{"new", "prompt sess-1", "new", "prompt sess-2", "new", "new",
                                                  "prompt sess-1"}));
    EXPECT_EQ(count("agent at its session limit: respawning agent", Level::warn), 1u);
    EXPECT_EQ(count("respawning agent to free its sessions"), 1u);
    EXPECT_EQ(agents_started(), 2u);
  }
  EXPECT_EQ(count("requeueing failed batch with backoff", Level::warn), 0u);
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(Agents, SessionLimit,
                         ::testing::Values(SessionLimitCase{"ClosesOne", true}, SessionLimitCase{"Respawned", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two agents; the first, at its session limit, closes its least recently
// used thread session to open one for a long turn. A reply in the closed
// thread is prompted on the second agent at once, with no clock time passing:
// the thread has no owner to wait for.
TEST_F(ServiceLoop, ThreadWhoseSessionWasClosedWaitsForNoAgent) {
  const fs::path release = dir.path() / "release";
  json script = numbered_sessions(true);
  script["max_sessions"] = 2;
  const json done_turn = {{"result", {{"stopReason", "end_turn"}}}};
  script["methods"] = {{"session/prompt",
                        {done_turn, done_turn,
                         {{"steps", {{{"wait_for_file", release.string()}}}}, {"result", {{"stopReason", "end_turn"}}}}}}};
  start(script, {"--no-presence", "--no-typing", "--session-policy", "thread"}, "2");
  std::vector<nostr::Event> roots;
  for (std::size_t i = 1; i <= 2; ++i) {
    roots.push_back(owner_message("thread " + std::to_string(i)));
    ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == i; })) << log_text();
    advance(1s);
  }
  // The long turn, on the first agent, after it closed the first thread's session.
  owner_message("thread 3");
  ASSERT_TRUE(run_until([&] { return calls("session/prompt") == 3; })) << log_text();
  EXPECT_EQ(calls("session/close"), 1u);
  const std::string hold = "busy-owner hold: thread session owner busy; awaiting its return";
  submit(owner, tw_test::make_event(owner, 9, "back to thread 1",
                                    {{"h", kLoopChannel.to_string()},
                                     {"p", agent.pubkey},
                                     {"e", roots[0].id, "", "root"},
                                     {"e", roots[0].id, "", "reply"}}));
  ASSERT_TRUE(run_until([&] { return calls("session/prompt") == 4 || count(hold) > 0; })) << log_text();
  EXPECT_EQ(count(hold), 0u) << log_text();
  EXPECT_EQ(calls("session/prompt"), 4u);
  std::vector<std::string> claimed_by;
  for (const auto& r : capture.records()) {
    if (r.message != "agent_claimed") continue;
    for (const auto& f : r.fields)
      if (f.key == "agent") claimed_by.push_back(f.value);
  }
  EXPECT_EQ(claimed_by, (std::vector<std::string>{"0", "0", "0", "1"}));
  std::ofstream(release).put('\n');
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 4; })) << log_text();
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

// ---------------------------------------------------------------- a stop and its steers

// An agent that takes native steers: its first prompt serves its input until
// a steer comes, then runs `after_steer` and ends as `end` says (later
// prompts end the turn); a steer is answered "injected" after `steer_steps`.
json steer_taking_agent(json steer_steps, json after_steer, json end) {
  json first = std::move(end);
  first["steps"] = json::array({{{"await", "_session/steering"}}});
  for (auto& step : after_steer) first["steps"].push_back(std::move(step));
  return {{"initialize",
           {{"protocolVersion", 1}, {"agentInfo", {{"name", "fake-agent"}}}, {"_meta", {{"steering", {{"supported", true}}}}}}},
          {"methods",
           {{"session/prompt", json::array({first, {{"result", {{"stopReason", "end_turn"}}}}})},
            {"_session/steering", {{"steps", std::move(steer_steps)}, {"result", {{"outcome", "injected"}}}}}}}};
}
const std::vector<std::string> kSteerFlags = {"--no-presence", "--dedup", "queue", "--multiple-event-handling", "steer"};

class StopKeeps : public ServiceLoop {
 protected:
  fs::path waiting_file() const {
    return tw_harness::waiting::waiting_file(dir.path() / "state" / "tw-harness", agent.pubkey);
  }
  std::string waiting_text() const {
    std::ifstream in(waiting_file());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The texts of the prompts the agent was sent, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    std::istringstream in(agent_input());
    for (std::string line; std::getline(in, line);) {
      const json m = json::parse(line, nullptr, false);
      if (m.is_object() && m.value("method", "") == "session/prompt") out.push_back(m["params"].dump());
    }
    return out;
  }
  static constexpr std::string_view kKept = "stopping with mentions still waiting: kept for the next start";
};

// A steer the agent takes during the stop's grace, in a turn that then ends,
// was answered with that turn: the stop keeps nothing for the next start.
// Its acknowledgement used to be left unread, so the mention was kept as
// still waiting and prompted again by the next start.
TEST_F(StopKeeps, NothingForASteerTakenDuringTheGrace) {
  const fs::path go = dir.path() / "steer-go";
  start(steer_taking_agent({{{"wait_for_file", go.string()}}}, json::array(), {{"result", {{"stopReason", "end_turn"}}}}),
        kSteerFlags);
  owner_message("[first]");
  ASSERT_TRUE(run_until([&] { return prompted(); })) << log_text();
  const auto steered = owner_message("[steered]");
  ASSERT_TRUE(run_until([&] { return calls("_session/steering") == 1; })) << log_text();
  stop();
  ASSERT_TRUE(run_until([&] { return count("shutdown: waiting for in-flight prompts") == 1; }));
  std::ofstream(go).put('\n');
  ASSERT_TRUE(run_until([&] { return done; })) << log_text();
  EXPECT_EQ(count(kKept, Level::warn), 0u) << log_text();
  EXPECT_EQ(waiting_text().find(steered.id), std::string::npos) << waiting_text();
}

// A turn that took a steer and is aborted when the grace runs out answered
// neither its batch nor the steer: both are kept for the next start. The
// steered mention used to vanish (its seen mark gone, no line naming it).
TEST_F(StopKeeps, TheSteersOfATurnAbortedAfterTheGrace) {
  start(steer_taking_agent(json::array(), json::array(), {{"silent", true}}), kSteerFlags);
  const auto first = owner_message("[first]");
  ASSERT_TRUE(run_until([&] { return prompted(); })) << log_text();
  const auto steered = owner_message("[steered]");
  ASSERT_TRUE(run_until([&] { return count("non-cancelling steer ack received") == 1; })) << log_text();
  stop();
  ASSERT_TRUE(run_until([&] { return count("shutdown: waiting for in-flight prompts") == 1; }));
  advance(30s);
  ASSERT_TRUE(run_until([&] { return done; })) << log_text();
  EXPECT_EQ(count(kKept, Level::warn), 1u) << log_text();
  const std::string kept = waiting_text();
  EXPECT_NE(kept.find(first.id), std::string::npos) << kept;
  EXPECT_NE(kept.find(steered.id), std::string::npos) << kept;
}

// A turn that took a steer and then failed hands its batch back for a
// retry: the steered mention goes with it, since the failed turn did not
// answer it either. It used to be dropped.
TEST_F(StopKeeps, AFailedTurnHandsItsSteersBackWithItsBatch) {
  const fs::path fail = dir.path() / "fail";
  start(steer_taking_agent(json::array(), {{{"wait_for_file", fail.string()}}},
                           {{"error", {{"code", -32603}, {"message", "turn failed"}}}}),
        kSteerFlags);
  const auto first = owner_message("[first]");
  ASSERT_TRUE(run_until([&] { return prompted(); })) << log_text();
  const auto steered = owner_message("[steered]");
  ASSERT_TRUE(run_until([&] { return count("non-cancelling steer ack received") == 1; })) << log_text();
  std::ofstream(fail).put('\n');
  ASSERT_TRUE(run_until([&] { return count("requeueing failed batch with backoff", Level::warn) == 1; })) << log_text();
  ASSERT_TRUE(advance_until([&] { return prompts().size() == 2; }, 1s, 30s)) << log_text();
  const std::string retry = prompts()[1];
  EXPECT_NE(retry.find(first.id), std::string::npos) << retry;
  EXPECT_NE(retry.find(steered.id), std::string::npos) << retry;
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

// A stop writes the mentions still waiting to its file before it takes
// their seen marks away: a relay slow to take the removals (here it holds
// them) does not keep the file from being written. It used to be written
// only after the removals, up to half a minute later.
TEST_F(StopKeeps, TheFileBeforeTheSeenMarks) {
  const fs::path release = dir.path() / "release";
  start({{"methods", {{"session/prompt", {{"steps", {{{"wait_for_file", release.string()}}}},
                                           {"result", {{"stopReason", "end_turn"}}}}}}}},
        {"--no-presence", "--multiple-event-handling", "queue"});
  owner_message("[first]");
  ASSERT_TRUE(run_until([&] { return prompted(); })) << log_text();
  const std::vector<std::string> waiting = post_mentions(3);
  auto seen_marks = [&] {
    std::size_t n = 0;
    for (const auto& text : relay.stored()) {
      const json e = json::parse(text, nullptr, false);
      if (e.value("kind", 0) != 7 || e.value("content", "") != "👀") continue;
      for (const auto& id : waiting) n += e.dump().find(id) != std::string::npos ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(run_until(now_and_then([&] { return seen_marks() == waiting.size(); }))) << log_text();
  relay.add_fault({.method = "POST", .path = "/events", .times = 1000, .hold = true});
  stop();
  ASSERT_TRUE(run_until([&] { return count("shutdown: waiting for in-flight prompts") == 1; }));
  std::ofstream(release).put('\n');
  auto written = [&] {
    const std::string kept = waiting_text();
    for (const auto& id : waiting)
      if (kept.find(id) == std::string::npos) return false;
    return true;
  };
  // The clock stands still: the removals cannot give up meanwhile.
  EXPECT_TRUE(run_until(now_and_then(written), 30s)) << log_text();
  advance(30s);
  relay.clear_faults();
  relay.release_held();
  ASSERT_TRUE(run_until([&] { return done; })) << log_text();
  EXPECT_TRUE(written());
  EXPECT_EQ(count(kKept, Level::warn), 1u) << log_text();
}

// ---------------------------------------------------------------- membership while the relay's key is looked up

// While the relay's key is still being looked up (its document is slow), a
// membership notice addressed to the agent waits for the lookup and is then
// judged by the key: the relay's own is taken, a stranger's dropped. A
// stranger's notice used to be taken at once, adding a channel.
TEST_F(ServiceLoop, MembershipNoticesWaitForTheRelaysKey) {
  relay.add_fault({.method = "GET", .path = "/", .times = 1000, .hold = true});
  // The start waits a while for the key, then goes on without it.
  auto past_the_wait = [&, moved = false]() mutable {
    if (moved) return;
    for (const auto& r : relay.requests())
      if (r.method == "GET" && r.target == "/" && !r.websocket_upgrade) moved = true;
    if (moved) clock.advance(tw_harness::inbound_author_gate::InboundAuthorGate::kInformationWait);
  };
  launch(json::object(), {"--no-presence"}, "1", {.while_starting = past_the_wait});
  ASSERT_FALSE(done) << start_error;
  const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(kLoopRelaySecret), relay.self_pubkey()};
  const tw_test::KeyPair stranger = tw_test::owner_keys();
  const auto x = *platform::uuid::Uuid::parse("7f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  const auto y = *platform::uuid::Uuid::parse("8f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  const std::string join = "membership notification: subscribing to new channel";
  const std::string dropped = "dropping membership notification not from the relay's membership subscription";
  for (const auto& [by, channel] : {std::pair{&stranger, x}, std::pair{&relay_keys, y}}) {
    const auto e = tw_test::make_event(*by, 44100, "", {{"h", channel.to_string()}, {"p", agent.pubkey}}, now - 10);
    relay.inject(tw_test::Injection{.kind = tw_test::Injection::Kind::text,
                                    .text = tw_test::frames::event("membership-notif", nostr::to_json(e))});
  }
  // Both reach the harness while the document is held; neither is acted on.
  const std::string held = "membership notification held until the relay's key is known";
  ASSERT_TRUE(run_until([&] { return count(held, Level::debug) == 2 || count_prefix(join) > 0; })) << log_text();
  EXPECT_EQ(count_prefix(join), 0u) << log_text();
  relay.clear_faults();
  relay.release_held();
  ASSERT_TRUE(run_until([&] { return count_for(join, y) == 1; })) << log_text();
  ASSERT_TRUE(run_until([&] { return count(dropped, Level::debug) == 1; })) << log_text();
  EXPECT_EQ(count_for(join, x), 0u) << log_text();
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}


// The idle bounds count from the end of the last turn, not from its
// dispatch: after a turn of 25 s of the clock, neither the inactivity exit
// nor the idle-pool sleep comes within 10 s of its end; one of them comes by
// the check after that (every 10 s). A batch that waits for its retry is
// work: neither comes while one does.
struct IdleBoundCase {
  const char* name;
  std::vector<std::string> args;
  std::string reached;  // the bound's log line
};
class IdleBoundAfterATurn : public ServiceLoop, public ::testing::WithParamInterface<IdleBoundCase> {};

TEST_P(IdleBoundAfterATurn, CountsFromTheTurnsEnd) {
  const auto& c = GetParam();
  const fs::path gate = dir.path() / "gate";
  const json held = {{"steps", {{{"wait_for_file", gate.string()}}}}, {"result", {{"stopReason", "end_turn"}}}};
  std::vector<std::string> extra = {"--no-presence", "--no-typing"};
  extra.insert(extra.end(), c.args.begin(), c.args.end());
  start(json{{"methods", {{"session/prompt", held}}}}, extra);
  owner_message("a long task");
  ASSERT_TRUE(run_until([&] { return prompted(); })) << agent_input() << log_text();
  for (int s = 0; s < 25; ++s) advance(1s);
  EXPECT_EQ(count(c.reached), 0u) << "during the turn";
  std::ofstream(gate.string()).put('x');
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 1; })) << log_text();
  const auto ended = clock.now();
  while (clock.now() - ended < 10s) {
    EXPECT_EQ(count(c.reached), 0u) << "at " << std::chrono::duration_cast<std::chrono::seconds>(clock.now() - ended).count()
                                    << " s after the turn's end";
    advance(1s);
  }
  ASSERT_TRUE(advance_until([&] { return count(c.reached) == 1; }, 1s, 11s)) << log_text();
  EXPECT_GE(clock.now() - ended, 10s);
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

TEST_P(IdleBoundAfterATurn, NotWhileARetryIsPending) {
  const auto& c = GetParam();
  // Every prompt fails: the batch is retried after 5, 10, 20 and 40 s.
  const json failing = {{"error", {{"code", -32603}, {"message", "provider down"}}}};
  std::vector<std::string> extra = {"--no-presence", "--no-typing"};
  extra.insert(extra.end(), c.args.begin(), c.args.end());
  start(json{{"methods", {{"session/prompt", failing}}}}, extra);
  owner_message("try again later");
  const std::string requeued = "requeueing failed batch with backoff";
  for (std::size_t attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_TRUE(run_until([&] { return count(requeued, Level::warn) == attempt; })) << log_text();
    // The whole backoff passes a second at a time, far past the bound.
    ASSERT_TRUE(advance_until([&] { return calls("session/prompt") == attempt + 1; }, 5s, 60s)) << log_text();
    EXPECT_EQ(count(c.reached), 0u) << "attempt " << attempt;
  }
  stop();
  advance(30s);
  ASSERT_TRUE(run_until([&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, IdleBoundAfterATurn,
    ::testing::Values(IdleBoundCase{"ExitAfterInactivity", {"--exit-after-inactivity", "10"},
                                    "inactivity bound reached: exiting gracefully"},
                      IdleBoundCase{"IdlePoolSleep", {"--lazy-pool", "--idle-pool-sleep", "10"},
                                    "idle pool sleep bound reached: tearing pool back to lazy state"}),
    [](const auto& info) { return std::string(info.param.name); });

// With `--dedup drop` a mention whose turn fails (the agent answers -32603
// once) is not lost: it is retried as in queue mode and answered, and the
// log names it.
TEST_F(ServiceLoop, DropModeRetriesAFailedTurn) {
  const json failing = {{"error", {{"code", -32603}, {"message", "Internal error"}}}};
  const json answered = {{"result", {{"stopReason", "end_turn"}}}};
  start(json{{"methods", {{"session/prompt", {failing, answered}}}}},
        {"--no-presence", "--dedup", "drop", "--multiple-event-handling", "queue"});
  const auto mention = owner_message("answer me even if it fails once");
  const std::string requeued = "requeueing failed batch with backoff";
  ASSERT_TRUE(run_until([&] { return count(requeued, Level::warn) == 1; })) << log_text();
  bool named = false;
  for (const auto& r : capture.records()) {
    if (r.message != requeued) continue;
    for (const auto& f : r.fields) named = named || (f.key == "event_ids" && f.value == mention.id);
  }
  EXPECT_TRUE(named) << log_text();
  ASSERT_TRUE(advance_until([&] { return count("agent_returned", Level::debug) == 1; }, 1s, 20s)) << log_text();
  EXPECT_EQ(prompted_ids()[mention.id], 2u) << agent_input();
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

// `--session-policy channel`: mentions in three threads that wait behind a
// busy turn are prompted one thread at a time, each prompt naming the thread
// of every request in it as its reply target (the session stays the
// channel's). A mention of another thread is not steered into the running
// turn either.
TEST_F(ServiceLoop, ChannelSessionAnswersEachThreadInItsThread) {
  const fs::path gate = dir.path() / "gate";
  const json held = {{"steps", {{{"wait_for_file", gate.string()}}}}, {"result", {{"stopReason", "end_turn"}}}};
  const json answered = {{"result", {{"stopReason", "end_turn"}}}};
  start(json{{"methods", {{"session/prompt", {held, answered}}}}},
        {"--no-presence", "--no-typing", "--session-policy", "channel"});
  const auto busy = owner_message("keep me busy");
  ASSERT_TRUE(run_until([&] { return calls("session/prompt") == 1; })) << log_text();
  // Three threads (roots of earlier messages), two replies in the first.
  std::vector<std::string> roots;
  for (int i = 0; i < 3; ++i) {
    auto root = tw_test::make_event(owner, 9, "thread " + std::to_string(i), {{"h", kLoopChannel.to_string()}});
    relay.seed(root);
    roots.push_back(root.id);
  }
  std::map<std::string, std::string> thread_of;  // mention id -> its root
  int asked = 0;
  for (int i : {0, 1, 2, 0}) {
    auto reply = tw_test::make_event(owner, 9, "question " + std::to_string(++asked) + " in thread " + std::to_string(i),
                                     {{"h", kLoopChannel.to_string()}, {"e", roots[i], "", "reply"}, {"p", agent.pubkey}});
    submit(owner, reply);
    thread_of[reply.id] = roots[i];
  }
  ASSERT_TRUE(run_until([&] { return count("admitted event: resolved session scope", Level::debug) == 5; }))
      << log_text();
  std::ofstream(gate.string()).put('x');
  ASSERT_TRUE(run_until(now_and_then([&] { return prompted_ids().size() == 5; }))) << agent_input() << log_text();
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 4; })) << log_text();
  EXPECT_EQ(calls("_session/steering"), 0u);
  EXPECT_EQ(calls("session/new"), 1u);  // one session for the channel
  // Each later prompt: its events' threads and its reply target.
  std::set<std::string> seen_roots;
  std::size_t prompts = 0;
  std::istringstream lines(agent_input());
  for (std::string line; std::getline(lines, line);) {
    auto m = json::parse(line, nullptr, false);
    if (!m.is_object() || m.value("method", "") != "session/prompt") continue;
    std::string text;
    for (const auto& b : m["params"]["prompt"]) text += b.value("text", "") + "\n";
    if (text.find(busy.id) != std::string::npos) continue;
    ++prompts;
    std::set<std::string> threads;
    for (const auto& [id, root] : thread_of)
      if (text.find("Event ID: " + id) != std::string::npos) threads.insert(root);
    ASSERT_EQ(threads.size(), 1u) << text;
    const std::string root = *threads.begin();
    EXPECT_NE(text.find("--reply-to " + root + "`"), std::string::npos) << text;
    for (const auto& other : roots) {
      if (other != root) {
        EXPECT_EQ(text.find("--reply-to " + other), std::string::npos) << text;
      }
    }
    seen_roots.insert(root);
  }
  EXPECT_EQ(prompts, 3u);
  EXPECT_EQ(seen_roots, std::set<std::string>(roots.begin(), roots.end()));
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}


// Model switches against a pool whose agents offer three models and answer
// session/set_model without configOptions.
class ModelSwitch : public ServiceLoop {
 protected:
  static constexpr const char* kModels[] = {"m-a", "m-b", "m-c"};
  json models_script(json prompt) const {
    json available = json::array();
    for (const char* m : kModels) available.push_back({{"modelId", m}});
    return {{"numbered_sessions", "pid"},
            {"session_new", {{"sessionId", "x"}, {"models", {{"availableModels", available}, {"currentModelId", "m-a"}}}}},
            {"methods", {{"session/prompt", std::move(prompt)}, {"session/set_model", {{"result", json::object()}}}}}};
  }
  // The owner's switch_model frame for `channel`, handed over the control subscription.
  void send_switch(const platform::uuid::Uuid& channel, const std::string& model, const std::string& request) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
    const json payload = {{"type", "switch_model"}, {"channelId", channel.to_string()}, {"modelId", model},
                          {"requestId", request}};
    const auto content = *tw_core::observer::encrypt_observer_payload(owner.secret, agent.secret.public_key(), payload);
    const auto frame = tw_test::make_event(owner, 24200, content, {{"p", agent.pubkey}}, now);
    relay.inject(tw_test::Injection{.kind = tw_test::Injection::Kind::text,
                                    .text = tw_test::frames::event("agent-observer-control", nostr::to_json(frame))});
  }
  // The owner's answers with `request`, once the observer has sent them.
  std::vector<json> answers_to(const std::string& request) const {
    std::vector<json> out;
    for (const auto& a : observed("control_result"))
      if (a.value("requestId", json()) == request) out.push_back(a);
    return out;
  }
  // What the agents were asked: the model set on each session, and the
  // session of each prompted event.
  std::map<std::string, std::string> session_models() const {
    std::map<std::string, std::string> out;
    std::istringstream lines(agent_input());
    for (std::string line; std::getline(lines, line);) {
      auto m = json::parse(line, nullptr, false);
      if (m.is_object() && m.value("method", "") == "session/set_model")
        out[m["params"]["sessionId"].get<std::string>()] = m["params"]["modelId"].get<std::string>();
    }
    return out;
  }
  std::map<std::string, std::string> event_sessions() const {
    std::map<std::string, std::string> out;
    std::istringstream lines(agent_input());
    for (std::string line; std::getline(lines, line);) {
      auto m = json::parse(line, nullptr, false);
      if (!m.is_object() || m.value("method", "") != "session/prompt") continue;
      std::string text;
      for (const auto& b : m["params"]["prompt"]) text += b.value("text", "");
      const std::string block = "Event ID: ";
      for (auto at = text.find(block); at != std::string::npos; at = text.find(block, at + 1))
        out[text.substr(at + block.size(), 64)] = m["params"]["sessionId"].get<std::string>();
    }
    return out;
  }
  nostr::Event mention_in(const platform::uuid::Uuid& channel, const std::string& text,
                          std::optional<std::string> root = std::nullopt) {
    nostr::Tags tags = {{"h", channel.to_string()}, {"p", agent.pubkey}};
    if (root) tags.push_back({"e", *root, "", "reply"});
    return submit(owner, tw_test::make_event(owner, 9, text, tags));
  }
  void seed_channel(const platform::uuid::Uuid& channel) {
    const auto relay_keys = tw_test::KeyPair{*nostr::SecretKey::parse(kLoopRelaySecret), relay.self_pubkey()};
    relay.seed(tw_test::make_event(relay_keys, 39000, "", {{"d", channel.to_string()}, {"name", "second"}}));
    relay.seed(tw_test::make_event(relay_keys, 39002, "",
                                   {{"d", channel.to_string()}, {"p", agent.pubkey}, {"p", owner.pubkey}}));
  }
};

// Ten idle switches of one channel on a pool of three agents, the channel's
// next turn each time on another agent than the one that held its session:
// every prompt of the channel runs on the model asked for, while the other
// channel's sessions open on `--model` all along.
TEST_F(ModelSwitch, IdleSwitchFollowsTheChannelToAnyAgent) {
  const auto switched = *platform::uuid::Uuid::parse("3f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  seed_channel(switched);
  const fs::path gate = dir.path() / "gate";
  const json held = {{"steps", {{{"wait_for_file", gate.string()}}}}, {"result", {{"stopReason", "end_turn"}}}};
  start(models_script(held), {"--no-presence", "--no-typing", "--relay-observer", "--session-policy", "thread",
                              "--model", "m-a"},
        "3");
  std::ofstream(gate.string()).put('x');
  // The switched channel's one thread, and its first session.
  const auto root = mention_in(switched, "the thread");
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 1; })) << log_text();
  std::vector<std::pair<std::string, std::string>> asked;  // (event id, model)
  std::vector<std::string> others;                         // the other channel's mentions
  std::size_t returned = 1;
  for (int round = 1; round <= 10; ++round) {
    const std::string model = kModels[round % 3];
    const std::string request = "switch-" + std::to_string(round);
    send_switch(switched, model, request);
    ASSERT_TRUE(advance_until([&] { return !answers_to(request).empty(); }, 1s, 10s)) << log_text();
    ASSERT_EQ(answers_to(request).at(0)["status"], "switched") << round;
    // Two busy turns of the other channel take the first idle agents before
    // or after the switched channel's turn, so its agent changes each round.
    fs::remove(gate);
    auto other = [&] {
      others.push_back(mention_in(kLoopChannel, "other " + std::to_string(round) + "-" + std::to_string(others.size())).id);
    };
    const std::size_t prompts = calls("session/prompt");
    if (round % 2 == 1) {
      asked.emplace_back(mention_in(switched, "question " + std::to_string(round), root.id).id, model);
      ASSERT_TRUE(run_until([&] { return calls("session/prompt") == prompts + 1; })) << log_text();
    }
    other();
    other();
    ASSERT_TRUE(run_until([&] { return calls("session/prompt") >= prompts + 2; })) << log_text();
    if (round % 2 == 0) {
      asked.emplace_back(mention_in(switched, "question " + std::to_string(round), root.id).id, model);
    }
    ASSERT_TRUE(run_until([&] { return calls("session/prompt") == prompts + 3; })) << log_text();
    std::ofstream(gate.string()).put('x');
    returned += 3;
    ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == returned; })) << log_text();
  }
  const auto models = session_models();
  const auto sessions = event_sessions();
  std::set<std::string> agents_used;
  for (const auto& [event, model] : asked) {
    ASSERT_TRUE(sessions.contains(event)) << event;
    const std::string& session = sessions.at(event);
    agents_used.insert(session.substr(0, session.rfind('-')));
    EXPECT_EQ(models.contains(session) ? models.at(session) : "<none>", model) << "session " << session;
  }
  EXPECT_GT(agents_used.size(), 1u);
  for (const auto& event : others) {
    ASSERT_TRUE(sessions.contains(event)) << event;
    const std::string& session = sessions.at(event);
    EXPECT_EQ(models.contains(session) ? models.at(session) : "<none>", "m-a") << "session " << session;
  }
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

// A switch sent into a running turn is applied by the channel's next session
// (answered "sent", then "switched"); an idle switch to a model the agents do
// not offer is answered "unsupported_model" at once, the set_model answer
// without configOptions having left the catalog known, and never again,
// however many sessions follow; the channel stays on the model it had.
TEST_F(ModelSwitch, UnsupportedModelIsAnsweredOnce) {
  const auto switched = *platform::uuid::Uuid::parse("4f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  seed_channel(switched);
  const json until_cancelled = {{"steps", {{{"await", "session/cancel"}}}}, {"result", {{"stopReason", "cancelled"}}}};
  const json answered = {{"result", {{"stopReason", "end_turn"}}}};
  start(models_script(json::array({until_cancelled, answered})),
        {"--no-presence", "--no-typing", "--relay-observer", "--session-policy", "thread"});
  const auto root = mention_in(switched, "first task");
  ASSERT_TRUE(run_until([&] { return calls("session/prompt") == 1; })) << log_text();
  send_switch(switched, "m-b", "mid-turn");
  ASSERT_TRUE(run_until([&] { return calls("session/cancel") == 1; })) << agent_input() << log_text();
  // The cancelled batch comes back on a new session, on m-b.
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 1; })) << log_text();
  send_switch(switched, "m-zzz", "not-offered");
  ASSERT_TRUE(advance_until([&] { return !answers_to("not-offered").empty(); }, 1s, 10s)) << log_text();
  // New sessions of the other channel (a thread each), then the switched
  // channel's thread again.
  for (int i = 0; i < 4; ++i) {
    mention_in(kLoopChannel, "elsewhere " + std::to_string(i));
    ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 2u + i; })) << log_text();
  }
  mention_in(switched, "back in the thread", root.id);
  ASSERT_TRUE(run_until([&] { return count("agent_returned", Level::debug) == 6u; })) << log_text();
  advance_until([&] { return false; }, 1s, 3s);  // the observer's last answers go out
  EXPECT_EQ(answers_to("mid-turn"),
            (std::vector<json>{{{"type", "switch_model"}, {"status", "sent"}, {"modelId", "m-b"}, {"requestId", "mid-turn"}},
                               {{"type", "switch_model"}, {"status", "switched"}, {"modelId", "m-b"}, {"requestId", "mid-turn"}}}));
  EXPECT_EQ(answers_to("not-offered"),
            (std::vector<json>{{{"type", "switch_model"}, {"status", "unsupported_model"}, {"modelId", "m-zzz"},
                                {"requestId", "not-offered"}}}));
  EXPECT_EQ(observed("control_result").size(), 3u);
  // One session was switched (to m-b); nothing ever asked for m-zzz, and the
  // other channel's sessions opened on the agent's default.
  std::vector<std::string> set;
  for (const auto& [session, model] : session_models()) set.push_back(model);
  EXPECT_EQ(set, std::vector<std::string>{"m-b"});
  EXPECT_EQ(calls("session/new"), 6u);
  stop();
  ASSERT_TRUE(run_until([&] { return done; }));
}

}  // namespace
