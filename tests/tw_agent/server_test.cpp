// tw-agent as a process: start-up, the line transport, dispatch and the
// orderly shutdown, driven through its standard input and output.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mcp_test_util.hpp"
#include "platform/net/http_server.hpp"
#include "platform/net/net_test_ca.hpp"
#include "support/acp_driver.hpp"
#include "support/fake_llm.hpp"
#include "support/subprocess.hpp"

namespace {

// The program is taken from the build tree, so these tests need tw-agent to be built first.
std::string agent_path() { return std::string(TW_BINARY_DIR) + "/src/programs/tw-agent"; }

// The least the agent needs to start with the Anthropic provider. HOME names a directory that does
// not exist, so no settings of the user running the tests can be picked up. The base URL is a
// placeholder: tests that prompt put a local provider's URL in its place. The redirect test later
// looks for this very key.
std::vector<std::pair<std::string, std::string>> base_env() {
  return {{"TW_AGENT_PROVIDER", "anthropic"},
          {"ANTHROPIC_API_KEY", "test-key"},
          {"ANTHROPIC_MODEL", "claude-test"},
          {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
          {"HOME", "/nonexistent"},
          {"PATH", "/usr/bin:/bin"}};
}

// Runs the agent once over the whole input and waits until it exits. `extra` is appended and not
// merged, so it is meant for names base_env lacks; repeating one would leave two entries, which is
// why prompt_times changes the base URL in place. The environment is cleared first, so that
// settings of the calling shell do not alter the result.
tw_test::RunResult run_agent(std::string input, std::vector<std::pair<std::string, std::string>> extra = {},
                             std::vector<std::string> args = {}) {
  tw_test::RunRequest r;
  r.program = agent_path();
  r.args = std::move(args);
  r.env = base_env();
  for (auto& kv : extra) r.env.push_back(std::move(kv));
  r.clear_env = true;
  r.stdin_text = std::move(input);
  r.time_limit = std::chrono::seconds(30);
  return tw_test::run(r);
}

// Written with sorted keys and without spaces because replies are compared as bytes.
// protocolVersion sorts last, and init_result depends on that.
const std::string kInitResult2 =
    R"({"agentCapabilities":{"loadSession":false,"mcpCapabilities":{"http":false,"sse":false},)"
    R"("promptCapabilities":{"audio":false,"embeddedContext":false,"image":false},)"
    R"("sessionCapabilities":{"close":{}}},)"
    R"("agentInfo":{"name":"tw-agent","version":"0.1.0"},"protocolVersion":2})";

std::string init_result(int version) {
  std::string r = kInitResult2;
  // Replaces the closing ":2}" with the wanted version, so init_result(0) ends in ":0}". If the
  // constant stopped ending this way, rfind would find nothing and replace would throw
  // std::out_of_range.
  r.replace(r.rfind(":2}"), 3, ":" + std::to_string(version) + "}");
  return r;
}

// `id` is raw JSON text, so a number is passed as "5", a missing id as "null", and a string id
// with its own quotes. `message` is inserted unescaped and must already be valid inside a JSON
// string. The line feed is left to the caller.
std::string error_line(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

}  // namespace

TEST(AgentProcess, EndOfInputExitsZeroWithNothingWritten) {
  auto r = run_agent("");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("io:"), std::string::npos) << r.err;
}

TEST(AgentProcess, BadSettingLogsAndExitsTwoBeforeReading) {
  tw_test::RunRequest req;
  req.program = agent_path();
  // The environment is built by hand because base_env would supply the very setting this test
  // needs to be missing.
  req.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}};
  req.clear_env = true;
  // A valid request is already waiting on the input, so an empty output shows that the settings
  // were checked before anything was answered.
  req.stdin_text = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})" "\n";
  auto r = tw_test::run(req);
  ASSERT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ERROR"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("config: TW_AGENT_PROVIDER is required"), std::string::npos) << r.err;

  // The provider is set properly here, so the line limit is the only thing wrong: 12 is below the
  // minimum of 1024.
  auto bad_limit = run_agent("", {{"TW_AGENT_MAX_LINE_BYTES", "12"}});
  ASSERT_EQ(bad_limit.exit_code, 2);
  EXPECT_NE(bad_limit.err.find("config: TW_AGENT_MAX_LINE_BYTES must be >= 1024"), std::string::npos);
}

TEST(AgentProcess, UnknownFirstArgumentStillServes) {
  auto r = run_agent(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":2}})" "\n", {},
                     {"--help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The comparison covers the whole output, so a usage text printed before or after the reply
  // would fail the test.
  EXPECT_EQ(r.out, R"({"id":1,"jsonrpc":"2.0","result":)" + kInitResult2 + "}\n");
}

// Each input line with the exact output it must produce ("" for none),
// all fed to one process in order.
TEST(AgentProcess, RequestsAnsweredByteForByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Version 7 is answered with 2, the highest served, while 0 and 1 are echoed. Params may be an
  // array, read by position, which is why [1] means version 1. 4294967296 is one more than a u32
  // can hold. A message without an id gets no answer, and neither does one that carries a result
  // or an error, because it is itself an answer. A batch array is refused as one message with id
  // null.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":2}})",
       R"({"id":1,"jsonrpc":"2.0","result":)" + kInitResult2 + "}"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":7}})",
       R"({"id":2,"jsonrpc":"2.0","result":)" + init_result(2) + "}"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":0}})",
       R"({"id":3,"jsonrpc":"2.0","result":)" + init_result(0) + "}"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":[1]})",
       R"({"id":4,"jsonrpc":"2.0","result":)" + init_result(1) + "}"},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":-1}})",
       error_line("5", -32602, "initialize: invalid value: integer `-1`, expected u32")},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":4294967296}})",
       error_line("6", -32602, "initialize: invalid value: integer `4294967296`, expected u32")},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize"})",
       error_line("7", -32602, "initialize: invalid type: null, expected struct InitializeParams")},
      {R"({"jsonrpc":"2.0","id":8,"method":"session/set_model","params":{"sessionId":"ses_x","modelId":" \t "}})",
       error_line("8", -32602, "session/set_model: modelId must not be empty")},
      {R"({"jsonrpc":"2.0","id":9,"method":"session/set_model","params":["ses_x"," m "]})",
       error_line("9", -32602, "session/set_model: unknown session")},
      {R"({"jsonrpc":"2.0","id":10,"method":"session/cancel","params":{"sessionId":"ses_nope"}})",
       R"({"id":10,"jsonrpc":"2.0","result":null})"},
      {R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"ses_nope"}})", ""},
      {R"({"jsonrpc":"2.0","id":11,"method":"session/cancel"})", R"({"id":11,"jsonrpc":"2.0","result":null})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"_goose/unstable/session/steer","params":{"sessionId":"s","prompt":[],"expectedRunId":""}})",
       error_line("12", -32602, "steer: prompt must not be empty")},
      {R"({"jsonrpc":"2.0","id":13,"method":"_goose/unstable/session/steer","params":{"sessionId":"s","prompt":[{"type":"text","text":"hi"}],"expectedRunId":""}})",
       error_line("13", -32602, "steer: expectedRunId must not be empty")},
      {R"({"jsonrpc":"2.0","id":14,"method":"_goose/unstable/session/steer","params":["s",[{"type":"text","text":"hi"}],"run_1"]})",
       error_line("14", -32602, "steer: unknown session")},
      // Closing a session that does not exist succeeds.
      {R"({"jsonrpc":"2.0","id":20,"method":"session/close","params":{"sessionId":"ses_nope","_meta":null}})",
       R"({"id":20,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":21,"method":"session/close","params":["ses_nope"]})",
       R"({"id":21,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":22,"method":"session/close","params":{}})",
       error_line("22", -32602, "session/close: missing field `sessionId`")},
      {R"({"jsonrpc":"2.0","id":23,"method":"session/close"})",
       error_line("23", -32602, "session/close: invalid type: null, expected struct CloseSessionRequest")},
      {R"({"jsonrpc":"2.0","id":18,"method":"session/set_model","params":{"sessionId":"a","modelId":"m","sessionId":"b"}})",
       error_line("18", -32602, "session/set_model: duplicate field `sessionId`")},
      {R"({"jsonrpc":"2.0","id":15,"method":"session/load","params":{}})",
       error_line("15", -32601, "jsonrpc: method not found: session/load")},
      {R"({"jsonrpc":"2.0","id":null,"method":"nope"})", error_line("null", -32601, "jsonrpc: method not found: nope")},
      {R"({"jsonrpc":"2.0","method":"some/notification"})", ""},
      {"{}", error_line("null", -32600, "jsonrpc: missing or invalid version")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])",
       error_line("null", -32600, "jsonrpc: missing or invalid version")},
      {R"({"jsonrpc":"2.0 ","id":16,"method":"x"})", error_line("16", -32600, "jsonrpc: missing or invalid version")},
      {R"({"jsonrpc":2.0,"id":17,"method":"x"})", error_line("17", -32600, "jsonrpc: missing or invalid version")},
      {R"({"jsonrpc":"2.0"})", error_line("null", -32600, "jsonrpc: missing method and id")},
      // A method that is not a string: answered with the request's id.
      {R"({"jsonrpc":"2.0","id":24,"method":5})", error_line("24", -32600, "jsonrpc: method must be a string")},
      {R"({"jsonrpc":"2.0","id":"q25","method":null,"params":{}})",
       error_line("\"q25\"", -32600, "jsonrpc: method must be a string")},
      {R"({"jsonrpc":"2.0","id":26,"method":["initialize"]})",
       error_line("26", -32600, "jsonrpc: method must be a string")},
      {R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow_once"}}})", ""},
      {R"({"jsonrpc":"2.0","id":"perm-0","error":{"code":1,"message":"x"}})", ""},
      {"   ", ""},
      {"\r", ""},
      // session/new answers from a task of its own: last, so its reply is.
      {R"({"jsonrpc":"2.0","id":19,"method":"session/new","params":["/",[{"name":"s","command":"c","args":[],"args":[]}]]})",
       error_line("19", -32602, "session/new: duplicate field `args`")},
  };
  // All inputs go to one process and all replies are compared as one text, so a reply that is
  // missing, extra or out of order fails the test. A case without output adds nothing to the
  // expected text, not even an empty line.
  std::string input, expected;
  for (const auto& c : cases) {
    input += c.in + "\n";
    if (!c.out.empty()) expected += c.out + "\n";
  }
  auto r = run_agent(input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

// The key the agent is given (TW_PRIVATE_KEY, hex or nsec) is masked in its
// log in every form, however it reaches a log line.
TEST(AgentProcess, TheKeyFromTheEnvironmentNeverReachesTheLog) {
  const std::string hex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
  const std::string nsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
  // Hex digits may be written in either case, so the upper-case form must be masked too. The cast
  // to unsigned char is needed because toupper is undefined for negative char values.
  std::string upper_hex = hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Whichever form the agent is given, both are looked for afterwards: it has to derive the other
  // form itself to be able to mask it.
  for (const std::string& given : {hex, nsec}) {
    tw_test::AcpDriverOptions options;
    options.program = agent_path();
    options.env = base_env();
    options.env.push_back({"TW_PRIVATE_KEY", given});
    options.env.push_back({"TW_AGENT_NO_HINTS", "1"});
    tw_test::AcpDriver agent(options);
    ASSERT_TRUE(agent.request("initialize", {{"protocolVersion", 2}})) << agent.stderr_text();
    auto created = agent.request("session/new", {{"cwd", "/tmp"}, {"mcpServers", nlohmann::json::array()}});
    ASSERT_TRUE(created && created->contains("result")) << agent.stderr_text();
    const std::string session = created->at("result").at("sessionId").get<std::string>();
    // The model name is logged as given.
    auto set = agent.request("session/set_model", {{"sessionId", session}, {"modelId", "m-" + upper_hex + "-" + nsec}});
    ASSERT_TRUE(set && set->contains("result")) << agent.stderr_text();
    // The agent is finished before its log is read, so lines written during the shutdown are
    // searched as well.
    ASSERT_EQ(agent.finish(), 0);
    const std::string err = agent.stderr_text();
    // The model name held the upper-case hex form and the nsec form, and each must become "***".
    // Finding this exact line also proves that the name was logged at all; without it the two
    // searches below could pass on an empty log.
    EXPECT_NE(err.find("session/set_model: model overridden session_id=" + session + " model_id=m-***-***"),
              std::string::npos)
        << err;
    // The log is lowered before the search, so a key printed in upper or mixed case is found as
    // well.
    std::string lower = err;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find(hex), std::string::npos) << err;
    EXPECT_EQ(lower.find(nsec), std::string::npos) << err;
  }
}

// With room for one session, a closed session's slot serves the next one,
// and the closed session is unknown from then on.
TEST(AgentProcess, CloseFreesTheSessionSlot) {
  tw_test::AcpDriverOptions options;
  options.program = agent_path();
  options.env = base_env();
  options.env.push_back({"TW_AGENT_NO_HINTS", "1"});
  options.env.push_back({"TW_AGENT_MAX_SESSIONS", "1"});
  tw_test::AcpDriver agent(options);
  const nlohmann::json params = {{"cwd", "/tmp"}, {"mcpServers", nlohmann::json::array()}};
  auto first = agent.request("session/new", params);
  ASSERT_TRUE(first && first->contains("result")) << agent.stderr_text();
  const std::string session = first->at("result").at("sessionId").get<std::string>();
  // The first session still holds the only slot, so this request has to be refused; otherwise the
  // later success would prove nothing about closing.
  auto refused = agent.request("session/new", params);
  ASSERT_TRUE(refused) << agent.stderr_text();
  // value() falls back to null when the reply has no "error", so an unexpected success shows up as
  // a failed comparison and not as an exception.
  EXPECT_EQ(refused->value("error", nlohmann::json()),
            nlohmann::json({{"code", -32602}, {"message", "session/new: max sessions reached"}}));
  auto closed = agent.request("session/close", {{"sessionId", session}});
  ASSERT_TRUE(closed) << agent.stderr_text();
  EXPECT_EQ(closed->value("result", nlohmann::json()), nlohmann::json::object()) << closed->dump();
  auto next = agent.request("session/new", params);
  ASSERT_TRUE(next && next->contains("result")) << agent.stderr_text();
  // The old id is tried while a new session occupies the slot, which shows that the slot passed on
  // but the id did not.
  auto late = agent.request("session/set_model", {{"sessionId", session}, {"modelId", "m"}});
  ASSERT_TRUE(late) << agent.stderr_text();
  EXPECT_EQ(late->value("error", nlohmann::json()),
            nlohmann::json({{"code", -32602}, {"message", "session/set_model: unknown session"}}));
  EXPECT_EQ(agent.finish(), 0);
}

// A session's model calls against an https provider: the CA comes from the
// environment the usual OpenSSL way, the calls share one kept-alive
// connection, an address is never matched against a certificate's CN, and
// the key and prompt never follow a redirect to another origin.
struct ModelCalls {
  // Stays empty when the session could not be created, so callers check the size before they index
  // it.
  std::vector<std::string> stop_reasons;  // per prompt: its stopReason, or its error message
  std::string log;
};

// Starts a fresh agent with one session and sends the prompts one after another, each waiting for
// the answer before it. Calls therefore do not overlap, which lets a test expect them to share a
// connection. A new process for each call also means that no connection or trust setting carries
// over between cases.
ModelCalls prompt_times(const std::string& base_url, std::vector<std::pair<std::string, std::string>> extra,
                        int prompts) {
  tw_test::AcpDriverOptions options;
  options.program = agent_path();
  options.env = base_env();
  for (auto& e : options.env)
    if (e.first == "ANTHROPIC_BASE_URL") e.second = base_url;
  options.env.push_back({"TW_AGENT_NO_HINTS", "1"});
  for (auto& kv : extra) options.env.push_back(std::move(kv));
  options.deadline = std::chrono::seconds(60);
  tw_test::AcpDriver agent(options);
  ModelCalls out;
  auto created = agent.request("session/new", {{"cwd", "/tmp"}, {"mcpServers", nlohmann::json::array()}});
  // Returns with the log alone, so the caller's size check fails and prints why the session was
  // refused.
  if (!created || !created->contains("result")) {
    out.log = agent.stderr_text();
    return out;
  }
  const std::string session = created->at("result").at("sessionId").get<std::string>();
  for (int i = 0; i < prompts; ++i) {
    // Each prompt has its own text, so the requests of one run differ. The nested braces build an
    // array holding a single text block.
    auto r = agent.request("session/prompt", {{"sessionId", session},
                                              {"prompt", {{{"type", "text"}, {"text", "call " + std::to_string(i)}}}}});
    if (!r) out.stop_reasons.push_back("no answer");
    else if (r->contains("result")) out.stop_reasons.push_back(r->at("result").value("stopReason", "?"));
    else out.stop_reasons.push_back(r->dump());
  }
  // Ends the agent first, so that the log copied next is complete.
  agent.finish();
  out.log = agent.stderr_text();
  return out;
}

TEST(AgentProcess, ModelCallsShareOneKeptConnection) {
  const auto& ca = platform::net_test::test_ca();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    tw_test::FakeLlmOptions o;
    if (tls) {
      o.tls_certificate_file = ca.server_cert;
      o.tls_private_key_file = ca.server_key;
    }
    tw_test::FakeLlm provider(o);
    // Six prompts are sent in one session. The CA is passed in both rounds, though only the https
    // provider presents a certificate for it to vouch for.
    auto calls = prompt_times(provider.url(), {{"SSL_CERT_FILE", ca.ca_cert}}, 6);
    EXPECT_EQ(calls.stop_reasons, std::vector<std::string>(6, "end_turn")) << calls.log;
    auto seen = provider.requests();
    ASSERT_EQ(seen.size(), 6u) << calls.log;
    // The peer is the agent's end of the connection as the provider saw it. A second connection
    // would come from another port and so differ from the first.
    for (const auto& r : seen) EXPECT_EQ(r.peer, seen[0].peer) << "a model call opened a new connection";
  }
}

TEST(AgentProcess, ModelCallsTrustTheEnvironmentsCaAndCheckAddressesAlike) {
  using platform::net_test::tls_server_options;
  // Both servers are set up alike except for the flag, which selects the certificate that names
  // the host in its CN only. Each case picks one of the two, so they are started once and shared.
  tw_test::FakeLlm good(tls_server_options<tw_test::FakeLlmOptions>(false));
  tw_test::FakeLlm cn_only(tls_server_options<tw_test::FakeLlmOptions>(true));
  for (const auto& c : platform::net_test::trust_cases()) {
    SCOPED_TRACE(c.name);
    tw_test::FakeLlm* provider = c.cn_only ? &cn_only : &good;
    // A case without a refusal is expected to succeed; one with a refusal names text that must
    // appear in the error.
    const std::string want = c.refusal.value_or("end_turn");
    // The providers are shared between cases, so requests from an earlier case would spoil the
    // check that none arrived.
    provider->clear_requests();
    auto calls = prompt_times(provider->url(), c.env(), 1);
    ASSERT_EQ(calls.stop_reasons.size(), 1u) << calls.log;
    EXPECT_NE(calls.stop_reasons[0].find(want), std::string::npos) << calls.stop_reasons[0] << "\n" << calls.log;
    // A refused certificate has to stop the call before anything is sent: no request, and so no
    // key, may have reached the provider.
    if (c.refusal) { EXPECT_TRUE(provider->requests().empty()); }
  }
}

TEST(AgentProcess, TheKeyAndPromptNeverFollowARedirectElsewhere) {
  const auto& ca = platform::net_test::test_ca();
  tw_test::FakeLlmOptions o;
  o.tls_certificate_file = ca.server_cert;
  o.tls_private_key_file = ca.server_key;
  tw_test::FakeLlm https_provider(o);
  tw_test::FakeLlm http_provider;
  tw_test::FakeLlm elsewhere_tls(o);
  tw_test::FakeLlm elsewhere_plain;
  struct Case {
    tw_test::FakeLlm* origin;
    unsigned status;
    std::string location;
    bool follows;
  };
  // An origin is scheme, host and port together, so another port on the same host already counts
  // as elsewhere, and so does a change from https to http. Status 307 and 308 both ask for the
  // same method and body again, which means that following one would resend the prompt. A Location
  // without a host stays with the origin.
  const Case cases[] = {
      {&https_provider, 307, elsewhere_tls.url() + "/v1/messages", false},
      {&https_provider, 308, elsewhere_plain.url() + "/v1/messages", false},
      {&https_provider, 307, elsewhere_plain.url() + "/v1/messages", false},
      {&http_provider, 307, elsewhere_plain.url() + "/v1/messages", false},  // another port
      {&https_provider, 308, https_provider.url() + "/v1/messages", true},   // the same origin
      {&http_provider, 307, "/v1/messages", true},
  };
  for (const auto& c : cases) {
    auto& provider = *c.origin;
    SCOPED_TRACE(std::to_string(c.status) + " from " + provider.url() + " to " + c.location);
    // All four servers serve every case, so their records are emptied first and the counts below
    // belong to one case only.
    provider.clear_requests();
    elsewhere_tls.clear_requests();
    elsewhere_plain.clear_requests();
    tw_test::LlmReply redirect;
    redirect.path = "/v1/messages";
    redirect.status = c.status;
    redirect.headers = {{"Location", c.location}};
    // This reply answers the first request only. When the agent follows back to the same path, the
    // second request gets the provider's usual answer.
    provider.add_reply(redirect);
    auto calls = prompt_times(provider.url(), {{"SSL_CERT_FILE", ca.ca_cert}}, 1);
    ASSERT_EQ(calls.stop_reasons.size(), 1u) << calls.log;
    // Checked for every case, including those that follow, since even a followed redirect must
    // stay with its origin.
    EXPECT_TRUE(elsewhere_tls.requests().empty());
    EXPECT_TRUE(elsewhere_plain.requests().empty());
    if (c.follows) {
      EXPECT_EQ(calls.stop_reasons[0], "end_turn") << calls.log;
      auto seen = provider.requests();
      ASSERT_EQ(seen.size(), 2u);
      // A redirect within the origin has to repeat the request in full, key and body included, or
      // the provider could not answer it.
      EXPECT_EQ(seen[1].header("x-api-key"), "test-key");
      EXPECT_EQ(seen[1].body, seen[0].body);
    } else {
      // The error names the status and the target, so a user can see where the provider wanted to
      // send the call.
      EXPECT_NE(calls.stop_reasons[0].find(std::to_string(c.status)), std::string::npos) << calls.stop_reasons[0];
      EXPECT_NE(calls.stop_reasons[0].find(c.location), std::string::npos) << calls.stop_reasons[0];
      // Exactly one request also means that the refused redirect was not retried.
      EXPECT_EQ(provider.requests().size(), 1u);
    }
  }
}

// Eight sessions prompted at once: their model calls are at the provider
// together, none waiting in the agent for another's to end. The provider
// holds every call until all eight are in (or, when some never come, until
// it gives up), then answers them all.
TEST(AgentProcess, ModelCallsOfSessionsGoOutTogether) {
  constexpr int kSessions = 8;
  struct Held {
    // Guards the fields below: the handlers run on the server's side while the test reads
    // most_inside from its own thread.
    std::mutex mu;
    int inside = 0;
    int most_inside = 0;
    // Once set it stays set. `inside` falls again as calls leave, so a handler that waited for the
    // count itself could miss the moment when all eight were in.
    bool open = false;
  };
  // Shared ownership keeps the state alive for as long as a handler holds it, even when a failed
  // ASSERT leaves the test early.
  auto held = std::make_shared<Held>();
  namespace hs = platform::http_server;
  auto provider = hs::ServerThread::start({}, [held](hs::Request) -> boost::asio::awaitable<hs::Response> {
    {
      std::lock_guard lock(held->mu);
      held->most_inside = std::max(held->most_inside, ++held->inside);
      // The eighth call opens the gate for all. Counting and opening happen under one lock, so
      // each call sees a consistent count.
      if (held->inside == kSessions) held->open = true;
    }
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // If the agent sent its calls one at a time, the gate would never open. Giving up after 20 s
    // lets every call be answered, so the test fails on the count with a clear message and does
    // not hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        // The lock covers only this check and is released before the wait below. Held across
        // co_await, it would keep the other handlers out and the count could not rise.
        std::lock_guard lock(held->mu);
        if (held->open || std::chrono::steady_clock::now() > give_up) break;
      }
      t.expires_after(std::chrono::milliseconds(5));
      // as_tuple turns an error of the wait into a returned value, so a cancelled timer does not
      // throw inside the handler.
      co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    {
      std::lock_guard lock(held->mu);
      --held->inside;
    }
    co_return hs::Response::json(200, tw_test::FakeLlm::anthropic_text("ok"));
  });
  ASSERT_TRUE(provider) << provider.error();

  tw_test::AcpDriverOptions options;
  options.program = agent_path();
  options.env = base_env();
  for (auto& e : options.env)
    if (e.first == "ANTHROPIC_BASE_URL") e.second = provider->base_url();
  options.env.push_back({"TW_AGENT_NO_HINTS", "1"});
  options.deadline = std::chrono::seconds(120);
  tw_test::AcpDriver agent(options);
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    auto created = agent.request("session/new", {{"cwd", "/tmp"}, {"mcpServers", nlohmann::json::array()}});
    ASSERT_TRUE(created && created->contains("result")) << agent.stderr_text();
    sessions.push_back(created->at("result").at("sessionId").get<std::string>());
  }
  // send_request returns the id without waiting for the answer, so all eight prompts are under way
  // before the first reply is read.
  std::vector<std::int64_t> prompts;
  for (const auto& session : sessions)
    prompts.push_back(agent.send_request(
        "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}}));
  // The answers come in any order, among the sessions' updates.
  std::map<std::int64_t, nlohmann::json> answers;
  while (answers.size() < prompts.size()) {
    auto message = agent.read();
    ASSERT_TRUE(message) << agent.stderr_text();
    // Session updates carry a method and no id, and a request from the agent has both. Neither is
    // an answer to a prompt, so both are skipped.
    if (message->contains("method") || !message->contains("id")) continue;
    answers[message->at("id").get<std::int64_t>()] = *message;
  }
  for (auto id : prompts) {
    // The fallbacks turn a missing result or stopReason into an empty string, so an error reply
    // fails the comparison and is printed in full.
    EXPECT_EQ(answers[id].value("result", nlohmann::json()).value("stopReason", ""), "end_turn") << answers[id].dump();
  }
  {
    std::lock_guard lock(held->mu);
    // Equality proves that all eight calls were at the provider at one moment. A lower number is
    // the most that ever overlapped before the provider gave up.
    EXPECT_EQ(held->most_inside, kSessions);
  }
  EXPECT_EQ(agent.finish(), 0);
}

// The code of a failed prompt is what ACP says it means: -32000 is
// "Authentication required" (an ACP client offers a sign-in for it), so
// only a refused credential carries it; a model the provider does not know
// is -32002, and every other failure (a provider that refuses the request
// or is down) is an internal error, -32603.
TEST(AgentProcess, FailedPromptsCarryAcpsCodes) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    int code;
    std::string message_start;
  };
  const Case cases[] = {
      {"credential refused", 401, R"({"error":{"type":"authentication_error","message":"invalid x-api-key"}})", -32000,
       "llm auth: "},
      {"model unknown", 404, R"({"error":{"type":"not_found_error","message":"model: claude-test"}})", -32002,
       "llm model not found: "},
      {"request refused", 400, R"({"error":{"type":"invalid_request_error","message":"bad"}})", -32603, "llm: "},
  };
  tw_test::FakeLlm provider;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw_test::LlmReply refusal;
    refusal.path = "/v1/messages";
    refusal.status = c.status;
    refusal.body = c.body;
    // The refusal has to be in place before the agent starts, as the single prompt calls the
    // provider at once.
    provider.add_reply(refusal);
    auto calls = prompt_times(provider.url(), {}, 1);
    ASSERT_EQ(calls.stop_reasons.size(), 1u) << calls.log;
    // With exceptions turned off, text that is not JSON, such as "no answer", gives a discarded
    // value. The check below then fails and prints that text.
    auto reply = nlohmann::json::parse(calls.stop_reasons[0], nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply.contains("error")) << calls.stop_reasons[0];
    EXPECT_EQ(reply["error"]["code"], c.code) << reply.dump();
    EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with(c.message_start)) << reply.dump();
    // The provider is shared, so replies still queued are dropped here; otherwise one could answer
    // the next case's call.
    provider.clear_replies();
  }
}

TEST(AgentProcess, ParseErrorsCarryTheReaderText) {
  // The first line is a complete object with more text after it, the second an object cut off
  // before its end and closed by CR LF. Both must fail alone, without ending the server.
  auto r = run_agent("{\"a\":1} {\"b\":2}\n{\"jsonrpc\":\"2.0\",\r\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string prefix = R"({"error":{"code":-32700,"message":"jsonrpc: parse: )";
  auto first = r.out.find(prefix);
  // Only the fixed part of the message is compared, since the rest is the parser's own wording.
  // The three searches together require exactly two errors, the first at the very start of the
  // output.
  ASSERT_EQ(first, 0u) << r.out;
  auto second = r.out.find(prefix, first + 1);
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(prefix, second + 1), std::string::npos);
  EXPECT_NE(r.out.find(R"("},"id":null,"jsonrpc":"2.0"})"), std::string::npos);
}

// The limit counts the whole frame with its line feed: exactly the limit is
// served, one byte more ends the server with status 1 after the orderly
// shutdown (replies already queued are still written).
TEST(AgentProcess, LineLimitCountsTheLineFeed) {
  const std::size_t limit = 1024;
  // `total` includes the line feed. The fixed text takes 52 bytes with a one-digit id, so a frame
  // of 1024 gets 972 letters. A total below 52 would make the unsigned subtraction wrap to a huge
  // length.
  auto frame_of = [](std::size_t total, int id) {
    std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"pad","params":")";
    std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  const std::string before = R"({"jsonrpc":"2.0","id":0,"method":"first"})" "\n";
  // 1024 is also the smallest limit the agent accepts, so the test runs at the lower edge of the
  // setting.
  auto exact = run_agent(before + frame_of(limit, 1), {{"TW_AGENT_MAX_LINE_BYTES", std::to_string(limit)}});
  ASSERT_EQ(exact.exit_code, 0) << exact.err;
  EXPECT_EQ(exact.out, error_line("0", -32601, "jsonrpc: method not found: first") + "\n" +
                           error_line("1", -32601, "jsonrpc: method not found: pad") + "\n");

  // A short and valid frame follows the long one. Its missing reply shows that the server stops
  // reading there and does not skip to the next line.
  auto over = run_agent(before + frame_of(limit + 1, 1) + frame_of(100, 2),
                        {{"TW_AGENT_MAX_LINE_BYTES", std::to_string(limit)}});
  ASSERT_EQ(over.exit_code, 1) << over.err;
  EXPECT_EQ(over.out, error_line("0", -32601, "jsonrpc: method not found: first") + "\n");
  EXPECT_NE(over.err.find("io: reader: io: line exceeds max (1024 bytes)"), std::string::npos) << over.err;
}

TEST(AgentProcess, BrokenAndUnterminatedInput) {
  // The byte 0xFF cannot occur in UTF-8. Unlike a JSON error, which is answered and passed over,
  // this ends the server with status 1 and no reply.
  auto bad_utf8 = run_agent("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}\n");
  ASSERT_EQ(bad_utf8.exit_code, 1) << bad_utf8.err;
  EXPECT_EQ(bad_utf8.out, "");
  EXPECT_NE(bad_utf8.err.find("io: reader: io: frame contains invalid UTF-8"), std::string::npos) << bad_utf8.err;

  // This frame is complete JSON and lacks only its line feed. It is dropped and not answered,
  // because a frame counts only once its line feed has arrived, but the exit is still a normal
  // one.
  std::string last = R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":1}})";
  auto unterminated = run_agent(R"({"jsonrpc":"2.0","id":1,"method":"x"})" "\n" + last);
  ASSERT_EQ(unterminated.exit_code, 0) << unterminated.err;
  EXPECT_EQ(unterminated.out, error_line("1", -32601, "jsonrpc: method not found: x") + "\n");
  EXPECT_NE(unterminated.err.find("io: unterminated frame at EOF (" + std::to_string(last.size()) + " bytes dropped)"),
            std::string::npos)
      << unterminated.err;
}

namespace {

// tw-agent on pipes the test holds itself, so it can close the agent's
// stdout under it. Every wait gives up 60 s after it began: many times what
// the server takes to start, answer and end on a loaded machine.
class PipedAgent {
 public:
  explicit PipedAgent(std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    int in[2], out[2], err[2];
    // O_CLOEXEC closes the child's copies of all the pipe ends at execve, while the three made by
    // dup2 stay open. Without it the agent would hold a read end of its own stdout, and its writes
    // would not fail after close_stdout. If a pipe cannot be made, pid_ stays -1 and started()
    // reports it.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_text;
    for (auto& [k, v] : base_env()) env_text.push_back(k + "=" + v);
    for (auto& [k, v] : extra_env) env_text.push_back(k + "=" + v);
    // The pointers refer into env_text, so nothing may be added to it from here on. execve also
    // needs the null at the end.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = agent_path();
    char* argv[] = {path.data(), nullptr};
    // Everything that allocates memory is done before the fork. The child then makes only system
    // calls up to execve, and leaves through _exit if that fails, so none of the test's exit
    // handlers run twice.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(path.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~PipedAgent() {
    // The agent is killed and collected only if wait_exit has not done so. After that the pid may
    // belong to another process and must not be signalled.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  // The object owns a process and three descriptors; a copy would end and close them a second
  // time.
  PipedAgent(const PipedAgent&) = delete;
  PipedAgent& operator=(const PipedAgent&) = delete;
  bool started() const { return pid_ > 0 && in_ >= 0; }

  bool write_line(const std::string& line) {
    const std::string text = line + "\n";
    // A partial write counts as failure, so a caller's ASSERT covers the whole line and not just
    // its beginning.
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The reply to request `id` (every line read before it is dropped).
  std::optional<nlohmann::json> reply(int id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      // Lines already received are used up before more is read, and an incomplete last line stays
      // in out_text_ until the rest arrives.
      for (auto nl = out_text_.find('\n'); nl != std::string::npos; nl = out_text_.find('\n')) {
        auto message = nlohmann::json::parse(out_text_.substr(0, nl), nullptr, false);
        out_text_.erase(0, nl + 1);
        // A request from the agent may carry the same number as one of ours; its method tells it
        // apart from a reply.
        if (message.is_object() && message.value("id", nlohmann::json()) == id && !message.contains("method"))
          return message;
      }
      // Waits in steps of 100 ms so that the 60 s limit is checked again between reads. The end of
      // the stream stops the search early.
      if (read_some(out_, out_text_, 100) < 0) return std::nullopt;
    }
    return std::nullopt;
  }
  void close_stdout() {
    ::close(out_);
    // Marks the descriptor as closed. Otherwise the destructor would close the number again, which
    // may by then belong to another file.
    out_ = -1;
  }
  // Reads stderr while waiting for the exit (a tool server left behind may
  // hold stderr open): the status, or nothing when the agent did not end in
  // time.
  std::optional<int> wait_exit() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool open = true;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // WNOHANG lets the loop go on reading stderr. With a blocking wait an agent writing a long
      // log could fill the pipe and never get to exit.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Takes what the agent wrote just before it ended. It stops as soon as nothing is waiting
        // and does not insist on the end of the stream, which a surviving child could put off.
        while (open && read_some(err_, err_text_, 0) > 0) {
        }
        // This is the raw status from waitpid: callers need WIFEXITED and WEXITSTATUS to read it.
        return status;
      }
      if (open) {
        // Once stderr has ended it is not read again, and the short sleep below keeps the loop
        // from spinning until the exit.
        open = read_some(err_, err_text_, 100) >= 0;
      } else {
        ::poll(nullptr, 0, 20);
      }
    }
    return std::nullopt;
  }
  const std::string& stderr_text() const { return err_text_; }

 private:
  // Bytes read (0 when none came within `wait_ms`), or -1 at the end of the stream.
  static ssize_t read_some(int fd, std::string& into, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    // A poll that fails or is interrupted counts as "nothing yet", so the caller simply tries
    // again until its own time limit.
    if (::poll(&p, 1, wait_ms) <= 0) return 0;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read error is treated like the end of the stream, since nothing more can be had from the
    // descriptor in either case.
    if (n <= 0) return -1;
    into.append(buf, static_cast<std::size_t>(n));
    return n;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string out_text_, err_text_;
};

}  // namespace

// The client closes our stdout while our stdin stays open: the first reply
// fails to write, the server logs why and exits 0 without waiting for input.
TEST(AgentProcess, ClosedStdoutEndsTheServer) {
  PipedAgent agent;
  ASSERT_TRUE(agent.started());
  // Closed before the first request is sent, so the very first reply already meets a pipe without
  // a reader.
  agent.close_stdout();  // nobody will read our stdout
  ASSERT_TRUE(agent.write_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":2}})"));
  auto status = agent.wait_exit();
  ASSERT_TRUE(status) << "still running with stdin open 60 s after the request; stderr: " << agent.stderr_text();
  // A process killed by SIGPIPE would not count as exited, so this check also shows that the agent
  // handled the failed write itself.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.stderr_text();
  EXPECT_NE(agent.stderr_text().find("io: writer exited (stdout closed); shutting down connection"), std::string::npos)
      << agent.stderr_text();
}

// The client goes away while a close still waits for a tool server that
// ignores its closed input and SIGTERM: the agent still ends that server's
// group before it exits.
TEST(AgentProcess, ACloseInFlightWhenStdoutClosesStillEndsItsServer) {
  namespace fs = std::filesystem;
  // The pid in the name keeps test processes running side by side out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("tw-agent-close-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path pid_file = dir / "server.pid";
  const fs::path config = dir / "server.json";
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the tool server is started with it.
  std::ofstream(config) << nlohmann::json{{"tools", nlohmann::json::array({{{"name", "t"}}})},
                                          {"onInputEnd", "stay"},
                                          {"pidFile", pid_file.string()}}
                               .dump();
  const fs::path script = tw_agent_test::interop_dir() / "servers" / "mcp_test_server.mjs";
  // Declared outside the block below, because the server is looked for only after the agent has
  // ended and its object is gone.
  pid_t server = 0;
  {
    PipedAgent agent(std::vector<std::pair<std::string, std::string>>{{"TW_AGENT_NO_HINTS", "1"}});
    ASSERT_TRUE(agent.started());
    const nlohmann::json entry = {{"name", "stubborn"},
                                  {"command", tw_agent_test::node_program()},
                                  {"args", {script.string(), config.string()}}};
    const nlohmann::json new_session = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"},
                                        {"params", {{"cwd", dir.string()}, {"mcpServers", {entry}}}}};
    ASSERT_TRUE(agent.write_line(new_session.dump()));
    auto created = agent.reply(1);
    ASSERT_TRUE(created && created->contains("result")) << agent.stderr_text();
    // The session has been created by now, so the server was started and has written its pid.
    std::ifstream(pid_file) >> server;
    // A pid of 0 would make the kill at the end address the test's own process group, so the test
    // must stop here if the file could not be read.
    ASSERT_GT(server, 0);

    // Closed only after the reply to session/new was read, since that reply carries the session id
    // needed for the close.
    agent.close_stdout();
    const nlohmann::json close = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/close"},
                                  {"params", {{"sessionId", created->at("result").at("sessionId")}}}};
    ASSERT_TRUE(agent.write_line(close.dump()));
    // Its answer cannot be written: the writer ends, the server shuts down.
    ASSERT_TRUE(agent.write_line(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":2}})"));
    auto status = agent.wait_exit();
    ASSERT_TRUE(status) << agent.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status)) << agent.stderr_text();
    EXPECT_NE(agent.stderr_text().find("io: writer exited"), std::string::npos) << agent.stderr_text();
  }
  // Signal 0 is not delivered; it only asks whether the process still exists. The answer is kept
  // first, so a server left over can be killed before the failure is reported.
  const bool left = ::kill(server, 0) == 0;
  if (left) ::kill(server, SIGKILL);
  EXPECT_FALSE(left) << "the closed session's tool server outlived the agent";
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(AgentAuth, ArgumentFailures) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string err;
  };
  // Provider names are matched by case, so "Databricks" is unknown. "databricks-v2" gets as far as
  // the host check, and its error names plain databricks, the login both share.
  std::vector<Case> cases = {
      {{"auth"}, {}, "Error: auth: provider required (try: tw-agent auth databricks)\n"},
      {{"auth", "Databricks"}, {}, "Error: auth: unknown provider \"Databricks\"\n"},
      {{"auth", "databricks-v2"}, {}, "Error: auth databricks: DATABRICKS_HOST required\n"},
  };
  for (const auto& c : cases) {
    tw_test::RunRequest req;
    req.program = agent_path();
    req.args = c.args;
    // base_env is not used, and no DATABRICKS_HOST is set, so the last case has to fail before any
    // login is tried.
    req.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}};
    for (auto& kv : c.env) req.env.push_back(kv);
    req.clear_env = true;
    auto r = tw_test::run(req);
    // These failures exit with 1, unlike a bad setting of the server, which exits with 2.
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

namespace {

namespace fs = std::filesystem;

// A directory that lasts as long as the object, so a test that leaves early through ASSERT still
// cleans up.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tw-agent-auth-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, which is why it gets the data of a
    // modifiable string and not a constant.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used because an exception thrown from a destructor would
    // end the test program.
    fs::remove_all(path, ec);
  }
  fs::path path;
};


}  // namespace

// The login against the fake workspace: a stand-in xdg-open plays the
// browser (it follows the authorization URL and its redirect to our
// listener); the token lands in the cache under HOME.
TEST(AgentAuth, BrowserLoginWritesTheCache) {
  tw_test::FakeLlm workspace;
  TempDir home, bin;
  fs::path opener = bin.path / "xdg-open";
  // fetch follows redirects by default, so one call visits the workspace and then the agent's
  // listener, as a browser would. The URL is passed as "$1" in quotes because the shell would
  // otherwise split or expand it. The temporary stream is closed at once; a script still open for
  // writing could not be executed.
  std::ofstream(opener) << "#!/bin/sh\nexec " << tw_agent_test::node_program()
                        << " -e 'fetch(process.argv[1]).then((r) => r.text()).catch(() => {})' \"$1\"\n";
  fs::permissions(opener, fs::perms::owner_all);

  for (std::string provider : {"databricks", "databricks-v2"}) {
    tw_test::RunRequest req;
    req.program = agent_path();
    req.args = {"auth", provider};
    // The script's directory comes first in PATH, so it is found before a real xdg-open and no
    // browser opens on the machine.
    req.env = {{"PATH", bin.path.string() + ":/usr/bin:/bin"},
               {"HOME", home.path.string()},
               {"DATABRICKS_HOST", workspace.url() + "/"}};
    req.clear_env = true;
    req.time_limit = std::chrono::seconds(90);  // beyond the login's own 60 s wait
    auto r = tw_test::run(req);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("\nAuthenticated. Token cached under ~/.config/tw-agent/oauth/databricks/.\n")) << r.err;
  }
  // Two logins mean two tokens: the second run did not settle for the token the first had cached.
  EXPECT_EQ(workspace.tokens_issued(), 2u);
  // One cache file (both logins name the same workspace), owner-only, and
  // the lock file beside it.
  fs::path dir = home.path / ".config" / "tw-agent" / "oauth" / "databricks";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  // Directory order is unspecified, so the files are sorted by extension: ".json" comes before
  // ".lock".
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.extension() < b.extension(); });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].extension(), ".json");
  EXPECT_EQ(files[1], fs::path(files[0]).replace_extension(".lock"));
  // The mask keeps the nine read, write and execute bits, and the expected value is 0600: readable
  // and writable by the owner alone, because the file holds a token.
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::stringstream text;
  text << std::ifstream(files[0]).rdbuf();
  EXPECT_NE(text.str().find("\"access_token\""), std::string::npos) << text.str();
}

// What a refusing token endpoint says reaches the terminal with its control
// characters escaped: no sequence of the server's is played.
TEST(AgentAuth, RefusalTextReachesTheTerminalEscaped) {
  tw_test::FakeLlm workspace;
  tw_test::LlmReply refusal;
  refusal.path = "/oidc/v1/token";
  refusal.status = 400;
  refusal.body = R"({"error":"invalid_grant","error_description":"bad\u001b[2J code\u001b]0;owned\u0007"})";
  workspace.add_reply(refusal);
  TempDir home, bin;
  fs::path opener = bin.path / "xdg-open";
  // The browser part has to succeed here too, since the token endpoint is asked only once the
  // redirect has reached the agent's listener.
  std::ofstream(opener) << "#!/bin/sh\nexec " << tw_agent_test::node_program()
                        << " -e 'fetch(process.argv[1]).then((r) => r.text()).catch(() => {})' \"$1\"\n";
  fs::permissions(opener, fs::perms::owner_all);
  tw_test::RunRequest req;
  req.program = agent_path();
  req.args = {"auth", "databricks"};
  req.env = {{"PATH", bin.path.string() + ":/usr/bin:/bin"},
             {"HOME", home.path.string()},
             {"DATABRICKS_HOST", workspace.url()}};
  req.clear_env = true;
  req.time_limit = std::chrono::seconds(90);  // beyond the login's own 60 s wait
  auto r = tw_test::run(req);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The doubled backslashes stand for one in the output: the terminal gets the four characters
  // \x1b in place of the ESC byte.
  EXPECT_TRUE(r.err.ends_with("Error: llm: oauth exchange failed: invalid_grant: bad\\x1b[2J code\\x1b]0;owned\\x07\n"))
      << r.err;
  // Looks for a real ESC byte anywhere in the error output, not just in its last line.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}
