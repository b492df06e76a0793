// The ACP transport over in-memory pipes on a manual clock: requests and
// ids, classification of incoming lines, answers the client gives by itself,
// framing faults, time limits and observer events.
#include <gtest/gtest.h>

#include "memory_agent.hpp"
#include "test_util.hpp"
#include "platform/log.hpp"
#include "tw_harness/observer/observer.hpp"

namespace {

using namespace std::chrono_literals;
using acp_test::MemoryAgent;
using tw_harness::acp::AcpClient;
using tw_harness::acp::AcpError;
using tw_harness::acp::json;
namespace asio = boost::asio;
namespace rt = platform::rt;

// Plays an ACP client against a scripted agent over in-memory pipes and checks what each side
// receives, which error a failed call returns and what reaches the observer and the log. A test
// body runs as a coroutine through the fixture's run, which moves the manual clock only when
// everything waits, so limits of up to 600 s cost no real time and elapsed times can be compared
// exactly. The agent either queues its lines before the client reads or speaks from a script
// spawned beside the body, the two taking turns through requests and replies. Events and log
// records are examined after the run that produced them has ended.
class Transport : public acp_test::ManualClockTest {
 protected:
};

// The script and the body run in lockstep: each request releases one next() in the script, and
// each reply releases one send_request. Adding a request here without a matching step in the
// script would end in a timeout error.
TEST_F(Transport, RequestIdsStartAtZeroAndResultsAreReturned) {
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    // The fixture keeps the script's lambda alive until its coroutine ends, so what it captures by
    // value stays valid after this statement. Anything captured by reference must outlive the
    // script.
    agent_script([agent]() -> asio::awaitable<void> {
      json first = co_await agent->next();
      // The whole text is compared, so an extra or missing member fails too. The keys stand in
      // alphabetical order, whatever order the client set them in.
      EXPECT_EQ(first.dump(), R"({"id":0,"jsonrpc":"2.0","method":"a","params":{"p":1}})");
      agent->say(json::parse(R"({"jsonrpc":"2.0","id":0,"result":{"x":1}})"));
      json second = co_await agent->next();
      EXPECT_EQ(second["id"], 1);
      // A reply with neither result nor error counts as success with a null result, which is what
      // the check on b expects.
      agent->say(json::parse(R"({"jsonrpc":"2.0","id":1})"));
      // The content of the third request does not matter here; waiting for it keeps the error from
      // being sent before the request with id 2 exists.
      json third = co_await agent->next();
      agent->say(json::parse(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad"}})"));
      (void)third;
    });
    json params = {{"p", 1}};
    auto a = co_await client.send_request("a", params);
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(*a, json::parse(R"({"x":1})"));
    auto b = co_await client.send_request("b", json::object());
    CO_ASSERT_TRUE(b);
    EXPECT_TRUE(b->is_null());
    auto c = co_await client.send_request("c", json::object());
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Agent reported error (code -32602): bad");
    // Ids 0, 1 and 2 are used up; the request that ended in an error consumed its id like the
    // others.
    EXPECT_EQ(client.next_id(), 3u);
  });
}

// Ids are compared with their JSON type: the text "0" is not the number 0. The reply is passed
// over and the call ends only at its 60 s limit.
TEST_F(Transport, IdAsTextNeverMatchesAndTheRequestTimesOut) {
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    agent_script([agent]() -> asio::awaitable<void> {
      co_await agent->next();
      agent->say(json::parse(R"({"jsonrpc":"2.0","id":"0","result":{}})"));
    });
    const auto start = clock.now();
    auto r = co_await client.send_request("a", json::object());
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AcpError::Kind::RequestTimeout);
    EXPECT_EQ(r.error().message(), "Request timeout: agent did not respond within 60s");
    // Equality is exact because the manual clock does not move while there is work to do; on a
    // real clock this could only be a lower bound.
    EXPECT_EQ(clock.now() - start, 60s);
  });
}

TEST_F(Transport, AgentRequestsAreAnsweredByTheClient) {
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    std::vector<json> replies;
    // The replies live in the body's frame and the script fills them by reference. Its last write
    // comes before it sends "done", which the body waits for, so the body never reads a
    // half-filled list.
    agent_script([agent, &replies]() -> asio::awaitable<void> {
      // Taking the client's request first puts the client in its wait for id 0, so the lines below
      // arrive in the middle of a pending call.
      co_await agent->next();
      // Unknown method with an id, then without, then the right id with a method.
      agent->say(json::parse(R"({"jsonrpc":"2.0","id":"q1","method":"fs/read_text_file","params":{}})"));
      replies.push_back(co_await agent->next());
      // This one has no id, so nothing may be written back. A reply to it would be picked up by
      // the next next() and show up as replies[1] in place of the one for x/y.
      agent->say(json::parse(R"({"jsonrpc":"2.0","method":"fs/other","params":{}})"));
      // The id equals that of the pending call, but the method makes it a request from the agent.
      // Matching on the id alone would end the call here with no result.
      agent->say(json::parse(R"({"jsonrpc":"2.0","id":0,"method":"x/y"})"));
      replies.push_back(co_await agent->next());
      // A permission request: allow_once wins regardless of position.
      agent->say(json::parse(R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission",
        "params":{"options":[{"kind":"reject_once","optionId":"r"},{"kind":"allow_once","optionId":"a"}]}})"));
      replies.push_back(co_await agent->next());
      // Only now does a line carry id 0 without a method, so this is the one that ends the call.
      agent->say(json::parse(R"({"jsonrpc":"2.0","id":0,"result":"done"})"));
    });
    auto r = co_await client.send_request("a", json::object());
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, "done");
    CO_ASSERT_EQ(replies.size(), 3u);
    // The reply returns the id in the type it came in: the text "q1" here, the number 0 in the
    // next reply.
    EXPECT_EQ(replies[0].dump(),
              R"({"error":{"code":-32601,"message":"Method not found: fs/read_text_file"},"id":"q1","jsonrpc":"2.0"})");
    EXPECT_EQ(replies[1].dump(),
              R"({"error":{"code":-32601,"message":"Method not found: x/y"},"id":0,"jsonrpc":"2.0"})");
    EXPECT_EQ(replies[2].dump(), R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":"a","outcome":"selected"}}})");
    EXPECT_TRUE(client.permission_answered());
    EXPECT_FALSE(client.pending_permission_id());
    EXPECT_TRUE(agent->drain().empty());  // the notification got no reply
  });
}

TEST_F(Transport, MalformedPermissionRequestEndsTheReadAndStaysRecorded) {
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    // With the line queued before the read no script is needed. The options list is empty, so
    // there is neither an allow_once nor a reject_once to choose.
    agent->say(json::parse(R"({"jsonrpc":"2.0","id":"p","method":"session/request_permission","params":{"options":[]}})"));
    auto r = co_await client.read_until_response(0);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Protocol error: no suitable permission option found (neither allow_once nor reject_once)");
    // The failed read leaves the id recorded as pending and writes nothing to the agent, so the
    // request still counts as unanswered.
    EXPECT_EQ(client.pending_permission_id(), json("p"));
    EXPECT_FALSE(client.permission_answered());
    EXPECT_TRUE(agent->drain().empty());
  });
}

TEST_F(Transport, BlankAndGarbageLinesAreSkipped) {
  auto bus = tw_harness::observer::ObserverHandle::in_process(clock);
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    client.set_observer(bus);
    client.set_agent_index(2);
    client.set_observer_context({"chan", "sess", "turn", std::nullopt});
    // Three lines: one of spaces, one with only a carriage return, and "hello". The first two
    // leave no event at all; the third gives a parse error whose recorded line has lost its
    // carriage return.
    agent->raw("   \n\r\nhello\r\n");
    // Nested far deeper than any message, far under the line limit.
    agent->raw(std::string(100000, '[') + std::string(100000, ']') + "\n");
    agent->say(json::parse(R"({"jsonrpc":"2.0","id":0,"result":1})"));
    auto r = co_await client.read_until_response(0);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1);
  });
  auto events = bus.snapshot();
  // Two parse errors and one read: the blank lines are not counted, and the response after the bad
  // lines still arrives.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "acp_parse_error");
  EXPECT_EQ(events[0].payload_value()["line"], "hello");
  EXPECT_TRUE(events[0].payload_value()["error"].is_string());
  EXPECT_EQ(events[1].kind, "acp_parse_error");
  // The line consists of brackets only, so column 128 is the 128th opening one: parsing stops
  // there and not at the 100,000th.
  EXPECT_EQ(events[1].payload_value()["error"], "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(events[2].kind, "acp_read");
  EXPECT_EQ(events[2].agent_index, 2u);
  EXPECT_EQ(events[2].channel_id, "chan");
  EXPECT_EQ(events[2].turn_id, "turn");
}

// Without an observer too (nothing then takes a copy of the line's value).
TEST_F(Transport, DeepAndOverBudgetLinesAreSkipped) {
  // The guard has to exist before the run, since the warnings are logged while the client reads.
  platform::log::CaptureGuard logs;
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    agent->raw(std::string(100000, '[') + std::string(100000, ']') + "\n");
    // Only two levels deep, so the nesting limit does not apply. The line holds 1,500,001 empty
    // arrays in about 4.5 MB, three bytes for each with its comma, and is refused for its number
    // of values.
    std::string wide = "[";
    for (int i = 0; i < 1'500'000; ++i) wide += "[],";
    wide += "[]]\n";
    agent->raw(wide);
    agent->say(json::parse(R"({"jsonrpc":"2.0","id":0,"result":1})"));
    auto r = co_await client.read_until_response(0);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1);
  });
  std::vector<std::string> warnings;
  for (const auto& rec : logs.records())
    if (rec.message.starts_with("failed to parse line as JSON")) warnings.push_back(rec.message);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "failed to parse line as JSON: recursion limit exceeded at line 1 column 128: skipping");
  EXPECT_TRUE(warnings[1].starts_with("failed to parse line as JSON: too many values for the size of the text"))
      << warnings[1];
}

// A search tool's structured result: one line of many small values, far
// under the line limit, as an agent reports a tool call's end.
std::string tool_result_line(int matches) {
  // The text opened here leaves five levels to close after the matches: the array, rawOutput,
  // update, params and the message itself.
  std::string out =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"call-7","status":"completed","rawOutput":{"matches":[)";
  for (int i = 0; i < matches; ++i) {
    if (i) out += ',';
    // For i = 0 this gives {"path":"src/d0/f0.rs","line":1,"submatches":[{"start":0,"end":5}]}, 67
    // bytes holding seven values. The remainders vary the numbers but bound their digits, so a
    // match with its comma takes at most 77 bytes.
    out += R"({"path":"src/d)" + std::to_string(i % 97) + "/f" + std::to_string(i % 1013) + R"(.rs","line":)" +
           std::to_string(1 + i % 4000) + R"(,"submatches":[{"start":)" + std::to_string(i % 40) +
           R"(,"end":)" + std::to_string(i % 40 + 5) + "}]}";
  }
  out += "]}}}}\n";
  return out;
}

TEST_F(Transport, LargeStructuredToolResultsAreRead) {
  // At 100,000 matches the line stays below 8 MB yet holds some 700,000 values. That is roughly
  // eleven bytes for each value, against three in the line refused above: a limit on values must
  // let this one through.
  for (int matches : {10'000, 100'000}) {
    SCOPED_TRACE(matches);
    // Log guard and observer are made anew for each size, so the records and events checked below
    // belong to this round alone.
    platform::log::CaptureGuard logs;
    auto bus = tw_harness::observer::ObserverHandle::in_process(clock);
    const std::string line = tool_result_line(matches);
    run([&]() -> asio::awaitable<void> {
      auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
      client.set_observer(bus);
      agent->raw(line);
      agent->say(json::parse(R"({"jsonrpc":"2.0","id":0,"result":1})"));
      auto r = co_await client.read_until_response(0);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(*r, 1);
    });
    auto events = bus.snapshot();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].kind, "acp_read") << events[0].payload_value()["error"];
    const json& update = events[0].payload_value()["params"]["update"];
    EXPECT_EQ(update["toolCallId"], "call-7");
    EXPECT_EQ(update["status"], "completed");
    // The observer could never carry this output whole: it gets its size.
    const std::size_t output_begin = line.find(R"("rawOutput":)") + 12;
    // The key with its quotes and colon is 12 characters long, so the output begins right after
    // it. At the end three braces close update, params and the message, and the newline follows;
    // the brace before them belongs to rawOutput and is counted.
    const std::size_t output_end = line.size() - std::string_view("}}}\n").size();
    EXPECT_EQ(update["rawOutput"]["originalBytes"], output_end - output_begin);
    bool handled = false;
    for (const auto& rec : logs.records()) {
      EXPECT_FALSE(rec.message.starts_with("failed to parse line as JSON")) << rec.message.substr(0, 200);
      // This message shows that the client went on to handle the update and did not merely parse
      // the line.
      handled |= rec.message == "tool_call_update: call-7 → completed";
    }
    EXPECT_TRUE(handled);
  }
}

TEST_F(Transport, StreamEndsAndFramingFaults) {
  struct Case {
    const char* what;
    std::string bytes;
    bool close;
    std::string error;
    bool answered_first = false;  // the response is read before the error
  };
  // The first case leaves its error empty because the loop checks it on a separate path: the
  // response first, then the end of the stream.
  const std::vector<Case> cases = {
      {"unterminated last line", R"({"jsonrpc":"2.0","id":0,"result":5})", true, "", true},
      {"end of stream", "", true, "Agent process exited unexpectedly"},
      {"over-long line", std::string(300, 'x') + "\n", false, "Protocol error: agent stdout line exceeded 10MB limit"},
      {"invalid UTF-8", "\xff\xfe\n", false, "IO error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      tw_harness::acp::AcpLimits limits;
      // A limit of 200 bytes lets 300 characters be too long while the 35-byte response still
      // fits. The error text names 10MB whatever the limit is set to.
      limits.line_limit = 200;
      auto [client, agent] = acp_test::memory_client(io.get_executor(), clock, limits);
      agent->raw(c.bytes);
      // The two framing cases leave the stream open, so their errors come from the bytes
      // themselves and not from an end of stream.
      if (c.close) agent->close_stdout();
      auto r = co_await client.read_until_response(0);
      if (c.answered_first) {
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(*r, 5);
        // The last line counted although it had no newline; only the read after it meets the end
        // of the stream.
        r = co_await client.read_until_response(1);
        EXPECT_EQ(r.error().message(), "Agent process exited unexpectedly") << c.what;
      } else {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error) << c.what;
      }
    });
  }
}

TEST_F(Transport, StdinNotReadGivesWriteTimeout) {
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    // The agent's input must be blocked before the request is sent. The 30 s write limit then ends
    // the call, well before the 60 s allowed for a response.
    agent->stdin->block();
    const auto start = clock.now();
    auto r = co_await client.send_request("a", json::object());
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Write timeout: agent stopped reading stdin (blocked for 30s)");
    EXPECT_EQ(clock.now() - start, 30s);
    // A notification waits for no response, yet its write fails in the same way. Only the kind of
    // error is checked, not how long it took.
    auto n = co_await client.send_notification("n", json::object());
    EXPECT_EQ(n.error().kind(), AcpError::Kind::WriteTimeout);
  });
}

TEST_F(Transport, InitializeReadsTheSteeringFlagAndSessionClose) {
  struct Case {
    const char* result;
    bool steering;
    bool close = false;
  };
  // Steering needs the boolean true; the text "yes" is not enough. Closing needs an object at
  // exactly agentCapabilities.sessionCapabilities.close. A result of another shape, such as [1],
  // turns both off but does not make initialize fail.
  for (const Case& c : std::vector<Case>{
           {R"({"_meta":{"steering":{"supported":true}}})", true},
           {R"({"_meta":{"steering":{"supported":"yes"}}})", false},
           {R"({"_meta":{"steering":{"supported":false}}})", false},
           {R"({"protocolVersion":1})", false},
           {R"([1])", false},
           // session/close is advertised by an object, empty or not.
           {R"({"agentCapabilities":{"sessionCapabilities":{"close":{}}}})", false, true},
           {R"({"agentCapabilities":{"sessionCapabilities":{"close":{"_meta":{}}}}})", false, true},
           {R"({"agentCapabilities":{"sessionCapabilities":{"close":null}}})", false, false},
           {R"({"agentCapabilities":{"sessionCapabilities":{"close":true}}})", false, false},
           {R"({"agentCapabilities":{"sessionCapabilities":{"list":{}}}})", false, false},
           {R"({"agentCapabilities":{"sessionCapabilities":[{}]}})", false, false},
           {R"({"agentCapabilities":"close"})", false, false},
           {R"({"sessionCapabilities":{"close":{}}})", false, false}}) {
    run([&]() -> asio::awaitable<void> {
      auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
      agent_script([agent, &c]() -> asio::awaitable<void> {
        json request = co_await agent->next();
        EXPECT_EQ(request["method"], "initialize");
        // The client asks for version 2, but an answer that names version 1 or none at all is
        // accepted.
        EXPECT_EQ(request["params"]["protocolVersion"], 2);
        agent->say(json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", json::parse(c.result)}});
      });
      auto r = co_await client.initialize();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(client.steering_supported(), c.steering) << c.result;
      EXPECT_EQ(client.close_supported(), c.close) << c.result;
    });
  }
}

// session/close succeeds on any answer but an error other than "not found"
// (-32002); an agent that does not answer is given up on after the close
// timeout, not the request timeout.
TEST_F(Transport, CloseSessionAnswers) {
  struct Case {
    const char* answer;  // nullptr: no answer
    const char* error;   // nullptr: the close succeeds
  };
  // Each answer holds only what differs between the cases; the script adds the version and the id.
  // The row {} thus becomes a reply with neither result nor error, which counts as closed.
  for (const Case& c : std::vector<Case>{
           {R"({"result":{}})", nullptr},
           {R"({"result":null})", nullptr},
           {R"({})", nullptr},
           {R"({"error":{"code":-32002,"message":"Resource not found: s-1"}})", nullptr},
           {R"({"error":{"code":-32601,"message":"Method not found"}})",
            "Agent reported error (code -32601): Method not found"},
           {R"({"error":{"code":-32603,"message":"busy"}})", "Agent reported error (code -32603): busy"},
           {nullptr, "Request timeout: agent did not respond within 10s"}}) {
    run([&]() -> asio::awaitable<void> {
      auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
      agent_script([agent, &c]() -> asio::awaitable<void> {
        json request = co_await agent->next();
        EXPECT_EQ(request.dump(), R"({"id":0,"jsonrpc":"2.0","method":"session/close","params":{"sessionId":"s-1"}})");
        // Ending the script leaves the request unanswered, and the clock then moves to the close
        // limit.
        if (!c.answer) co_return;
        json answer = json::parse(c.answer);
        answer["jsonrpc"] = "2.0";
        answer["id"] = 0;
        agent->say(answer);
      });
      const auto start = clock.now();
      auto r = co_await client.close_session("s-1");
      if (!c.error) {
        // The streamed text is evaluated only when the check fails, so the error is not read from
        // a successful result.
        EXPECT_TRUE(r) << c.answer << ": " << r.error().message();
      } else {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
      }
      // An answered close takes no time on the manual clock, as nobody sleeps; the silent agent
      // costs the full 10 s.
      EXPECT_EQ(clock.now() - start, c.answer ? 0s : 10s);
    });
  }
}

TEST_F(Transport, AuthenticateWaitsForTheCallersLimit) {
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    agent_script([agent, this]() -> asio::awaitable<void> {
      json request = co_await agent->next();
      EXPECT_EQ(request.dump(), R"({"id":0,"jsonrpc":"2.0","method":"authenticate","params":{"methodId":"oauth"}})");
      // A login that takes five minutes.
      co_await clock.sleep_for(300s);
      // The answer comes after 300 s, five times the limit of an ordinary request, and must still
      // be accepted.
      agent->say(json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", json::object()}});
    });
    auto r = co_await client.authenticate("oauth");
    CO_ASSERT_TRUE(r);
    // The script ended after one answer, so this second login gets none and shows the limit
    // itself, 600 s.
    auto silent = co_await client.authenticate("oauth");
    EXPECT_EQ(silent.error().message(), "Request timeout: agent did not respond within 600s");
  });
}

TEST_F(Transport, McpServerEnvironmentIsMaskedInObserverAndLog) {
  auto bus = tw_harness::observer::ObserverHandle::in_process(clock);
  platform::log::CaptureGuard capture;
  run([&]() -> asio::awaitable<void> {
    auto [client, agent] = acp_test::memory_client(io.get_executor(), clock);
    client.set_observer(bus);
    agent_script([agent]() -> asio::awaitable<void> {
      json request = co_await agent->next();
      // The agent itself receives the real values.
      EXPECT_EQ(request["params"]["mcpServers"][0]["env"][0]["value"], "nsec1secret");
      agent->say(json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"sessionId", "s"}}}});
    });
    json params = {{"cwd", "/w"},
                   {"mcpServers",
                    json::array({{{"name", "m"}, {"command", "c"}, {"args", json::array()},
                                  {"env", json::array({{{"name", "TW_PRIVATE_KEY"}, {"value", "nsec1secret"}}})}}})}};
    auto r = co_await client.send_request("session/new", std::move(params));
    CO_ASSERT_TRUE(r);
  });
  // Searching the dumped payload finds the secret in any field, not only in the place where it was
  // sent.
  for (const auto& e : bus.snapshot()) EXPECT_EQ(e.payload_value().dump().find("nsec1secret"), std::string::npos) << e.kind;
  // Together with the wire record looked for below, this keeps the search from passing merely
  // because nothing was recorded.
  EXPECT_EQ(bus.snapshot()[0].kind, "acp_write");
  bool logged = false;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("nsec1secret"), std::string::npos);
    if (r.target == "acp::wire" && r.message.starts_with("→ ")) logged = true;
  }
  EXPECT_TRUE(logged);
}

}  // namespace

namespace {

// Agent stdin that takes a long line a piece at a time, as a pipe whose
// reader is slower than the writer does.
class PiecemealSink final : public platform::jsonrpc::ByteSink {
 public:
  PiecemealSink(std::shared_ptr<std::string> received, rt::Clock& clock) : received_(std::move(received)), clock_(clock) {}
  // The view is read again after each sleep, so the caller must keep the bytes alive until the
  // write has finished.
  asio::awaitable<std::error_code> write_all(std::string_view data) override {
    // substr stops at the end of the data, so the last piece may be shorter. A prompt of 100,000
    // characters takes 25 pieces and as many milliseconds, which leaves time to stop the writer
    // halfway.
    for (std::size_t at = 0; at < data.size(); at += 4096) {
      received_->append(data.substr(at, 4096));
      co_await clock_.sleep_for(1ms);
    }
    co_return std::error_code{};
  }

 private:
  // Shared with the test, which watches the bytes arrive while the client owns the sink.
  std::shared_ptr<std::string> received_;
  rt::Clock& clock_;
};

}  // namespace

// A turn stopped while its prompt is still being written (a cancel, a model
// switch) leaves no half line in the agent's input: the message after it
// would be glued to the half, the agent would read neither, never answer
// the prompt, and the cancel would wait out its grace for nothing.
TEST_F(Transport, AStoppedWriteStillEndsItsLine) {
  const std::vector<std::string> kWholeLines = {"session/prompt", "session/cancel"};
  const std::vector<std::string> long_prompt = {std::string(100'000, 'x')};
  const json cancel_params = {{"sessionId", "sess-1"}};
  const std::string session = "sess-1", cancel = "session/cancel";
  run([&]() -> asio::awaitable<void> {
    auto received = std::make_shared<std::string>();
    auto [out_tx, out_rx] = rt::unbounded_channel<std::string>();
    tw_harness::acp::ClientOptions options;
    options.clock = &clock;
    auto client = AcpClient::from_streams(io.get_executor(), std::make_unique<tw_test::ChannelSource>(std::move(out_rx)),
                                          std::make_unique<PiecemealSink>(received, clock), options);
    // The prompt runs as a task of its own, so the body can watch the write and stop it midway.
    auto prompt = rt::spawn(io.get_executor(), client.session_prompt_blocks_with_idle_timeout(
                                                   session, long_prompt, 60s, 600s));
    while (received->size() < 10'000) co_await clock.sleep_for(1ms);
    // The wait above ends after the third piece, at 12,288 bytes, so the abort falls inside the
    // prompt's line, long before its newline.
    co_await prompt.abort();
    EXPECT_TRUE(client.in_flight_prompt());  // the prompt still goes out: its answer is to be awaited
    auto cancelled = co_await client.send_notification(cancel, cancel_params);
    EXPECT_TRUE(cancelled);
    std::vector<std::string> methods;
    std::size_t begin = 0;
    // Each pass takes one ended line and moves begin past its newline. If the last byte received
    // is a newline, begin finishes at the size of the text, which is checked after the loop.
    for (std::size_t end; (end = received->find('\n', begin)) != std::string::npos; begin = end + 1) {
      // Parsing without exceptions turns a glued or broken line into a discarded value, so the
      // test reports it and goes on to the next line.
      const json line = json::parse(received->substr(begin, end - begin), nullptr, false);
      EXPECT_FALSE(line.is_discarded()) << received->size();
      if (line.is_object()) methods.push_back(line.value("method", std::string()));
    }
    EXPECT_EQ(begin, received->size());  // no line left unended
    EXPECT_EQ(methods, kWholeLines);
    // The sender is held until the checks are done and sends nothing, so the agent stays silent
    // throughout and the prompt gets no answer.
    out_tx = {};
  });
}
