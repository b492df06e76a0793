// Session creation against an in-memory agent: where the system prompt goes,
// the git origin of the session's MCP servers, model, effort and permission
// mode with their time limits, fatal and tolerated errors.
#include <gtest/gtest.h>

#include "../acp/memory_agent.hpp"
#include "../acp/test_util.hpp"
#include "platform/log.hpp"
#include "tw_harness/pool/session_setup.hpp"
#include "tw_harness/prompt/standing.hpp"

namespace {

namespace asio = boost::asio;
namespace pool = tw_harness::pool;
using acp_test::json;
using tw_harness::acp::AcpError;
using tw_harness::acp::McpServer;
using tw_harness::scope::SessionScope;
using namespace std::chrono_literals;

// Serves both as the channel argument and, through to_string(), as the value expected in the git
// origin variable, so the two stay in step.
const auto kSessionChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");

// Compares whole server lists, so besides the new variable the test pins that commands, arguments,
// existing variables and their order come through unchanged.
TEST(SessionHelpers, GitOrigin) {
  const std::vector<McpServer> servers = {{"a", "cmd", {}, {{"K", "v"}}}, {"b", "cmd2", {"x"}, {}}};
  struct Case {
    const char* what;
    std::optional<platform::uuid::Uuid> channel;
    std::optional<std::string> type;
    std::optional<std::string> title;
    // The variable expected on each server; nullopt means the list must come back exactly as it
    // went in.
    std::optional<tw_harness::acp::EnvVar> added;
  };
  // The type "stream" yields the channel id even when a title is given. For "private" the title is
  // used after trimming: "  Bot  " becomes "Bot", while "   " trims to nothing and adds no
  // variable. Without a channel nothing is added, although type and title are both set.
  const std::vector<Case> cases = {
      {"stream wins over a title", kSessionChannel, "stream", "Bot", {{"TW_GIT_ORIGIN_CHANNEL_ID", kSessionChannel.to_string()}}},
      {"private with a title", kSessionChannel, "private", "  Bot  ", {{"TW_GIT_ORIGIN_AGENT_NAME", "Bot"}}},
      {"dm without a title", kSessionChannel, "dm", std::nullopt, std::nullopt},
      {"title of spaces", kSessionChannel, "private", "   ", std::nullopt},
      {"heartbeat", std::nullopt, "stream", "Bot", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = pool::mcp_servers_with_git_origin(servers, c.channel, c.type, c.title);
    auto expected = servers;
    // The variable goes to the end of the environment: server "a" keeps K=v first and gets the new
    // entry second, and server "b", which starts with an empty environment, ends up with one
    // entry.
    if (c.added)
      for (auto& s : expected) s.env.push_back(*c.added);
    EXPECT_EQ(out, expected) << c.what;
  }
}

TEST(SessionHelpers, ModesAndConfigPatch) {
  // A mode counts as supported when its id is listed in availableModes. A currentModeId of "plan"
  // without that list is not enough, and a result with no "modes" at all gives false instead of an
  // error.
  const std::vector<std::pair<json, bool>> modes = {
      {json{{"modes", {{"availableModes", {{{"id", "plan"}}}}}}}, true},
      {json{{"modes", {{"availableModes", {{{"id", "auto"}}}}}}}, false},
      {json{{"modes", {{"currentModeId", "plan"}}}}, false},
      {json::object(), false},
  };
  for (const auto& [result, supported] : modes) EXPECT_EQ(pool::agent_supports_mode(result, "plan"), supported) << result;

  // Three entries that each mention "effort", of which one is patched. The numeric configId of the
  // first keeps its matching id from counting, the second has just the id and receives
  // currentValue, and the third is left as it was.
  json options = json::parse(R"([{"configId": 7, "id": "effort"}, {"id": "effort"}, {"configId": "effort"}])");
  pool::patch_config_option_current_value(options, "effort", "high");
  EXPECT_EQ(options, json::parse(R"([{"configId": 7, "id": "effort"}, {"id": "effort", "currentValue": "high"},
                                     {"configId": "effort"}])"));
  // An object in place of the option array must pass through untouched, with no currentValue
  // slipped into it.
  json object = json::object();
  pool::patch_config_option_current_value(object, "effort", "high");
  EXPECT_EQ(object, json::object());

  using tw_harness::config::PermissionMode;
  // Default has no value to send, which is why the tests that leave the fixture's mode at Default
  // see no permission mode request, even when the agent advertises "plan".
  EXPECT_EQ(pool::permission_mode_value(PermissionMode::Default), std::nullopt);
  EXPECT_EQ(pool::permission_mode_value(PermissionMode::AcceptEdits), "acceptEdits");
  EXPECT_EQ(pool::permission_mode_value(PermissionMode::DontAsk), "dontAsk");
}

// What the scripted agent answers to each method (by method name); a method
// missing from the script is never answered.
using Script = std::map<std::string, json>;

// Drives one session creation from both ends. agent() makes the client together with its in-memory
// peer and event bus, answer() sets up the peer's replies, and create() runs the creation and
// hands back its result. Keep that order: answer() and observed() work on the peer and bus of the
// latest agent(), and create() needs the replies in place.
class Creation : public acp_test::ManualClockTest {
 protected:
  // Optional because its parts are built in the constructor body first. Tests change its fields
  // before create(), and the changes carry over to later cases in the same test.
  std::optional<pool::PromptContext> context;
  // Grows across agents within one test, so a test that indexes it or checks its size for a second
  // agent has to clear it first.
  std::vector<json> requests;  // as the agent received them
  // Replaced by each agent() call. The coroutine started by answer() reads this member at each
  // step, so a script must be finished before the next agent is made.
  std::shared_ptr<acp_test::MemoryAgent> peer;
  std::optional<tw_harness::observer::ObserverHandle> bus;

  Creation() {
    platform::http::ClientOptions o;
    tw_harness::relay::RestClient rest("http://127.0.0.1:9", std::nullopt,
                                       *platform::http::Client::create(io.get_executor(), o),
                                       *nostr::SecretKey::parse(std::string(64, '1')), clock);
    context.emplace(pool::PromptContext{.rest = std::move(rest), .keys = *nostr::SecretKey::parse(std::string(64, '1'))});
    context->cwd = "/work";
    // SystemPromptPlacement rebuilds the expected prompt from "/work" and "BASE"; change the
    // values in both places together.
    context->base_section = "BASE";
    context->relay_url = "wss://relay.example";
    context->permission_mode = tw_harness::config::PermissionMode::Default;
  }

  // Name and protocol version are the inputs that decide where the system prompt goes. The other
  // fields keep their defaults, so a test opts in to a model, an effort level or a pending switch
  // by setting them on the returned agent.
  pool::OwnedAgent agent(std::string name, std::uint32_t protocol) {
    auto [client, p] = acp_test::memory_client(io.get_executor(), clock);
    peer = p;
    bus = tw_harness::observer::ObserverHandle::in_process(clock);
    // Attached before the client is handed over, so that events from the session creation reach
    // the bus that observed() reads.
    client.set_observer(*bus);
    return pool::OwnedAgent{.client = std::move(client), .name = std::move(name), .protocol_version = protocol};
  }

  // Answers the requests from the script until `count` requests were seen.
  void answer(Script script, std::size_t count) {
    // The script is moved into the lambda because the coroutine goes on using it after answer()
    // has returned.
    agent_script([this, script = std::move(script), count]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) {
        json request = co_await peer->next();
        // A null request means there is nothing more to read, so the script stops early instead of
        // waiting for the rest of `count`.
        if (request.is_null()) co_return;
        requests.push_back(request);
        auto it = script.find(request["method"].get<std::string>());
        // An unanswered request still counts. With count 2 and a script holding just
        // "session/new", the setting request that follows is recorded and left hanging, which is
        // how the "silent" cases reach their time limit.
        if (it == script.end()) continue;
        if (it->second.contains("close")) {  // the agent goes away instead of answering
          peer->close_stdout();
          co_return;
        }
        // JSON-RPC pairs a reply with its request by id, so the id has to be echoed from the
        // request.
        json reply{{"jsonrpc", "2.0"}, {"id", request["id"]}};
        // A top-level "error" key selects an error reply; otherwise the entire script value
        // becomes the result. A scripted result therefore cannot itself have a top-level "error"
        // or "close" key.
        if (it->second.contains("error")) {
          reply["error"] = it->second["error"];
        } else {
          reply["result"] = it->second;
        }
        peer->say(reply);
      }
    });
  }

  std::expected<std::string, AcpError> create(pool::OwnedAgent& a, std::optional<SessionScope> scope = std::nullopt) {
    // A placeholder that matches no expected outcome, so a run that ends before the coroutine
    // stores its result shows up as a failure and not as a session.
    std::expected<std::string, AcpError> out = std::unexpected(AcpError::io("not run"));
    run([&]() -> asio::awaitable<void> {
      out = co_await pool::create_session_and_apply_model(a, *context, std::nullopt, std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt, scope);
    });
    return out;
  }

  // Returns the payloads of one event kind in snapshot order. Call agent() first, since the bus
  // does not exist before that.
  std::vector<json> observed(std::string_view kind) const {
    std::vector<json> out;
    for (const auto& e : bus->snapshot())
      if (e.kind == kind) out.push_back(e.payload_value());
    return out;
  }
};

// The two codex-acp cases differ only in protocol version: 2 gets a top-level systemPrompt, 1 gets
// none in session/new. The claude adapter is at version 1 as well, yet receives the prompt under
// _meta, so there the name decides.
TEST_F(Creation, SystemPromptPlacement) {
  struct Case {
    const char* name;
    std::uint32_t protocol;
    const char* pointer;  // where the prompt is, or "" for nowhere
  };
  const std::vector<Case> cases = {
      {"@agentclientprotocol/claude-agent-acp", 1, "/_meta/systemPrompt/append"},
      {"codex-acp", 2, "/systemPrompt"},
      {"codex-acp", 1, ""},
  };
  for (const auto& c : cases) {
    // requests.at(0) below has to be this case's session/new, not the first case's.
    requests.clear();
    auto a = agent(c.name, c.protocol);
    answer({{"session/new", {{"sessionId", "s-1"}}}}, 1);
    // The title must arrive under _meta in all three cases, independent of where the prompt ends
    // up.
    context->session_title = "Bot";
    auto r = create(a, SessionScope::thread(kSessionChannel, std::string(64, 'a')));
    ASSERT_EQ(r, "s-1") << c.name;
    const json params = requests.at(0)["params"];
    EXPECT_EQ(params["cwd"], "/work");
    EXPECT_TRUE(params["_meta"].contains("sessionTitle")) << c.name;
    const std::string prompt = *pool::framed_system_prompt("/work", std::string("BASE"), std::nullopt);
    // An empty JSON pointer refers to the whole document, so "" cannot go through the lookup and
    // needs its own branch.
    if (*c.pointer) {
      // at() throws when the path is absent, so a prompt in the wrong place fails the test rather
      // than comparing against null.
      EXPECT_EQ(params.at(json::json_pointer(c.pointer)), prompt) << c.name;
    } else {
      EXPECT_FALSE(params.contains("systemPrompt"));
      EXPECT_FALSE(params["_meta"].contains("systemPrompt"));
    }
  }
}

// Goose gets its prompt through a separate method after session/new. The scripted error -32601 is
// JSON-RPC's "method not found"; it does not fail the creation, but it is remembered on the agent.
TEST_F(Creation, GooseLearnsMissingExtensionOnce) {
  platform::log::CaptureGuard guard;
  auto a = agent("goose", 1);
  answer({{"session/new", {{"sessionId", "s-1"}}},
          {std::string(pool::kGooseSystemPromptMethod), {{"error", {{"code", -32601}, {"message", "no"}}}}}},
         3);
  ASSERT_EQ(create(a), "s-1");
  // Has to reuse the same agent object, because that is where the answer is remembered. The first
  // creation sends two requests and the second just session/new, which makes the three that the
  // script waits for.
  ASSERT_EQ(create(a), "s-1");
  std::vector<std::string> methods;
  for (const auto& r : requests) methods.push_back(r["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"session/new", std::string(pool::kGooseSystemPromptMethod), "session/new"}));
  EXPECT_FALSE(requests[0]["params"].contains("systemPrompt"));
  EXPECT_EQ(a.goose_system_prompt, pool::GooseSystemPrompt::No);
}

// A session/new answer in which each setting has something to change: the current model is m-small
// while m-big is offered, effort is "low" with "high" available, and "plan" is listed as a mode. A
// model such as m-zzz is not in it and counts as unsupported.
const json kNewResult = json::parse(R"({
  "sessionId": "s-1",
  "models": {"availableModels": [{"modelId": "m-big"}], "currentModelId": "m-small"},
  "modes": {"availableModes": [{"id": "plan"}]},
  "configOptions": [{"id": "effort", "category": "thought_level", "currentValue": "low",
                     "options": [{"value": "low"}, {"value": "high"}]}]
})");

// Applies all settings in one creation. The order is model, effort, mode, and the answer to the
// model switch replaces the options the effort step looks at.
TEST_F(Creation, ModelEffortModeAndCapture) {
  platform::log::CaptureGuard guard;
  auto a = agent("codex-acp", 2);
  a.desired_model = "m-big";
  // Together with the two flags below, this sets up a switch request still waiting for its answer;
  // the control_result must carry this id.
  a.switch_request_id = "req-1";
  a.model_overridden = true;
  a.report_session_config = true;
  a.effort_level = "high";
  context->permission_mode = tw_harness::config::PermissionMode::Plan;
  answer({{"session/new", kNewResult},
          {"session/set_model", json::object()},
          {"session/set_config_option", json::object()}},
         3);
  ASSERT_EQ(create(a), "s-1");
  // The switch answer advertises no thought level, so no effort request.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["params"], (json{{"modelId", "m-big"}, {"sessionId", "s-1"}}));
  // The permission mode travels as a config option with configId "mode", through the same method
  // that effort uses.
  EXPECT_EQ(requests[2]["params"], (json{{"configId", "mode"}, {"sessionId", "s-1"}, {"value", "plan"}}));
  // The flag is cleared once the outcome has been reported, so a later session does not report it
  // again.
  EXPECT_FALSE(a.report_session_config);
  // The switch answer had no configOptions: the catalog session/new gave
  // stays known.
  ASSERT_TRUE(a.model_capabilities);
  EXPECT_TRUE(tw_harness::acp::model_in_catalog(a.model_capabilities->config_options,
                                                a.model_capabilities->model_state, "m-big"));
  EXPECT_FALSE(tw_harness::acp::model_in_catalog(a.model_capabilities->config_options,
                                                 a.model_capabilities->model_state, "m-zzz"));
  // The captured configuration is read from the switch answer (no options
  // there), so nothing is patched; "modes" comes from session/new.
  auto captured = observed("session_config_captured");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0]["modelOverridden"], true);
  EXPECT_EQ(captured[0]["modes"], kNewResult["modes"]);
  EXPECT_EQ(captured[0]["relayUrl"], "wss://relay.example");
  EXPECT_EQ(observed("control_result"),
            (std::vector<json>{{{"modelId", "m-big"}, {"requestId", "req-1"}, {"status", "switched"}, {"type", "switch_model"}}}));
  // Comparing the full list in order also pins the sequence of the steps. The target filter keeps
  // log lines of other components out.
  std::vector<std::string> infos;
  for (const auto& r : guard.records())
    if (r.level == platform::log::Level::info && r.target.starts_with("pool::")) infos.push_back(r.message);
  EXPECT_EQ(infos, (std::vector<std::string>{"applied model m-big via set_model on session s-1",
                                             "startup effort high configured but model advertises no thought_level "
                                             "option: leaving agent default",
                                             "applied permission mode plan on session s-1"}));
}

// Without a model switch the options of session/new stay in force, so effort is sent. The agent's
// answer is an empty object, yet the captured configuration shows "high" instead of "low", because
// the accepted value is patched in.
TEST_F(Creation, EffortPatchedIntoCapture) {
  auto a = agent("codex-acp", 2);
  a.effort_level = "high";
  answer({{"session/new", kNewResult}, {"session/set_config_option", json::object()}}, 2);
  ASSERT_EQ(create(a), "s-1");
  auto captured = observed("session_config_captured");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0]["configOptions"][0]["currentValue"], "high");
  EXPECT_EQ(captured[0]["modelOverridden"], false);
  EXPECT_EQ(captured[0]["models"], kNewResult["models"]);
}

// Each setting step: a refusal by the agent is tolerated, silence past 5 s
// ends the creation with RequestTimeout (5 s).
TEST_F(Creation, SettingStepOutcomes) {
  const json refused = {{"error", {{"code", -32000}, {"message", "nope"}}}};
  struct Case {
    const char* what;
    // Each case turns on one of the three, so the second request is the one under test and a count
    // of 2 covers the exchange.
    bool model, effort, mode;
    Script script;
    // nullopt means the creation must still succeed with "s-1".
    std::optional<AcpError> error;
    std::string log;  // the WARN or ERROR line
  };
  // A refusal is scripted as an error reply, silence by leaving the method out, and a vanished
  // agent by "close". Only the refusal lets the session go on with the agent's own setting; the
  // other two return their error to the caller.
  const std::vector<Case> cases = {
      {"model refused", true, false, false, {{"session/new", kNewResult}, {"session/set_model", refused}}, std::nullopt,
       "failed to set model m-big via set_model: Agent reported error (code -32000): nope: proceeding with agent "
       "default"},
      {"model silent", true, false, false, {{"session/new", kNewResult}}, AcpError::request_timeout(5s),
       "model set via set_model timed out (5s): treating as fatal"},
      {"agent gone during the model switch", true, false, false,
       {{"session/new", kNewResult}, {"session/set_model", {{"close", true}}}}, AcpError::process_exited(),
       "fatal error setting model m-big via set_model: " + AcpError::process_exited().message()},
      {"effort refused", false, true, false, {{"session/new", kNewResult}, {"session/set_config_option", refused}},
       std::nullopt,
       "adapter rejected startup effort high via configId=effort: Agent reported error (code -32000): nope: "
       "proceeding with agent default"},
      {"effort silent", false, true, false, {{"session/new", kNewResult}}, AcpError::request_timeout(5s),
       "startup effort high via configId=effort timed out (5s): treating as fatal"},
      {"mode refused", false, false, true, {{"session/new", kNewResult}, {"session/set_config_option", refused}},
       std::nullopt,
       "failed to set permission mode plan: Agent reported error (code -32000): nope: falling back to per-tool "
       "auto-approval"},
      {"agent gone during the mode switch", false, false, true,
       {{"session/new", kNewResult}, {"session/set_config_option", {{"close", true}}}}, AcpError::process_exited(),
       "fatal error setting permission mode plan: " + AcpError::process_exited().message()},
      {"mode silent", false, false, true, {{"session/new", kNewResult}}, AcpError::request_timeout(5s),
       "permission mode set timed out (5s): treating as fatal"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the records compared below belong to this case alone.
    platform::log::CaptureGuard guard;
    auto a = agent("codex-acp", 2);
    if (c.model) a.desired_model = "m-big";
    if (c.effort) a.effort_level = "high";
    // Set in both directions because the context is shared by the cases; a Plan left over from one
    // case would add a request to the next.
    context->permission_mode =
        c.mode ? tw_harness::config::PermissionMode::Plan : tw_harness::config::PermissionMode::Default;
    answer(c.script, 2);
    auto r = create(a);
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(*c.error)) << c.what;
    } else {
      EXPECT_EQ(r, "s-1") << c.what;
    }
    std::vector<std::string> lines;
    for (const auto& rec : guard.records())
      if (rec.level >= platform::log::Level::warn && rec.target.starts_with("pool::")) lines.push_back(rec.message);
    // Requires exactly one line at warning level or above, so a step that logs its failure twice
    // fails too.
    EXPECT_EQ(lines, std::vector<std::string>{c.log}) << c.what;
    // A refused model switch is also reported on the bus, even though the creation itself
    // succeeds.
    if (c.model && !c.error) {
      EXPECT_EQ(observed("control_result").at(0)["status"], "failure") << c.what;
    }
  }
}

// A model the agent does not offer: the owner's request is answered by the
// session that was to apply it, once; a request already answered (an idle
// switch's "switched") gets no second answer; a `--model` it does not take
// is told with no request id.
TEST_F(Creation, UnsupportedModelAnswersARequestOnce) {
  struct Case {
    const char* what;
    bool overridden, report;
    // A JSON null and nullopt differ here: null expects an answer whose requestId is null, nullopt
    // expects no answer at all.
    std::optional<json> answer;  // the control_result's requestId, none: no answer
  };
  const std::vector<Case> cases = {
      {"--model", false, false, json(nullptr)},
      {"request waiting for its answer", true, true, json("req-7")},
      {"request already answered", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    platform::log::CaptureGuard guard;
    requests.clear();
    auto a = agent("codex-acp", 2);
    a.desired_model = "m-zzz";
    a.model_overridden = c.overridden;
    a.report_session_config = c.report;
    // Set in the already answered case too, which shows that report_session_config, not the
    // presence of an id, decides whether an overridden model gets an answer.
    if (c.overridden) a.switch_request_id = "req-7";
    answer({{"session/new", kNewResult}}, 1);
    // Taken before the creation, so the checks below count what this session adds.
    const auto before = observed("control_result").size();
    EXPECT_EQ(create(a), "s-1") << c.what;
    EXPECT_EQ(requests.size(), 1u) << c.what;  // no switch request
    EXPECT_FALSE(a.report_session_config) << c.what;
    const auto results = observed("control_result");
    if (!c.answer) {
      EXPECT_EQ(results.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(results.size(), before + 1) << c.what;
    EXPECT_EQ(results.back()["status"], "unsupported_model") << c.what;
    EXPECT_EQ(results.back()["requestId"], *c.answer) << c.what;
  }
}

// An unoffered model is no reason to fail: the session is created on the agent's own model and the
// event says so. A session id that cannot be used, in contrast, ends the creation.
TEST_F(Creation, UnadvertisedModelAndMissingSessionId) {
  auto a = agent("codex-acp", 2);
  a.desired_model = "m-other";
  answer({{"session/new", kNewResult}}, 1);
  EXPECT_EQ(create(a), "s-1");
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(observed("control_result").at(0)["status"], "unsupported_model");
  EXPECT_EQ(observed("control_result").at(0)["requestId"], nullptr);

  requests.clear();
  auto b = agent("codex-acp", 2);
  // A sessionId of the wrong type is treated like an absent one: the number 5 is not converted to
  // "5" but gives the protocol error.
  answer({{"session/new", {{"sessionId", 5}}}}, 1);
  EXPECT_EQ(create(b), std::unexpected(AcpError::protocol("session/new response missing sessionId")));
}

}  // namespace
