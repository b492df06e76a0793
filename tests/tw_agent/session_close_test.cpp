// session/close in process: a running prompt is cancelled and answers
// first; the session's MCP servers end with their groups and remove their
// temporary folders; its slot is freed once that is done; other sessions go
// on; later requests for it find an unknown session.
#include "tool_servers.hpp"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace tw_agent_test;
using tw_agent::mcp::McpRegistry;

// One session/close request, started as the read loop starts it.
void start_close(Engine& e, json id, const std::string& session_id) {
  if (e.io.stopped()) e.io.restart();
  asio::co_spawn(e.io, tw_agent::close_session(e.app, *e.tx, std::move(id), json{{"sessionId", session_id}}),
                 asio::detached);
}

void start_new(Engine& e, json id, json params) {
  if (e.io.stopped()) e.io.restart();
  asio::co_spawn(e.io, tw_agent::session_new(e.app, *e.tx, std::move(id), std::move(params)), asio::detached);
}

const json kClosed = json::object();

json result_of_reply(const json& reply) { return reply.contains("result") ? reply["result"] : reply; }

// Messages written after line `from` that concern `session_id`.
std::vector<json> about_session_after(const Engine& e, std::size_t from, const std::string& session_id) {
  std::vector<json> out;
  const auto all = e.lines();
  for (std::size_t i = from + 1; i < all.size(); ++i) {
    const json& m = all[i];
    if (m.contains("params") && m["params"].is_object() && m["params"].value("sessionId", "") == session_id)
      out.push_back(m);
  }
  return out;
}

// What each case leaves the prompt waiting on when the close comes.
struct RunningCase {
  const char* name;
  bool tool_server;                      // tw-dev-mcp, else none
  std::function<void(Engine&)> script;   // the provider's replies
  std::function<bool(Engine&)> waiting;  // the run waits there now
};

}  // namespace

// The run is cancelled as by session/cancel and answers "cancelled"; then the
// close answers (even when it has no server to wait for), and nothing of the
// session is left: no pending permission, no timer of its run (keepalive,
// permission deadline), no registry, no server process, no temporary folder.
TEST(SessionClose, DuringARunningPromptThePromptAnswersFirst) {
  auto slow_model = [](Engine& e) {
    auto slow = reply(anthropic_reply("late"));
    slow.delay = std::chrono::seconds(20);  // cancelled long before
    e.fake.add_reply(slow);
  };
  auto in_model_call = [](Engine& e) { return e.fake.requests().size() == 1 && e.clock.sleepers() > 0; };
  const std::vector<RunningCase> cases = {
      {"a permission request", true,
       [](Engine& e) { e.fake.add_reply(reply(anthropic_reply("", {shell("c1", "echo hi")}, "tool_use"))); },
       [](Engine& e) { return e.permission_request(0).has_value(); }},
      {"the model", true, slow_model, in_model_call},
      {"the model, no tool server", false, slow_model, in_model_call},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    auto dir = temp_dir();
    fs::create_directories(dir.path() / "tmp");
    auto registry = c.tool_server ? dev_server(e, dir.path())
                                  : std::make_shared<McpRegistry>(e.app->config, e.app->mcp_deps);
    ASSERT_TRUE(registry);
    std::weak_ptr<McpRegistry> held = registry;
    const std::string sid = e.add_session(std::move(registry));
    c.script(e);
    e.start_prompt(1, sid, "go");
    ASSERT_TRUE(e.run_until([&] { return c.waiting(e); })) << "the run never got there; " << e.sleeping();
    ASSERT_EQ(processes_in(dir.path()).empty(), !c.tool_server);

    start_close(e, 2, sid);
    const json prompt = e.await_reply(1);
    const json closed = e.await_reply(2);
    EXPECT_EQ(prompt["result"], json({{"stopReason", "cancelled"}})) << prompt.dump();
    EXPECT_EQ(result_of_reply(closed), kClosed) << closed.dump();
    EXPECT_LT(*e.reply_index(1), *e.reply_index(2));
    e.run_ready();
    EXPECT_TRUE(about_session_after(e, *e.reply_index(2), sid).empty());

    EXPECT_FALSE(e.app->sessions.contains(sid));
    EXPECT_EQ(e.app->closing_sessions, 0u);
    EXPECT_EQ(e.app->broker->pending_count(), 0u);
    EXPECT_EQ(e.clock.sleepers(), 0u) << e.sleeping();
    EXPECT_TRUE(held.expired()) << "the session's registry outlived its close";
    EXPECT_TRUE(processes_in(dir.path()).empty());
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << "left: " << fs::directory_iterator(dir.path() / "tmp")->path();
  }
}

// An idle session with a conversation behind it: its server sees its input
// end and exits by itself, removing its folders; nothing is killed.
TEST(SessionClose, AnIdleSessionsServerEndsByItself) {
  platform::log::CaptureGuard logs;
  Engine e;
  auto dir = temp_dir();
  auto registry = dev_server(e, dir.path());
  ASSERT_TRUE(registry);
  const pid_t server = static_cast<pid_t>(
      *std::get<tw_agent::mcp::Alive>(*registry->servers()[0]->snapshot()).pgid);
  std::weak_ptr<McpRegistry> held = registry;
  const std::string sid = e.add_session(std::move(registry));
  e.fake.add_reply(reply(anthropic_reply("", {shell("c1", "echo hi")}, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, "go");
  e.answer_permission(0, "allow_once");
  ASSERT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  ASSERT_FALSE(e.session(sid).history.empty());
  ASSERT_FALSE(fs::is_empty(dir.path() / "tmp")) << "tw-dev-mcp made no temporary folder";

  start_close(e, 2, sid);
  EXPECT_EQ(result_of_reply(e.await_reply(2)), kClosed);
  e.run_ready();
  EXPECT_FALSE(e.app->sessions.contains(sid));
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(processes_in(dir.path()).empty());
  EXPECT_EQ(::killpg(server, 0), -1) << "the server's process group is still there";
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << "left: " << fs::directory_iterator(dir.path() / "tmp")->path();
  EXPECT_EQ(count_logs(logs, "session/close: session closed"), 1u);
  for (const auto& r : logs.records()) EXPECT_FALSE(r.message.starts_with("killpg MCP")) << r.message;
}

// A session that is unknown, or closed already, closes with success; every
// request for a closed session is answered as for one never made.
TEST(SessionClose, UnknownAndClosedSessions) {
  Engine e;
  const std::string sid = e.add_session();
  start_close(e, 1, "ses_0000000000000000");
  EXPECT_EQ(e.await_reply(1), json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}}));
  start_close(e, 2, sid);
  EXPECT_EQ(result_of_reply(e.await_reply(2)), kClosed);
  start_close(e, 3, sid);
  EXPECT_EQ(result_of_reply(e.await_reply(3)), kClosed);

  e.start_prompt(4, sid, "hello?");
  EXPECT_EQ(e.await_reply(4)["error"], json({{"code", -32602}, {"message", "session/prompt: unknown session"}}));
  asio::co_spawn(e.io, tw_agent::set_model_session(e.app, *e.tx, 5, json{{"sessionId", sid}, {"modelId", "m"}}),
                 asio::detached);
  EXPECT_EQ(e.await_reply(5)["error"], json({{"code", -32602}, {"message", "session/set_model: unknown session"}}));
  EXPECT_TRUE(e.fake.requests().empty());
  EXPECT_TRUE(e.app->sessions.empty());
}

// Closing one session leaves another mid-run alone: its permission request
// is still answered, its server still runs its call, its turn ends.
TEST(SessionClose, OtherSessionsAreUntouched) {
  Engine e;
  auto closed_dir = temp_dir();
  auto kept_dir = temp_dir();
  const std::string closed = e.add_session(dev_server(e, closed_dir.path()));
  const std::string kept = e.add_session(dev_server(e, kept_dir.path()));
  e.fake.add_reply(reply(anthropic_reply("", {shell("k1", "echo kept")}, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, kept, "go");
  ASSERT_TRUE(e.run_until([&] { return e.permission_request(0).has_value(); }));

  start_close(e, 2, closed);
  EXPECT_EQ(result_of_reply(e.await_reply(2)), kClosed);
  EXPECT_TRUE(processes_in(closed_dir.path()).empty());
  EXPECT_FALSE(processes_in(kept_dir.path()).empty());

  e.answer_permission(0, "allow_once");
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  ASSERT_TRUE(e.app->sessions.contains(kept));
  const auto* result = e.session(kept).history.at(2).as_tool_result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->is_error);
  EXPECT_NE(result->content.at(0).text.find("kept"), std::string::npos);
}

// With room for one session, the slot is free once the close has answered,
// not before: a server that ignores its closed input and SIGTERM holds it
// through the grace until its group is killed.
TEST(SessionClose, TheSlotIsFreedWhenTheCloseEnds) {
  Engine e([](tw_agent::Config& c) { c.max_sessions = 1; });
  auto dir = temp_dir();
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  const fs::path stubborn_config = dir.path() / "stubborn.json";
  std::ofstream(stubborn_config) << json{{"tools", json::array({{{"name", "t"}}})}, {"onInputEnd", "stay"}}.dump();
  const json dev = {{"name", "dev"},
                    {"command", dev_mcp_program().string()},
                    {"env", json::array({{{"name", "TMPDIR"}, {"value", tmp.string()}}})}};
  const fs::path script = interop_dir() / "servers" / "mcp_test_server.mjs";
  const json stubborn = {
      {"name", "stubborn"}, {"command", node_program()}, {"args", {script.string(), stubborn_config.string()}}};
  const json full = {{"code", -32602}, {"message", "session/new: max sessions reached"}};
  auto open = [&](int id, const json& server) {
    start_new(e, id, json{{"cwd", dir.path().string()}, {"mcpServers", json::array({server})}});
    return e.await_reply(id);
  };

  // A server that ends when asked: new, new (refused), close, new.
  const json first = open(1, dev);
  ASSERT_TRUE(first.contains("result")) << first.dump();
  EXPECT_EQ(open(2, dev)["error"], full);
  start_close(e, 3, first["result"]["sessionId"]);
  EXPECT_EQ(result_of_reply(e.await_reply(3)), kClosed);
  const json second = open(4, stubborn);
  ASSERT_TRUE(second.contains("result")) << second.dump();

  // One that stays: until its group is killed the slot is taken.
  start_close(e, 5, second["result"]["sessionId"]);
  ASSERT_TRUE(e.run_until_due(tw_agent::mcp::kServerExitGrace)) << e.sleeping();
  EXPECT_FALSE(e.reply_index(5));
  EXPECT_EQ(open(6, dev)["error"], full);
  e.clock.advance(tw_agent::mcp::kServerExitGrace);
  ASSERT_TRUE(e.run_until_due(tw_agent::mcp::kServerTermGrace)) << e.sleeping();
  EXPECT_FALSE(e.reply_index(5));
  e.clock.advance(tw_agent::mcp::kServerTermGrace);
  EXPECT_EQ(result_of_reply(e.await_reply(5)), kClosed);
  EXPECT_TRUE(processes_in(dir.path()).empty());
  EXPECT_TRUE(open(7, dev).contains("result"));
}
