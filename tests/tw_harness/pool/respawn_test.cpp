// The crash circuit, the respawn guard, the lazy pool's lifecycle and the
// pooled agent's bookkeeping, on a manual clock.
#include <gtest/gtest.h>

#include "../acp/memory_agent.hpp"
#include "../acp/test_util.hpp"
#include "platform/log.hpp"
#include "tw_harness/pool/lifecycle.hpp"
#include "tw_harness/pool/respawn.hpp"

namespace {

using namespace std::chrono_literals;
using tw_harness::acp::json;
using tw_harness::pool::OwnedAgent;
using tw_harness::pool::RespawnDecision;
using tw_harness::pool::RespawnResult;
using tw_harness::pool::SlotCircuit;
namespace asio = boost::asio;
namespace rt = platform::rt;
using acp_test::logged;

// Keeps only the client end. This function's hold on the peer end ends at the return, so tests
// built on this helper cannot script replies from the agent.
OwnedAgent memory_agent(const asio::any_io_executor& ex, rt::Clock& clock, std::uint32_t index,
                        std::string name = "fake") {
  auto [client, agent] = acp_test::memory_client(ex, clock);
  return OwnedAgent{.client = std::move(client), .name = std::move(name), .index = index};
}

TEST(SlotCircuit, BackoffOpenAndProbe) {
  rt::ManualClock clock;
  SlotCircuit circuit;
  // The range is half open, like the jitter: a base delay of 1 s must land in [0.8, 1.2) and one
  // of 2 s in [1.6, 2.4). A decision of any other kind fails whatever its delay.
  auto in = [](const RespawnDecision& d, double lo, double hi) {
    const double s = std::chrono::duration<double>(d.delay).count();
    return d.kind == RespawnDecision::Kind::Backoff && s >= lo && s < hi;
  };
  auto first = circuit.record_crash(clock);
  EXPECT_TRUE(in(first, 0.8, 1.2));
  clock.advance(10s);
  EXPECT_TRUE(in(circuit.record_crash(clock), 1.6, 2.4));
  // The first crash still counts at this distance, so this is the third in one window, and the
  // third opens the circuit instead of doubling the delay again.
  clock.advance(40s);  // 50 s after the first
  auto third = circuit.record_crash(clock);
  EXPECT_EQ(third.kind, RespawnDecision::Kind::Open);
  EXPECT_EQ(circuit.open_until(), clock.now() + 300s);
  const auto opened = clock.now();
  // A crash during the open period must not push its end back. Were the 300 s restarted here, the
  // circuit would stay open until 400 s after opening and the probe at 301 s would be refused.
  clock.advance(100s);
  EXPECT_EQ(circuit.record_crash(clock).kind, RespawnDecision::Kind::Open);  // still open
  clock.set(opened + 301s);
  // The first crash after the open period gets a single immediate attempt, with neither backoff
  // nor jitter.
  auto probe = circuit.record_crash(clock);
  EXPECT_EQ(probe.kind, RespawnDecision::Kind::HalfOpenProbe);
  EXPECT_EQ(probe.delay, 0ns);
  // Only the probe's crash and this one fall within the last minute, too few to open the circuit
  // by count. It reopens because the probe failed.
  clock.advance(5s);
  EXPECT_EQ(circuit.record_crash(clock).kind, RespawnDecision::Kind::Open);

  // A crash 61 s after the only earlier one is the first of its window.
  SlotCircuit fresh;
  fresh.record_crash(clock);
  clock.advance(61s);
  EXPECT_TRUE(in(fresh.record_crash(clock), 0.8, 1.2));
  // The expired crash is removed from the record, not just skipped in the count, so the history
  // does not grow with old crashes.
  EXPECT_EQ(fresh.crashes().size(), 1u);
}

// The factor is 0.8 plus 0.4 times the fraction of the current second: .0 gives 0.8, .5 gives 1.0,
// and the last nanosecond gives just under 1.2. Whole seconds have no influence.
TEST(SlotCircuit, JitterFromTheWallClocksFraction) {
  using std::chrono::system_clock;
  EXPECT_DOUBLE_EQ(tw_harness::pool::circuit_jitter(system_clock::time_point(5s)), 0.8);
  EXPECT_DOUBLE_EQ(tw_harness::pool::circuit_jitter(system_clock::time_point(5s + 500ms)), 1.0);
  EXPECT_NEAR(tw_harness::pool::circuit_jitter(system_clock::time_point(5s + 999'999'999ns)), 1.2, 1e-8);
  // A time before the epoch must not pull the factor below its lower bound.
  EXPECT_DOUBLE_EQ(tw_harness::pool::circuit_jitter(system_clock::time_point(-3s)), 0.8);
}

// Tasks started on this io_context make no progress until a test polls or runs it, so each test
// decides how far a respawn gets.
class Respawn : public ::testing::Test {
 protected:
  asio::io_context io;
  rt::ManualClock clock;
  tw_harness::pool::RespawnSettings settings() {
    tw_harness::pool::RespawnSettings s;
    // The path does not exist, so an attempt that gets past its backoff fails at the launch and
    // starts no real process.
    s.agent_command = "/nonexistent/agent";
    s.client_options.clock = &clock;
    return s;
  }
};

TEST_F(Respawn, OpenCircuitStartsNothing) {
  platform::log::CaptureGuard capture;
  SlotCircuit circuit;
  auto [tx, rx] = rt::channel<RespawnResult>(2);
  rt::TaskSet<void> background(io.get_executor());
  // Two crashes at the same instant are recorded beforehand; the one spawn_respawn_task records
  // itself is then the third and opens the circuit.
  for (int i = 0; i < 2; ++i) circuit.record_crash(clock);
  EXPECT_FALSE(tw_harness::pool::spawn_respawn_task(memory_agent(io.get_executor(), clock, 1), settings(), circuit, tx,
                                                    background, std::nullopt));
  EXPECT_TRUE(logged(capture, "circuit open: not respawning"));
  EXPECT_TRUE(background.empty());
  // A refused respawn must leave the flag down, since no task exists that could ever finish and
  // clear it.
  EXPECT_FALSE(circuit.respawn_pending);
}

TEST_F(Respawn, TaskAbortedInItsBackoffStillReports) {
  platform::log::CaptureGuard capture;
  SlotCircuit circuit;
  auto [tx, rx] = rt::channel<RespawnResult>(2);
  rt::TaskSet<void> background(io.get_executor());
  EXPECT_TRUE(tw_harness::pool::spawn_respawn_task(memory_agent(io.get_executor(), clock, 3), settings(), circuit, tx,
                                                   background, std::nullopt));
  EXPECT_TRUE(circuit.respawn_pending);
  io.poll();  // the task shuts the dead agent down and sleeps
  // The manual clock has not moved, so the task is parked in its first backoff of about 1 s, and
  // the abort below hits it before any spawn attempt.
  EXPECT_EQ(clock.sleepers(), 1u);
  // abort_all is a coroutine: nothing is cancelled until io runs again, which also lets the task
  // unwind and send its result.
  asio::co_spawn(io, background.abort_all(), asio::detached);
  io.run();
  auto result = rx.try_recv();
  ASSERT_TRUE(result);
  // The result carries the index of the dead agent, so the receiver can tell which slot is still
  // without one.
  EXPECT_EQ(result->slot, 3u);
  ASSERT_FALSE(result->result);
  EXPECT_EQ(result->result.error(), "respawn task panicked or was cancelled");
  EXPECT_TRUE(logged(capture, "respawn task exited without sending result: sending failure"));
}

TEST_F(Respawn, FailedSpawnIsReportedAndAFullChannelIsLogged) {
  platform::log::CaptureGuard capture;
  SlotCircuit circuit;
  auto [tx, rx] = rt::channel<RespawnResult>(1);
  rt::TaskSet<void> background(io.get_executor());
  ASSERT_TRUE(tw_harness::pool::spawn_respawn_task(memory_agent(io.get_executor(), clock, 0), settings(), circuit, tx,
                                                   background, std::nullopt));
  // The backoff sleeps on the manual clock, so a plain io.run() would never get through it; the
  // clock has to be moved along with the loop.
  rt::run_auto_advance(io, clock);
  auto result = rx.try_recv();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->result.error(), "failed to spawn agent: IO error: No such file or directory (os error 2)");

  // The channel is full now: the next result is logged and released.
  (void)tx.try_send(RespawnResult{9, std::unexpected(std::string("occupying"))});
  // Moves the earlier crash out of the window, so the second respawn starts again from the first
  // backoff step.
  clock.advance(120s);
  ASSERT_TRUE(tw_harness::pool::spawn_respawn_task(memory_agent(io.get_executor(), clock, 0), settings(), circuit, tx,
                                                   background, std::nullopt));
  rt::run_auto_advance(io, clock);
  EXPECT_TRUE(logged(capture, "respawn result channel full or closed: no available capacity"));
  // A result lost to a full channel has already been accounted for in the log, so the guard for
  // tasks that exit silently must not report a second failure.
  EXPECT_FALSE(logged(capture, "respawn task exited without sending result: sending failure"));
}

TEST(PoolLifecycle, CompleteWake) {
  using namespace tw_harness::pool_lifecycle;
  const TimePoint now{};
  struct Case {
    std::uint32_t attempt;
    std::chrono::seconds retry;
  };
  // The retry delay starts at 5 s and doubles from attempt 2 on: attempt 6 waits 5 * 2^5 = 160 s,
  // and attempt 7 would wait 320 s but is capped at 300 s. Attempt 0 counts as attempt 1, and the
  // huge attempt shows that the doubling does not overflow.
  for (const Case& c : std::vector<Case>{{0, 5s}, {1, 5s}, {2, 10s}, {3, 20s}, {6, 160s}, {7, 300s}, {4000000000u, 300s}}) {
    PoolLifecycle<int> lifecycle(Waking{c.attempt});
    auto r = lifecycle.complete_wake(c.attempt, std::unexpected(std::string("boom")), now);
    ASSERT_TRUE(r);
    const auto* failed = std::get_if<Failed>(&lifecycle.state());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->retry_at - now, c.retry) << c.attempt;
    EXPECT_EQ(failed->error, "boom");
  }
  PoolLifecycle<int> waking(Waking{2});
  // A result from another attempt is refused and leaves the state untouched, so the matching
  // result can still complete the wake below.
  EXPECT_EQ(waking.complete_wake(3, 7, now).error(), "wake result attempt did not match Waking attempt");
  EXPECT_TRUE(std::holds_alternative<Waking>(waking.state()));
  EXPECT_TRUE(waking.complete_wake(2, 7, now));
  EXPECT_EQ(std::get<Ready<int>>(waking.state()).pool, 7);
  PoolLifecycle<int> asleep;
  EXPECT_EQ(asleep.complete_wake(1, 7, now).error(), "wake completed while lifecycle was not Waking");
}

TEST(PooledAgent, NamesVersionsAndSystemPromptSupport) {
  using tw_harness::pool::normalized_agent_name;
  struct NameCase {
    const char* result;
    const char* name;
  };
  // Names are trimmed and only ASCII letters are lowercased, so the leading letter of the second
  // case keeps its capital. serverInfo is consulted only when agentInfo is absent: an agentInfo
  // that is null or has no name yields "unknown" even beside a usable serverInfo.
  for (const NameCase& c : std::vector<NameCase>{
           {R"({"agentInfo":{"name":"  Goose "}})", "goose"},
           {R"({"agentInfo":{"name":"ÄgentX"}})", "Ägentx"},
           {R"({"agentInfo":{"version":"1"},"serverInfo":{"name":"srv"}})", "unknown"},
           {R"({"serverInfo":{"name":"Srv"}})", "srv"},
           {R"({"agentInfo":null,"serverInfo":{"name":"srv"}})", "unknown"},
           {R"({})", "unknown"}}) {
    EXPECT_EQ(normalized_agent_name(json::parse(c.result)), c.name) << c.result;
  }
  struct VersionCase {
    const char* result;
    std::uint32_t version;
  };
  // A missing, negative, fractional or string version falls back to 1. An integer too large for 32
  // bits keeps its low bits: 4294967298 is 2^32 + 2 and gives 2.
  for (const VersionCase& c : std::vector<VersionCase>{{R"({"protocolVersion":2})", 2},
                                                       {R"({})", 1},
                                                       {R"({"protocolVersion":-1})", 1},
                                                       {R"({"protocolVersion":1.5})", 1},
                                                       {R"({"protocolVersion":"2"})", 1},
                                                       {R"({"protocolVersion":4294967298})", 2}}) {
    EXPECT_EQ(tw_harness::pool::protocol_version_of(json::parse(c.result)), c.version) << c.result;
  }
  EXPECT_EQ(tw_harness::pool::extract_auth_methods(json::parse(R"({"authMethods":[{"id":"a"}]})")).size(), 1u);
  // An authMethods value that is not an array counts as no methods and raises no error.
  EXPECT_TRUE(tw_harness::pool::extract_auth_methods(json::parse(R"({"authMethods":{"id":"a"}})")).empty());

  asio::io_context io;
  rt::ManualClock clock;
  using tw_harness::pool::GooseSystemPrompt;
  struct SupportCase {
    std::string name;
    GooseSystemPrompt goose;
    std::uint32_t version;
    bool supported;
  };
  // For "goose" only the learnt answer counts, so NotLearnt is unsupported even at version 2 and
  // Yes is enough at version 1. Other names ignore that field and need version 2, except the
  // claude-agent-acp name, which is supported at version 1.
  for (const SupportCase& c : std::vector<SupportCase>{
           {"@agentclientprotocol/claude-agent-acp", GooseSystemPrompt::NotLearnt, 1, true},
           {"goose", GooseSystemPrompt::NotLearnt, 2, false},
           {"goose", GooseSystemPrompt::No, 2, false},
           {"goose", GooseSystemPrompt::Yes, 1, true},
           {"other", GooseSystemPrompt::Yes, 1, false},
           {"other", GooseSystemPrompt::NotLearnt, 2, true}}) {
    OwnedAgent agent = memory_agent(io.get_executor(), clock, 0, c.name);
    agent.goose_system_prompt = c.goose;
    agent.protocol_version = c.version;
    EXPECT_EQ(agent.has_system_prompt_support(), c.supported) << c.name;
  }
}

TEST(PooledAgent, SessionStateInvalidation) {
  using tw_harness::pool::SessionState;
  using tw_harness::scope::SessionScope;
  const auto a = *platform::uuid::Uuid::parse("11111111-1111-1111-1111-111111111111");
  const auto b = *platform::uuid::Uuid::parse("22222222-2222-2222-2222-222222222222");
  const SessionScope conv = SessionScope::conversation(a);
  const SessionScope thread = SessionScope::thread(a, std::string(64, 'f'));
  const SessionScope other = SessionScope::conversation(b);
  SessionState state;
  // The thread scope gets a turn count, a generation and a delivery record but no session, to show
  // that bookkeeping is cleared for scopes without one.
  state.sessions = {{conv, "s1"}, {other, "s3"}};
  state.turn_counts = {{thread, 2}};
  state.owner_generations = {{conv, 1}, {thread, 2}, {other, 3}};
  state.mark_scope_delivery_success(thread, true, {"e1"});
  // Returns the number of sessions dropped, not of scopes touched: both the conversation and the
  // thread of this channel are cleared, but only the conversation had a session.
  EXPECT_EQ(state.invalidate_channel(a), 1u);
  EXPECT_EQ(state.sessions.size(), 1u);
  EXPECT_TRUE(state.turn_counts.empty());
  EXPECT_TRUE(state.delivery.empty());
  EXPECT_EQ(state.owner_generations.size(), 1u);
  state.heartbeat_session = "hb";
  state.heartbeat_turns = 4;
  // The heartbeat session belongs to no scope, so it has its own source; dropping it resets its
  // turn count and leaves the other channel's session alone.
  state.invalidate(tw_harness::pool::HeartbeatSource{});
  EXPECT_FALSE(state.heartbeat_session);
  EXPECT_EQ(state.heartbeat_turns, 0u);
  EXPECT_EQ(state.sessions.size(), 1u);
  EXPECT_EQ(tw_harness::pool::ControlSignal::switch_model("m", "r").debug_string(),
            R"(SwitchModel { model_id: "m", request_id: Some("r") })");
}

}  // namespace
