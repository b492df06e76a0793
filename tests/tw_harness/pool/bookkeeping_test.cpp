// Turn bookkeeping: labels, stop-reason lines, the receipt line, delivery
// records and what a control signal means for the result.
#include <gtest/gtest.h>

#include "../acp/memory_agent.hpp"
#include "../acp/test_util.hpp"
#include "platform/log.hpp"
#include "tw_harness/pool/bookkeeping.hpp"

namespace {

namespace pool = tw_harness::pool;
using pool::ControlSignal;
using pool::PromptOutcome;
using tw_harness::acp::AcpError;
using tw_harness::acp::StopReason;
using tw_harness::scope::SessionScope;
using namespace std::chrono_literals;

// Parsed once at start-up and dereferenced at once, so the literal has to stay a valid UUID. The
// expected labels below repeat it in full.
const auto kBookkeepingChannel = *platform::uuid::Uuid::parse("11111111-1111-1111-1111-111111111111");
// 16 + 48 = 64 characters. The start is not uniform, so the shortened form in a thread label,
// abcdef01, can be recognised as its first eight.
const std::string kBookkeepingRoot = "abcdef0123456789" + std::string(48, '0');

// Keeps the records of one log target, in the order they were logged, so that the exact comparison
// below is not upset by lines from elsewhere.
std::vector<std::pair<platform::log::Level, std::string>> lines(const platform::log::CaptureGuard& guard) {
  std::vector<std::pair<platform::log::Level, std::string>> out;
  for (const auto& r : guard.records())
    if (r.target == "pool::prompt") out.emplace_back(r.level, r.message);
  return out;
}

// A thread's label shows the first eight characters of its root, while a conversation has no root
// to show.
TEST(Bookkeeping, LabelsAndStopLines) {
  EXPECT_EQ(pool::prompt_label(pool::HeartbeatSource{}), "heartbeat");
  EXPECT_EQ(pool::prompt_label(SessionScope::thread(kBookkeepingChannel, kBookkeepingRoot)),
            "channel 11111111-1111-1111-1111-111111111111 (thread:abcdef01)");
  EXPECT_EQ(pool::prompt_label(SessionScope::conversation(kBookkeepingChannel)),
            "channel 11111111-1111-1111-1111-111111111111 (conversation)");
  using L = platform::log::Level;
  // Each row holds the reason, the log level, the exact line and the metric code. Codes are not
  // unique: a refusal and the turn request limit both give 4.
  const std::vector<std::tuple<StopReason, L, std::string, std::uint8_t>> cases = {
      {StopReason::EndTurn, L::info, "turn complete for heartbeat: end_turn", 0},
      {StopReason::Cancelled, L::warn, "turn cancelled for heartbeat", 2},
      {StopReason::MaxTokens, L::warn, "turn hit max_tokens for heartbeat: session will be rotated", 1},
      {StopReason::MaxTurnRequests, L::warn, "turn hit max_turn_requests for heartbeat: session will be rotated", 4},
      {StopReason::Refusal, L::warn, "turn refused for heartbeat", 4},
  };
  for (const auto& [reason, level, text, code] : cases) {
    // A new capture for each row, so that the comparison sees just the one line this reason logs.
    platform::log::CaptureGuard guard;
    pool::log_stop_reason(pool::HeartbeatSource{}, reason);
    EXPECT_EQ(lines(guard), (std::vector<std::pair<L, std::string>>{{level, text}}));
    EXPECT_EQ(pool::metric_stop_code(reason), code) << text;
  }
  // The ids come out sorted whatever order they are written in here, which keeps the line the same
  // for the same set of events.
  EXPECT_EQ(pool::delivery_receipt_line(kBookkeepingChannel, {"c", "a", "b"}),
            "turn delivered Tarnwick events for channel 11111111-1111-1111-1111-111111111111: a,b,c");
  EXPECT_EQ(pool::delivery_receipt_line(kBookkeepingChannel, {}),
            "turn delivered Tarnwick events for channel 11111111-1111-1111-1111-111111111111: ");
}

class Delivery : public acp_test::ManualClockTest {
 protected:
  // The other end of the connection is dropped, because these tests only change the agent's
  // session state and never send it a prompt.
  pool::OwnedAgent agent() {
    auto [client, peer] = acp_test::memory_client(io.get_executor(), clock);
    return pool::OwnedAgent{.client = std::move(client), .name = "fake"};
  }
};

TEST_F(Delivery, RootsAreBoundedAndStandingSticks) {
  auto a = agent();
  const auto scope = SessionScope::conversation(kBookkeepingChannel);
  // The first call says the standing part was delivered and the second says it was not. The flag
  // must stay set, and the event ids of both calls must add up.
  pool::record_scope_delivery_success(a, scope, true, {"e1"}, {"r0000"});
  pool::record_scope_delivery_success(a, scope, false, {"e2"}, {"r0000"});
  // A reference, so the checks after the loop see what the later calls did to the same scope.
  auto& state = a.session_state.delivery.at(scope);
  EXPECT_TRUE(state.standing_delivered);
  EXPECT_EQ(state.delivered, (std::set<std::string>{"e1", "e2"}));
  // The same root was recorded twice and takes one place, so repeats do not use up the bound.
  EXPECT_EQ(state.delivered_order.size(), 1u);
  // With r0000 already there, 1024 more make 1025 roots, one over the bound, so exactly one has to
  // go.
  for (int i = 1; i <= 1024; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "r%04d", i);
    pool::record_scope_delivery_success(a, scope, false, {}, {buf});
  }
  EXPECT_EQ(state.delivered_order.size(), 1024u);
  EXPECT_EQ(state.delivered_order.front(), "r0001");  // the first root was evicted
  EXPECT_EQ(state.delivered_order.back(), "r1024");
}

// Covers a turn that had already completed when the signal was applied. The flag in each row tells
// whether the session survives: a rotation or a model switch drops it, the other signals leave it.
TEST_F(Delivery, CompletedBeforeSignal) {
  const auto scope = SessionScope::conversation(kBookkeepingChannel);
  const std::vector<std::pair<ControlSignal, bool>> cases = {
      {{ControlSignal::Kind::Cancel}, true},
      {{ControlSignal::Kind::Interrupt}, true},
      {{ControlSignal::Kind::Steer}, true},
      {{ControlSignal::Kind::Rotate}, false},
      {ControlSignal::switch_model("m", std::nullopt), false},
  };
  for (const auto& [signal, kept] : cases) {
    // Fresh for each signal, because some of them remove the sessions.
    pool::SessionState state;
    state.sessions[scope] = "s1";
    state.heartbeat_session = "h1";
    pool::apply_completed_before_control_signal(state, scope, signal);
    // The heartbeat session is kept in a field of its own and not in the map, so the rule is
    // checked for both kinds of source.
    pool::apply_completed_before_control_signal(state, pool::HeartbeatSource{}, signal);
    EXPECT_EQ(state.sessions.contains(scope), kept) << signal.debug_string();
    EXPECT_EQ(state.heartbeat_session.has_value(), kept) << signal.debug_string();
  }
}

// Covers a control signal whose cancel ended in an error. The first table varies the error under a
// fixed signal and mode, the second varies signal and mode under a fixed error.
TEST(Bookkeeping, FailedCancel) {
  using K = PromptOutcome::Kind;
  tw_harness::queue::FlushBatch batch{{}, {}, SessionScope::conversation(kBookkeepingChannel), kBookkeepingChannel, {}};
  struct Case {
    AcpError error;
    K kind;
    bool exited;
    // How long the drain lasted, zero unless the outcome is a drain timeout. A cancel timeout
    // passes on its own 7s, whereas the hard timeout of 9s is reported as 5s.
    std::chrono::nanoseconds drain;
  };
  const std::vector<Case> errors = {
      {AcpError::process_exited(), K::Exited, true, 0s},
      {AcpError::idle_timeout(30s), K::TimedOut, false, 0s},
      {AcpError::hard_timeout(9s), K::CancelDrainTimeout, false, 5s},
      {AcpError::cancel_timeout(7s), K::CancelDrainTimeout, false, 7s},
      {AcpError::protocol("x"), K::Failed, false, 0s},
      {AcpError::agent_reported("no", -1), K::Failed, false, 0s},
  };
  for (const auto& c : errors) {
    auto r = pool::classify_control_cancel_failure(tw_harness::config::DedupMode::Queue, c.error,
                                                   {ControlSignal::Kind::Steer}, batch);
    EXPECT_EQ(r.outcome.kind, c.kind) << c.error.message();
    EXPECT_EQ(r.agent_exited, c.exited) << c.error.message();
    EXPECT_EQ(r.outcome.drain, c.drain) << c.error.message();
    if (c.kind == K::Failed) {
      // The agent's or protocol's error is handed on unchanged, so the cause is not lost.
      EXPECT_EQ(r.outcome.error, c.error);
    }
    if (c.kind == K::TimedOut) {
      EXPECT_EQ(r.outcome.timeout, PromptOutcome::Timeout::Idle);
    }
  }
  using tw_harness::config::DedupMode;
  using tw_harness::queue::CancelMode;
  // Each row ends with the framing and whether the batch comes back. A plain cancel or a rotation
  // gives up the batch; the others return it, marked with how the interrupted turn is to be
  // treated.
  const std::vector<std::tuple<ControlSignal, DedupMode, std::optional<CancelMode>, bool>> batches = {
      {{ControlSignal::Kind::Cancel}, DedupMode::Queue, std::nullopt, false},
      {{ControlSignal::Kind::Rotate}, DedupMode::Queue, std::nullopt, false},
      {{ControlSignal::Kind::Interrupt}, DedupMode::Queue, CancelMode::Supersede, true},
      {{ControlSignal::Kind::Steer}, DedupMode::Queue, CancelMode::Steer, true},
      {ControlSignal::switch_model("m", std::nullopt), DedupMode::Queue, CancelMode::Supersede, true},
      // Drop mode keeps the batch the turn took too.
      {ControlSignal::switch_model("m", std::nullopt), DedupMode::Drop, CancelMode::Supersede, true},
      {{ControlSignal::Kind::Cancel}, DedupMode::Drop, std::nullopt, false},
  };
  for (const auto& [signal, mode, framing, handed_back] : batches) {
    auto r = pool::classify_control_cancel_failure(mode, AcpError::cancel_timeout(5s), signal, batch);
    // Stops the test on a mismatch, since the batch is dereferenced below.
    ASSERT_EQ(r.batch.has_value(), handed_back) << signal.debug_string();
    if (handed_back) {
      EXPECT_EQ(r.batch->cancel_mode, framing) << signal.debug_string();
    }
  }
}

}  // namespace
