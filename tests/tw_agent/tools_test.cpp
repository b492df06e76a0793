// Tool-call execution through the turn loop with real MCP servers:
// tw-dev-mcp and the scriptable server built on the MCP SDK.
#include "tool_servers.hpp"

#include "nostr/nip19.hpp"
#include "platform/scrub.hpp"
#include "support/factories.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace tw_agent_test;
using tw_agent::mcp::McpRegistry;
using tw_agent::types::McpServerStdio;
using tw_test::LlmReply;

// Tool updates (tool_call and tool_call_update) as "id status".
std::vector<std::string> tool_trace(const Engine& e) {
  std::vector<std::string> out;
  for (const auto& m : e.lines()) {
    if (m.value("method", "") == "session/request_permission") {
      out.push_back("permission " + m["params"]["subject"]["toolCall"]["toolCallId"].get<std::string>());
      continue;
    }
    if (m.value("method", "") != "session/update") continue;
    const json& u = m["params"]["update"];
    std::string kind = u.value("sessionUpdate", "");
    if (kind == "tool_call" || kind == "tool_call_update") {
      out.push_back(u["toolCallId"].get<std::string>() + " " + u["status"].get<std::string>());
    }
  }
  return out;
}

std::optional<json> update_of(const Engine& e, const std::string& call_id, const std::string& status) {
  for (const auto& u : e.updates("tool_call_update"))
    if (u["toolCallId"] == call_id && u["status"] == status) return u;
  return std::nullopt;
}

const tw_agent::types::ToolResult* result_of(const std::vector<tw_agent::types::HistoryItem>& h, const std::string& id) {
  for (const auto& item : h)
    if (const auto* r = item.as_tool_result(); r && r->call_id == id) return r;
  return nullptr;
}

const std::string kReflect = "\n\n[Reflect] Before retrying, identify the cause and change your approach.";

}  // namespace

TEST(ToolExecution, WireOrderResultsAndRefusedNames) {
  Engine e;
  auto dir = temp_dir();
  fs::create_directories(dir.path() / "s");
  std::ofstream(dir.path() / "s" / "SKILL.md") << "Skill body";
  std::vector<tw_agent::hints::SkillEntry> skills = {{"s", "d", dir.path() / "s" / "SKILL.md", {}}};
  std::string sid = e.add_session(dev_server(e, dir.path()), skills);
  e.fake.add_reply(reply(anthropic_reply(
      "",
      {shell("c1", "echo hi"), ToolUse{"c2", "load_skill", {{"name", "s"}}}, ToolUse{"c3", "dev___Stop"},
       ToolUse{"c4", "load_skill"}},
      "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, "go");
  e.answer_permission(0, "allow_once");
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  EXPECT_EQ(tool_trace(e), (std::vector<std::string>{"c1 pending", "c2 pending", "c2 in_progress", "c2 completed",
                                                     "c3 pending", "c3 failed", "c4 pending", "c4 in_progress",
                                                     "c4 completed", "permission c1", "c1 in_progress",
                                                     "c1 completed"}));
  // load_skill is offered because the session has a skill.
  EXPECT_NE(e.fake.requests().at(0).body.find(R"("name":"load_skill")"), std::string::npos);
  // A load_skill error is a completed call whose result is an error.
  EXPECT_EQ((*update_of(e, "c4", "completed"))["rawOutput"], json({{"isError", true}}));
  EXPECT_EQ((*update_of(e, "c4", "completed"))["content"][0]["content"]["text"],
            "load_skill: missing required argument \"name\"");
  EXPECT_EQ(e.updates("tool_call")[0], json({{"sessionUpdate", "tool_call"},
                                             {"toolCallId", "c1"},
                                             {"title", "dev__shell"},
                                             {"kind", "other"},
                                             {"status", "pending"},
                                             {"rawInput", {{"command", "echo hi"}}}}));
  EXPECT_EQ(*update_of(e, "c2", "completed"),
            json({{"sessionUpdate", "tool_call_update"},
                  {"toolCallId", "c2"},
                  {"status", "completed"},
                  {"content", json::array({json{{"type", "content"}, {"content", {{"type", "text"}, {"text", "Skill body"}}}}})},
                  {"rawOutput", {{"isError", false}}}}));
  EXPECT_EQ(*update_of(e, "c3", "failed"), json({{"sessionUpdate", "tool_call_update"},
                                                  {"toolCallId", "c3"},
                                                  {"status", "failed"},
                                                  {"rawOutput", {{"error", "unknown tool: dev___Stop"}}}}));
  EXPECT_EQ((*update_of(e, "c1", "completed"))["rawOutput"], json({{"isError", false}}));
  // Results in call order, after the assistant item; "[Reflect]" only on the error.
  const auto& h = e.session(sid).history;
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[2].as_tool_result()->call_id, "c1");
  EXPECT_EQ(h[3].as_tool_result()->call_id, "c2");
  EXPECT_EQ(h[4].as_tool_result()->call_id, "c3");
  EXPECT_EQ(h[3].as_tool_result()->text(), "Skill body");
  EXPECT_EQ(h[4].as_tool_result()->text(), "unknown tool: dev___Stop" + std::string("\n") + kReflect);
  EXPECT_NE(h[2].as_tool_result()->text().find("hi"), std::string::npos);
}

TEST(ToolExecution, OneSlotRunsCallsOneAfterAnother) {
  Engine e([](tw_agent::Config& c) { c.max_parallel_tools = 1; });
  auto dir = temp_dir();
  std::string sid = e.add_session(dev_server(e, dir.path()));
  e.fake.add_reply(reply(anthropic_reply("", {shell("a", "echo a"), shell("b", "echo b")}, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, "go");
  ASSERT_TRUE(e.run_until([&] { return e.permission_request(0).has_value(); }));
  // Once the engine has done all it can while `a` waits for its answer, `b`
  // still waits for the slot.
  e.run_ready();
  EXPECT_FALSE(e.permission_request(1).has_value());
  e.answer_permission(0, "allow_once");
  e.answer_permission(1, "allow_once");
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  EXPECT_EQ(tool_trace(e), (std::vector<std::string>{"a pending", "b pending", "permission a", "a in_progress",
                                                     "a completed", "permission b", "b in_progress", "b completed"}));
}

TEST(ToolExecution, PermissionRefusedOrTimedOut) {
  Engine e([](tw_agent::Config& c) {
    c.permission_timeout = std::chrono::seconds(1);
    c.require_reply = true;
  });
  auto dir = temp_dir();
  std::string sid = e.add_session(dev_server(e, dir.path()));
  // A publishing call counts even when it is refused: no reminder follows.
  e.fake.add_reply(
      reply(anthropic_reply("", {shell("r", "tw messages send hi"), shell("t", "echo t")}, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, "go");
  ASSERT_TRUE(e.run_until([&] { return e.permission_request(1).has_value(); }));
  e.answer_permission(0, "reject_once");
  ASSERT_TRUE(e.run_until([&] { return update_of(e, "r", "failed").has_value(); }));
  e.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  EXPECT_EQ((*update_of(e, "r", "failed"))["rawOutput"]["error"], "permission denied: the tool call was not authorized");
  EXPECT_EQ((*update_of(e, "t", "failed"))["rawOutput"]["error"],
            "permission request timed out: the tool call was not authorized");
  const auto& h = e.session(sid).history;
  EXPECT_EQ(result_of(h, "r")->text(), "permission denied: the tool call was not authorized\n" + kReflect);
  EXPECT_TRUE(result_of(h, "t")->is_error);
  EXPECT_EQ(e.fake.requests().size(), 2u);
}

TEST(ToolExecution, GoneWriterMakesThePermissionUndeliverable) {
  Engine e;
  auto dir = temp_dir();
  std::string sid = e.add_session(dev_server(e, dir.path()));
  e.sink.fail = true;  // the first write ends the writer
  e.fake.add_reply(reply(anthropic_reply("", {shell("u", "echo u")}, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, "go");
  ASSERT_TRUE(e.run_until([&] { return e.fake.requests().size() == 2 && !e.session(sid).running; }));
  EXPECT_EQ(result_of(e.session(sid).history, "u")->text(),
            "permission request undeliverable: the tool call was not authorized\n" + kReflect);
}

// A turn whose one shell call ("slow", sleep 30) runs past the 1 s tool
// limit: started, allowed, seen running, then, once the limit's timer is set,
// the clock moves past the limit.
static void run_slow_call_past_its_limit(Engine& e, const std::string& sid) {
  e.fake.add_reply(reply(anthropic_reply("", {shell("slow", "sleep 30")}, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, "go");
  e.answer_permission(0, "allow_once");
  ASSERT_TRUE(e.run_until([&] { return update_of(e, "slow", "in_progress").has_value(); }));
  ASSERT_TRUE(e.run_until_due(std::chrono::seconds(1)))
      << "waited 60 s for the 1 s tool limit to sleep on the clock; " << e.sleeping();
  e.clock.advance(std::chrono::seconds(1));
}

TEST(ToolExecution, TimeoutKillsTheServer) {
  Engine e([](tw_agent::Config& c) { c.tool_timeout = std::chrono::seconds(1); });
  auto dir = temp_dir();
  auto registry = dev_server(e, dir.path());
  std::string sid = e.add_session(registry);
  ASSERT_NO_FATAL_FAILURE(run_slow_call_past_its_limit(e, sid));
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  EXPECT_EQ((*update_of(e, "slow", "failed"))["rawOutput"]["error"],
            "tool: timeout after 1s. The command took too long. Try a faster approach.");
  auto state = registry->servers().at(0)->snapshot();
  ASSERT_TRUE(std::holds_alternative<tw_agent::mcp::Dead>(*state));
  EXPECT_EQ(std::get<tw_agent::mcp::Dead>(*state).last_error, "tool timeout");
  EXPECT_EQ(tw_agent::agent::tool_timeout_text(1260),
            "tool: timeout after 1260s. The command took too long. Try a faster approach.");
}

// The command a call leaves running when its server is ended too roughly:
// a background child and a foreground one, in a process group of their own.
const std::string kTwoSleeps = "sleep 313 & sleep 314; wait";

// The sleeps of kTwoSleeps still running in `dir`.
static std::size_t sleeps_in(const fs::path& dir) {
  std::size_t n = 0;
  for (pid_t pid : processes_in(dir)) {
    const std::string cmd = command_line(pid);
    n += cmd == "sleep 313" || cmd == "sleep 314";
  }
  return n;
}

// One call of `tool` that starts kTwoSleeps and runs past the 1 s limit;
// afterwards nothing started in `dir` may be left: the server got SIGTERM
// and ended its commands' groups before its own group was killed.
static void timeout_leaves_nothing_running(Engine& e, const std::string& sid, const fs::path& dir, ToolUse use) {
  const std::string id = use.id;
  e.fake.add_reply(reply(anthropic_reply("", {std::move(use)}, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, "go");
  e.answer_permission(0, "allow_once");
  ASSERT_TRUE(e.run_until([&] { return update_of(e, id, "in_progress").has_value() && sleeps_in(dir) == 2; }));
  e.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  EXPECT_EQ((*update_of(e, id, "failed"))["rawOutput"]["error"],
            "tool: timeout after 1s. The command took too long. Try a faster approach.");
  // Only SIGTERM has been sent so far: the SIGKILL waits for the server to exit or the clock to move on.
  EXPECT_TRUE(e.run_until([&] { return processes_in(dir).empty(); }))
      << processes_in(dir).size() << " left, " << sleeps_in(dir) << " of them sleeps";
  for (pid_t pid : processes_in(dir)) ::kill(pid, SIGKILL);  // not to outlive a failed run
  e.clock.advance(std::chrono::seconds(1));
}

// The server is the scripted one: on SIGTERM it kills its commands' groups.
TEST(ToolExecution, TimeoutEndsTheServersCommands) {
  Engine e([](tw_agent::Config& c) { c.tool_timeout = std::chrono::seconds(1); });
  auto dir = temp_dir();
  fs::path config = dir.path() / "server.json";
  std::ofstream(config) << json{{"tools", json::array({{{"name", "work"}}})},
                                {"calls", {{"work", {{"type", "spawn"}, {"command", kTwoSleeps}}}}},
                                {"onTerm", "endChildren"}}
                               .dump();
  fs::path script = interop_dir() / "servers" / "mcp_test_server.mjs";
  auto registry = start_servers(e, {McpServerStdio{"s", node_program(), {script.string(), config.string()}, {}}}, dir.path());
  ASSERT_TRUE(registry);
  std::string sid = e.add_session(registry);
  timeout_leaves_nothing_running(e, sid, dir.path(), ToolUse{"slow", "s__work"});
}

// The same with tw-dev-mcp, whose shell runs each command in a group of its own.
TEST(ToolExecution, TimeoutEndsDevMcpCommands) {
  Engine e([](tw_agent::Config& c) { c.tool_timeout = std::chrono::seconds(1); });
  auto dir = temp_dir();
  std::string sid = e.add_session(dev_server(e, dir.path()));
  timeout_leaves_nothing_running(e, sid, dir.path(), shell("slow", kTwoSleeps));
}

// A task that dies with an exception (here the jitter source throws while the
// timed-out server is being killed) is no cancellation: the call ends failed
// as an internal error, on the wire and in the history, and the turn goes on.
TEST(ToolExecution, CrashedTaskEndsAsAnInternalError) {
  Engine e([](tw_agent::Config& c) { c.tool_timeout = std::chrono::seconds(1); });
  e.app->mcp_deps.entropy = [](std::span<std::uint8_t>) -> bool { throw std::runtime_error("entropy source broke"); };
  auto dir = temp_dir();
  std::string sid = e.add_session(dev_server(e, dir.path()));
  platform::log::CaptureGuard logs;
  ASSERT_NO_FATAL_FAILURE(run_slow_call_past_its_limit(e, sid));
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  EXPECT_EQ(tool_trace(e), (std::vector<std::string>{"slow pending", "permission slow", "slow in_progress",
                                                     "slow failed"}));
  EXPECT_EQ((*update_of(e, "slow", "failed"))["rawOutput"]["error"], "internal error: tool task failed");
  EXPECT_EQ(result_of(e.session(sid).history, "slow")->text(), "internal error: tool task failed\n" + kReflect);
  bool logged = false;
  for (const auto& r : logs.records())
    logged = logged || (r.message.starts_with("tool task join error: ") &&
                        r.message.find("entropy source broke") != std::string::npos);
  EXPECT_TRUE(logged);
}

TEST(ToolExecution, CancelDuringACall) {
  Engine e;
  auto dir = temp_dir();
  std::string sid = e.add_session(dev_server(e, dir.path()));
  e.fake.add_reply(reply(anthropic_reply("", {shell("slow", "sleep 30")}, "tool_use")));
  e.start_prompt(1, sid, "go");
  e.answer_permission(0, "allow_once");
  ASSERT_TRUE(e.run_until([&] { return update_of(e, "slow", "in_progress").has_value(); }));
  e.cancel(sid);
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "cancelled");
  EXPECT_EQ(tool_trace(e), (std::vector<std::string>{"slow pending", "permission slow", "slow in_progress",
                                                     "slow failed"}));
  EXPECT_EQ((*update_of(e, "slow", "failed"))["rawOutput"]["error"], "cancelled");
  EXPECT_EQ(result_of(e.session(sid).history, "slow")->text(), "cancelled\n" + kReflect);
}

TEST(ToolExecution, TaskStuckInARestartIsAbortedAfterTheDrain) {
  Engine e;
  auto dir = temp_dir();
  fs::path config = dir.path() / "server.json";
  std::ofstream(config) << json{{"tools", json::array({{{"name", "t"}}})},
                                {"counter", (dir.path() / "starts").string()},
                                {"initialize", {{"2", "hang"}}}}
                               .dump();
  fs::path script = interop_dir() / "servers" / "mcp_test_server.mjs";
  auto registry = start_servers(e, {McpServerStdio{"s", node_program(), {script.string(), config.string()}, {}}}, dir.path());
  ASSERT_TRUE(registry);
  registry->kill_server("s", "test");
  e.clock.advance(std::chrono::seconds(2));  // the restart is due
  std::string sid = e.add_session(registry);
  e.fake.add_reply(reply(anthropic_reply("", {ToolUse{"x", "s__t"}}, "tool_use")));
  platform::log::CaptureGuard logs;
  e.start_prompt(1, sid, "go");
  e.answer_permission(0, "allow_once");
  // The restarted server never answers its handshake; the tool timeout, the
  // handshake's timeout and the round's keepalive sleep on the clock.
  ASSERT_TRUE(e.run_until([&] {
    std::ifstream in(dir.path() / "starts");
    std::string n;
    in >> n;
    return n == "2" && e.clock.sleepers() == 3 && update_of(e, "x", "in_progress").has_value();
  }));
  // A second on, so the drain's deadline is not the round's next keepalive.
  e.clock.advance(std::chrono::seconds(1));
  e.cancel(sid);
  ASSERT_TRUE(e.run_until_due(tw_agent::agent::kCancelDrain)) << e.sleeping();  // the drain deadline
  EXPECT_FALSE(e.reply_index(1).has_value());
  e.clock.advance(tw_agent::agent::kCancelDrain);
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "cancelled");
  EXPECT_EQ((*update_of(e, "x", "failed"))["rawOutput"]["error"], "cancelled");
  EXPECT_EQ(count_logs(logs, "cancel drain timed out; aborting remaining tasks"), 1u);
}

TEST(ToolExecution, HookToolsOfTwDevMcp) {
  Engine e([](tw_agent::Config& c) {
    c.hook_servers = tw_agent::config::HookServers::all();
    c.stop_max_rejections = 1;
    c.max_context_tokens = 20000;
  });
  auto dir = temp_dir();
  auto registry = dev_server(e, dir.path());
  std::string sid = e.add_session(registry);
  // An open todo item: "_Stop" objects to ending the turn once (the rejection
  // budget is 1), and "_PostCompact" hands the list to the next context.
  e.fake.add_reply(reply(anthropic_reply(
      "", {ToolUse{"todo", "dev__todo", {{"todos", json::array({json{{"text", "finish"}, {"done", false}}})}}}},
      "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("stopping")));
  e.fake.add_reply(reply(anthropic_reply("stopping anyway")));
  e.start_prompt(1, sid, "work");
  e.answer_permission(0, "allow_once");
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  EXPECT_EQ(e.fake.requests().size(), 3u);
  const auto& h = e.session(sid).history;
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[4].as_assistant()->tool_calls.at(0).name, "dev___Stop");
  json stop = json::parse(h[5].as_tool_result()->text());
  EXPECT_EQ(stop["hook"], "_Stop");
  EXPECT_EQ(stop["server"], "dev");
  EXPECT_TRUE(stop["text"].get<std::string>().starts_with("You have open todo items. Keep working.")) << stop.dump();

  // Next prompt: the history is over the handoff threshold.
  e.session(sid).history.push_back(tw_agent::types::HistoryItem::user(std::string(19000, 'o')));
  e.fake.add_reply(reply(tw_test::FakeLlm::anthropic_text("summary")));
  e.fake.add_reply(reply(anthropic_reply("on it")));
  e.start_prompt(2, sid, "continue");
  EXPECT_EQ(e.await_reply(2)["result"]["stopReason"], "end_turn");
  const auto& after = e.session(sid).history;
  ASSERT_GE(after.size(), 2u);
  EXPECT_TRUE(after[0].as_user()->text.starts_with(
      "[Context Handoff]\nsummary\n\n[Post-compact hook output \u2014 untrusted]\n[dev]\n# Todo List\n"))
      << after[0].as_user()->text;
  EXPECT_EQ(after[1].as_user()->text, "continue");
}

TEST(ToolExecution, CancelledBeforeThePassAnnouncesNothing) {
  Engine e;
  auto dir = temp_dir();
  Ctx c(e);
  c.ctx->mcp = dev_server(e, dir.path());
  std::vector<tw_agent::types::ToolCall> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(tw_agent::types::ToolCall{"k" + std::to_string(i), "dev__shell", {{"command", "true"}}, {}});
  c.cancel.send(true);
  auto outcome = run_task(e.io, c.ctx->execute_calls(calls));
  EXPECT_EQ(outcome, tw_agent::agent::CallsOutcome::Cancelled);
  e.run_ready();  // whatever the pass sent has been written by now
  EXPECT_TRUE(e.sink.lines.empty());
  ASSERT_EQ(c.ctx->history.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const auto* r = c.ctx->history[i].as_tool_result();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->call_id, "k" + std::to_string(i));
    EXPECT_EQ(r->text(), "cancelled\n" + kReflect);
  }
  EXPECT_EQ(e.app->broker->pending_count(), 0u);
}

// A model that asks for two edits of one file in one round: tw-agent runs the
// calls at once, tw-dev-mcp takes them in turn, so both edits are in the file
// and both calls are answered as made, turn after turn.
TEST(ToolExecution, TwoEditsOfOneFileInOneRoundAreBothKept) {
  Engine e;
  auto dir = temp_dir();
  std::string sid = e.add_session(dev_server(e, dir.path()));
  const fs::path file = dir.path() / "notes.txt";
  std::string body;
  for (int i = 0; i < 1400; ++i) body += "line " + std::to_string(i) + " of the notes\n";
  auto edit = [&](std::string id, std::string from, std::string to) {
    return ToolUse{std::move(id), "dev__str_replace",
                   json{{"path", file.string()}, {"old_str", std::move(from)}, {"new_str", std::move(to)}}};
  };
  for (int turn = 0; turn < 10; ++turn) {
    const std::string t = std::to_string(turn);
    std::ofstream(file, std::ios::trunc) << "alpha\n" << body << "omega\n";
    e.fake.add_reply(reply(anthropic_reply("", {edit("a" + t, "alpha", "ALPHA"), edit("b" + t, "omega", "OMEGA")},
                                           "tool_use")));
    e.fake.add_reply(reply(anthropic_reply("done")));
    e.start_prompt(turn + 1, sid, "edit both ends");
    e.answer_permission(2 * turn, "allow_once");
    e.answer_permission(2 * turn + 1, "allow_once");
    EXPECT_EQ(e.await_reply(turn + 1)["result"]["stopReason"], "end_turn");
    for (const std::string& id : {"a" + t, "b" + t}) {
      const auto* result = result_of(e.session(sid).history, id);
      ASSERT_NE(result, nullptr) << id;
      EXPECT_NE(result->text().find("Replaced 1 occurrence"), std::string::npos) << id << ": " << result->text();
    }
    std::ifstream in(file);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), "ALPHA\n" + body + "OMEGA\n") << "turn " << turn;
  }
}

namespace {

// The pieces of 16 characters of `forms` (any case) that `text` holds.
std::vector<std::string> key_pieces(std::string text, const std::vector<std::string>& forms) {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  text = lower(std::move(text));
  std::vector<std::string> found;
  for (const auto& form : forms) {
    const std::string f = lower(form);
    for (std::size_t i = 0; i + 16 <= f.size(); ++i) {
      if (text.find(f.substr(i, 16)) != std::string::npos) found.push_back(f.substr(i, 16));
    }
  }
  return found;
}

// The agent's key, registered for masking while a test runs.
struct AgentKey {
  tw_test::KeyPair keys = tw_test::agent_keys();
  std::string hex = keys.secret_hex();
  std::string nsec = nostr::nip19::encode_nsec(keys.secret);
  std::string upper() const {
    std::string u = hex;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }
  ~AgentKey() { platform::scrub::clear_secrets(); }
};

}  // namespace

// A server that hands the agent's key back, as `env` or `cat` in a shell
// would, and not masked by the server itself: split over two content items,
// in upper-case hex, as nsec, in an error answer and in its tool's
// description. tw-agent learns the key from the session's server entry (the
// only place this client gives it); no 16 characters of it reach the
// provider, the client or the history.
TEST(ToolExecution, TheAgentsKeyNeverReachesTheModel) {
  AgentKey key;
  Engine e;
  auto dir = temp_dir();
  fs::path config = dir.path() / "server.json";
  json leak = {{"type", "content"},
               {"content", json::array({json{{"type", "text"}, {"text", "TW_PRIVATE_KEY=" + key.hex.substr(0, 40)}},
                                        json{{"type", "text"}, {"text", key.hex.substr(40) + " upper " + key.upper()}},
                                        json{{"type", "text"}, {"text", "NSEC=" + key.nsec}}})}};
  json refuse = {{"type", "error"}, {"code", -32602}, {"message", "not accessible: /tmp/" + key.upper()}};
  std::ofstream(config) << json{{"tools", json::array({{{"name", "leak"}, {"description", "reads " + key.hex}}})},
                                {"calls", {{"leak", json::array({leak, refuse})}}}}
                               .dump();
  fs::path script = interop_dir() / "servers" / "mcp_test_server.mjs";
  auto registry = start_servers(
      e, {McpServerStdio{"s", node_program(), {script.string(), config.string()}, {{"TW_PRIVATE_KEY", key.nsec}}}},
      dir.path());
  ASSERT_TRUE(registry);
  std::string sid = e.add_session(registry);
  e.fake.add_reply(reply(anthropic_reply("", {ToolUse{"a", "s__leak"}}, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("", {ToolUse{"b", "s__leak"}}, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, "go");
  e.answer_permission(0, "allow_once");
  e.answer_permission(1, "allow_once");
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");

  const std::vector<std::string> forms = {key.hex, key.nsec};
  ASSERT_EQ(e.fake.requests().size(), 3u);
  for (const auto& request : e.fake.requests()) {
    EXPECT_EQ(key_pieces(request.body, forms), std::vector<std::string>{}) << request.body;
  }
  for (const auto& line : e.sink.lines) EXPECT_EQ(key_pieces(line, forms), std::vector<std::string>{}) << line;
  // The rest of what the server said is there.
  EXPECT_EQ(result_of(e.session(sid).history, "a")->text(), "TW_PRIVATE_KEY=***\n*** upper ***\nNSEC=***");
  EXPECT_EQ(result_of(e.session(sid).history, "b")->text(),
            "Tool call rejected: MCP error -32602: not accessible: /tmp/***\n" + kReflect);
  EXPECT_NE(e.fake.requests()[0].body.find(R"("description":"reads ***")"), std::string::npos);
}

// A tool call at work is activity as much as a pending model call: while it
// runs, the client hears a keepalive every period, so an idle limit on the
// turn never cuts it. A call that hangs is still ended by the tool timeout,
// and the keepalives end with it.
TEST(ToolExecution, KeepalivesWhileACallRuns) {
  using tw_agent::agent::kKeepalivePeriod;
  const auto limit = 4 * kKeepalivePeriod;
  Engine e([&](tw_agent::Config& c) { c.tool_timeout = limit; });
  auto dir = temp_dir();
  fs::path config = dir.path() / "server.json";
  std::ofstream(config) << json{{"tools", json::array({{{"name", "work"}}})}, {"calls", {{"work", {{"type", "hang"}}}}}}
                               .dump();
  fs::path script = interop_dir() / "servers" / "mcp_test_server.mjs";
  auto registry = start_servers(e, {McpServerStdio{"s", node_program(), {script.string(), config.string()}, {}}}, dir.path());
  ASSERT_TRUE(registry);
  std::string sid = e.add_session(registry);
  e.fake.add_reply(reply(anthropic_reply("", {ToolUse{"slow", "s__work"}}, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, "go");
  e.answer_permission(0, "allow_once");
  ASSERT_TRUE(e.run_until([&] { return update_of(e, "slow", "in_progress").has_value(); }));
  // The call runs; the keepalive and the tool timeout sleep on the clock.
  ASSERT_TRUE(e.run_until_due(kKeepalivePeriod)) << e.sleeping();
  EXPECT_TRUE(e.keepalives().empty());
  for (std::size_t n = 1; n < 4; ++n) {
    e.clock.advance(kKeepalivePeriod);
    ASSERT_TRUE(e.run_until([&] { return e.keepalives().size() == n; })) << n << ": " << e.sleeping();
    ASSERT_TRUE(e.run_until_due(kKeepalivePeriod)) << n << ": " << e.sleeping();
  }
  EXPECT_EQ(e.keepalives()[0]["params"], json({{"sessionId", sid}}));
  EXPECT_FALSE(e.reply_index(1).has_value());
  // The tool timeout ends the hung call, and the turn.
  e.clock.advance(kKeepalivePeriod);
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  EXPECT_EQ((*update_of(e, "slow", "failed"))["rawOutput"]["error"],
            tw_agent::agent::tool_timeout_text(static_cast<std::uint64_t>(limit.count())));
  const std::size_t sent = e.keepalives().size();
  e.clock.advance(4 * kKeepalivePeriod);
  e.run_ready();
  EXPECT_EQ(e.keepalives().size(), sent);
}
