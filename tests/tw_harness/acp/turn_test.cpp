// The turn read loop, steering, the prompt exchange, cancellation and
// session updates, over in-memory pipes on a manual clock.
#include <gtest/gtest.h>

#include "memory_agent.hpp"
#include "test_util.hpp"
#include "platform/log.hpp"

namespace {

using namespace std::chrono_literals;
using acp_test::MemoryAgent;
using tw_harness::acp::AcpClient;
using tw_harness::acp::AcpError;
using tw_harness::acp::json;
using tw_harness::acp::StopReason;
using tw_harness::pool::SteerAck;
using tw_harness::pool::SteerError;
using tw_harness::pool::SteerRequest;
namespace asio = boost::asio;
namespace rt = platform::rt;

// Builds the JSON-RPC messages that the scripted agent sends. Session id "s" is fixed in update(),
// so the tests pass the same "s" to the client calls. The scripts and the client share the manual
// clock, so a test's hours pass only as clock time and the end of a turn can be compared exactly.
class Turn : public acp_test::ManualClockTest {
 protected:
  static json update(const json& u) {
    return json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s"}, {"update", u}}}};
  }
  // Answers request `id`; the read loop ends its turn on the response whose id equals the one it
  // was given, while other ids can belong to a steer.
  static json response(std::uint64_t id, const json& result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
  }
};

// Prompt texts, made outside the co_await expression (GCC 12 cannot put a
// braced list there).
std::vector<std::string> texts(std::string text) { return {std::move(text)}; }

// A steer request with its acknowledgement receiver.
std::pair<SteerRequest, rt::OneshotReceiver<SteerAck>> steer(std::vector<std::string> texts) {
  // The two ends are split here: the sender travels inside the request, and the test keeps the
  // receiver. Destroying an unanswered request therefore shows up at the receiver as a closed
  // channel.
  auto [tx, rx] = rt::oneshot<SteerAck>();
  SteerRequest request;
  request.texts = std::move(texts);
  request.ack = std::move(tx);
  return {std::move(request), std::move(rx)};
}

// Runs the read loop against an agent that never answers, so each case must end in one of the two
// timeouts. A parsed JSON message counts as activity even with empty params, while a line that is
// not JSON does not. When both limits fall due together, the hard one is reported.
TEST_F(Turn, IdleAndHardDeadlines) {
  struct Case {
    const char* what;
    std::string line;  // what the agent prints every 5 s ("" for silence)
    std::chrono::seconds idle;
    std::chrono::seconds hard;
    std::string error;
    std::chrono::seconds ends_at;
  };
  // In the second case lines arrive at 5 s, 10 s and so on up to 60 s, so no gap reaches the 10 s
  // idle limit. The twelfth line comes exactly at the hard limit, hence a silence of 0ns. In the
  // garbage case the line at 5 s does not restart the idle count, which still runs out at 10 s.
  const std::vector<Case> cases = {
      {"silent", "", 10s, 60s, "Idle timeout: no agent activity for 10s", 10s},
      {"json every 5s", R"({"jsonrpc":"2.0","method":"session/update","params":{}})", 10s, 60s,
       "Hard turn timeout exceeded (silence 0ns)", 60s},
      {"garbage every 5s", "garbage", 10s, 60s, "Idle timeout: no agent activity for 10s", 10s},
      {"tie", "", 10s, 10s, "Hard turn timeout exceeded (silence 10s)", 10s},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
      // Later checks measure from here, so a case does not depend on where the manual clock stands
      // when it begins.
      const auto start = clock.now();
      if (!c.line.empty()) {
        agent_script([agent, &c, this]() -> asio::awaitable<void> {
          // Twenty lines at 5 s intervals last 100 s, longer than the 60 s hard limit, so the
          // script cannot fall silent first and turn a hard timeout into an idle one.
          for (int i = 0; i < 20; ++i) {
            co_await clock.sleep_for(5s);
            agent->raw(c.line + "\n");
          }
        });
      }
      // The hard limit is passed twice: as an absolute deadline for this turn, and as the length
      // of the window that a successful steer may open anew.
      auto r = co_await client.read_until_response_with_idle_timeout(0, "s", c.idle, start + c.hard, c.hard);
      // The CO_ form is needed because gtest's own ASSERT macros expand to a plain return, which a
      // coroutine may not contain.
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error) << c.what;
      EXPECT_EQ(clock.now() - start, c.ends_at) << c.what;
    });
  }
}

// A model call of 75 s under an idle limit of 40 s: the agent's keepalive
// every 30 s keeps the turn alive, in today's form and in the form older
// agents send, and neither is logged (beyond the wire trace every line gets).
TEST_F(Turn, KeepalivesOutlastTheIdleLimit) {
  struct Case {
    const char* what;
    std::string keepalive;  // what the agent prints every 30 s ("" for silence)
    std::string error;      // "" when the turn ends with the answer at 75 s
  };
  // The first two cases have gaps of 30 s, 30 s and 15 s, each under the 40 s limit, and end with
  // the answer at 75 s. The last case shows that without the keepalives the same limit would end
  // the turn.
  const std::vector<Case> cases = {
      {"extension notification", R"({"jsonrpc":"2.0","method":"_tarnwick/keepalive","params":{"sessionId":"s"}})",
       ""},
      {"older agents' update",
       R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"keepalive"}}})",
       ""},
      {"silence", "", "Idle timeout: no agent activity for 40s"},
  };
  for (const auto& c : cases) {
    // One capture per case, made before the client, so the check below sees the records of this
    // case's keepalive form.
    platform::log::CaptureGuard capture;
    run([&]() -> asio::awaitable<void> {
      auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
      const auto start = clock.now();
      if (!c.keepalive.empty()) {
        agent_script([agent, &c, this]() -> asio::awaitable<void> {
          // Two keepalives, at 30 s and 60 s, and then 15 s more bring the answer to 75 s.
          // Changing a sleep here means changing the expected time below.
          for (int i = 0; i < 2; ++i) {
            co_await clock.sleep_for(30s);
            agent->raw(c.keepalive + "\n");
          }
          co_await clock.sleep_for(15s);
          agent->say(response(0, {{"stopReason", "end_turn"}}));
        });
      }
      auto r = co_await client.read_until_response_with_idle_timeout(0, "s", 40s, start + 7200s, 7200s);
      if (c.error.empty()) {
        // Reports the error text along with the case name before leaving; *r below may only be
        // read when r holds a value.
        if (!r) {
          ADD_FAILURE() << c.what << ": " << r.error().message();
          co_return;
        }
        EXPECT_EQ(*r, json({{"stopReason", "end_turn"}})) << c.what;
        EXPECT_EQ(clock.now() - start, 75s) << c.what;
        // Only the trace of incoming lines is allowed. A record from another target, or one for an
        // outgoing line, fails the case.
        for (const auto& record : capture.records()) {
          EXPECT_TRUE(record.target == "acp::wire" && record.message.starts_with("← "))
              << c.what << ": " << record.target << " " << record.message;
        }
      } else {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error) << c.what;
      }
    });
  }
}

// The client has seen neither a run id nor an agent that advertises steering, so it has no way to
// deliver the steer. The request must be refused through its acknowledgement while the turn itself
// goes on to its normal answer.
TEST_F(Turn, SteerWithoutTransportWritesNothing) {
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    auto [tx, rx] = rt::channel<SteerRequest>(4);
    client.install_steer_rx(std::move(rx));
    auto [request, ack] = steer({"more"});
    (void)tx.try_send(std::move(request));
    // The request is already waiting in the channel when the loop starts; the 1 s before the
    // answer leaves the loop time to take it and refuse it.
    agent_script([agent, this]() -> asio::awaitable<void> {
      co_await clock.sleep_for(1s);
      agent->say(response(0, {{"stopReason", "end_turn"}}));
    });
    auto r = co_await client.read_until_response_with_idle_timeout(0, "s", 10s, clock.now() + 60s, 60s);
    CO_ASSERT_TRUE(r);
    auto a = co_await ack.recv();
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(*a, SteerAck::err(SteerError::expected_run_id_missing()));
    EXPECT_TRUE(agent->drain().empty());
    // No request id may be used up by a steer that was refused before writing.
    EXPECT_EQ(client.next_id(), 0u);
    // The read loop takes the installed receiver for its turn and does not put it back, so a later
    // turn needs a newly installed one.
    EXPECT_FALSE(client.has_steer_rx());
  });
}

// Covers how the agent's reply to _session/steering becomes an acknowledgement, and whether it
// extends the turn. Both "injected" and "startedNewTurn" are successes, but only "injected" renews
// the hard deadline, since only then did the text join the running turn.
TEST_F(Turn, SteerAnswers) {
  struct Case {
    const char* what;
    json answer;  // the steer response without id
    SteerAck ack;
    bool renewed;
  };
  // A rejected outcome is passed on as text: a string as it stands, another JSON value in its JSON
  // form (3 becomes "3"), and a missing one as "<absent>". An error code that is not an integer,
  // such as 1.5, becomes -1, and the whole error object is kept as text so that its original code
  // can still be read.
  const std::vector<Case> cases = {
      {"injected", {{"result", {{"outcome", "injected"}}}}, SteerAck::success("s"), true},
      {"startedNewTurn", {{"result", {{"outcome", "startedNewTurn"}}}}, SteerAck::success("s"), false},
      {"queued", {{"result", {{"outcome", "queued"}}}}, SteerAck::err(SteerError::outcome_rejected("queued")), false},
      {"absent", {{"result", json::object()}}, SteerAck::err(SteerError::outcome_rejected("<absent>")), false},
      {"number", {{"result", {{"outcome", 3}}}}, SteerAck::err(SteerError::outcome_rejected("3")), false},
      {"code 1.5", {{"error", {{"code", 1.5}}}}, SteerAck::err(SteerError::agent_error(-1, R"({"code":1.5})")), false},
      {"code 4", {{"error", {{"code", 4}, {"message", "no"}}}},
       SteerAck::err(SteerError::agent_error(4, R"({"code":4,"message":"no"})")), false},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
      // The agent advertised _session/steering.
      agent_script([agent]() -> asio::awaitable<void> {
        json init = co_await agent->next();
        agent->say(response(init["id"], {{"_meta", {{"steering", {{"supported", true}}}}}}));
      });
      co_await client.initialize();
      auto [tx, rx] = rt::channel<SteerRequest>(4);
      client.install_steer_rx(std::move(rx));
      const auto start = clock.now();
      // Lives outside the script because the acknowledgement is received in there but compared
      // after the turn has ended.
      std::optional<SteerAck> got;
      agent_script([agent, &c, &tx = tx, &got, this]() -> asio::awaitable<void> {
        co_await clock.sleep_for(100s);
        auto [request, ack] = steer({"more"});
        (void)tx.try_send(std::move(request));
        json written = co_await agent->next();
        // The id is 1 because initialize() used 0. Comparing the whole dump also catches an added
        // or missing field.
        EXPECT_EQ(written.dump(), R"({"id":1,"jsonrpc":"2.0","method":"_session/steering","params":{"prompt":[{"text":"more","type":"text"}],"sessionId":"s"}})");
        // The table entry is const and has no id, which is known only once the steer has been
        // written, so a copy is completed here.
        json answer = c.answer;
        answer["jsonrpc"] = "2.0";
        answer["id"] = written["id"];
        agent->say(answer);
        // The acknowledgement is awaited before the prompt is answered. With the order reversed,
        // the turn could end first and the steer would get the neutral acknowledgement instead of
        // the one under test.
        auto a = co_await ack.recv();
        if (a) got = *a;
        co_await clock.sleep_for(1s);
        agent->say(response(0, {{"stopReason", "end_turn"}}));
      });
      // An idle limit of 7200 s keeps the 100 s of silence before the steer from ending the turn.
      auto r = co_await client.read_until_response_with_idle_timeout(0, "s", 7200s, start + 7200s, 7200s);
      CO_ASSERT_TRUE(r);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.ack) << c.what;
      if (c.renewed) {
        // The window restarts when the steer succeeds. That happens at 100 s, as no clock time
        // passes between the steer and its reply, so the deadline moves from 7200 s to 7300 s
        // after the start.
        EXPECT_EQ(client.current_hard_deadline(), start + 100s + 7200s) << c.what;
      } else {
        // The loop is called directly, without the prompt call that records a deadline, so the
        // client holds one only if a steer renewed it.
        EXPECT_EQ(client.current_hard_deadline(), std::nullopt) << c.what;
      }
    });
  }
}

// A steer that succeeds at 1 s with a 10 s window would give a deadline at 11 s, far before the
// current 60 s. The later deadline must stay, and neither a stored deadline nor a log line may
// claim a renewal.
TEST_F(Turn, SteerSuccessNeverMovesTheDeadlineEarlier) {
  platform::log::CaptureGuard capture;
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    // Goose: a run id makes the steer go through the goose method.
    agent->say(update({{"sessionUpdate", "session_info_update"}, {"_meta", {{"goose", {{"activeRunId", "run_a"}}}}}}));
    auto [tx, rx] = rt::channel<SteerRequest>(4);
    client.install_steer_rx(std::move(rx));
    auto [request, ack] = steer({"x"});
    const auto start = clock.now();
    // The run id notification is already in the pipe, so the loop has the 1 s before the steer to
    // read it.
    agent_script([agent, &tx = tx, &request = request, this]() -> asio::awaitable<void> {
      co_await clock.sleep_for(1s);
      (void)tx.try_send(std::move(request));
      json written = co_await agent->next();
      EXPECT_EQ(written["method"], "_goose/unstable/session/steer");
      EXPECT_EQ(written["params"]["expectedRunId"], "run_a");
      // An empty result is a success for the goose method, whereas _session/steering would reject
      // the same reply for its absent outcome.
      agent->say(response(written["id"], json::object()));
      co_await clock.sleep_for(1s);
      agent->say(response(0, {{"stopReason", "end_turn"}}));
    });
    // The window (10 s) ends before the current hard deadline (60 s).
    auto r = co_await client.read_until_response_with_idle_timeout(0, "s", 30s, start + 60s, 10s);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(co_await ack.recv(), SteerAck::success("s"));
    EXPECT_EQ(client.current_hard_deadline(), std::nullopt);
    EXPECT_EQ(client.active_run_id(), "run_a");
  });
  // Checked after run() has returned, so records from the end of the turn are covered too.
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("steer success"), std::string::npos);
}

// Two steers are queued at once and the prompt's answer arrives while the first is still
// unanswered. The two senders learn different things: the first, already written, that the prompt
// completed; the second, never written, that its channel closed.
TEST_F(Turn, SecondSteerWaitsAndTheAnswerFirstEndsBoth) {
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    agent->say(update({{"sessionUpdate", "session_info_update"}, {"_meta", {{"goose", {{"activeRunId", "r"}}}}}}));
    auto [tx, rx] = rt::channel<SteerRequest>(4);
    client.install_steer_rx(std::move(rx));
    auto [first, first_ack] = steer({"1"});
    auto [second, second_ack] = steer({"2"});
    agent_script([agent, &tx = tx, &first = first, &second = second, this]() -> asio::awaitable<void> {
      co_await clock.sleep_for(1s);
      (void)tx.try_send(std::move(first));
      (void)tx.try_send(std::move(second));
      json written = co_await agent->next();
      EXPECT_EQ(written["params"]["prompt"][0]["text"], "1");
      // Gives the loop time to write the second steer, so that the empty pipe checked next means
      // it was held back and not merely late.
      co_await clock.sleep_for(1s);
      // Only one steer is in flight: nothing else was written meanwhile.
      EXPECT_TRUE(agent->drain().empty());
      // The prompt's answer comes before the steer's.
      agent->say(response(5, {{"stopReason", "end_turn"}}));
    });
    // The loop matches whatever id it is given; 5 has not been handed out by this client, which
    // keeps the prompt's answer distinct from the steer's.
    auto r = co_await client.read_until_response_with_idle_timeout(5, "s", 30s, clock.now() + 60s, 60s);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(co_await first_ack.recv(), SteerAck::prompt_completed_neutral());
    // The queued one was discarded with the loop's receiver.
    EXPECT_EQ(co_await second_ack.recv(), std::unexpected(rt::RecvError::Closed));
    EXPECT_TRUE(tx.is_closed());
  });
}

// First checks the parsing of stop reasons alone, then whole prompts whose answers carry usage. A
// bad stop reason is a protocol error, but bad usage only costs the usage record and leaves the
// turn successful.
TEST_F(Turn, StopReasonsAndUsage) {
  struct Case {
    json result;
    std::string expected;  // debug name or error text
  };
  // "END_TURN" is accepted in upper case, but the spelling "canceled" is unknown. A stopReason
  // that is not a string is treated like a missing one. The unknown value is quoted as JSON, so a
  // quote inside it comes out escaped.
  const std::vector<Case> cases = {
      {{{"stopReason", "END_TURN"}}, "EndTurn"},
      {{{"stopReason", "cancelled"}}, "Cancelled"},
      {{{"stopReason", 3}}, "Protocol error: session/prompt response missing stopReason"},
      {json::object(), "Protocol error: session/prompt response missing stopReason"},
      {{{"stopReason", "canceled"}}, R"(Protocol error: unknown stopReason: "canceled")"},
      {{{"stopReason", "a\"b"}}, R"(Protocol error: unknown stopReason: "a\"b")"},
  };
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    for (const auto& c : cases) {
      auto r = client.parse_prompt_response("s", c.result);
      EXPECT_EQ(r ? std::string(tw_harness::acp::debug_name(*r)) : r.error().message(), c.expected) << c.result;
    }
    // Nothing in this lambda awaits, so this statement is what makes it a coroutine.
    co_return;
  });
  platform::log::CaptureGuard capture;
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock, {}, tw_harness::usage::StandardAdapterKind::Codex);
    client.notify_session_spawned("s");
    agent_script([agent]() -> asio::awaitable<void> {
      json p1 = co_await agent->next();
      agent->say(response(p1["id"], {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", "many"}}}}));
      json p2 = co_await agent->next();
      agent->say(response(p2["id"], {{"stopReason", "end_turn"},
                                    {"usage", {{"inputTokens", 100}, {"outputTokens", 50}, {"totalTokens", 150}}}}));
    });
    auto first = co_await client.session_prompt_blocks_with_idle_timeout("s", texts("hi"), 10s, 60s);
    CO_ASSERT_TRUE(first);
    // The count "many" is not a number, so the first turn leaves no usage to take, and the second
    // must then yield its own 150 tokens.
    EXPECT_FALSE(client.take_turn_usage());
    auto second = co_await client.session_prompt_blocks_with_idle_timeout("s", texts("again"), 10s, 60s);
    CO_ASSERT_TRUE(second);
    auto usage = client.take_turn_usage();
    CO_ASSERT_TRUE(usage);
    EXPECT_EQ(usage->turn.total_tokens, 150u);
    EXPECT_EQ(usage->session_id, "s");
  });
  bool malformed_logged = false;
  for (const auto& r : capture.records()) {
    if (r.target == "acp::usage" && r.message == "session/prompt response contained malformed standard usage") {
      malformed_logged = true;
    }
  }
  EXPECT_TRUE(malformed_logged);
}

// Shows which failures leave a prompt in flight. After an idle timeout the agent still has the
// prompt and may answer it, so its id and hard deadline are kept for cancel_with_cleanup. After a
// failed write or the end of the agent's output there is nothing left to cancel, and the id is
// cleared.
TEST_F(Turn, InFlightStateAfterTimeoutsAndFailedWrites) {
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    const auto start = clock.now();
    auto r = co_await client.session_prompt_blocks_with_idle_timeout("s", texts("hi"), 10s, 600s);
    EXPECT_EQ(r.error().kind(), AcpError::Kind::IdleTimeout);
    EXPECT_EQ(client.in_flight_prompt(), 0u);
    EXPECT_EQ(client.current_hard_deadline(), start + 600s);

    auto [blocked_client, blocked_agent] = acp_test::memory_client(io.get_executor(), clock);
    // With stdin blocked the prompt cannot be written, so the call fails in the write, before any
    // waiting for an answer begins.
    blocked_agent->stdin->block();
    auto w = co_await blocked_client.session_prompt_blocks_with_idle_timeout("s", texts("hi"), 10s, 600s);
    EXPECT_EQ(w.error().kind(), AcpError::Kind::WriteTimeout);
    EXPECT_EQ(blocked_client.in_flight_prompt(), std::nullopt);
    EXPECT_EQ(blocked_client.current_hard_deadline(), std::nullopt);

    auto [exited_client, exited_agent] = acp_test::memory_client(io.get_executor(), clock);
    // The client reads end of file on the agent's output and reports it as an exited process.
    exited_agent->close_stdout();
    auto e = co_await exited_client.session_prompt_blocks_with_idle_timeout("s", texts("hi"), 10s, 600s);
    EXPECT_EQ(e.error().kind(), AcpError::Kind::ProcessExited);
    EXPECT_EQ(exited_client.in_flight_prompt(), std::nullopt);
  });
}

// After an idle timeout, cancels a prompt whose agent keeps streaming but never answers, so the
// wait must end at a hard deadline. That is the turn's own deadline when enough time is left, or
// else a grace of 30 s from the cancellation.
TEST_F(Turn, CancelWithCleanup) {
  struct Case {
    const char* what;
    std::chrono::seconds hard_left;  // time left until the turn's hard deadline
    std::chrono::seconds deadline_in;
    bool grace_logged;  // the cleanup grace replaced the turn's own deadline
  };
  const std::string grace_log = "original hard deadline expired or near-expired: using 30s cleanup grace";
  // With 7190 s left the turn's deadline is used as it is. With 5 s left it would give the agent
  // too little time to wind down, so the wait lasts 30 s and the replacement is logged.
  const std::vector<Case> cases = {
      {"far hard deadline", 7190s, 7190s, false},
      {"near hard deadline", 5s, 30s, true},
  };
  for (const auto& c : cases) {
    platform::log::CaptureGuard capture;
    run([&]() -> asio::awaitable<void> {
      auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
      const auto start = clock.now();
      std::vector<json> written;
      // The agent asks for permission, then keeps streaming updates after
      // session/cancel without answering the prompt.
      agent_script([agent, &written, this]() -> asio::awaitable<void> {
        written.push_back(co_await agent->next());  // the prompt
        agent->say(json::parse(R"({"jsonrpc":"2.0","id":"perm","method":"session/request_permission","params":{"options":[{"kind":"allow_once","optionId":"a"}]}})"));
        written.push_back(co_await agent->next());  // allowed
        // The prompt call gives up at 10 s while the script sleeps on, so the next message it
        // reads is session/cancel.
        co_await clock.sleep_for(20s);             // silent: idle timeout at 10 s
        written.push_back(co_await agent->next());  // session/cancel
        // 2000 updates at 15 s intervals cover 30000 s, well past the longer wait of 7190 s, so
        // activity never stops before the deadline.
        for (int i = 0; i < 2000; ++i) {
          co_await clock.sleep_for(15s);
          agent->say(update({{"sessionUpdate", "agent_message_chunk"}}));
        }
      });
      auto r = co_await client.session_prompt_blocks_with_idle_timeout("s", texts("hi"), 10s, 7200s);
      EXPECT_EQ(r.error().kind(), AcpError::Kind::IdleTimeout);
      // Places the clock so that exactly hard_left remains. For 7190 s this is start + 10 s, where
      // the idle timeout left it; for 5 s it jumps to start + 7195 s.
      clock.set(start + 7200s - c.hard_left);
      const auto cancel_at = clock.now();
      auto cancelled = co_await client.cancel_with_cleanup("s");
      CO_ASSERT_FALSE(cancelled);
      EXPECT_EQ(cancelled.error().kind(), AcpError::Kind::HardTimeout) << c.what;
      EXPECT_EQ(clock.now() - cancel_at, c.deadline_in) << c.what;
      EXPECT_EQ(written[2].dump(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
      EXPECT_EQ(client.current_hard_deadline(), std::nullopt);
      // The first call clears the in-flight prompt even though it timed out, so a second call has
      // nothing to cancel and is refused.
      auto again = co_await client.cancel_with_cleanup("s");
      EXPECT_EQ(again.error().message(), "Protocol error: cancel_with_cleanup called with no in-flight prompt");
    });
    bool found = false;
    for (const auto& r : capture.records()) found = found || r.message == grace_log;
    EXPECT_EQ(found, c.grace_logged) << c.what;
  }
}

// The harness's answer to a permission question was on its way (the agent
// had stopped reading) when the turn was abandoned: it still goes out whole,
// once, and the cancellation that follows does not answer the question again.
TEST_F(Turn, AnAnswerOnItsWayIsSentOnceBeforeSessionCancel) {
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    std::vector<json> written;
    agent_script([agent, &written]() -> asio::awaitable<void> {
      written.push_back(co_await agent->next());  // the prompt
      // The agent stops reading stdin right after asking for permission.
      agent->stdin->block();
      agent->say(json::parse(R"({"jsonrpc":"2.0","id":"perm","method":"session/request_permission","params":{"options":[{"kind":"allow_once","optionId":"a"}]}})"));
    });
    // The turn abandons the prompt call while the answer cannot be written.
    auto abandoned = co_await rt::with_timeout(
        clock, 5s, client.session_prompt_blocks_with_idle_timeout("s", texts("hi"), 600s, 7200s));
    EXPECT_FALSE(abandoned);
    EXPECT_EQ(client.pending_permission_id(), json("perm"));
    // The question counts as answered from the moment the reply is on its way, though the agent
    // has not received it. It stays pending until the cleanup, and this flag is what tells the
    // cancellation not to reply again.
    EXPECT_TRUE(client.permission_answered());
    EXPECT_EQ(client.in_flight_prompt(), 0u);
    agent->stdin->reopen();
    // Reads the delayed answer first and session/cancel second, then answers the prompt, which
    // lets the cleanup finish with a stop reason.
    agent_script([agent, &written]() -> asio::awaitable<void> {
      written.push_back(co_await agent->next());
      written.push_back(co_await agent->next());
      agent->say(response(0, {{"stopReason", "cancelled"}}));
    });
    auto cancelled = co_await client.cancel_with_cleanup("s");
    CO_ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, StopReason::Cancelled);
    // Exactly three messages: the prompt, one permission answer and the cancel. A repeated answer
    // would take the place of session/cancel at index 2.
    CO_ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1].dump(), R"({"id":"perm","jsonrpc":"2.0","result":{"outcome":{"optionId":"a","outcome":"selected"}}})");
    EXPECT_EQ(written[2].dump(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
    EXPECT_FALSE(client.pending_permission_id());
    EXPECT_FALSE(client.permission_answered());
  });
}

// Calls the update handler directly, without a read loop, and checks its return value, the run id
// it keeps and the lines it logs.
TEST_F(Turn, SessionUpdates) {
  platform::log::CaptureGuard capture;
  run([&]() -> asio::awaitable<void> {
    auto [claude, a1] = acp_test::memory_client(io.get_executor(), clock, {}, tw_harness::usage::StandardAdapterKind::Claude);
    auto [codex, a2] = acp_test::memory_client(io.get_executor(), clock, {}, tw_harness::usage::StandardAdapterKind::Codex);
    // The message has no method or jsonrpc field; the handler is given only the params it works
    // on.
    const json cost = json::parse(R"({"params":{"sessionId":"s","update":{"sessionUpdate":"usage_update","cost":{"amount":0.25}}}})");
    for (AcpClient* c : {&claude, &codex}) {
      c->notify_session_spawned("s");
      c->handle_session_update(cost);  // between turns: not recorded
    }
    EXPECT_FALSE(claude.take_turn_usage());
    // Tool calls alone report true.
    struct Case {
      json update;
      bool tool_call;
    };
    // The last two entries, a kind that is not a string and an empty update, must be tolerated and
    // are logged as unknown.
    for (const auto& u : std::vector<Case>{{{{"sessionUpdate", "tool_call"}, {"title", "ls"}, {"kind", "execute"}}, true},
                                          {{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t"}}, false},
                                          {{{"sessionUpdate", "plan"}}, false},
                                          {{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "hi"}}}}, false},
                                          {{{"sessionUpdate", 5}}, false},
                                          {json::object(), false}}) {
      EXPECT_EQ(claude.handle_session_update(update(u.update)), u.tool_call) << u.update;
    }
    // Run ids.
    auto info = [](const json& run) {
      return update({{"sessionUpdate", "session_info_update"}, {"_meta", {{"goose", {{"activeRunId", run}}}}}});
    };
    // A newer string replaces the run id. An update without _meta or with a number leaves it
    // alone, and only an explicit null clears it, so missing data cannot be mistaken for the end
    // of a run.
    claude.handle_session_update(info("run_a"));
    claude.handle_session_update(info("run_b"));
    EXPECT_EQ(claude.active_run_id(), "run_b");
    claude.handle_session_update(update({{"sessionUpdate", "session_info_update"}}));
    claude.handle_session_update(info(7));
    EXPECT_EQ(claude.active_run_id(), "run_b");
    claude.handle_session_update(info(nullptr));
    EXPECT_EQ(claude.active_run_id(), std::nullopt);
    co_return;
  });
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    if (r.target.starts_with("acp::")) lines.push_back(r.target + " " + r.message);
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "acp::tool tool_call: ls (execute)"), lines.end());
  // The update carries no status, so the log shows "?" in its place.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "acp::tool tool_call_update: t → ?"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "acp::stream hi"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "acp::update session/update: unknown"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "acp::update session_info_update: activeRunId=run_b"), lines.end());
}

// The same cost update arrives before the answer in each turn, but only the Claude adapter records
// it; with Codex or no adapter there is no usage to take.
TEST_F(Turn, ClaudeCostIsRecordedDuringATurn) {
  run([&]() -> asio::awaitable<void> {
    // The entries are wrapped so that all three have one type, which the braced list needs; the
    // last is an empty optional, for a client without an adapter.
    for (auto kind : {std::optional(tw_harness::usage::StandardAdapterKind::Claude),
                      std::optional(tw_harness::usage::StandardAdapterKind::Codex),
                      std::optional<tw_harness::usage::StandardAdapterKind>()}) {
      auto [client, agent] = acp_test::memory_client(io.get_executor(), clock, {}, kind);
      client.notify_session_spawned("s");
      agent_script([agent]() -> asio::awaitable<void> {
        json prompt = co_await agent->next();
        agent->say(json::parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"usage_update","cost":{"amount":0.25}}}})"));
        agent->say(response(prompt["id"], {{"stopReason", "end_turn"}}));
      });
      auto r = co_await client.session_prompt_blocks_with_idle_timeout("s", texts("hi"), 10s, 60s);
      CO_ASSERT_TRUE(r);
      auto usage = client.take_turn_usage();
      if (kind == tw_harness::usage::StandardAdapterKind::Claude) {
        CO_ASSERT_TRUE(usage);
        // Exact comparison works here because 0.25 has an exact binary representation.
        EXPECT_EQ(usage->turn.cost_usd, 0.25);
      } else {
        EXPECT_FALSE(usage);
      }
    }
  });
}

}  // namespace
