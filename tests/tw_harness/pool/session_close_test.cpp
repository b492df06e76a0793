// Closing dropped sessions, with in-memory agents on a manual clock: which
// drops are kept for a close, the least recently used session a new one
// displaces, idle thread sessions, and the closes an idle agent's task sends.
#include <gtest/gtest.h>

#include "pool_fixture.hpp"
#include "tw_harness/pool/session_close.hpp"

namespace {

using namespace std::chrono_literals;
using acp_test::logged;
using nlohmann::json;
using tw_harness::pool::AgentPool;
using tw_harness::pool::OwnedAgent;
using tw_harness::pool::PromptOutcome;
using tw_harness::pool::SessionState;
using tw_harness::scope::SessionScope;
namespace asio = boost::asio;
namespace pool = tw_harness::pool;
namespace rt = platform::rt;

const auto kCloseChannel = *platform::uuid::Uuid::parse("33333333-3333-3333-3333-333333333333");
const auto kCloseOther = *platform::uuid::Uuid::parse("44444444-4444-4444-4444-444444444444");
const SessionScope kCloseConv = SessionScope::conversation(kCloseChannel);
const SessionScope kCloseOtherConv = SessionScope::conversation(kCloseOther);

// The thread scope of root number i (64 hex characters).
SessionScope close_thread(std::size_t i) {
  std::string root = std::to_string(i);
  return SessionScope::thread(kCloseChannel, std::string(64 - root.size(), '0') + root);
}

class SessionClose : public pool_test::PoolFixture {
 protected:
  // An agent of `slot` that advertised session/close (or did not).
  OwnedAgent closing_agent(std::uint32_t slot, bool close = true) {
    OwnedAgent a = agent(slot);
    a.session_state.close_dropped = close;
    return a;
  }
  // `n` thread sessions "t<i>", the i-th last used i minutes after `base`.
  static void threads(SessionState& state, std::size_t n, rt::Clock::time_point base) {
    for (std::size_t i = 0; i < n; ++i) {
      state.sessions[close_thread(i)] = "t" + std::to_string(i);
      state.last_used[close_thread(i)] = base + std::chrono::minutes(i);
    }
  }
};

// Every way a session is dropped keeps its id for a close on an agent that
// advertised close, and on no other; a dead agent's sessions are not closed.
TEST_F(SessionClose, DropsAreKeptForACloseOnlyWhenTheAgentCloses) {
  for (const bool close : {true, false}) {
    SessionState state;
    state.close_dropped = close;
    state.sessions = {{kCloseConv, "c"}, {close_thread(1), "t1"}, {kCloseOtherConv, "o"}};
    state.heartbeat_session = "hb";
    state.invalidate(kCloseOtherConv);
    state.invalidate(pool::HeartbeatSource{});
    state.invalidate(pool::SessionClosesSource{});  // no session of its own
    EXPECT_EQ(state.invalidate_channel(kCloseChannel), 2u);
    state.invalidate_scope(kCloseConv);  // already gone: nothing more to close
    state.drop_unrecorded("half-made");
    const std::vector<std::string> all = {"o", "hb", "c", "t1", "half-made"};
    EXPECT_EQ(state.dropped, close ? all : std::vector<std::string>{}) << close;
    state.sessions[kCloseConv] = "c2";
    state.invalidate_all();
    EXPECT_TRUE(state.dropped.empty());
    EXPECT_TRUE(state.sessions.empty());
  }

  // A session whose ownership moved while its agent was out is closed too.
  AgentPool p = pool_of(0);
  OwnedAgent out = closing_agent(0);
  out.session_state.sessions[kCloseConv] = "stale";
  p.return_agent(std::move(out));
  EXPECT_EQ(p.slots[0]->session_state.dropped, std::vector<std::string>{"stale"});
}

// A new thread session past 32 displaces the least recently used thread
// session, never a channel's; an agent that cannot close keeps them all.
TEST_F(SessionClose, ThreadLimitDropsTheLeastRecentlyUsedThread) {
  platform::log::CaptureGuard capture;
  const auto base = clock.now();
  for (const bool close : {true, false}) {
    OwnedAgent a = closing_agent(0, close);
    threads(a.session_state, 32, base);
    // The thread used first is used again last; the channel is the oldest.
    a.session_state.last_used[close_thread(0)] = base + 1h;
    a.session_state.sessions[kCloseConv] = "c";
    a.session_state.last_used[kCloseConv] = base - 1h;
    pool::make_room_for_thread_session(a);
    if (!close) {
      EXPECT_EQ(a.session_state.sessions.size(), 33u);
      EXPECT_TRUE(a.session_state.dropped.empty());
      continue;
    }
    EXPECT_EQ(a.session_state.dropped, std::vector<std::string>{"t1"});
    EXPECT_EQ(a.session_state.sessions.size(), 32u);
    EXPECT_TRUE(a.session_state.sessions.contains(kCloseConv));
    EXPECT_FALSE(a.session_state.last_used.contains(close_thread(1)));
    EXPECT_TRUE(logged(capture, "thread session limit reached: closing the least recently used thread session"));
    // 31 threads left: room for one more without closing.
    pool::make_room_for_thread_session(a);
    EXPECT_EQ(a.session_state.dropped.size(), 1u);
  }
}

// At the agent's own limit any scope's session may go: the least recently
// used, a session no turn ended in yet counting as older than all.
TEST_F(SessionClose, LeastRecentlyUsedOfAnyScope) {
  const auto base = clock.now();
  OwnedAgent a = closing_agent(0);
  EXPECT_FALSE(pool::drop_least_recently_used(a, false, "why"));
  threads(a.session_state, 2, base);
  a.session_state.sessions[kCloseConv] = "c";
  a.session_state.last_used[kCloseConv] = base - 1min;
  a.session_state.sessions[kCloseOtherConv] = "unstamped";
  EXPECT_EQ(pool::drop_least_recently_used(a, false, "why"), kCloseOtherConv);
  EXPECT_EQ(pool::drop_least_recently_used(a, false, "why"), kCloseConv);
  EXPECT_EQ(pool::drop_least_recently_used(a, true, "why"), close_thread(0));
  EXPECT_EQ(a.session_state.dropped, (std::vector<std::string>{"unstamped", "c", "t0"}));

  using tw_harness::acp::AcpError;
  EXPECT_TRUE(pool::is_session_limit_error(AcpError::agent_reported("session/new: max sessions reached", -32602)));
  EXPECT_FALSE(pool::is_session_limit_error(AcpError::agent_reported("session/new: bad cwd", -32602)));
  EXPECT_FALSE(pool::is_session_limit_error(AcpError::protocol("max sessions reached")));
}

// Idle thread sessions of idle agents go after an hour on the clock: the
// deadline names the first, each is dropped at its hour and no sooner, its
// ownership ends with it; channels, busy agents and agents that cannot close
// keep theirs.
TEST_F(SessionClose, IdleThreadSessionsGoAfterAnHour) {
  platform::log::CaptureGuard capture;
  AgentPool p = AgentPool::from_slots(io.get_executor(), {});
  p.slots.emplace_back(closing_agent(0));
  p.slots.emplace_back(closing_agent(1, false));
  p.slots.emplace_back(closing_agent(2));
  const auto base = clock.now();
  for (std::uint32_t slot : {0u, 1u, 2u}) {
    threads(p.slots[slot]->session_state, 2, base);  // used at base and base + 1 min
    p.slots[slot]->session_state.sessions[kCloseConv] = "c";
    p.slots[slot]->session_state.last_used[kCloseConv] = base;
  }
  p.claim_scope(*p.slots[0], close_thread(0));
  p.claim_scope(*p.slots[2], close_thread(1));  // another agent owns it
  running(p, 2, std::nullopt);               // agent 2 is out on a turn
  const auto limit = std::chrono::nanoseconds(pool::kThreadSessionIdleLimit);

  EXPECT_EQ(pool::next_idle_thread_session_deadline(p, limit), base + 1h);
  EXPECT_EQ(pool::drop_idle_thread_sessions(p, base + 1h - 1ms, limit), 0u);
  EXPECT_EQ(pool::drop_idle_thread_sessions(p, base + 1h, limit), 1u);
  EXPECT_EQ(p.slots[0]->session_state.dropped, std::vector<std::string>{"t0"});
  EXPECT_FALSE(p.scope_owners().contains(close_thread(0)));
  EXPECT_TRUE(logged(capture, "closing idle thread session"));
  EXPECT_EQ(pool::next_idle_thread_session_deadline(p, limit), base + 1h + 1min);
  EXPECT_EQ(pool::drop_idle_thread_sessions(p, base + 3h, limit), 1u);
  EXPECT_EQ(p.slots[0]->session_state.dropped, (std::vector<std::string>{"t0", "t1"}));
  EXPECT_TRUE(p.scope_owners().contains(close_thread(1)));
  EXPECT_EQ(p.slots[0]->session_state.sessions.size(), 1u);  // the channel's
  EXPECT_EQ(p.slots[1]->session_state.sessions.size(), 3u);
  EXPECT_FALSE(pool::next_idle_thread_session_deadline(p, limit));
}

// The closes go out one after the other; a refusal is forgotten and the next
// one sent, a close left unanswered is given up after its time limit with
// the rest. An idle agent's task hands it back as a result of its own.
TEST_F(SessionClose, CloseTaskSendsTheClosesAndHandsTheAgentBack) {
  platform::log::CaptureGuard capture;
  run([&]() -> asio::awaitable<void> {
    AgentPool p = pool_of(0);
    p.slots.emplace_back(closing_agent(0));
    p.slots.emplace_back(closing_agent(1));  // nothing dropped: stays
    p.slots[0]->session_state.dropped = {"a", "b", "c", "d", "e"};
    auto peer = peers[0];
    std::vector<std::string> asked;
    agent_script([peer, &asked]() -> asio::awaitable<void> {
      for (const char* answer : {R"({"result":{}})", R"({"error":{"code":-32002,"message":"gone"}})",
                                 R"({"error":{"code":-32603,"message":"busy"}})", ""}) {
        json request = co_await peer->next();
        asked.push_back(request["params"]["sessionId"].get<std::string>());
        EXPECT_EQ(request["method"], "session/close");
        if (!*answer) break;  // the fourth is never answered
        json reply = json::parse(answer);
        reply["jsonrpc"] = "2.0";
        reply["id"] = request["id"];
        peer->say(reply);
      }
    });
    EXPECT_EQ(pool::start_session_closes(p), 1u);
    EXPECT_FALSE(p.slots[0]);
    EXPECT_TRUE(p.slots[1]);
    CO_ASSERT_EQ(p.task_meta.size(), 1u);
    EXPECT_TRUE(p.task_meta.begin()->second.closes_sessions);
    EXPECT_EQ(p.task_meta.begin()->second.slot, 0u);
    auto result = co_await p.result_rx.recv();
    CO_ASSERT_TRUE(result);
    EXPECT_EQ(result->source, pool::PromptSource(pool::SessionClosesSource{}));
    EXPECT_EQ(result->outcome.kind, PromptOutcome::Kind::Completed);
    EXPECT_TRUE(result->agent.session_state.dropped.empty());
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(logged(capture, "closed session a"));
    EXPECT_TRUE(logged(capture, "closed session b"));
    EXPECT_TRUE(logged(capture, "session/close for c refused: Agent reported error (code -32603): busy: forgetting "
                                "the session"));
    EXPECT_TRUE(logged(capture, "session/close for d failed: Request timeout: agent did not respond within 10s: "
                                "forgetting it and 1 more"));
  });
}

// An agent that ends while its sessions are closed comes back as exited.
TEST_F(SessionClose, CloseTaskOfAnAgentThatEnded) {
  run([&]() -> asio::awaitable<void> {
    AgentPool p = pool_of(0);
    p.slots.emplace_back(closing_agent(0));
    p.slots[0]->session_state.dropped = {"a", "b"};
    p.slots[0]->session_state.sessions[kCloseConv] = "c";
    peers[0]->close_stdout();
    EXPECT_EQ(pool::start_session_closes(p), 1u);
    auto result = co_await p.result_rx.recv();
    CO_ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome.kind, PromptOutcome::Kind::Exited);
    EXPECT_TRUE(result->agent.session_state.sessions.empty());
    EXPECT_EQ(peers[0]->drain().size(), 1u);  // the first close, then nothing
  });
}

// However a session ends, what the harness keeps for it goes with it: the
// pool's owner entry, the agent's per-scope records and the usage baselines
// of its client. After N sessions made and ended, what is held does not grow
// with N (the thread limit's closes keep at most that many).
TEST_F(SessionClose, EndedSessionsLeaveNothingBehind) {
  platform::log::CaptureGuard capture;
  struct Case {
    const char* name;
    std::size_t kept;  // sessions that stay live
    std::function<void(AgentPool&, const SessionScope&)> end;
  };
  const auto now = clock.now();
  const Case cases[] = {
      {"rotated", 0, [](AgentPool& p, const SessionScope& s) { p.slots[0]->session_state.invalidate(s); }},
      {"closed as least recently used", pool::kMaxThreadSessions - 1,
       [](AgentPool& p, const SessionScope&) { pool::make_room_for_thread_session(*p.slots[0]); }},
      {"idle an hour", 0,
       [&](AgentPool& p, const SessionScope&) {
         pool::drop_idle_thread_sessions(p, now + 2h, pool::kThreadSessionIdleLimit);
       }},
      {"invalidated by the owner", 0, [](AgentPool& p, const SessionScope& s) { p.invalidate_scope_session(s); }},
      {"channel left", 0, [](AgentPool& p, const SessionScope&) { p.invalidate_channel_sessions(kCloseChannel); }},
      {"moved to another agent", 0,
       [](AgentPool& p, const SessionScope& s) {
         OwnedAgent out = std::move(*p.slots[0]);
         p.slots[0].reset();
         p.claim_scope(*p.slots[1], s);  // no session there: released when it comes back
         p.return_agent(std::move(out));
         OwnedAgent other = std::move(*p.slots[1]);
         p.slots[1].reset();
         p.return_agent(std::move(other));
       }},
      {"agent replaced", 0,
       [&](AgentPool& p, const SessionScope&) {
         p.slots[0].reset();  // its state went with it, as with an aborted turn
         p.return_agent(closing_agent(0));
       }},
  };
  for (const auto& c : cases) {
    AgentPool p = pool_of(0);
    p.slots.emplace_back(closing_agent(0));
    p.slots.emplace_back(closing_agent(1));
    for (std::size_t n = 0; n < 100; ++n) {
      const SessionScope scope = close_thread(n);
      OwnedAgent& a = *p.slots[0];
      const std::string session = "s" + std::to_string(n);
      p.claim_scope(a, scope);
      a.session_state.sessions[scope] = session;
      a.client.notify_session_spawned(session);
      a.session_state.turn_counts[scope] = 1;
      a.session_state.last_used[scope] = now + std::chrono::seconds(n);
      a.session_state.mark_scope_delivery_success(scope, true, {"event-" + std::to_string(n)});
      c.end(p, scope);
      p.slots[0]->session_state.dropped.clear();  // as the closes take them
    }
    const SessionState& state = p.slots[0]->session_state;
    const auto& usage = *p.slots[0]->client.usage_trackers();
    for (const std::size_t held : {p.scope_owners().size(), state.sessions.size(), state.owner_generations.size(),
                                   state.turn_counts.size(), state.last_used.size(), state.delivery.size(),
                                   usage.goose.baseline_count(), usage.standard.baseline_count()}) {
      EXPECT_EQ(held, c.kept) << c.name;
    }
    EXPECT_TRUE(p.slots[1]->session_state.owner_generations.empty()) << c.name;
  }
}

// The owner of a thread lets its session go during a turn on another
// thread (the least recently used, closed to make room): the thread has no
// owner at once, and its next mention is held for nobody.
TEST_F(SessionClose, ThreadWhoseSessionWentDuringItsOwnersTurnIsNotHeld) {
  AgentPool p = pool_of(0);
  p.slots.emplace_back(closing_agent(0));
  p.slots.emplace_back(closing_agent(1));
  const SessionScope old_thread = close_thread(1);
  p.claim_scope(*p.slots[0], old_thread);
  p.slots[0]->session_state.sessions[old_thread] = "old";
  // Agent 0 goes out on a turn in another thread.
  OwnedAgent out = std::move(*p.slots[0]);
  p.slots[0].reset();
  p.claim_scope(out, close_thread(2));
  p.task_meta.emplace(rt::TaskId{}, pool::TaskMeta{.scope = close_thread(2), .slot = 0});
  EXPECT_EQ(p.hold_decision(old_thread, clock.now(), 10s).kind, pool::HoldDecision::Kind::Hold);
  ASSERT_EQ(pool::drop_least_recently_used(out, true, "making room"), old_thread);
  EXPECT_EQ(p.hold_decision(old_thread, clock.now(), 10s).kind, pool::HoldDecision::Kind::NotHeld);
  EXPECT_FALSE(p.scope_owners().contains(old_thread));
  EXPECT_TRUE(p.held_scopes.empty());
  EXPECT_TRUE(p.scope_owners().contains(close_thread(2)));
}

}  // namespace
