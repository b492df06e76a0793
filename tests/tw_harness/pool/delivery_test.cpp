// The end of a turn against an in-memory agent on a manual clock: every
// prompt outcome, rotation, control signals during the prompt, and the one
// result with its metric.
#include <gtest/gtest.h>

#include "../acp/memory_agent.hpp"
#include "../acp/test_util.hpp"
#include "platform/log.hpp"
#include "tw_harness/pool/delivery.hpp"

namespace {

namespace asio = boost::asio;
namespace pool = tw_harness::pool;
namespace rt = platform::rt;
using acp_test::json;
using pool::ControlSignal;
using pool::PromptOutcome;
using tw_harness::scope::SessionScope;
using namespace std::chrono_literals;

const auto kDeliveryChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
// Built from the channel above, so it has to stay after it: objects in one source file are
// initialised in the order they are defined.
const SessionScope kScope = SessionScope::conversation(kDeliveryChannel);

// How the scripted agent answers the prompt.
enum class Reply { EndTurn, MaxTokens, AgentError, BadAnswer, Exit, Silent, SilentIgnoringCancel, BusyForever, DoneBeforeCancel };

// A test calls agent(), then script() with the reply it wants, then deliver(). The script waits
// for the prompt, so it has to be in place before the prompt is sent.
class Delivery : public acp_test::ManualClockTest {
 protected:
  // Optional because it can only be built in the constructor body, once the REST client exists.
  std::optional<pool::PromptContext> context;
  // Set by agent() and used by the script, so each new agent replaces the one the next script
  // talks to.
  std::shared_ptr<acp_test::MemoryAgent> peer;
  // What the agent received, in order: the prompt first, then the cancel if there was one. Tests
  // that run several cases clear it between them.
  std::vector<json> written;

  Delivery() {
    platform::http::ClientOptions o;
    tw_harness::relay::RestClient rest("http://127.0.0.1:9", std::nullopt,
                                       *platform::http::Client::create(io.get_executor(), o),
                                       *nostr::SecretKey::parse(std::string(64, '1')), clock);
    context.emplace(pool::PromptContext{.rest = std::move(rest), .keys = *nostr::SecretKey::parse(std::string(64, '1'))});
    // The two limits are far apart so that a test can reach either one alone: silence runs into
    // the 10s, steady activity into the 100s.
    context->idle_timeout = 10s;
    context->max_turn_duration = 100s;
    context->dedup_mode = tw_harness::config::DedupMode::Queue;
    // Points at the fixture's manual clock, so the timeouts pass without real waiting.
    context->clock = &clock;
  }

  pool::OwnedAgent agent() {
    auto [client, p] = acp_test::memory_client(io.get_executor(), clock);
    peer = p;
    pool::OwnedAgent a{.client = std::move(client), .name = "codex-acp", .index = 3, .protocol_version = 2};
    // Registers the session that deliver() prompts, so that a test can see whether the turn kept
    // or dropped it.
    a.session_state.sessions[kScope] = "s-1";
    return a;
  }

  static json response(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

  void script(Reply reply) {
    // The reply is captured by value because the script is still waiting for its prompt after
    // script() has returned.
    agent_script([this, reply]() -> asio::awaitable<void> {
      json prompt = co_await peer->next();
      written.push_back(prompt);
      // Every answer repeats the prompt's id, which is what ties a JSON-RPC response to its
      // request.
      const json id = prompt["id"];
      switch (reply) {
        case Reply::EndTurn: peer->say(response(id, {{"stopReason", "end_turn"}})); break;
        case Reply::MaxTokens: peer->say(response(id, {{"stopReason", "max_tokens"}})); break;
        case Reply::AgentError:
          // A well-formed error answer: the agent refused this prompt but still speaks the
          // protocol, so its session is kept.
          peer->say({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", "overloaded"}}}});
          break;
        // A result without a stop reason breaks the protocol, and unlike the error above it costs
        // the session.
        case Reply::BadAnswer: peer->say(response(id, json::object())); break;
        case Reply::Exit: peer->close_stdout(); break;
        case Reply::Silent: {
          // The second message is the cancel, so the prompt goes unanswered until the turn is
          // given up by a timeout or a control signal.
          json cancel = co_await peer->next();
          written.push_back(cancel);
          peer->say(response(id, {{"stopReason", "cancelled"}}));
          break;
        }
        // Reads the cancel but never answers it, so the wait for the agent to wind down runs out.
        case Reply::SilentIgnoringCancel: written.push_back(co_await peer->next()); break;
        case Reply::DoneBeforeCancel: {
          // The turn had ended when the cancel came: its answer says so.
          json cancel = co_await peer->next();
          written.push_back(cancel);
          peer->say(response(id, {{"stopReason", "end_turn"}}));
          break;
        }
        case Reply::BusyForever:
          // An update every 5s keeps the 10s idle limit from being reached, and 40 of them make
          // 200s, well past the 100s limit on the whole turn.
          for (int i = 0; i < 40; ++i) {
            co_await clock.sleep_for(5s);
            peer->say({{"jsonrpc", "2.0"},
                       {"method", "session/update"},
                       {"params", {{"sessionId", "s-1"}, {"update", {{"sessionUpdate", "agent_thought_chunk"}}}}}});
          }
          break;
      }
    });
  }

  tw_harness::queue::FlushBatch batch() const { return {{}, {}, kScope, kDeliveryChannel, {}}; }

  // Runs one whole turn and returns its end. The references captured by the coroutine hold because
  // run() drives it to completion before this returns.
  pool::PromptEnd deliver(pool::OwnedAgent& a, std::optional<rt::OneshotReceiver<ControlSignal>> control = std::nullopt,
                          pool::PromptSource source = kScope) {
    pool::PromptEnd end;
    run([&]() -> asio::awaitable<void> {
      pool::DeliveryRecord record;
      // These ids must show up in the session's delivery state after a completed turn.
      record.delivered = {std::string("e1"), std::string("e2")};
      std::vector<std::string> blocks{"hello"};
      auto b = batch();
      end = co_await pool::deliver_prompt(a, *context, source, "s-1", std::move(blocks), std::move(control),
                                          std::move(b), std::move(record));
    });
    return end;
  }
};

// Each row fixes what one kind of answer does to the prompted session, to the agent's other
// sessions, to the batch and to the stop code. A completed turn keeps no batch; each failure here
// hands it back.
TEST_F(Delivery, PromptOutcomes) {
  using K = PromptOutcome::Kind;
  struct Case {
    const char* what;
    Reply reply;
    K kind;
    bool session_kept;
    // Refers to a second session of the same agent. Only an exit or the hard timeout drops that
    // one too.
    bool all_dropped;
    bool batch;
    // The idle timeout shows that this depends on the ending: 2 when the agent confirms the
    // cancel, 3 when it ignores it.
    std::uint8_t stop;
  };
  const std::vector<Case> cases = {
      {"end turn", Reply::EndTurn, K::Completed, true, false, false, 0},
      {"max tokens rotates", Reply::MaxTokens, K::Completed, false, false, false, 1},
      {"agent error keeps the session", Reply::AgentError, K::Failed, true, false, true, 3},
      {"protocol error drops it", Reply::BadAnswer, K::Failed, false, false, true, 3},
      {"exit drops all", Reply::Exit, K::Exited, false, true, true, 3},
      {"idle timeout cancelled cleanly", Reply::Silent, K::TimedOut, true, false, true, 2},
      {"idle timeout, cancel ignored", Reply::SilentIgnoringCancel, K::TimedOut, false, false, true, 3},
      {"hard timeout while busy", Reply::BusyForever, K::TimedOut, false, true, true, 3},
  };
  for (const auto& c : cases) {
    written.clear();
    auto a = agent();
    // A thread in the same channel, so the test can tell dropping the prompted session from
    // dropping all of them.
    const auto other = SessionScope::thread(kDeliveryChannel, std::string(64, 'b'));
    a.session_state.sessions[other] = "s-2";
    script(c.reply);
    auto end = deliver(a);
    EXPECT_EQ(end.outcome.kind, c.kind) << c.what;
    EXPECT_EQ(a.session_state.sessions.contains(kScope), c.session_kept) << c.what;
    EXPECT_EQ(a.session_state.sessions.contains(other), !c.all_dropped) << c.what;
    EXPECT_EQ(end.batch.has_value(), c.batch) << c.what;
    EXPECT_EQ(end.stop_code, c.stop) << c.what;
    if (c.reply == Reply::BusyForever) {
      EXPECT_EQ(end.outcome.timeout, PromptOutcome::Timeout::Hard);
      // The agent was still sending updates when the limit struck, which sets this apart from an
      // agent that had gone quiet.
      EXPECT_TRUE(end.outcome.recently_active);
    }
    if (c.reply == Reply::EndTurn) {
      EXPECT_EQ(a.session_state.delivery.at(kScope).delivered, (std::set<std::string>{"e1", "e2"}));
    }
  }
}

// Drop mode drops what arrives while a turn runs, never what the turn took:
// a failed turn hands its batch back for the retry.
TEST_F(Delivery, DropModeHandsAFailedBatchBack) {
  context->dedup_mode = tw_harness::config::DedupMode::Drop;
  auto a = agent();
  script(Reply::AgentError);
  EXPECT_TRUE(deliver(a).batch);
}

TEST_F(Delivery, RotationAfterConfiguredTurns) {
  // The third completed turn reaches the limit, so the session survives turns 1 and 2 and is gone
  // after turn 3.
  context->max_turns_per_session = 3;
  platform::log::CaptureGuard guard;
  auto a = agent();
  for (int turn = 1; turn <= 3; ++turn) {
    // Only acts if a turn dropped the session too early. The check below has failed by then, and
    // the remaining turns still have a session to prompt.
    if (!a.session_state.sessions.contains(kScope)) a.session_state.sessions[kScope] = "s-1";
    script(Reply::EndTurn);
    deliver(a);
    EXPECT_EQ(a.session_state.sessions.contains(kScope), turn < 3) << turn;
  }
  std::vector<std::string> rotations;
  for (const auto& r : guard.records())
    if (r.target == "pool::session") rotations.push_back(r.message);
  // Exactly one line is expected, so a rotation logged twice or after an earlier turn fails as
  // well.
  EXPECT_EQ(rotations, std::vector<std::string>{"rotating session for Channel(" + kScope.debug_string() +
                                                ") after EndTurn"});
}

TEST_F(Delivery, ControlSignals) {
  using K = PromptOutcome::Kind;
  struct Case {
    const char* what;
    std::optional<ControlSignal> signal;  // nullopt: the sender is dropped
    Reply reply;
    K kind;
    // How a returned batch is marked. It is compared only when a batch comes back.
    std::optional<tw_harness::queue::CancelMode> framing;
    bool batch;
    bool waiting_before_the_prompt = false;  // sent before the turn reaches its prompt
    bool session_kept = false;
  };
  const std::vector<Case> cases = {
      {"cancel", ControlSignal{ControlSignal::Kind::Cancel}, Reply::Silent, K::Cancelled, std::nullopt, false},
      {"closed receiver", std::nullopt, Reply::Silent, K::Cancelled, std::nullopt, false},
      {"steer", ControlSignal{ControlSignal::Kind::Steer}, Reply::Silent, K::Cancelled,
       tw_harness::queue::CancelMode::Steer, true},
      {"steer, drain too slow", ControlSignal{ControlSignal::Kind::Steer}, Reply::SilentIgnoringCancel,
       K::CancelDrainTimeout, tw_harness::queue::CancelMode::Steer, true},
      // Still sent, then cancelled: the batch is not taken for delivered.
      {"steer already waiting", ControlSignal{ControlSignal::Kind::Steer}, Reply::Silent, K::Cancelled,
       tw_harness::queue::CancelMode::Steer, true, true},
      // The agent answered the cancelled prompt as ended on its own: the
      // batch was answered, and handing it back would prompt it twice.
      {"steer after the turn ended", ControlSignal{ControlSignal::Kind::Steer}, Reply::DoneBeforeCancel, K::Completed,
       std::nullopt, false, false, true},
  };
  for (const auto& c : cases) {
    written.clear();
    auto a = agent();
    script(c.reply);
    // A oneshot carries a single signal, so every case needs its own pair.
    auto [tx, rx] = rt::oneshot<ControlSignal>();
    pool::PromptEnd end;
    run([&]() -> asio::awaitable<void> {
      auto sender = [&]() -> asio::awaitable<void> {
        // One second is also well under the 10s idle limit, so it is the signal that ends the turn
        // and not a timeout.
        co_await clock.sleep_for(1s);  // the prompt is on its way by now
        if (c.signal) {
          (void)tx.send(*c.signal);
        } else {
          // Moving the sender into a local destroys it at the end of this block. The receiver then
          // finds the channel closed without a value, which must end the turn like a plain cancel.
          auto gone = std::move(tx);
        }
      };
      // Here the signal already lies in the channel when the turn starts. The row has to carry a
      // signal, since it is dereferenced without a check.
      if (c.waiting_before_the_prompt) {
        (void)tx.send(*c.signal);
      } else {
        // Runs detached beside the turn and uses locals by reference. They live long enough
        // because the scripted agent does not answer before the cancel, so the turn cannot end
        // before the sender has acted.
        asio::co_spawn(io, sender(), asio::detached);
      }
      std::vector<std::string> blocks{"hello"};
      auto b = batch();
      pool::DeliveryRecord record;
      pool::PromptSource source = kScope;
      std::optional<rt::OneshotReceiver<ControlSignal>> control(std::move(rx));
      end = co_await pool::deliver_prompt(a, *context, source, "s-1", std::move(blocks), std::move(control),
                                          std::move(b), std::move(record));
    });
    EXPECT_EQ(end.outcome.kind, c.kind) << c.what;
    EXPECT_EQ(end.batch.has_value(), c.batch) << c.what;
    if (end.batch) {
      EXPECT_EQ(end.batch->cancel_mode, c.framing) << c.what;
    }
    if (c.kind == K::CancelDrainTimeout) {
      // The time allowed for the agent to wind down after the cancel, reported with the outcome.
      EXPECT_EQ(end.outcome.drain, 5s) << c.what;
    }
    EXPECT_EQ(a.session_state.sessions.contains(kScope), c.session_kept) << c.what;
    EXPECT_FALSE(a.client.current_hard_deadline()) << c.what;  // the drain has its own deadline
    // Both the prompt and the cancel must have reached the agent, also when the signal was waiting
    // from the start. Stopping here keeps the index below in range.
    ASSERT_GE(written.size(), 2u) << c.what;
    EXPECT_EQ(written[1]["method"], "session/cancel") << c.what;
  }
}

// The agent is moved into the finished turn and comes back inside the result, recognisable by
// index 3, so whoever receives the result owns it again.
TEST_F(Delivery, OneResultPerTurn) {
  auto a = agent();
  auto [tx, rx] = rt::unbounded_channel<pool::PromptResult>();
  pool::PromptEnd end;
  end.outcome.kind = PromptOutcome::Kind::Completed;
  run([&]() -> asio::awaitable<void> {
    co_await pool::finish_turn(tx, *context, "t-1", std::move(a), pool::HeartbeatSource{}, std::move(end));
  });
  // Reads without waiting, as run() has already driven finish_turn to its end. The second read
  // further down must find the channel empty, which proves a single result.
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->turn_id, "t-1");
  EXPECT_EQ(got->agent.index, 3u);
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
