// Whole prompt turns: the scripted agent process, the fake relay and a
// manual clock that the test moves while the turn waits for its agent.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "../acp/memory_agent.hpp"
#include "../acp/test_util.hpp"
#include "nostr/nip44.hpp"
#include "platform/rt/rt_channel.hpp"
#include "platform/log.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_harness/pool/prompt_task.hpp"
#include "tw_harness/pool/startup.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = platform::rt;
namespace pool = tw_harness::pool;
namespace observer = tw_harness::observer;
using nlohmann::json;
using pool::PromptOutcome;
using tw_harness::scope::SessionScope;
using acp_test::kFakeAgent;
using acp_test::real_wait;

const auto kTaskChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");

rt::Task<void> yield_a_few() {
  for (int i = 0; i < 4; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class PromptTurn : public ::testing::Test {
 protected:
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent_keys = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  tw_test::KeyPair human = tw_test::seeded_keys(7);
  fs::path dir;
  asio::io_context io;
  rt::ManualClock clock{std::chrono::steady_clock::now(),
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  observer::ObserverHandle bus = observer::ObserverHandle::in_process(clock);
  std::shared_ptr<pool::PromptContext> context;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/tw-turn-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The Codex name makes the client read the usage of the prompt answer.
    fs::create_symlink(kFakeAgent, dir / "codex-acp");
    platform::http::ClientOptions o;
    o.timeout = 10s;
    o.connect_timeout = 5s;
    tw_harness::relay::RestClient rest(relay.http_url(), std::nullopt,
                                       *platform::http::Client::create(io.get_executor(), o), agent_keys.secret, clock);
    context = std::make_shared<pool::PromptContext>(pool::PromptContext{.rest = rest, .keys = agent_keys.secret});
    context->channel_info_resolver.emplace(std::map<platform::uuid::Uuid, tw_harness::relay::DiscoveredChannel>{},
                                           rest, clock);
    context->base_section = "BASE";
    context->cwd = "/work";
    context->idle_timeout = 600s;
    context->max_turn_duration = 3600s;
    context->turn_liveness = 1s;
    context->dedup_mode = tw_harness::config::DedupMode::Queue;
    context->owner_pubkey = *nostr::PublicKey::from_hex(owner.pubkey);
    context->context_message_limit = 10;
    context->memory = true;
    context->relay_url = relay.ws_url();
    context->agent_identity = "codex-acp";
    context->clock = &clock;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The agent's answers: protocol 2, steering, one model to switch to, an
  // effort option and the permission mode; a prompt waits for a steer.
  static json script() {
    json config = json::array({{{"id", "effort"}, {"category", "thought_level"}, {"currentValue", "low"}}});
    return {{"initialize",
             {{"protocolVersion", 2}, {"agentInfo", {{"name", "fake"}}}, {"_meta", {{"steering", {{"supported", true}}}}}}},
            {"session_new",
             {{"sessionId", "sess-1"},
              {"models", {{"currentModelId", "m1"}, {"availableModels", {{{"modelId", "m1"}}, {{"modelId", "m2"}}}}}},
              {"configOptions", config},
              {"modes", {{"availableModes", {{{"id", "bypassPermissions"}}}}}}}},
            {"methods",
             {{"session/set_model", {{"result", {{"configOptions", config}}}}},
              {"session/set_config_option", {{"result", json::object()}}},
              {"_session/steering", {{"result", {{"outcome", "injected"}}}}},
              {"session/prompt",
               {{"steps", {{{"await", "_session/steering"}}}},
                {"result",
                 {{"stopReason", "end_turn"},
                  {"usage", {{"inputTokens", 100}, {"outputTokens", 20}, {"totalTokens", 120}}}}}}}}}};
  }

  rt::Task<std::optional<pool::OwnedAgent>> start_agent(json s) {
    s["log_input"] = (dir / "input.log").string();
    const fs::path path = dir / "script.json";
    std::ofstream(path) << s.dump();
    tw_harness::acp::ClientOptions options;
    options.clock = &clock;
    std::vector<std::string> args{path.string()};
    auto spawned = co_await pool::spawn_and_init((dir / "codex-acp").string(), std::move(args),
                                                 std::vector<std::pair<std::string, std::string>>(), 0, bus, false,
                                                 options);
    if (!spawned) {
      ADD_FAILURE() << spawned.error();
      co_return std::nullopt;
    }
    co_return pool::make_owned_agent(std::move(*spawned), 0, std::string("m2"), std::string("high"));
  }

  // What the agent read, one JSON value per line.
  std::vector<json> agent_input() const {
    std::vector<json> out;
    std::ifstream in(dir / "input.log");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> agent_requests(std::string_view method) const {
    std::vector<json> out;
    for (auto& m : agent_input())
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }

  std::vector<nostr::Event> stored(std::uint16_t kind) const {
    std::vector<nostr::Event> out;
    for (const auto& text : relay.stored()) {
      auto e = nostr::event_from_json(text);
      if (e && e->kind == kind) out.push_back(*e);
    }
    return out;
  }
  std::size_t reactions_added(std::string_view emoji) const {
    std::size_t n = 0;
    for (const auto& r : relay.requests()) {
      if (r.method != "POST" || r.path() != "/events") continue;
      auto e = nostr::event_from_json(r.body);
      n += e && e->kind == 7 && e->content == emoji;
    }
    return n;
  }

  nostr::Event channel_message(std::string content, nostr::Tags extra = {}) {
    nostr::Tags tags{{"h", kTaskChannel.to_string()}};
    for (auto& t : extra) tags.push_back(std::move(t));
    return tw_test::make_event(human, 9, std::move(content), std::move(tags));
  }
  void seed_channel(std::string type) {
    nostr::Tags tags{{"d", kTaskChannel.to_string()}, {"name", "general"}};
    if (type != "stream") tags.push_back({"t", type});
    relay.seed(tw_test::make_event(owner, 39000, "", tags));
  }
  static tw_harness::queue::FlushBatch batch_of(nostr::Event event, SessionScope scope) {
    tw_harness::queue::FlushBatch b{{}, {}, std::move(scope), kTaskChannel, std::nullopt};
    b.events.push_back({std::move(event), "message", {}});
    return b;
  }

  std::vector<observer::ObserverEvent> events_of(std::string_view kind) const {
    std::vector<observer::ObserverEvent> out;
    for (auto& e : bus.snapshot())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::vector<std::string> turn_kinds() const {
    static const std::set<std::string> kinds = {"turn_started",  "session_config_captured", "session_resolved",
                                                "prompt_context_delivery", "turn_liveness", "turn_completed"};
    std::vector<std::string> out;
    for (auto& e : bus.snapshot())
      if (kinds.contains(e.kind)) out.push_back(e.kind);
    return out;
  }

  // Runs `body` on the io thread until nothing is left to do (at most a
  // minute of real time).
  template <typename F>
  void run(F body) {
    run_made(&acp_test::detail::make_body<F>, &body);
  }
  void run_made(acp_test::detail::MakeBody make, void* body) {
    bool done = false;
    io.restart();
    asio::co_spawn(io, acp_test::detail::await_body(make, body, done), asio::detached);
    io.run_for(60s);
    ASSERT_TRUE(done);
  }

  std::size_t metrics_at_result = 0;
  std::size_t extra_results = 0;

  // One turn as the dispatcher starts it; the result it sent (nullopt when
  // it ended without one).
  rt::Task<std::optional<pool::PromptResult>> turn(
      pool::OwnedAgent agent, std::optional<tw_harness::queue::FlushBatch> batch,
      std::optional<std::string> text = std::nullopt,
      std::optional<rt::OneshotReceiver<pool::ControlSignal>> control = std::nullopt, std::string turn_id = "turn-1") {
    auto [tx, rx] = rt::unbounded_channel<pool::PromptResult>();
    auto task = rt::spawn(co_await asio::this_coro::executor,
                          pool::run_prompt_task(std::move(agent), std::move(control), turn_id, std::move(batch),
                                                std::move(text), context, std::move(tx)));
    auto got = co_await rx.recv();
    metrics_at_result = stored(44200).size();
    (void)co_await task.join();
    extra_results += rx.try_recv().has_value();
    co_return got;
  }

  // The same agent answering every prompt at once.
  static json prompt_at_once(json s = script()) {
    s["methods"]["session/prompt"] = {{"result", {{"stopReason", "end_turn"}}}};
    return s;
  }

  // Lets the turn's 500 ms retry waits pass: every failed relay fetch is
  // followed by one (its line is logged just before the wait starts).
  rt::Task<void> pass_retry_waits(const platform::log::CaptureGuard& capture, const bool& stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::size_t seen = 0;
    for (int i = 0; i < 20000 && !stop; ++i) {
      std::size_t failures = 0;
      for (const auto& r : capture.records())
        failures += r.target == "tw_harness::pool" &&
                    (r.message.find("fetch failed") != std::string::npos ||
                     r.message.find("lookup failed") != std::string::npos);
      if (failures > seen) {
        seen = failures;
        co_await yield_a_few();
        clock.advance(500ms);
      }
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // The filters of every /query the relay received, in order.
  std::vector<json> query_filters() const {
    std::vector<json> out;
    for (const auto& r : relay.requests()) {
      if (r.path() != "/query") continue;
      for (auto& f : json::parse(r.body)) out.push_back(f);
    }
    return out;
  }
  std::set<int> queried_kinds() const {
    std::set<int> out;
    for (auto& f : query_filters())
      if (f.contains("kinds"))
        for (auto& k : f["kinds"]) out.insert(k.get<int>());
    return out;
  }

  // Moves the clock while a turn runs: one liveness period right after the
  // start (the session is not known yet), two while the prompt runs (once
  // the working mark reached the relay, so its time limit cannot run out),
  // then lets the agent answer by steering into its turn.
  rt::Task<void> drive(observer::ObserverReceiver events, rt::Sender<pool::SteerRequest> steer) {
    for (;;) {
      auto e = co_await events.recv();
      if (!e) {
        if (e.error().kind == rt::BroadcastRecvError::Kind::Lagged) continue;
        co_return;
      }
      if (e->kind == "turn_started") {
        co_await yield_a_few();
        clock.advance(1s);
      } else if (e->kind == "prompt_context_delivery") {
        EXPECT_TRUE(co_await real_wait([this] { return reactions_added(pool::kWorkingMark) == 1; }));
        for (int i = 0; i < 2; ++i) {
          clock.advance(1s);
          co_await yield_a_few();
        }
        EXPECT_TRUE(steer.try_send(pool::SteerRequest{{"carry on"}, std::nullopt}).has_value());
      } else if (e->kind == "turn_completed") {
        co_return;
      }
    }
  }
};

TEST_F(PromptTurn, ChannelTurnEndToEnd) {
  seed_channel("stream");
  const auto message = channel_message("hello agent");
  relay.seed(message);
  relay.seed(tw_test::make_event(agent_keys, 7, std::string(pool::kSeenMark), {{"e", message.id}}));
  const SessionScope scope = SessionScope::conversation(kTaskChannel);
  std::optional<pool::PromptResult> result;
  run([&]() -> rt::Task<void> {
    auto agent = co_await start_agent(script());
    CO_ASSERT_TRUE(agent);
    auto [steer_tx, steer_rx] = rt::channel<pool::SteerRequest>(4);
    agent->client.install_steer_rx(std::move(steer_rx));
    auto driver = rt::spawn(co_await asio::this_coro::executor, drive(bus.subscribe(), steer_tx));
    result = co_await turn(std::move(*agent), batch_of(message, scope));
    (void)co_await driver.join();
    // The marks are cleared after the result, detached; then time goes on.
    EXPECT_TRUE(co_await real_wait([this] { return stored(5).size() == 1; }));
    clock.advance(5s);
    co_await yield_a_few();
    if (result) co_await result->agent.client.shutdown();
  });
  ASSERT_TRUE(result);

  // Exactly one result, after the metric.
  EXPECT_EQ(result->turn_id, "turn-1");
  EXPECT_EQ(result->outcome.kind, PromptOutcome::Kind::Completed);
  EXPECT_EQ(result->outcome.stop_reason, tw_harness::acp::StopReason::EndTurn);
  EXPECT_FALSE(result->batch);
  EXPECT_EQ(result->source, pool::PromptSource(scope));
  EXPECT_EQ(extra_results, 0u);
  EXPECT_EQ(metrics_at_result, 1u);
  EXPECT_FALSE(result->agent.client.has_steer_rx());
  EXPECT_EQ(result->agent.session_state.sessions.at(scope), "sess-1");
  EXPECT_TRUE(result->agent.session_state.delivery.at(scope).delivered.contains(message.id));

  // The frames of the turn, in order; no liveness after the end.
  EXPECT_EQ(turn_kinds(), (std::vector<std::string>{"turn_started", "turn_liveness", "session_config_captured",
                                                    "session_resolved", "prompt_context_delivery", "turn_liveness",
                                                    "turn_liveness", "turn_completed"}));
  auto started = events_of("turn_started").at(0);
  EXPECT_EQ(started.payload_value(), (json{{"source", "channel"}, {"triggeringEventIds", {message.id}}}));
  EXPECT_EQ(started.channel_id, kTaskChannel.to_string());
  EXPECT_EQ(started.turn_id, "turn-1");
  EXPECT_TRUE(started.started_at);
  auto liveness = events_of("turn_liveness");
  ASSERT_EQ(liveness.size(), 3u);
  EXPECT_FALSE(liveness[0].session_id);
  EXPECT_EQ(liveness[1].session_id, "sess-1");
  EXPECT_EQ(liveness[2].session_id, "sess-1");
  EXPECT_EQ(events_of("session_config_captured").at(0).payload_value()["configOptions"][0]["currentValue"], "high");
  EXPECT_EQ(events_of("session_resolved").at(0).payload_value(),
            (json{{"isNewSession", true}, {"sessionId", "sess-1"}}));
  auto delivery = events_of("prompt_context_delivery").at(0);
  EXPECT_EQ(delivery.payload_value()["eventDeltaCount"], 1);
  EXPECT_EQ(delivery.payload_value()["standingContextIncluded"], false);
  EXPECT_EQ(delivery.session_id, "sess-1");
  auto completed = events_of("turn_completed").at(0);
  EXPECT_EQ(completed.payload_value(), json::object());
  EXPECT_FALSE(completed.session_id);

  // What the agent was asked, in order: the session with the system prompt
  // (protocol 2: top level), model, effort, mode, then the prompt.
  std::vector<std::string> methods;
  for (auto& m : agent_input())
    if (m.contains("method")) methods.push_back(m["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "session/new", "session/set_model",
                                               "session/set_config_option", "session/set_config_option",
                                               "session/prompt", "_session/steering"}));
  auto session_new = agent_requests("session/new").at(0)["params"];
  const std::string system_prompt = session_new.value("systemPrompt", "");
  EXPECT_TRUE(system_prompt.starts_with("<base>\nBASE\n</base>")) << system_prompt;
  EXPECT_NE(system_prompt.find("No core memory found."), std::string::npos) << system_prompt;
  EXPECT_EQ(agent_requests("session/set_model").at(0)["params"], (json{{"modelId", "m2"}, {"sessionId", "sess-1"}}));
  auto settings = agent_requests("session/set_config_option");
  EXPECT_NE(settings.at(0)["params"].dump().find("\"high\""), std::string::npos);
  EXPECT_NE(settings.at(1)["params"].dump().find("\"bypassPermissions\""), std::string::npos);
  const std::string prompt = agent_requests("session/prompt").at(0)["params"]["prompt"].dump();
  EXPECT_NE(prompt.find("hello agent"), std::string::npos);
  EXPECT_EQ(prompt.find("BASE"), std::string::npos);

  // The marks: the working mark added once, both marks gone again. The turn
  // does not wait for the add, so its arrival is not ordered against the
  // agent's receipt of the prompt; what is ordered: the driver steers only
  // after the mark reached the relay, so the mark was up while the prompt was
  // outstanding, ahead of the metric (sent after the answer) and the removals.
  EXPECT_EQ(reactions_added(pool::kWorkingMark), 1u);
  std::vector<std::string> posted;
  for (const auto& r : relay.requests()) {
    if (r.method != "POST" || r.path() != "/events") continue;
    auto e = nostr::event_from_json(r.body);
    if (e && e->kind == 7) posted.push_back("add " + e->content);
    if (e && e->kind != 7) posted.push_back(std::to_string(e->kind));
  }
  // One deletion names both marks.
  EXPECT_EQ(posted, (std::vector<std::string>{"add " + std::string(pool::kWorkingMark), "44200", "5"}));
  EXPECT_EQ(agent_requests("_session/steering").size(), 1u);
  EXPECT_TRUE(stored(7).empty());
  EXPECT_EQ(stored(5).size(), 1u);

  // The metric, encrypted to the owner.
  auto metrics = stored(44200);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].tags, (nostr::Tags{{"p", owner.pubkey}, {"agent", agent_keys.pubkey}}));
  auto plain = nostr::nip44::decrypt(owner.secret, *nostr::PublicKey::from_hex(agent_keys.pubkey), metrics[0].content);
  ASSERT_TRUE(plain) << plain.error().message();
  auto payload = json::parse(*plain);
  EXPECT_EQ(payload["harness"], "codex-acp");
  EXPECT_EQ(payload["channelId"], kTaskChannel.to_string());
  EXPECT_EQ(payload["turnId"], "turn-1");
  EXPECT_EQ(payload["stopReason"], "end_turn");
  EXPECT_EQ(payload["turn"]["inputTokens"], 100);
  const std::string stamp = payload["timestamp"];
  EXPECT_TRUE(stamp.size() > 5 && stamp[stamp.size() - 5] == '.' && stamp.ends_with("Z")) << stamp;
}

}  // namespace

namespace {

TEST_F(PromptTurn, HeartbeatTurns) {
  context->turn_liveness = 0s;
  json s = prompt_at_once();
  s["initialize"]["protocolVersion"] = 1;  // no system prompt: the base goes into the first prompt
  std::vector<std::optional<pool::PromptResult>> results;
  run([&]() -> rt::Task<void> {
    auto agent = co_await start_agent(s);
    CO_ASSERT_TRUE(agent);
    for (const char* id : {"hb-1", "hb-2"}) {
      auto r = co_await turn(std::move(*agent), std::nullopt, std::string("HEARTBEAT"), std::nullopt, id);
      CO_ASSERT_TRUE(r);
      agent.emplace(std::move(r->agent));
      results.push_back(std::move(r));
    }
    co_await agent->client.shutdown();
  });
  ASSERT_EQ(results.size(), 2u);
  for (auto& r : results) {
    EXPECT_EQ(r->outcome.kind, PromptOutcome::Kind::Completed);
    EXPECT_EQ(r->source, pool::PromptSource(pool::HeartbeatSource{}));
    EXPECT_FALSE(r->batch);
  }
  EXPECT_EQ(extra_results, 0u);
  // One session, reused; the base section only until it was delivered.
  EXPECT_EQ(agent_requests("session/new").size(), 1u);
  auto prompts = agent_requests("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  ASSERT_EQ(prompts[0]["params"]["prompt"].size(), 1u);
  const std::string first = prompts[0]["params"]["prompt"][0]["text"];
  EXPECT_NE(first.find("BASE"), std::string::npos);
  EXPECT_TRUE(first.ends_with("HEARTBEAT")) << first;
  EXPECT_EQ(prompts[1]["params"]["prompt"][0]["text"], "HEARTBEAT");
  auto started = events_of("turn_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].payload_value(), (json{{"source", "heartbeat"}, {"triggeringEventIds", json::array()}}));
  EXPECT_FALSE(started[0].channel_id);
  auto resolved = events_of("session_resolved");
  EXPECT_EQ(resolved.at(0).payload_value()["isNewSession"], true);
  EXPECT_EQ(resolved.at(1).payload_value()["isNewSession"], false);
  auto delivery = events_of("prompt_context_delivery");
  ASSERT_EQ(delivery.size(), 2u);
  EXPECT_EQ(delivery[0].payload_value()["eventDeltaCount"], 0);
  EXPECT_EQ(delivery[0].payload_value()["standingContextIncluded"], true);
  EXPECT_EQ(delivery[1].payload_value()["standingContextIncluded"], false);
  EXPECT_EQ(events_of("turn_completed").size(), 2u);
  EXPECT_TRUE(events_of("turn_liveness").empty());
  // No channel: no relay context, no marks; the metric has no channel (no
  // usage from the answer, so none is sent).
  EXPECT_TRUE(query_filters().empty());
  EXPECT_EQ(reactions_added(pool::kWorkingMark), 0u);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(PromptTurn, ProjectLookupFailureEndsTheTurnBeforeTheAgent) {
  context->turn_liveness = 0s;
  using tw_harness::config::DedupMode;
  for (DedupMode mode : {DedupMode::Queue, DedupMode::Drop}) {
    relay.clear_faults();
    relay.clear_logs();
    // Both tries of the project's read fail; the turn's other lookups,
    // which go out beside it, are answered.
    relay.add_fault({.method = "POST", .path = "/query", .times = 2, .status = 500u, .body = "{}", .query_kind = 30621});
    context->dedup_mode = mode;
    fs::remove(dir / "input.log");
    platform::log::CaptureGuard capture;
    std::optional<pool::PromptResult> result;
    bool steer_answered = true;
    run([&]() -> rt::Task<void> {
      auto agent = co_await start_agent(script());
      CO_ASSERT_TRUE(agent);
      // A steer still queued for the turn is discarded with its receiver.
      auto [steer_tx, steer_rx] = rt::channel<pool::SteerRequest>(4);
      auto [ack_tx, ack_rx] = rt::oneshot<pool::SteerAck>();
      (void)steer_tx.try_send(pool::SteerRequest{{"more"}, std::move(ack_tx)});
      agent->client.install_steer_rx(std::move(steer_rx));
      bool stop = false;
      auto waits = rt::spawn(co_await asio::this_coro::executor, pass_retry_waits(capture, stop));
      result = co_await turn(std::move(*agent), batch_of(channel_message("hi"), SessionScope::conversation(kTaskChannel)));
      stop = true;
      (void)co_await waits.join();
      steer_answered = (co_await ack_rx.recv()).has_value();
      EXPECT_FALSE(steer_tx.try_send(pool::SteerRequest{{"late"}, std::nullopt}).has_value());
      if (result) co_await result->agent.client.shutdown();
    });
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->agent.client.has_steer_rx());
    EXPECT_FALSE(steer_answered);
    EXPECT_EQ(result->outcome.kind, PromptOutcome::Kind::ProjectContextIndeterminate);
    EXPECT_EQ(result->outcome.text, "relay query failed or timed out after retry");
    EXPECT_TRUE(result->batch.has_value());  // retried in either dedup mode
    EXPECT_TRUE(result->agent.session_state.sessions.empty());
    // The project query twice; nothing to the agent.
    std::vector<json> project_reads;
    for (auto& f : query_filters())
      if (f.value("kinds", json()) == json({30621, 30617})) project_reads.push_back(f);
    ASSERT_EQ(project_reads.size(), 2u);
    EXPECT_EQ(project_reads[0]["#tw-channel"], json({kTaskChannel.to_string()}));
    EXPECT_EQ(project_reads[1], project_reads[0]);
    EXPECT_TRUE(agent_requests("session/new").empty());
    EXPECT_TRUE(agent_requests("session/prompt").empty());
    EXPECT_TRUE(acp_test::logged(capture, "project context is indeterminate; requeueing turn before ACP session "
                                          "creation: relay query failed or timed out after retry"));
  }
}

TEST_F(PromptTurn, SessionCreationFailures) {
  context->turn_liveness = 0s;
  struct Case {
    const char* what;
    json action;
    PromptOutcome::Kind kind;
    bool others_kept;
  };
  const std::vector<Case> cases = {
      {"agent exits", {{"exit", 1}}, PromptOutcome::Kind::Exited, false},
      {"agent refuses", {{"error", {{"code", -32000}, {"message", "no sessions today"}}}}, PromptOutcome::Kind::Failed,
       true},
  };
  seed_channel("stream");
  const SessionScope other = SessionScope::thread(kTaskChannel, std::string(64, 'b'));
  for (const auto& c : cases) {
    json s = prompt_at_once();
    s["methods"]["session/new"] = c.action;
    fs::remove(dir / "input.log");
    std::optional<pool::PromptResult> result;
    run([&]() -> rt::Task<void> {
      auto agent = co_await start_agent(s);
      CO_ASSERT_TRUE(agent);
      agent->session_state.sessions[other] = "s-other";
      result = co_await turn(std::move(*agent), batch_of(channel_message("hi"), SessionScope::conversation(kTaskChannel)));
      if (result) co_await result->agent.client.shutdown();
    });
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->outcome.kind, c.kind) << c.what;
    EXPECT_EQ(result->agent.session_state.sessions.contains(other), c.others_kept) << c.what;
    EXPECT_TRUE(result->batch) << c.what;  // queue mode hands the batch back
    EXPECT_TRUE(agent_requests("session/prompt").empty()) << c.what;
  }
}

// Core memory, huddle and canvas belong to a new session's system prompt.
TEST_F(PromptTurn, StandingSectionsOnlyForANewSession) {
  context->turn_liveness = 0s;
  struct Case {
    const char* what;
    const char* channel_type;
    bool existing_session;
    bool owner;
    std::set<int> asked;  // of core, huddle, canvas
  };
  const int core = 30174, huddle = 48106, canvas = 40100;
  const std::vector<Case> cases = {
      {"new stream session", "stream", false, true, {core, huddle, canvas}},
      {"direct message: no canvas", "dm", false, true, {core, huddle}},
      {"no owner key: no core, no huddle", "stream", false, false, {canvas}},
      {"existing session: none", "stream", true, true, {}},
  };
  const auto owner_key = context->owner_pubkey;
  for (const auto& c : cases) {
    relay.clear_store();
    relay.clear_logs();
    seed_channel(c.channel_type);
    // Each case's channel is new to the harness: its type is learnt from the relay.
    context->channel_info_resolver.emplace(std::map<platform::uuid::Uuid, tw_harness::relay::DiscoveredChannel>{},
                                           context->rest, clock);
    context->owner_pubkey = c.owner ? owner_key : std::nullopt;
    const SessionScope scope = SessionScope::conversation(kTaskChannel);
    std::optional<pool::PromptResult> result;
    run([&]() -> rt::Task<void> {
      auto agent = co_await start_agent(prompt_at_once());
      CO_ASSERT_TRUE(agent);
      if (c.existing_session) agent->session_state.sessions[scope] = "sess-1";
      result = co_await turn(std::move(*agent), batch_of(channel_message("hi"), scope));
      if (result) co_await result->agent.client.shutdown();
    });
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->outcome.kind, PromptOutcome::Kind::Completed) << c.what;
    std::set<int> asked;
    for (int kind : queried_kinds())
      if (kind == core || kind == huddle || kind == canvas) asked.insert(kind);
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(events_of("session_resolved").back().payload_value()["isNewSession"], !c.existing_session) << c.what;
  }
}

// A new session's core memory read that takes a few seconds (a far relay,
// a busy pool) is waited for: the session starts with its memory section
// (a 3 s limit gave it up and started the session without).
TEST_F(PromptTurn, ASlowCoreMemoryReadIsWaitedForUpToItsLimit) {
  context->turn_liveness = 0s;
  struct Case {
    const char* what;
    std::chrono::milliseconds answer_after;
    bool section;
  };
  const std::vector<Case> cases = {
      {"answered after 5 s", 5s, true},
  };
  for (const auto& c : cases) {
    relay.clear_store();
    relay.clear_logs();
    relay.clear_faults();
    seed_channel("stream");
    context->channel_info_resolver.emplace(std::map<platform::uuid::Uuid, tw_harness::relay::DiscoveredChannel>{},
                                           context->rest, clock);
    tw_test::Fault held;
    held.method = "POST";
    held.path = "/query";
    held.hold = true;
    held.query_kind = 30174;
    relay.add_fault(held);
    platform::log::CaptureGuard capture;
    std::optional<pool::PromptResult> result;
    run([&]() -> rt::Task<void> {
      auto agent = co_await start_agent(prompt_at_once());
      CO_ASSERT_TRUE(agent);
      auto exec = co_await asio::this_coro::executor;
      auto releaser = [&]() -> rt::Task<void> {
        EXPECT_TRUE(co_await real_wait([&] {
          for (int kind : queried_kinds())
            if (kind == 30174) return clock.sleepers() > 0;
          return false;
        }));
        clock.advance(c.answer_after);
        if (!c.section) {
          EXPECT_TRUE(co_await real_wait([&] {
            for (const auto& r : capture.records())
              if (r.message.find("core fetch timed out") != std::string::npos) return true;
            return false;
          }));
        }
        co_await yield_a_few();
        relay.release_held();
      };
      auto release = rt::spawn(exec, releaser());
      result = co_await turn(std::move(*agent), batch_of(channel_message("hi"), SessionScope::conversation(kTaskChannel)));
      (void)co_await release.join();
      if (result) co_await result->agent.client.shutdown();
    });
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->outcome.kind, PromptOutcome::Kind::Completed) << c.what;
    // The section goes with the session's system prompt or, for an agent
    // without one, before the first prompt.
    const std::string sent =
        agent_requests("session/new").back().dump() + agent_requests("session/prompt").back().dump();
    EXPECT_EQ(sent.find("core-memory") != std::string::npos, c.section) << c.what << ": " << sent;
  }
}

// The people of a turn are asked once within the freshness: the next turn
// of the same people, moments later, asks the relay nothing (a far relay
// made each ask a round trip) and still names them.
TEST_F(PromptTurn, ProfilesReadInTheLastMomentsAreNotAskedAgain) {
  context->turn_liveness = 0s;
  seed_channel("stream");
  relay.seed(tw_test::make_event(human, 0, R"({"display_name":"Ada"})", {}));
  const SessionScope scope = SessionScope::conversation(kTaskChannel);
  std::vector<std::size_t> profile_asks;
  std::vector<std::string> prompts;
  run([&]() -> rt::Task<void> {
    auto agent = co_await start_agent(prompt_at_once());
    CO_ASSERT_TRUE(agent);
    std::optional<pool::OwnedAgent> next = std::move(*agent);
    for (int i = 0; i < 2; ++i) {
      relay.clear_logs();
      auto result = co_await turn(std::move(*next), batch_of(channel_message("hello"), scope));
      CO_ASSERT_TRUE(result);
      EXPECT_EQ(result->outcome.kind, PromptOutcome::Kind::Completed);
      std::size_t asks = 0;
      for (auto& f : query_filters()) asks += f.value("kinds", json()) == json({0});
      profile_asks.push_back(asks);
      prompts.push_back(agent_requests("session/prompt").back()["params"]["prompt"].dump());
      next.emplace(std::move(result->agent));
      clock.advance(10s);
    }
    co_await next->client.shutdown();
  });
  EXPECT_EQ(profile_asks, (std::vector<std::size_t>{1, 0}));
  ASSERT_EQ(prompts.size(), 2u);
  for (const auto& prompt : prompts) EXPECT_NE(prompt.find("Ada"), std::string::npos) << prompt;
}

// A turn's set-up asks the relay everything it needs at once: with every
// request held until all of them are in, the set-up of a new thread session
// in a channel the harness knows sends them all before any answer (it used
// to send one, wait for its answer, then the next: eight round trips), and
// only the profiles of people the context brought in come after.
TEST_F(PromptTurn, TheSetUpLookupsGoOutTogether) {
  context->turn_liveness = 0s;
  seed_channel("stream");
  context->channel_info_resolver.emplace(
      std::map<platform::uuid::Uuid, tw_harness::relay::DiscoveredChannel>{
          {kTaskChannel, tw_harness::relay::DiscoveredChannel{"general", "stream", std::nullopt}}},
      context->rest, clock);
  const auto someone = tw_test::seeded_keys(41);
  const auto root = tw_test::make_event(someone, 9, "the root", {{"h", kTaskChannel.to_string()}});
  relay.seed(root);
  const SessionScope scope = SessionScope::thread(kTaskChannel, root.id);
  tw_test::Fault held;
  held.method = "POST";
  held.hold = true;
  held.times = 100;
  held.body_holds = "\"kinds\"";  // the lookups, not the marks
  relay.add_fault(held);
  // The project, huddle, canvas, the thread and its count, and the batch's
  // profiles (the channel's facts are known from discovery; no core memory
  // here): as many as the pool's connections.
  context->memory = false;
  const std::size_t kFirstRound = 6;
  std::size_t in_before_answers = 0;
  std::optional<pool::PromptResult> result;
  run([&]() -> rt::Task<void> {
    auto agent = co_await start_agent(prompt_at_once());
    CO_ASSERT_TRUE(agent);
    auto exec = co_await asio::this_coro::executor;
    // Named: the coroutine refers to its captures as long as it runs.
    auto releaser = [&]() -> rt::Task<void> {
      auto lookups = [&] {
        std::size_t n = 0;
        for (const auto& r : relay.requests()) n += r.path() == "/query" || r.path() == "/count";
        return n;
      };
      EXPECT_TRUE(co_await real_wait([&] { return lookups() >= kFirstRound; }));
      in_before_answers = lookups();
      relay.clear_faults();
      relay.release_held();
    };
    auto release = rt::spawn(exec, releaser());
    auto reply = channel_message("in the thread", {{"e", root.id, "", "root"}});
    result = co_await turn(std::move(*agent), batch_of(reply, scope));
    (void)co_await release.join();
    if (result) co_await result->agent.client.shutdown();
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome.kind, PromptOutcome::Kind::Completed);
  EXPECT_EQ(in_before_answers, kFirstRound);
  // The root's author came in with the context: one more profile lookup, for them alone.
  std::vector<json> profile_reads;
  for (auto& f : query_filters())
    if (f.value("kinds", json()) == json({0})) profile_reads.push_back(f);
  ASSERT_EQ(profile_reads.size(), 2u);
  EXPECT_EQ(profile_reads[1]["authors"], json({someone.pubkey}));
  const std::string prompt = agent_requests("session/prompt").at(0)["params"]["prompt"].dump();
  EXPECT_NE(prompt.find("the root"), std::string::npos) << prompt;
}

// The thread query asks for the limit plus one replies, twice the limit plus
// one once the session has seen the root; a malformed root or a zero limit
// asks nothing.
TEST_F(PromptTurn, ThreadContextQueryLimits) {
  context->turn_liveness = 0s;
  seed_channel("stream");
  const std::string root = tw_test::make_event(human, 9, "root", {{"h", kTaskChannel.to_string()}}).id;
  struct Case {
    const char* what;
    std::string root;
    std::uint32_t limit;
    bool root_delivered;
    std::optional<int> reply_limit;  // nullopt: no thread query
  };
  const std::vector<Case> cases = {
      {"fresh thread", root, 10, false, 11},
      {"root already delivered", root, 10, true, 21},
      {"63-hex root", root.substr(1), 10, false, std::nullopt},
      {"limit 0", root, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    relay.clear_logs();
    context->context_message_limit = c.limit;
    const SessionScope scope = SessionScope::thread(kTaskChannel, c.root);
    platform::log::CaptureGuard capture;
    std::optional<pool::PromptResult> result;
    run([&]() -> rt::Task<void> {
      auto agent = co_await start_agent(prompt_at_once());
      CO_ASSERT_TRUE(agent);
      if (c.root_delivered) {
        agent->session_state.sessions[scope] = "sess-1";
        agent->session_state.delivery[scope].delivered_order.push_back(c.root);
      }
      auto reply = channel_message("in the thread", {{"e", c.root, "", "root"}});
      result = co_await turn(std::move(*agent), batch_of(reply, scope));
      if (result) co_await result->agent.client.shutdown();
    });
    ASSERT_TRUE(result) << c.what;
    std::optional<int> asked;
    for (auto& f : query_filters())
      if (f.contains("#e") && f["kinds"] == json({9, 40002}) && f["limit"] != 1) asked = f["limit"].get<int>();
    EXPECT_EQ(asked, c.reply_limit) << c.what;
    EXPECT_EQ(acp_test::logged(capture, "invalid root_event_id (expected 64 hex chars): skipping thread context fetch"),
              c.root.size() == 63)
        << c.what;
    if (c.limit == 0) {
      EXPECT_EQ(events_of("prompt_context_delivery").back().payload_value()["eventDeltaCount"], 1);
    }
  }
}

TEST_F(PromptTurn, LoneSlashCommandGoesFirstUnframed) {
  context->turn_liveness = 0s;
  seed_channel("stream");
  platform::log::CaptureGuard capture;
  std::optional<pool::PromptResult> result;
  run([&]() -> rt::Task<void> {
    auto agent = co_await start_agent(prompt_at_once());
    CO_ASSERT_TRUE(agent);
    result = co_await turn(std::move(*agent),
                           batch_of(channel_message("/compact now"), SessionScope::conversation(kTaskChannel)));
    if (result) co_await result->agent.client.shutdown();
  });
  ASSERT_TRUE(result);
  auto blocks = agent_requests("session/prompt").at(0)["params"]["prompt"];
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["text"], "/compact now");
  // The formatted prompt follows, with the event in its block.
  EXPECT_NE(blocks.dump().find("Content: /compact now"), std::string::npos) << blocks.dump();
  EXPECT_TRUE(acp_test::logged(capture, "slash-command pass-through"));
  EXPECT_EQ(reactions_added(pool::kWorkingMark), 1u);
}

// An aborted turn sends no result, yet its guards clear the marks, report
// the end once and stop the ticker.
TEST_F(PromptTurn, AbortedTurnStillClearsUp) {
  seed_channel("stream");
  const auto message = channel_message("hello");
  relay.seed(message);
  relay.seed(tw_test::make_event(agent_keys, 7, std::string(pool::kSeenMark), {{"e", message.id}}));
  bool got_result = true;
  run([&]() -> rt::Task<void> {
    auto agent = co_await start_agent(script());  // the prompt waits for a steer that never comes
    CO_ASSERT_TRUE(agent);
    auto exec = co_await asio::this_coro::executor;
    auto events = bus.subscribe();
    auto [tx, rx] = rt::unbounded_channel<pool::PromptResult>();
    auto task = rt::spawn(exec, pool::run_prompt_task(std::move(*agent), std::nullopt, "turn-1",
                                                      batch_of(message, SessionScope::conversation(kTaskChannel)),
                                                      std::nullopt, context, std::move(tx)));
    for (;;) {
      auto e = co_await events.recv();
      CO_ASSERT_TRUE(e);
      if (e->kind == "prompt_context_delivery") break;
    }
    EXPECT_TRUE(co_await real_wait([this] { return reactions_added(pool::kWorkingMark) == 1; }));
    clock.advance(1s);  // one liveness frame while the turn runs
    co_await yield_a_few();
    (void)co_await task.abort();
    got_result = (co_await rx.recv()).has_value();
    EXPECT_TRUE(co_await real_wait([this] { return stored(5).size() == 1; }));
    clock.advance(5s);
    co_await yield_a_few();
  });
  EXPECT_FALSE(got_result);
  EXPECT_EQ(turn_kinds(), (std::vector<std::string>{"turn_started", "session_config_captured", "session_resolved",
                                                    "prompt_context_delivery", "turn_liveness", "turn_completed"}));
  EXPECT_TRUE(stored(7).empty());
  EXPECT_TRUE(stored(44200).empty());
}

}  // namespace

namespace {

// The configured first message of a new channel session, and what each of
// its answers does to the turn.
TEST_F(PromptTurn, InitialMessageOutcomes) {
  context->turn_liveness = 0s;
  context->initial_message = "WELCOME";
  seed_channel("stream");
  using K = PromptOutcome::Kind;
  struct Case {
    const char* what;
    json action;                     // the answer to the initial message
    std::optional<K> ends;           // nullopt: the turn goes on to its prompt
    std::chrono::seconds idle, hard;  // the turn's limits
    std::optional<std::chrono::seconds> advance;  // moves the clock once the message was sent
    bool session_kept, others_kept;
  };
  const json usage = {{"inputTokens", 7}, {"outputTokens", 1}, {"totalTokens", 8}};
  const std::vector<Case> cases = {
      {"completes", {{"result", {{"stopReason", "end_turn"}, {"usage", usage}}}}, std::nullopt, 600s, 3600s,
       std::nullopt, true, true},
      {"agent exits", {{"exit", 1}}, K::Exited, 600s, 3600s, std::nullopt, false, false},
      {"agent error", {{"error", {{"code", -32000}, {"message", "busy"}}}}, K::Failed, 600s, 3600s, std::nullopt, false,
       true},
      {"idle timeout, cancelled", {{"steps", {{{"await", "session/cancel"}}}}, {"result", {{"stopReason", "cancelled"}}}},
       K::TimedOut, 60s, 3600s, 60s, false, true},
      {"hard timeout", {{"steps", {{{"stop_reading", true}}}}}, K::TimedOut, 600s, 100s, 100s, false, false},
  };
  const SessionScope scope = SessionScope::conversation(kTaskChannel);
  const SessionScope other = SessionScope::thread(kTaskChannel, std::string(64, 'b'));
  for (const auto& c : cases) {
    relay.clear_logs();
    fs::remove(dir / "input.log");
    context->idle_timeout = c.idle;
    context->max_turn_duration = c.hard;
    json s = script();
    s["initialize"]["protocolVersion"] = 1;  // the standing sections travel in the first message
    s["methods"]["session/prompt"] = json::array({c.action, {{"result", {{"stopReason", "end_turn"}}}}});
    std::optional<pool::PromptResult> result;
    run([&]() -> rt::Task<void> {
      auto agent = co_await start_agent(s);
      CO_ASSERT_TRUE(agent);
      agent->session_state.sessions[other] = "s-other";
      auto mover = [&]() -> rt::Task<void> {
        if (!c.advance) co_return;
        EXPECT_TRUE(co_await real_wait([&] { return !agent_requests("session/prompt").empty() && clock.sleepers() > 0; }));
        co_await yield_a_few();
        clock.advance(*c.advance);
      };
      auto moving = rt::spawn(co_await asio::this_coro::executor, mover());
      result = co_await turn(std::move(*agent), batch_of(channel_message("hi"), scope));
      (void)co_await moving.join();
      if (result) co_await result->agent.client.shutdown();
    });
    ASSERT_TRUE(result) << c.what;
    auto prompts = agent_requests("session/prompt");
    ASSERT_FALSE(prompts.empty()) << c.what;
    const std::string first = prompts[0]["params"]["prompt"][0]["text"];
    EXPECT_NE(first.find("BASE"), std::string::npos) << c.what;
    EXPECT_TRUE(first.ends_with("WELCOME")) << c.what;
    const auto& sessions = result->agent.session_state.sessions;
    EXPECT_EQ(sessions.contains(scope), c.session_kept) << c.what;
    EXPECT_EQ(sessions.contains(other), c.others_kept) << c.what;
    if (!c.ends) {
      EXPECT_EQ(result->outcome.kind, K::Completed);
      ASSERT_EQ(prompts.size(), 2u);
      EXPECT_EQ(prompts[1]["params"]["prompt"].dump().find("BASE"), std::string::npos);
      EXPECT_TRUE(result->agent.session_state.delivery.at(scope).standing_delivered);
      auto metrics = stored(44200);
      ASSERT_EQ(metrics.size(), 1u);
      auto plain = nostr::nip44::decrypt(owner.secret, *nostr::PublicKey::from_hex(agent_keys.pubkey), metrics[0].content);
      ASSERT_TRUE(plain);
      EXPECT_EQ(json::parse(*plain)["turnId"], "turn-1:initial");
      continue;
    }
    EXPECT_EQ(result->outcome.kind, *c.ends) << c.what;
    EXPECT_EQ(prompts.size(), 1u) << c.what;
    EXPECT_TRUE(result->batch) << c.what;
    if (c.hard == 100s) {
      EXPECT_EQ(result->outcome.timeout, PromptOutcome::Timeout::Hard);
      EXPECT_FALSE(result->outcome.recently_active);
    } else if (*c.ends == K::TimedOut) {
      EXPECT_EQ(result->outcome.timeout, PromptOutcome::Timeout::Idle);
    }
  }
}

}  // namespace
