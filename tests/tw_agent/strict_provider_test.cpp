// tw-agent as a process against the strict fake provider of each wire shape:
// every request it sends must be one the provider accepts, whatever the
// session went through (blank prompts, tool blocks with no tools on offer,
// an overflowing context).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "support/acp_driver.hpp"
#include "support/fake_llm.hpp"
#include "support/proc_scan.hpp"

namespace {

using nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

std::string strict_agent_path() { return std::string(TW_BINARY_DIR) + "/src/programs/tw-agent"; }
std::string strict_dev_mcp_path() { return std::string(TW_BINARY_DIR) + "/src/programs/tw-dev-mcp"; }

struct WireShape {
  const char* name;
  const char* path;  // the route the agent posts to
  Env (*env)(const std::string& url);
};

const WireShape kShapes[] = {
    {"anthropic", "/v1/messages",
     [](const std::string& url) -> Env {
       return {{"TW_AGENT_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_MODEL", "claude-test"},
               {"ANTHROPIC_BASE_URL", url}};
     }},
    {"chat", "/chat/completions",
     [](const std::string& url) -> Env {
       return {{"TW_AGENT_PROVIDER", "openai"}, {"OPENAI_COMPAT_API_KEY", "k"}, {"OPENAI_COMPAT_MODEL", "gpt-test"},
               {"OPENAI_COMPAT_BASE_URL", url}, {"OPENAI_COMPAT_API", "chat"}};
     }},
    {"responses", "/responses",
     [](const std::string& url) -> Env {
       return {{"TW_AGENT_PROVIDER", "openai"}, {"OPENAI_COMPAT_API_KEY", "k"}, {"OPENAI_COMPAT_MODEL", "gpt-test"},
               {"OPENAI_COMPAT_BASE_URL", url}, {"OPENAI_COMPAT_API", "responses"}};
     }},
    {"openrouter", "/api/v1/chat/completions",
     [](const std::string& url) -> Env {
       return {{"TW_AGENT_PROVIDER", "openrouter"}, {"OPENROUTER_API_KEY", "k"}, {"OPENROUTER_MODEL", "x/test"},
               {"OPENROUTER_BASE_URL", url + "/api/v1"}};
     }},
    {"databricks", "/serving-endpoints/dbx-test/invocations",
     [](const std::string& url) -> Env {
       return {{"TW_AGENT_PROVIDER", "databricks"}, {"DATABRICKS_TOKEN", "t"}, {"DATABRICKS_MODEL", "dbx-test"},
               {"DATABRICKS_HOST", url}};
     }},
};

tw_test::AcpDriverOptions strict_agent_options(Env env, const std::filesystem::path& home) {
  tw_test::AcpDriverOptions options;
  options.program = strict_agent_path();
  options.env = std::move(env);
  options.env.push_back({"HOME", home.string()});
  options.env.push_back({"PATH", "/usr/bin:/bin"});
  options.env.push_back({"TW_AGENT_NO_HINTS", "1"});
  options.deadline = std::chrono::seconds(60);
  return options;
}

std::string new_session(tw_test::AcpDriver& agent, const std::filesystem::path& cwd, json servers = json::array()) {
  auto created = agent.request("session/new", {{"cwd", cwd.string()}, {"mcpServers", std::move(servers)}});
  if (!created || !created->contains("result")) {
    ADD_FAILURE() << (created ? created->dump() : "no answer") << "\n" << agent.stderr_text();
    return "";
  }
  return created->at("result").at("sessionId").get<std::string>();
}

json prompt(tw_test::AcpDriver& agent, const std::string& session, json blocks) {
  auto r = agent.request("session/prompt", {{"sessionId", session}, {"prompt", std::move(blocks)}});
  return r ? *r : json{{"no answer", true}};
}

json text_prompt(std::string text) { return json::array({json{{"type", "text"}, {"text", std::move(text)}}}); }

std::string stop_of(const json& reply) {
  if (reply.contains("result")) return reply["result"].value("stopReason", "?");
  return reply.dump();
}

// Every refusal the fake answered, for the failure message.
std::string refusals(const tw_test::FakeLlm& llm) {
  std::string out;
  for (const auto& route : llm.route_stats()) {
    for (const auto& r : route.refusals) out += route.path + ": " + r + "\n";
  }
  return out;
}

std::size_t refused(const tw_test::FakeLlm& llm) {
  std::size_t n = 0;
  for (const auto& route : llm.route_stats()) n += route.refused;
  return n;
}

// The requests of one model route (a Databricks session also asks the
// workspace for its models).
std::size_t route_requests(const tw_test::FakeLlm& llm, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : llm.requests()) n += r.path() == path ? 1 : 0;
  return n;
}

bool is_summary_request(const tw_test::LlmRequestLog& r) {
  return r.body.find("context handoff summary") != std::string::npos;
}

platform::fs::TempDir strict_temp() { return std::move(*platform::fs::TempDir::create("tw-strict-")); }

}  // namespace

// A prompt with nothing to say (empty text, no blocks, only white space) is
// refused as invalid params before it reaches the history, so no request
// ever carries an empty text block, and the session answers its next prompt.
TEST(StrictProvider, BlankPromptsAreRefusedAndTheSessionGoesOn) {
  const json blanks[] = {
      text_prompt(""),
      json::array(),
      text_prompt(" \n\t "),
      json::array({json{{"type", "text"}, {"text", " "}}, json{{"type", "text"}, {"text", ""}}}),
  };
  auto home = strict_temp();
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    tw_test::FakeLlm llm;
    tw_test::AcpDriver agent(strict_agent_options(shape.env(llm.url()), home.path()));
    const std::string session = new_session(agent, home.path());
    for (const auto& blank : blanks) {
      SCOPED_TRACE(blank.dump());
      json reply = prompt(agent, session, blank);
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      EXPECT_EQ(reply["error"]["code"], -32602);
      EXPECT_EQ(reply["error"]["message"], "invalid params: prompt: no text (empty or only white space)");
    }
    EXPECT_EQ(route_requests(llm, shape.path), 0u);
    EXPECT_EQ(stop_of(prompt(agent, session, text_prompt("hello"))), "end_turn");
    EXPECT_EQ(stop_of(prompt(agent, session, text_prompt("again"))), "end_turn");
    EXPECT_EQ(refused(llm), 0u) << refusals(llm);
    EXPECT_EQ(route_requests(llm, shape.path), 2u);
    EXPECT_EQ(agent.finish(), 0);
  }
}

// Under TW_AGENT_REQUIRE_REPLY the reply reminder goes into the history as a
// tool call and its result, in a session with no tool server at all: every
// shape still accepts the requests that follow.
TEST(StrictProvider, ReplyRemindersWithoutToolsAreAccepted) {
  auto home = strict_temp();
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    tw_test::FakeLlm llm;
    Env env = shape.env(llm.url());
    env.push_back({"TW_AGENT_REQUIRE_REPLY", "1"});
    tw_test::AcpDriver agent(strict_agent_options(env, home.path()));
    const std::string session = new_session(agent, home.path());
    EXPECT_EQ(stop_of(prompt(agent, session, text_prompt("hello"))), "end_turn");
    EXPECT_EQ(stop_of(prompt(agent, session, text_prompt("again"))), "end_turn");
    EXPECT_EQ(refused(llm), 0u) << refusals(llm);
    // Each prompt: the reply, then one request per reminder.
    EXPECT_EQ(route_requests(llm, shape.path), 6u) << refusals(llm);
    EXPECT_EQ(agent.finish(), 0);
  }
}

// A session whose tool server died and cannot be started again offers no
// tools, while its history holds the calls made before: the Messages API
// refuses tool blocks without tool definitions, so they must reach it in a
// form it accepts, and the session goes on.
TEST(StrictProvider, ToolServerThatCannotRestartLeavesTheSessionWorking) {
  auto home = strict_temp();
  const std::filesystem::path marker = home.path() / "started-once";
  // The server runs once; every later start fails.
  const std::string script = "if [ -e '" + marker.string() + "' ]; then exit 1; fi; : > '" + marker.string() +
                             "'; exec '" + strict_dev_mcp_path() + "'";
  const json servers = json::array(
      {json{{"name", "dev"}, {"command", "/bin/sh"}, {"args", json::array({"-c", script})},
            {"env", json::array({json{{"name", "TMPDIR"}, {"value", home.path().string()}}})}}});

  tw_test::FakeLlm llm;
  Env env = kShapes[0].env(llm.url());
  env.push_back({"TW_AGENT_MCP_RESTART_MAX_ATTEMPTS", "1"});
  env.push_back({"TW_AGENT_MCP_RESTART_BASE_MS", "1"});
  tw_test::AcpDriver agent(strict_agent_options(env, home.path()));
  const std::string session = new_session(agent, home.path(), servers);

  // A first prompt with a tool round while the server lives.
  tw_test::LlmReply call;
  call.path = "/v1/messages";
  call.body = json{{"id", "m1"},
                   {"type", "message"},
                   {"role", "assistant"},
                   {"content", json::array({json{{"type", "tool_use"},
                                                 {"id", "toolu_1"},
                                                 {"name", "dev__shell"},
                                                 {"input", {{"command", "echo alive"}}}}})},
                   {"stop_reason", "tool_use"},
                   {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}
                  .dump();
  llm.add_reply(call);
  EXPECT_EQ(stop_of(prompt(agent, session, text_prompt("run it"))), "end_turn");

  // The server dies for good.
  std::vector<pid_t> servers_seen;
  for (pid_t pid : tw_test::process_ids()) {
    const std::string stat = tw_test::proc_text(pid, "stat");
    auto close = stat.rfind(')');
    // The server may go on as another program of its own (a longer name).
    if (close == std::string::npos || !tw_test::proc_text(pid, "comm").starts_with("tw-dev-mcp")) continue;
    long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (parent == agent.pid()) servers_seen.push_back(pid);
  }
  ASSERT_FALSE(servers_seen.empty()) << "no tw-dev-mcp under the agent";
  for (pid_t pid : servers_seen) ::kill(pid, SIGKILL);

  // Calls to it now fail: the first may find it dead or only notice it, the
  // next tries the one restart, which fails, and its tools leave the offer.
  // The requests after that still carry the earlier rounds.
  for (const char* id : {"toolu_2", "toolu_3"}) {
    auto again = json::parse(call.body);
    again["content"][0]["id"] = id;
    call.body = again.dump();
    llm.add_reply(call);
    EXPECT_EQ(stop_of(prompt(agent, session, text_prompt("run it again"))), "end_turn");
  }
  EXPECT_EQ(stop_of(prompt(agent, session, text_prompt("and once more"))), "end_turn");
  EXPECT_EQ(refused(llm), 0u) << refusals(llm);
  auto seen = llm.requests();
  ASSERT_FALSE(seen.empty());
  auto last = json::parse(seen.back().body);
  EXPECT_FALSE(last.contains("tools")) << "the dead server's tools are still offered\n" << agent.stderr_text();
  EXPECT_NE(seen.back().body.find("echo alive"), std::string::npos) << "the earlier call left the history";
  EXPECT_EQ(agent.finish(), 0);
}

// Each provider's own words for an overfull request lead to a forced
// handoff and a retry, not to a failed prompt.
TEST(StrictProvider, EveryOverflowTextForcesAHandoff) {
  struct Case {
    const char* name;
    std::size_t shape;
    std::string body;
  };
  const Case cases[] = {
      {"anthropic prompt too long", 0,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})"},
      {"anthropic input and max_tokens", 0,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"input length and `max_tokens` exceed context limit: 180000 + 65536 > 200000, decrease input length or `max_tokens` and try again"}})"},
      {"chat", 1,
       R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, you requested 130000 tokens (64464 in the messages, 65536 in the completion). Please reduce the length of the messages or completion.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})"},
      {"responses", 2,
       R"({"error":{"message":"Your input exceeds the context window of this model. Please adjust your input and try again.","type":"invalid_request_error","param":"input","code":"context_length_exceeded"}})"},
      {"openrouter", 3,
       R"({"error":{"code":400,"message":"This endpoint's maximum context length is 200000 tokens. However, you requested about 230000 tokens (164464 of text input, 65536 in the output). Please reduce the length of either one, or use the \"middle-out\" transform to compress your prompt automatically."}})"},
  };
  auto home = strict_temp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WireShape& shape = kShapes[c.shape];
    tw_test::FakeLlm llm;
    tw_test::LlmReply overflow;
    overflow.path = shape.path;
    overflow.status = 400;
    overflow.body = c.body;
    llm.add_reply(overflow);
    tw_test::AcpDriver agent(strict_agent_options(shape.env(llm.url()), home.path()));
    const std::string session = new_session(agent, home.path());
    // Large enough that the forced handoff's halved budget stays above its floor.
    EXPECT_EQ(stop_of(prompt(agent, session, text_prompt(std::string(20000, 'x')))), "end_turn");
    auto seen = llm.requests();
    ASSERT_EQ(seen.size(), 3u) << agent.stderr_text();
    EXPECT_EQ(seen[0].status, 400u);
    EXPECT_TRUE(is_summary_request(seen[1])) << seen[1].body.substr(0, 300);
    EXPECT_FALSE(is_summary_request(seen[2]));
    EXPECT_EQ(seen[2].status, 200u);
    EXPECT_EQ(agent.finish(), 0);
  }
}

// The preflight leaves room for the output allowance: with the default
// window (200000) and max_tokens (65536) a request of 150000 input tokens
// would be refused, so the history is handed off before it is sent.
TEST(StrictProvider, PreflightCountsTheOutputAllowance) {
  struct Case {
    std::uint64_t reported;
    bool handoff;
  };
  const Case cases[] = {{150000, true}, {134000, false}, {181000, true}};
  auto home = strict_temp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    tw_test::FakeLlm llm;
    tw_test::LlmReply first;
    first.path = "/v1/messages";
    first.body = json{{"id", "m1"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"content", json::array({json{{"type", "text"}, {"text", "ok"}}})},
                      {"stop_reason", "end_turn"},
                      {"usage", {{"input_tokens", c.reported}, {"output_tokens", 1}}}}
                     .dump();
    llm.add_reply(first);
    tw_test::AcpDriver agent(strict_agent_options(kShapes[0].env(llm.url()), home.path()));
    const std::string session = new_session(agent, home.path());
    EXPECT_EQ(stop_of(prompt(agent, session, text_prompt("first"))), "end_turn");
    EXPECT_EQ(stop_of(prompt(agent, session, text_prompt("second"))), "end_turn");
    auto seen = llm.requests();
    ASSERT_EQ(seen.size(), c.handoff ? 3u : 2u) << agent.stderr_text();
    EXPECT_EQ(is_summary_request(seen[1]), c.handoff);
    EXPECT_EQ(agent.finish(), 0);
  }
}

// A steer acknowledged while the model call that ends the turn is out is
// answered in the same prompt: the run makes one more call with it, after
// the reply it came during, on every route. A steer with a block no prompt
// may carry is refused at once, while that call is still out.
TEST(StrictProvider, SteerDuringTheLastCallIsAnsweredInTheSamePrompt) {
  const std::string steered = "also look at the failing test";
  auto home = strict_temp();
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const std::string_view name = shape.name;
    tw_test::FakeLlm llm;
    tw_test::LlmReply last;
    last.path = shape.path;
    last.body = name == "anthropic"   ? tw_test::FakeLlm::anthropic_text("patched the makefile")
                : name == "responses" ? tw_test::FakeLlm::responses_text("patched the makefile")
                                      : tw_test::FakeLlm::chat_text("patched the makefile");
    last.hold = "last call";
    llm.add_reply(last);
    tw_test::AcpDriver agent(strict_agent_options(shape.env(llm.url()), home.path()));
    const std::string session = new_session(agent, home.path());
    const std::int64_t prompt_id =
        agent.send_request("session/prompt", {{"sessionId", session}, {"prompt", text_prompt("please fix the build")}});
    // The run's id is announced before its first model call.
    std::string run_id;
    while (run_id.empty()) {
      auto seen = agent.read();
      ASSERT_TRUE(seen) << "no run announced\n" << agent.stderr_text();
      const json::json_pointer at("/params/update/_meta/goose/activeRunId");
      if (seen->contains(at) && seen->at(at).is_string()) run_id = seen->at(at).get<std::string>();
    }
    ASSERT_TRUE(llm.wait_held("last call", std::chrono::seconds(30))) << agent.stderr_text();

    auto steer = [&](json blocks) {
      auto r = agent.request("_goose/unstable/session/steer",
                             {{"sessionId", session}, {"prompt", std::move(blocks)}, {"expectedRunId", run_id}});
      return r ? *r : json{{"no answer", true}};
    };
    const json image = steer(json::array({json{{"type", "text"}, {"text", "and this screenshot"}},
                                          json{{"type", "image"}, {"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}}}));
    EXPECT_EQ(image.value("error", json()),
              json({{"code", -32602},
                    {"message", "steer: prompt: unsupported content block (only text and resource_link are advertised)"}}))
        << image.dump();
    const json ack = steer(text_prompt(steered));
    ASSERT_TRUE(ack.contains("result")) << ack.dump();
    EXPECT_EQ(ack["result"]["runId"], run_id);
    EXPECT_EQ(route_requests(llm, shape.path), 1u);
    llm.release("last call");

    auto answer = agent.wait_reply(prompt_id);
    ASSERT_TRUE(answer) << agent.stderr_text();
    EXPECT_EQ(stop_of(*answer), "end_turn");
    auto seen = llm.requests();
    ASSERT_EQ(route_requests(llm, shape.path), 2u) << agent.stderr_text();
    const std::string& first = seen[seen.size() - 2].body;
    const std::string& second = seen.back().body;
    EXPECT_EQ(first.find(steered), std::string::npos);
    // After the reply it came during: prompt, reply, steer.
    const auto at_prompt = second.find("please fix the build");
    const auto at_reply = second.find("patched the makefile");
    const auto at_steer = second.find(steered);
    ASSERT_NE(at_steer, std::string::npos) << second;
    EXPECT_LT(at_prompt, at_reply);
    EXPECT_LT(at_reply, at_steer);
    EXPECT_EQ(second.find("screenshot"), std::string::npos) << "the refused steer reached the model";

    // Nothing is left over for the next prompt: the steer is in the history once.
    EXPECT_EQ(stop_of(prompt(agent, session, text_prompt("next"))), "end_turn");
    const std::string third = llm.requests().back().body;
    EXPECT_EQ(third.find(steered), third.rfind(steered));
    EXPECT_EQ(refused(llm), 0u) << refusals(llm);
    EXPECT_EQ(agent.finish(), 0);
  }
}
