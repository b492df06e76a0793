// The MCP registry against real servers: the scriptable test server on the
// MCP SDK, @modelcontextprotocol/server-everything and tw-dev-mcp.
#include "tw_agent/tools/mcp_servers.hpp"

#include "mcp_test_util.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = platform::rt;
namespace mcp = tw_agent::mcp;
using namespace std::chrono_literals;
using nlohmann::json;
using tw_agent::config::Config;
using tw_agent::config::Env;
using tw_agent::config::HookServers;
using tw_agent::types::AgentError;
using tw_agent::types::McpServerStdio;
using tw_agent::types::ToolResult;
using tw_agent::types::ToolResultContent;
using tw_agent_test::dev_mcp_program;
using tw_agent_test::node_program;
using tw_agent_test::run_task;

fs::path everything_script() { return tw_agent_test::node_module("@modelcontextprotocol/server-everything/dist/index.js"); }
fs::path test_server_script() { return tw_agent_test::interop_dir() / "servers" / "mcp_test_server.mjs"; }

// An entropy source without chance: it fills the whole buffer with one byte and reports success.
mcp::Entropy fixed_byte(std::uint8_t b) {
  return [b](std::span<std::uint8_t> out) {
    for (auto& x : out) x = b;
    return true;
  };
}

// A file that does not exist reads as an empty string. The helpers below depend on that, since a
// server may not have written its file yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process that is gone, or a zombie waiting to be reaped (it was killed).
bool process_ended(pid_t pid) {
  // No readable stat entry means the process is gone. A zombie counts as ended too, because it no
  // longer runs and merely waits for its parent.
  const auto stat = tw_agent_test::parse_stat(tw_agent_test::proc_text(pid, "stat"));
  return !stat || stat->state == 'Z';
}

// The process group of a running process (0 once it is gone).
pid_t process_group_of(pid_t pid) {
  const auto stat = tw_agent_test::parse_stat(tw_agent_test::proc_text(pid, "stat"));
  return stat ? stat->pgrp : 0;
}

// No running member of the group is left. Each process is read once: other
// processes of the machine end while the scan goes on.
bool group_gone(pid_t pgid) {
  // Zombies are passed over: they keep their group number until they are reaped but run nothing.
  for (pid_t pid : tw_agent_test::process_ids()) {
    const auto stat = tw_agent_test::parse_stat(tw_agent_test::proc_text(pid, "stat"));
    if (stat && stat->state != 'Z' && stat->pgrp == pgid) return false;
  }
  return true;
}

// Polls `pred` on the real clock every 10 ms, for at most 60 s: many times
// what a process takes to end on a loaded machine.
rt::Task<bool> eventually(std::function<bool()> pred) {
  // Measured on the real clock even in tests that give the registry a manual one, since real
  // processes are being waited for.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) co_return true;
    // Sleeps as a coroutine instead of blocking the thread, so the registry's own tasks on the
    // same io_context go on between two polls.
    co_await rt::real_clock().sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  co_return pred();
}

// Null when the server is in another state. The pointer does not keep the state alive: once the
// snapshot passed in is gone, it lasts as long as the server still holds that state, so fetch it
// again after a change.
const mcp::Alive* alive_of(const std::shared_ptr<const mcp::ClientState>& s) { return std::get_if<mcp::Alive>(s.get()); }
const mcp::Dead* dead_of(const std::shared_ptr<const mcp::ClientState>& s) { return std::get_if<mcp::Dead>(s.get()); }

// Keeps the order of logging and drops records of other targets, so tests can compare exact lists
// and counts.
std::vector<std::string> messages_of(const std::vector<platform::log::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (r.target == "tw_agent::mcp") out.push_back(r.message);
  return out;
}

// Compares whole messages; a message that merely contains the text does not count.
bool has_message(const platform::log::CaptureGuard& capture, const std::string& message) {
  auto all = messages_of(capture.records());
  return std::find(all.begin(), all.end(), message) != all.end();
}

// Reads the group number from the first message with this prefix. It is how a test learns the
// group of a server whose start failed, since no registry is left to ask.
std::optional<pid_t> killed_group(const platform::log::CaptureGuard& capture, const std::string& prefix) {
  for (const auto& m : messages_of(capture.records())) {
    if (m.starts_with(prefix)) {
      auto at = m.find("pgid=");
      // Skips the 5 characters of "pgid="; std::stol then stops at the first character that is no
      // digit, so text after the number does no harm.
      return static_cast<pid_t>(std::stol(m.substr(at + 5)));
    }
  }
  return std::nullopt;
}

// Builds a tools list with a minimal object schema for each name, in the order given. A name may
// appear twice.
json tools_named(std::initializer_list<std::string> names) {
  json out = json::array();
  for (const auto& n : names) out.push_back({{"name", n}, {"inputSchema", {{"type", "object"}}}});
  return out;
}

// Starts real server processes through the registry and watches them from outside: each scriptable
// server gets its orders in a JSON file and leaves what it received, how often it started and its
// process ids in files of the test's own directory. The helpers run registry coroutines to
// completion on `io_`, which stands still between two such runs.
class McpRegistryTest : public ::testing::Test {
 public:
  // A start gets 20 s for the handshake, as real processes on a busy machine need time.
  // InitTimeoutKillsTheGroup sets its own value.
  McpRegistryTest() : dir_(*platform::fs::TempDir::create("tw-mcp-")) { config_.mcp_init_timeout = 20s; }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(everything_script())) << "run scripts/setup: the interop node modules are missing";
  }

  const fs::path& dir() const { return dir_.path(); }
  // The files are told apart by server name alone, so two servers of one test that share a name
  // also share their record and their count of starts.
  fs::path record_of(const std::string& name) const { return dir() / (name + ".record"); }
  fs::path counter_of(const std::string& name) const { return dir() / (name + ".counter"); }
  fs::path pids_of(const std::string& name) const { return dir() / (name + ".pids"); }
  // One file for the whole test, unlike the files kept per server name.
  fs::path children_file() const { return dir() / "children.pids"; }
  // The commands the test servers spawned (each leads a process group).
  std::vector<pid_t> children() const {
    // One process id for each command started; empty while the file does not exist.
    std::vector<pid_t> out;
    std::istringstream in(read_file(children_file()));
    pid_t p;
    while (in >> p) out.push_back(p);
    return out;
  }
  int starts_of(const std::string& name) const {
    // The server counts its own starts in this file. No file yet means it was not started at all.
    auto t = read_file(counter_of(name));
    return t.empty() ? 0 : std::stoi(t);
  }

  // A test server entry with the given configuration (record, counter and
  // pid files are filled in).
  McpServerStdio test_server(const std::string& name, json c) {
    // `c` is a copy, so the caller's configuration stays free of these paths and can be used
    // again.
    c["record"] = record_of(name).string();
    c["counter"] = counter_of(name).string();
    c["pidFile"] = pids_of(name).string();
    fs::path file = dir() / (name + ".json");
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before the server that reads it can be started.
    std::ofstream(file) << c.dump();
    return McpServerStdio{name, node_program(), {test_server_script().string(), file.string()}, {}};
  }
  McpServerStdio everything(const std::string& name) {
    return McpServerStdio{name, node_program(), {everything_script().string(), "stdio"}, {}};
  }

  // The messages a test server received.
  std::vector<json> received(const std::string& name) const {
    // The record holds one JSON message a line, in the order of arrival, and goes on growing
    // across restarts of the same server.
    std::vector<json> out;
    std::istringstream in(read_file(record_of(name)));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // Counts by the server's own tool name, not by the qualified name the registry offers. This
  // shows which tool a mapped name really reached.
  std::size_t calls_received(const std::string& name, const std::string& tool) const {
    std::size_t n = 0;
    for (const auto& m : received(name))
      if (m.value("method", "") == "tools/call" && m["params"]["name"] == tool) ++n;
    return n;
  }
  std::size_t requests_received(const std::string& name, const std::string& method) const {
    std::size_t n = 0;
    for (const auto& m : received(name)) n += m.value("method", "") == method;
    return n;
  }
  std::vector<pid_t> pids(const std::string& name) const {
    // One id for each start, so the first is that of the process spawned at the beginning.
    std::vector<pid_t> out;
    std::istringstream in(read_file(pids_of(name)));
    pid_t p;
    while (in >> p) out.push_back(p);
    return out;
  }

  mcp::Deps deps() {
    mcp::Deps d;
    // Read when a registry is spawned. McpRestartTest points it at a manual clock in its
    // constructor, before that can happen.
    d.clock = clock_;
    d.entropy = fixed_byte(20);  // no jitter: restart delays are exact
    // The real PATH is passed on because programs such as `sleep` are given by bare name. The rest
    // of the machine's environment stays out of the tests.
    const char* path = std::getenv("PATH");
    d.environment = Env::from_pairs({{"PATH", path ? path : "/usr/bin:/bin"}});
    return d;
  }

  std::expected<std::shared_ptr<mcp::McpRegistry>, AgentError> spawn(const std::vector<McpServerStdio>& entries) {
    // Returns when the whole start has succeeded or failed. `dir()` becomes the servers' working
    // directory.
    return run_task(io_, mcp::McpRegistry::spawn_all(entries, dir(), config_, deps()));
  }
  // Records a failure but cannot stop the test from inside a helper that returns a value, so
  // callers follow it with ASSERT_TRUE on the pointer.
  std::shared_ptr<mcp::McpRegistry> spawn_ok(const std::vector<McpServerStdio>& entries) {
    auto r = spawn(entries);
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? *r : nullptr;
  }
  // Spawns `entries`: accepted when `error` is empty, else refused with that
  // MCP error.
  void expect_spawn(const std::vector<McpServerStdio>& entries, const std::string& error) {
    // The registry lives until this function returns, so accepted servers are ended again before
    // the next case starts its own.
    auto r = spawn(entries);
    if (error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), AgentError::Kind::Mcp);
      EXPECT_EQ(r.error().detail(), error);
    }
  }

  std::expected<ToolResult, AgentError> call(mcp::McpRegistry& reg, const std::string& tool, json args = json::object(),
                                             std::size_t total = 16384, std::size_t text = 16384) {
    // The flag starts as false and nobody changes it, so this call cannot be cancelled. The
    // sending half stays in scope until the call is over.
    auto [tx, rx] = rt::watch(false);
    return run_task(io_, reg.call(tool, "c1", std::move(args), total, text, rx));
  }
  // Folds success and failure into one string, so that one comparison covers both. It does not
  // show whether the server marked its result as an error; use `call` for that.
  std::string call_text(mcp::McpRegistry& reg, const std::string& tool, json args = json::object()) {
    auto r = call(reg, tool, std::move(args));
    if (!r) return "error: " + r.error().message();
    return r->text();
  }

  // Declared first and therefore destroyed last: the io_context is gone before the directory with
  // the servers' files is removed.
  platform::fs::TempDir dir_;
  asio::io_context io_;
  Config config_;
  rt::Clock* clock_ = &rt::real_clock();
};

// ------------------------------------------------------------------ peers

TEST_F(McpRegistryTest, RealPeers) {
  ASSERT_TRUE(fs::exists(dev_mcp_program())) << dev_mcp_program();
  // One tool a page, so listing three tools takes three requests.
  auto paged = test_server("paged", {{"tools", tools_named({"a", "b", "c"})}, {"pageSize", 1}});
  // A TMPDIR of its own: a server ended before it cleans up leaves nothing
  // behind in the machine's.
  const fs::path tmp = dir() / "tmp";
  fs::create_directory(tmp);
  McpServerStdio dev{"dev", dev_mcp_program().string(), {}, {{"TMPDIR", tmp.string()}}};
  auto reg = spawn_ok({everything("everything"), dev, paged});
  ASSERT_TRUE(reg);

  // The two servers settle on different protocol versions, and both connections are kept.
  EXPECT_EQ(alive_of(reg->servers()[0]->snapshot())->peer->protocol_version(), "2025-11-25");
  EXPECT_EQ(alive_of(reg->servers()[1]->snapshot())->peer->protocol_version(), "2025-06-18");

  // server-everything announced a changed tool list on its own; the client
  // ignores it and keeps working.
  auto echo = call(*reg, "everything__echo", {{"message", "hi"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->text(), "Echo: hi");
  EXPECT_FALSE(echo->is_error);

  // tw-dev-mcp's hook tools are registered, recognised and never offered.
  EXPECT_TRUE(reg->tools().contains("dev___Stop"));
  // The qualified name is the server's name, two underscores and the tool's own name: "dev" + "__"
  // + "_Stop" gives three underscores in a row. That leading underscore is what sets these names
  // apart from `dev__shell`.
  EXPECT_TRUE(reg->is_hook("dev___Stop"));
  EXPECT_TRUE(reg->is_hook("dev___PostCompact"));
  EXPECT_FALSE(reg->is_hook("dev__shell"));
  // An unknown name is simply no hook and has no server; asking about it is not an error.
  EXPECT_FALSE(reg->is_hook("nope"));
  EXPECT_EQ(reg->server_of("dev___Stop"), std::optional<std::string>("dev"));
  EXPECT_EQ(reg->server_of("nope"), std::nullopt);
  std::vector<std::string> offered;
  for (const auto& d : reg->offered_tools()) offered.push_back(d.name);
  // Being registered and being offered are separate: the hook is in `tools()` above, yet must not
  // appear in this list.
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "dev___Stop"), 0);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "dev__shell"), 1);

  // Three pages of tools/list, in listing order.
  std::size_t lists = 0;
  for (const auto& m : received("paged")) lists += m.value("method", "") == "tools/list";
  EXPECT_EQ(lists, 3u);
  std::vector<std::string> paged_names;
  // The definitions of the three servers share one list, so the prefix picks out those of the
  // paged one.
  for (const auto& d : reg->tool_defs())
    if (d.name.starts_with("paged__")) paged_names.push_back(d.name);
  EXPECT_EQ(paged_names, (std::vector<std::string>{"paged__a", "paged__b", "paged__c"}));
  // The handshake the test server saw.
  auto msgs = received("paged");
  // Guards the two indexes used below. The order matters: the initialized notification has to come
  // directly after initialize, before the first tools/list.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["method"], "initialize");
  EXPECT_EQ(msgs[0]["params"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(msgs[1]["method"], "notifications/initialized");
}

// ------------------------------------------------------------------ limits

TEST_F(McpRegistryTest, StartLimits) {
  // The files are named by the length of the server name, not by the name itself. Several names
  // tested here are empty, hold blanks or are as long as 129 bytes, which would not make usable
  // file names.
  auto none = [&](const std::string& name) { return test_server("srv" + std::to_string(name.size()), {{"tools", json::array()}}); };
  // Sets the name to be tested after the files have been laid out.
  auto named = [&](std::string name) {
    auto e = none(name);
    e.name = std::move(name);
    return e;
  };
  // These entries also share one name and point to a missing program. The error about their number
  // must come before the complaints about either.
  std::vector<McpServerStdio> seventeen(17, McpServerStdio{"x", "/nonexistent", {}, {}});
  // 60 bytes of server name, 2 underscores and the 3 bytes of "abc" make 65, one more than a
  // qualified name may have.
  std::string name60(60, 's');
  json many = json::array();
  // One tool more than a session may have. The first 64 of them are reused below, since two
  // servers with 64 each fill the limit of 128 exactly.
  for (int i = 0; i < 129; ++i) many.push_back({{"name", "t" + std::to_string(i)}, {"inputSchema", json::object()}});
  json sixty_four = many;
  sixty_four.erase(sixty_four.begin() + 64, sixty_four.end());

  struct Case {
    const char* name;
    std::vector<McpServerStdio> entries;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"17 servers", seventeen, "too many MCP servers: 17 > 16"},
      {"one letter", {named("a")}, ""},
      {"mixed", {named("Dev_tools-2")}, ""},
      {"128 bytes", {named(std::string(128, 'n'))}, ""},
      {"empty", {named("")}, "invalid server name: "},
      {"129 bytes", {named(std::string(129, 'n'))}, "invalid server name: " + std::string(129, 'n')},
      {"double underscore", {named("a__b")}, "invalid server name: a__b"},
      {"dot", {named("a.b")}, "invalid server name: a.b"},
      {"blank", {named("a b")}, "invalid server name: a b"},
      {"duplicate", {named("d"), named("d")}, "duplicate server name: d"},
      {"qualified too long", {test_server(name60, {{"tools", tools_named({"abc"})}})},
       "qualified tool name too long: " + name60 + "__abc (65 > 64)"},
      {"129 tools", {test_server("many", {{"tools", many}})}, "too many tools (>128)"},
      {"2 x 64 tools", {test_server("h1", {{"tools", sixty_four}}), test_server("h2", {{"tools", sixty_four}})}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_spawn(c.entries, c.error);
  }
  // The last accepted case again, this time keeping the registry to check that it holds all 128
  // tools.
  auto two = spawn({test_server("h1", {{"tools", sixty_four}}), test_server("h2", {{"tools", sixty_four}})});
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)->tool_defs().size(), 128u);
}

// Whatever names a server lists, the session opens: a name providers
// refuse is offered under one they take and mapped back when called; a name
// outside MCP's own rule, or one listed twice, is left out with a warning.
TEST_F(McpRegistryTest, ToolNamesProvidersRefuse) {
  // The longest tool name that is valid, and one a single byte too long.
  const std::string n128(128, 'n'), n129(129, 'n');
  // Chosen so that this server's prefix takes 35 of the 64 bytes a qualified name may have, which
  // leaves 29 for the tool's own name.
  const std::string name33(33, 's');
  platform::log::CaptureGuard capture;
  auto reg = spawn_ok({test_server("t", {{"tools", tools_named({"files.read", "a-b_c", n128, n129, "x", "x", "a b",
                                                                 "a.b", "a_b", "dev__x"})}}),
                       everything(name33)});
  ASSERT_TRUE(reg);
  std::vector<std::string> offered;
  for (const auto& def : reg->tool_defs()) {
    // Holds for the tools of both servers, mapped or not.
    EXPECT_TRUE(mcp::offered_name(def.name)) << def.name;
    if (def.name.starts_with("t__")) offered.push_back(def.name);
  }
  // A name that does not fit is cut and given a tag: "t__" takes 3 bytes, then come 52 bytes of
  // the name and an underscore, which leaves 8 for the tag to make 64.
  const std::string tag128 = mcp::mapped_name("t", n128, true);
  ASSERT_EQ(tag128.size(), 64u);
  EXPECT_TRUE(tag128.starts_with("t__" + std::string(52, 'n') + "_"));
  // "a.b" is listed before "a_b" and becomes `t__a_b` first. The tool really called "a_b" finds
  // that name taken and gets a tagged one instead.
  const std::string tag_ab = mcp::mapped_name("t", "a_b", true);
  // Listing order is kept. The 129-byte name, "a b" and the second "x" are missing, so 7 of the 10
  // tools remain.
  EXPECT_EQ(offered, (std::vector<std::string>{"t__files_read", "t__a-b_c", tag128, "t__x", "t__a_b", tag_ab, "t__dev__x"}));
  // Each offered name reaches the tool of its own name.
  struct Case {
    std::string offered;
    std::string own;
  };
  for (const Case& c : std::vector<Case>{{"t__files_read", "files.read"}, {tag128, n128}, {"t__a_b", "a.b"},
                                         {tag_ab, "a_b"}, {"t__dev__x", "dev__x"}}) {
    SCOPED_TRACE(c.own);
    // The scripted answer is the same for all these tools; it is the count in the server's record
    // on the next line that proves which tool was reached.
    EXPECT_EQ(call_text(*reg, c.offered, {{"k", 1}}), R"({"arguments":{"k":1},"has":true})");
    EXPECT_EQ(calls_received("t", c.own), 1u);
  }
  // The other server's long names are mapped too.
  const std::string long_one = mcp::mapped_name(name33, "trigger-long-running-operation", true);
  // "trigger-long-running-operation" has 30 bytes, and 35 + 30 = 65 is one too many, so the name
  // is mapped. "echo" fits and keeps its plain form.
  EXPECT_TRUE(reg->tools().contains(long_one));
  EXPECT_EQ(call_text(*reg, name33 + "__echo", {{"message", "hi"}}), "Echo: hi");
  auto warned = [&](const std::string& m) { return has_message(capture, m); };
  EXPECT_TRUE(warned("MCP server 't': tool " + n129 +
                     " left out: its name is not a valid MCP tool name (1 to 128 ASCII letters, digits, \"_\", \"-\" or \".\")"));
  EXPECT_TRUE(warned("MCP server 't': tool a b left out: its name is not a valid MCP tool name (1 to 128 ASCII letters, "
                     "digits, \"_\", \"-\" or \".\")"));
  EXPECT_TRUE(warned("MCP server 't': tool x left out: listed twice"));
  EXPECT_TRUE(warned("MCP server 't': tool files.read offered as t__files_read"));
}

// Runs calls on one server side by side: the first (a "gate") is made, and
// once the server has it the others run one after another; then the gate's
// own answer. Each result as text ("error: ..." for a failure).
std::vector<std::string> beside_a_gate(McpRegistryTest* t, std::shared_ptr<mcp::McpRegistry> reg,
                                       std::vector<std::string> tools) {
  // Keeps three outcomes apart: a plain answer, an answer the server or registry marked as an
  // error, and a call that failed altogether.
  auto text_of = [](const std::expected<ToolResult, AgentError>& r) {
    return r ? (r->is_error ? "tool error: " : "") + r->text() : "error: " + r.error().message();
  };
  return run_task(t->io_, [](McpRegistryTest* t, std::shared_ptr<mcp::McpRegistry> reg, std::vector<std::string> tools,
                             auto text_of) -> rt::Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::watch(false);
    // Left pending on purpose, so that the calls below share the connection with one that is still
    // waiting for its answer.
    auto gate = rt::spawn(ex, reg->call("t__gate", "g", json::object(), 16384, 16384, rx));
    std::vector<std::string> out;
    // Without this wait, the next call could reach the server before the gate does. On a failure
    // the empty list makes the caller's comparison fail.
    if (!co_await eventually([&] { return t->calls_received("t", "gate") == 1; })) co_return out;
    // Awaited one by one, so the results stand in the order of `tools`; the gate's result comes
    // last.
    for (const auto& tool : tools) out.push_back(text_of(co_await reg->call(tool, "c", json::object(), 16384, 16384, rx)));
    // Bounded: a gate nobody answers would wait for ever.
    auto joined = co_await rt::with_timeout(rt::real_clock(), 60s, gate.join());
    // Three layers are unwrapped: the time-out, the join and then the call's own result.
    out.push_back(!joined ? "gate never answered" : !*joined ? "join failed" : text_of(**joined));
    co_return out;
  }(t, std::move(reg), std::move(tools), text_of));
}

// An answer too long to keep fails its own call only: the other call on the
// same server is answered and the server is neither killed nor restarted.
TEST_F(McpRegistryTest, AnOverLongAnswerFailsItsOwnCall) {
  // 70 MiB is 73,400,320 bytes, above the 67,108,864 bytes (64 MiB) the reader accepts for one
  // line.
  json calls = {{"gate", {{"type", "gate"}}},
                {"open", {{"type", "open"}}},
                {"huge", {{"type", "big"}, {"bytes", 70 * 1024 * 1024}}}};
  auto reg = spawn_ok({test_server("t", {{"tools", tools_named({"gate", "open", "huge"})}, {"calls", calls}})});
  ASSERT_TRUE(reg);
  platform::log::CaptureGuard capture;
  auto out = beside_a_gate(this, reg, {"t__huge", "t__open"});
  // "opened 1" and "passed" come after the dropped answer and show that the connection, and the
  // gate that was pending on it, outlived that answer.
  EXPECT_EQ(out, (std::vector<std::string>{
                     "tool error: Tool call rejected: answer dropped: io: line exceeds max (67108864 bytes)", "opened 1",
                     "passed"}));
  EXPECT_TRUE(alive_of(reg->servers()[0]->snapshot()));
  // Three signs that the server was left alone: its state is alive, it was started once, and no
  // kill was logged.
  EXPECT_EQ(starts_of("t"), 1);
  EXPECT_FALSE(killed_group(capture, "killpg MCP t ("));
}

// A server that ended while it was idle is dead before any call, whether
// its output ended with it or a process it started still holds it (its
// answer written before it exited is still read): the next call restarts
// it and is answered the first time.
TEST_F(McpRegistryTest, AServerThatEndedIdleIsRestartedByTheNextCall) {
  struct Case {
    const char* name;
    json bye;
    std::string reason;
  };
  // In the second case the helper keeps the pipe open, so no end of stream arrives and the exit of
  // the process itself has to be noticed. The recorded reasons tell the two ways apart.
  const std::vector<Case> cases = {
      {"output ended", {{"type", "answerThenExit"}, {"code", 0}}, "connection lost: end of stream"},
      {"a helper holds the output", {{"type", "answerThenExit"}, {"code", 0}, {"helper", "exec sleep 600"}},
       "connection lost: server exited with status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "to" and "th": separate names give each case its own count of starts.
    const std::string name = std::string("t") + (c.bye.contains("helper") ? "h" : "o");
    json config = {{"tools", tools_named({"bye", "echo"})}, {"calls", {{"bye", c.bye}}}};
    config["childFile"] = children_file().string();
    auto reg = spawn_ok({test_server(name, config)});
    ASSERT_TRUE(reg);
    auto& server = *reg->servers()[0];
    EXPECT_EQ(call_text(*reg, name + "__bye"), "bye");
    // Waits for the state to change by itself. No call is made meanwhile, so the end is noticed
    // without one.
    ASSERT_TRUE(run_task(io_, eventually([&] { return dead_of(server.snapshot()) != nullptr; })));
    EXPECT_EQ(dead_of(server.snapshot())->last_error, c.reason);
    // Answered at the first attempt, without an error that the caller would have to follow with
    // another call.
    EXPECT_EQ(call_text(*reg, name + "__echo"), R"({"arguments":{},"has":true})");
    EXPECT_EQ(starts_of(name), 2);
  }
  // The helper went with the server's group.
  for (pid_t helper : children()) EXPECT_TRUE(run_task(io_, eventually([&] { return process_ended(helper); })));
}

// A call right after the server was killed, once its exit can be reaped
// but before the io thread read anything of its end, restarts it and is
// answered.
TEST_F(McpRegistryTest, ACallRightAfterAKillRestartsTheServer) {
  auto reg = spawn_ok({test_server("t", {{"tools", tools_named({"echo"})}})});
  ASSERT_TRUE(reg);
  const pid_t pid = pids("t").at(0);
  // Hits the server process alone and not its group, from outside and without telling the
  // registry.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waited for without running the io thread, and without reaping it.
  auto waitable = [pid] {
    // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended yet. A process id
    // of 0 then tells that case apart from a real exit. WNOWAIT leaves the exit status for the
    // registry to collect.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  // A plain loop instead of `eventually`: that would run `io_` and let the registry see the end of
  // the connection, which is the very thing this test must prevent.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!waitable() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(waitable());
  // The call itself has to find out that the process is gone and still return an answer, not an
  // error.
  EXPECT_EQ(call_text(*reg, "t__echo"), R"({"arguments":{},"has":true})");
  EXPECT_EQ(starts_of("t"), 2);
}

// A server that exits mid-call while a process it started holds its output:
// its exit is the connection's end. Every call on it fails at once, the
// server is reaped and its group ended, and the next call restarts it.
TEST_F(McpRegistryTest, AServerThatExitsWhileItsHelperHoldsTheOutput) {
  json calls = {{"gate", {{"type", "gate"}}}, {"leave", {{"type", "helperThenExit"}, {"command", "exec sleep 600"}}}};
  // The gate is still waiting when the server leaves, so two calls are caught by the same exit.
  json config = {{"tools", tools_named({"gate", "leave", "echo"})}, {"calls", calls}};
  config["childFile"] = children_file().string();
  auto reg = spawn_ok({test_server("t", config)});
  ASSERT_TRUE(reg);
  auto& server = *reg->servers()[0];
  const pid_t first = pids("t").at(0);
  // Read while the server runs; after its exit there would be no process left to ask for the
  // group.
  const pid_t group = process_group_of(first);
  auto out = beside_a_gate(this, reg, {"t__leave"});
  const std::string lost = "connection closed: server exited with status 0";
  // Both calls fail with the same reason, which names the exit and not an end of stream, because
  // the helper still holds the output open.
  EXPECT_EQ(out, (std::vector<std::string>{"error: mcp: call t__leave: " + lost, "error: mcp: call t__gate: " + lost}));
  // Reaped: no zombie is left of it.
  EXPECT_EQ(tw_agent_test::proc_text(first, "stat"), "");
  // Makes sure a helper was really started. Otherwise the wait for an empty group would prove
  // nothing.
  ASSERT_EQ(children().size(), 1u);
  EXPECT_TRUE(run_task(io_, eventually([&] { return group_gone(group); })));
  ASSERT_TRUE(dead_of(server.snapshot()));
  // The restart happens on this call, as the second entry in the count of starts confirms.
  EXPECT_EQ(call_text(*reg, "t__echo"), R"({"arguments":{},"has":true})");
  EXPECT_EQ(starts_of("t"), 2);
}

// The session's tool limit stops a server while it lists: a server that
// pages forever, or pages past what the servers before it left, is asked for
// no page after the one that passed the limit.
TEST_F(McpRegistryTest, ToolLimitStopsTheListing) {
  json hundred = json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back({{"name", "h" + std::to_string(i)}});
  json twenty_eight = hundred;
  // Exactly what a first server with 100 tools leaves of the 128.
  twenty_eight.erase(twenty_eight.begin() + 28, twenty_eight.end());
  // A server that hands out `page` tools with every reply and a further cursor each time.
  auto endless = [&](const std::string& name, int page) {
    return test_server(name, {{"tools", json::array()}, {"pageSize", page}, {"endless", true}});
  };
  struct Case {
    const char* name;
    std::vector<McpServerStdio> entries;
    std::string error;  // empty: accepted
    std::string last;   // the last server, and the pages it was asked for
    std::size_t pages;
  };
  // 20 tools a page: six pages give 120, and the seventh gives 140, past 128. After 100 tools, 28
  // are left: pages of 10 reach 20, then 30, so the third page ends it. The same 28 in pages of
  // 10, 10 and 8 also take three requests, but fit.
  const std::vector<Case> cases = {
      {"endless paging", {endless("e1", 20)}, "too many tools (>128)", "e1", 7},
      {"what the first server left", {test_server("f1", {{"tools", hundred}}), endless("e2", 10)},
       "too many tools (>128)", "e2", 3},
      {"exactly the limit", {test_server("f2", {{"tools", hundred}}), test_server("p2", {{"tools", twenty_eight}, {"pageSize", 10}})},
       "", "p2", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_spawn(c.entries, c.error);
    // The count taken on the server's side shows that listing really stopped; the error alone
    // would not.
    EXPECT_EQ(requests_received(c.last, "tools/list"), c.pages);
  }
}

// A reply the reader refuses (here nested far too deep) ends the listing at
// once with the reader's error instead of its time-out.
TEST_F(McpRegistryTest, RefusedReplyEndsTheListing) {
  // The tool's schema is nested 500 levels deep. Both checks on the text are needed: the reader's
  // error must be in it, and no mention of a time-out.
  auto r = spawn({test_server("deep", {{"tools", tools_named({"a"})}, {"deepSchema", 500}})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AgentError::Kind::Mcp);
  EXPECT_NE(r.error().detail().find("recursion limit exceeded"), std::string::npos) << r.error().detail();
  EXPECT_EQ(r.error().detail().find("timeout"), std::string::npos) << r.error().detail();
}

TEST_F(McpRegistryTest, DescriptionAndSchemaCaps) {
  json tools = json::array();
  tools.push_back({{"name", "long"}, {"description", std::string(2000, 'd')}, {"inputSchema", {{"type", "object"}}}});
  // The compact dump of an object with the one key "d" has 8 bytes around the text, so this schema
  // is exactly 4,096 bytes and the next one 4,097.
  tools.push_back({{"name", "fits"}, {"inputSchema", {{"d", std::string(4096 - 8, 'x')}}}});
  tools.push_back({{"name", "over"}, {"inputSchema", {{"d", std::string(4097 - 8, 'x')}}}});
  platform::log::CaptureGuard capture;
  auto reg = spawn_ok({test_server("s", {{"tools", tools}})});
  ASSERT_TRUE(reg);
  const auto& defs = reg->tool_defs();
  ASSERT_EQ(defs.size(), 3u);
  // The limit includes the marker: 1,012 bytes of the text and the 12 bytes of "\n[truncated]"
  // make 1,024.
  EXPECT_EQ(defs[0].description.size(), 1024u);
  EXPECT_TRUE(defs[0].description.ends_with("\n[truncated]"));
  // Here an absent description becomes an empty string, unlike in the peer, where it stays absent.
  EXPECT_EQ(defs[1].description, "");
  EXPECT_EQ(defs[1].input_schema.dump().size(), 4096u);
  // An oversized schema costs the tool its schema, not its place: it remains registered, and a
  // warning is logged.
  EXPECT_EQ(defs[2].input_schema, json::object());
  EXPECT_TRUE(has_message(capture, "tool s__over schema is 4097 bytes (>4096); replacing with empty object"));
}

TEST_F(McpRegistryTest, FailedStartKillsEarlierServers) {
  // The last entry cannot be started at all, by which time the two before it are running and have
  // to be ended again.
  auto r = spawn({test_server("one", {{"tools", json::array()}}), test_server("two", {{"tools", json::array()}}),
                  McpServerStdio{"three", "/nonexistent/server", {}, {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "spawn three: No such file or directory (os error 2)");
  auto started = pids("one");
  auto second = pids("two");
  started.insert(started.end(), second.begin(), second.end());
  // One process id from each of the first two servers. Without both, the test would pass without
  // showing that anything was cleaned up.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(run_task(io_, eventually([&] { return process_ended(started[0]) && process_ended(started[1]); })))
      << "waited 60 s for both servers to end";
}

// ------------------------------------------------------------------ processes

TEST_F(McpRegistryTest, ServerEnvironment) {
  auto plain = everything("plain");
  // Replaces the inherited PATH, so an entry's own variables win over the session's.
  plain.env = {{"PATH", "/x"}};
  auto keyed = everything("keyed");
  // PATH appears twice, and the later value is the one the server gets. The key is set on purpose
  // by the entry, which is the one way for it to reach a server here.
  keyed.env = {{"PATH", "/x"}, {"TW_PRIVATE_KEY", "own-key"}, {"PATH", "/y"}};
  mcp::Deps d = deps();
  // Of these, the servers are expected to see TERM, the server URL and no others beyond what their
  // entry sets. The LANG value is not valid UTF-8, and it does not arrive either.
  d.environment = Env::from_pairs({{"PATH", "/usr/bin:/bin"},
                                   {"USER", "me"},
                                   {"TERM", "xterm-test"},
                                   {"LANG", "\xff\xfe"},
                                   {"TW_PRIVATE_KEY", "inherited-key"},
                                   {"TW_AUTH_TAG", "inherited-tag"},
                                   {"TW_SERVER_URL", "http://relay.test"}});
  // Spawned directly, because the helper `spawn` would build its own Deps with nothing but PATH in
  // the environment.
  auto r = run_task(io_, mcp::McpRegistry::spawn_all({plain, keyed}, dir(), config_, d));
  ASSERT_TRUE(r) << r.error().message();
  auto env_of = [&](const std::string& server) {
    // The tool reports the server's whole environment as a JSON object. Comparing it as a whole
    // also catches a variable that should not be there.
    auto text = call_text(**r, server + "__get-env");
    return json::parse(text);
  };
  EXPECT_EQ(env_of("plain"), json({{"PATH", "/x"}, {"TERM", "xterm-test"}, {"TW_SERVER_URL", "http://relay.test"}}));
  EXPECT_EQ(env_of("keyed"), json({{"PATH", "/y"},
                                   {"TERM", "xterm-test"},
                                   {"TW_PRIVATE_KEY", "own-key"},
                                   {"TW_SERVER_URL", "http://relay.test"}}));
  // The allow-list itself: 24 names, neither the key nor the attestation.
  const auto& names = mcp::inherited_env_names();
  EXPECT_EQ(names.size(), 24u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "TW_PRIVATE_KEY"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "TW_AUTH_TAG"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "HOME"), 1);
}

TEST_F(McpRegistryTest, WorkingDirectoryAndProcessGroup) {
  auto reg = spawn_ok({test_server("p", {{"tools", tools_named({"proc"})}, {"calls", {{"proc", {{"type", "proc"}}}}}})});
  ASSERT_TRUE(reg);
  json info = json::parse(call_text(*reg, "p__proc"));
  // Both paths are resolved first, since the temporary directory may lie behind a symbolic link.
  EXPECT_EQ(fs::canonical(info["cwd"].get<std::string>()), fs::canonical(dir()));
  pid_t pid = info["pid"].get<pid_t>();
  // The server leads a group of its own, so the group can be signalled without reaching the test
  // program. It also lets other tests use the process id and the group id interchangeably.
  EXPECT_EQ(process_group_of(pid), pid);
  EXPECT_EQ(*alive_of(reg->servers()[0]->snapshot())->pgid, static_cast<std::uint32_t>(pid));
  // Releasing the registry kills the group.
  platform::log::CaptureGuard capture;
  // This is the last reference. The signal is sent while the registry is being destroyed, which is
  // why the message can be checked right after it without running `io_`.
  reg.reset();
  EXPECT_TRUE(has_message(capture, "killpg MCP p (drop) pgid=" + std::to_string(pid) + " ok=true"));
  EXPECT_TRUE(run_task(io_, eventually([&] { return process_ended(pid); }))) << "waited 60 s for the server to end";
}

TEST_F(McpRegistryTest, InitTimeoutKillsTheGroup) {
  // Shortened because this test waits it out on the real clock.
  config_.mcp_init_timeout = 1s;
  platform::log::CaptureGuard capture;
  // `sleep` runs but says nothing on its output, so the handshake gets no answer until the time is
  // up.
  auto r = spawn({McpServerStdio{"s", "sleep", {"100"}, {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "init s: timeout after 1s");
  // The failed start returns no registry, so the log is the one place to learn the group from.
  auto pgid = killed_group(capture, "killpg MCP s (spawn_dropped) pgid=");
  ASSERT_TRUE(pgid);
  EXPECT_TRUE(run_task(io_, eventually([&] { return group_gone(*pgid); })))
      << "waited 60 s for process group " << *pgid << " to be gone";
}

// ------------------------------------------------------------------ shutdown

rt::Task<bool> shut_down_task(std::shared_ptr<mcp::McpRegistry> reg, std::chrono::milliseconds grace,
                              std::chrono::milliseconds term_grace) {
  std::vector<std::shared_ptr<mcp::McpRegistry>> all;
  all.push_back(std::move(reg));
  // `grace` is how long servers may take to leave once their input is closed; `term_grace` belongs
  // to the stage after that, for those that stayed.
  co_await mcp::shutdown_servers(std::move(all), grace, term_grace);
  co_return true;
}

// Ends the registry's servers as the program does at its end.
bool shut_down(asio::io_context& io, std::shared_ptr<mcp::McpRegistry> reg, std::chrono::milliseconds grace,
               std::chrono::milliseconds term_grace) {
  return run_task(io, shut_down_task(std::move(reg), grace, term_grace));
}

// Servers that end when their input closes get to clean up after themselves:
// tw-dev-mcp removes its shim and session directories.
TEST_F(McpRegistryTest, ShutdownClosesInputAndServersCleanUp) {
  ASSERT_TRUE(fs::exists(dev_mcp_program())) << dev_mcp_program();
  // With a TMPDIR of its own, an empty directory afterwards proves that this server removed what
  // it had made.
  const fs::path tmp = dir() / "tmp";
  fs::create_directory(tmp);
  McpServerStdio dev{"dev", dev_mcp_program().string(), {}, {{"TMPDIR", tmp.string()}}};
  const fs::path ended = dir() / "gentle.end";
  auto reg = spawn_ok({dev, test_server("gentle", {{"tools", tools_named({"a", "pid"})},
                                                   {"calls", {{"pid", {{"type", "proc"}}}}},
                                                   {"endFile", ended.string()}})});
  ASSERT_TRUE(reg);
  // Besides checking that the tool works, this makes sure the server has been in real use before
  // it is told to end.
  EXPECT_NE(call_text(*reg, "dev__shell", {{"command", "echo hi"}}).find("hi"), std::string::npos);
  ASSERT_FALSE(fs::is_empty(tmp)) << "tw-dev-mcp made no temporary directory";
  // The registry's group id is also the process id of the server, which leads its group.
  const pid_t dev_pid = static_cast<pid_t>(*alive_of(reg->servers()[0]->snapshot())->pgid);
  const pid_t gentle_pid = json::parse(call_text(*reg, "gentle__pid"))["pid"].get<pid_t>();

  platform::log::CaptureGuard capture;
  // A grace far beyond what a server needs to notice the end of its input.
  ASSERT_TRUE(shut_down(io_, reg, 30s, 200ms));
  EXPECT_TRUE(fs::is_empty(tmp)) << "left: " << fs::directory_iterator(tmp)->path();
  EXPECT_EQ(read_file(ended), "ended\n");
  EXPECT_TRUE(process_ended(dev_pid));
  EXPECT_TRUE(process_ended(gentle_pid));
  // Neither message may appear: both servers left by themselves within the grace and had to be
  // neither terminated nor killed.
  for (const auto& m : messages_of(capture.records())) {
    EXPECT_EQ(m.find("terminating"), std::string::npos) << m;
    EXPECT_FALSE(m.starts_with("killpg MCP")) << m;
  }

  // Nothing restarts a server afterwards, and releasing the registry kills nothing.
  EXPECT_EQ(call_text(*reg, "gentle__a"),
            "error: mcp: The MCP server 'gentle' is unavailable (exhausted). Its tools have been removed for this session.");
  EXPECT_EQ(starts_of("gentle"), 1);
  EXPECT_TRUE(reg->offered_tools().empty());
  // The groups have ended, and the system may give their numbers to other processes. A signal sent
  // on release could then hit a stranger.
  reg.reset();
  for (const auto& m : messages_of(capture.records())) EXPECT_FALSE(m.starts_with("killpg MCP")) << m;
}

// A server that ignores the end of its input (and SIGTERM) does not hold the
// shutdown up: after the grace its group is killed.
TEST_F(McpRegistryTest, ShutdownEndsAServerThatStays) {
  auto reg = spawn_ok({test_server("stubborn", {{"tools", tools_named({"pid"})},
                                                {"calls", {{"pid", {{"type", "proc"}}}}},
                                                {"onInputEnd", "stay"}})});
  ASSERT_TRUE(reg);
  const pid_t pid = json::parse(call_text(*reg, "stubborn__pid"))["pid"].get<pid_t>();

  platform::log::CaptureGuard capture;
  // Short graces, since this server will use up whatever it is given.
  ASSERT_TRUE(shut_down(io_, reg, 100ms, 50ms));
  EXPECT_TRUE(has_message(capture, "MCP server 'stubborn' did not exit within 100ms after its input closed: terminating"));
  // The process id serves as the group id here, because a server leads its own group.
  EXPECT_TRUE(has_message(capture, "killpg MCP stubborn (shutdown) pgid=" + std::to_string(pid) + " ok=true"));
  EXPECT_TRUE(run_task(io_, eventually([&] { return group_gone(pid); })))
      << "waited 60 s for process group " << pid << " to be gone";
}


// Every way the registry ends a server leaves none of the commands the server
// runs in process groups of their own: the server is told with SIGTERM, and
// this one ends its commands then (as tw-dev-mcp does).
TEST_F(McpRegistryTest, EveryWayOfEndingAServerEndsItsCommands) {
  // Two sleeps under one shell, one in the background and one in the foreground, so the command is
  // a group of several processes. Signalling the server's group does not reach them.
  const std::string command = "sleep 313 & sleep 314; wait";
  struct Case {
    const char* name;
    json config;
    std::function<void(McpRegistryTest&, std::shared_ptr<mcp::McpRegistry>&)> end;  // null: the start is abandoned
  };
  // Leaves the server with a command running and nobody waiting for the answer. The caller's task
  // is aborted once the command's process id has been written, so the kill that follows meets work
  // in progress.
  auto call_in_background = [](McpRegistryTest& t, mcp::McpRegistry& reg, const std::string& tool) {
    return run_task(t.io_, [](McpRegistryTest* t, mcp::McpRegistry* reg, std::string tool) -> rt::Task<bool> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = rt::watch(false);
      auto call = rt::spawn(ex, reg->call(tool, "c1", json::object(), 16384, 16384, rx));
      bool spawned = co_await eventually([&] { return !t->children().empty(); });
      if (!spawned) co_return false;
      co_await call.abort();
      co_return true;
    }(&t, &reg, tool));
  };
  // Each entry ends the server by another route. The shutdown case needs a server that ignores its
  // closed input, or it would leave before being told, and a longer second grace in which to end
  // its commands.
  const std::vector<Case> cases = {
      {"kill_server", {{"spawnAtStart", command}},
       [](McpRegistryTest&, std::shared_ptr<mcp::McpRegistry>& reg) { reg->kill_server("t", "test"); }},
      {"drop", {{"spawnAtStart", command}},
       [](McpRegistryTest&, std::shared_ptr<mcp::McpRegistry>& reg) { reg.reset(); }},
      {"shutdown", {{"spawnAtStart", command}, {"onInputEnd", "stay"}},
       [](McpRegistryTest& t, std::shared_ptr<mcp::McpRegistry>& reg) { ASSERT_TRUE(shut_down(t.io_, reg, 100ms, 1000ms)); }},
      {"call_failed", {{"calls", {{"work", {{"type", "spawn"}, {"command", command}, {"close", true}}}}}},
       [&](McpRegistryTest& t, std::shared_ptr<mcp::McpRegistry>& reg) {
         // This command's server closes its output after starting it, so the call fails and that
         // failure is what makes the registry end the server.
         EXPECT_EQ(t.call_text(*reg, "t__work"), "error: mcp: call t__work: connection closed: end of stream");
       }},
      {"kill_server during a call", {{"calls", {{"work", {{"type", "spawn"}, {"command", command}}}}}},
       [&](McpRegistryTest& t, std::shared_ptr<mcp::McpRegistry>& reg) {
         ASSERT_TRUE(call_in_background(t, *reg, "t__work"));
         reg->kill_server("t", "tool timeout");
       }},
      {"spawn_dropped", {{"spawnAtStart", command}, {"initialize", "hang"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json config = c.config;
    config["tools"] = tools_named({"work"});
    config["childFile"] = children_file().string();
    // Makes the server end its commands when SIGTERM arrives. Were it killed outright, the
    // commands would be left running and the check below would fail.
    config["onTerm"] = "endChildren";
    // The cases share the server name "t" and the file of children. Old entries would satisfy the
    // waits below before the new server had done anything.
    fs::remove(children_file());
    fs::remove(record_of("t"));
    auto entry = test_server("t", config);
    platform::log::CaptureGuard capture;
    if (c.end) {
      auto reg = spawn_ok({entry});
      ASSERT_TRUE(reg);
      c.end(*this, reg);
    } else {
      // The caller's deadline, on a clock of its own, passes mid-handshake.
      rt::ManualClock caller;
      auto abandoned = run_task(io_, [](McpRegistryTest* t, McpServerStdio entry, rt::ManualClock* caller) -> rt::Task<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto start = rt::spawn(ex, rt::with_timeout(*caller, 1s, mcp::McpRegistry::spawn_all({entry}, t->dir(),
                                                                                             t->config_, t->deps())));
        // Waits until the command runs and initialize has arrived but stays unanswered, so that
        // the deadline falls in the middle of the handshake.
        co_await eventually([&] { return !t->children().empty() && t->requests_received("t", "initialize") == 1; });
        caller->advance(1s);
        auto out = co_await start.join();
        // The join must succeed and the time-out must have struck: an empty value inside a valid
        // result.
        co_return out && !out->has_value();
      }(this, entry, &caller));
      EXPECT_TRUE(abandoned) << "the start was not abandoned at the deadline";
    }
    auto commands = children();
    // One command was started, and its shell leads the group whose end is awaited next.
    ASSERT_EQ(commands.size(), 1u);
    // The servers run in `dir()`, so looking for processes there covers the server as well as the
    // group of its command.
    EXPECT_TRUE(run_task(io_, eventually([&] { return group_gone(commands[0]) && tw_agent_test::processes_in(dir()).empty(); })))
        << "left running: " << tw_agent_test::processes_in(dir()).size();
    // The server was told with SIGTERM, which it handled.
    EXPECT_TRUE(killed_group(capture, "killpg MCP t ("));
    // Clears up in case the expectation above failed. If the group is gone, the call merely
    // reports an error, which is dropped.
    for (pid_t pid : commands) (void)::killpg(pid, SIGKILL);
  }
}

// ------------------------------------------------------------------ restart

class McpRestartTest : public McpRegistryTest {
 public:
  McpRestartTest() { clock_ = &manual_; }
  rt::ManualClock manual_;

  // A call made while the server is recovering waits for its restart: it
  // is still waiting `until_due` less 1 ms later, and is answered (the
  // text, or "error: " and the error) once the clock reaches the restart's
  // instant. "answered early: " and the answer when it did not wait.
  std::string call_across_restart(mcp::McpRegistry& reg, const std::string& tool, std::chrono::milliseconds until_due) {
    return run_task(io_, [](McpRestartTest* t, mcp::McpRegistry* reg, std::string tool,
                            std::chrono::milliseconds until_due) -> rt::Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      // Ending a server also sleeps on this clock. If that wait were still there, the count of
      // sleepers below would mistake it for the call's own.
      if (!co_await t->nothing_asleep()) co_return "the ended server's waits never ended";
      auto [tx, rx] = rt::watch(false);
      auto task = rt::spawn(ex, reg->call(tool, "c1", json::object(), 16384, 16384, rx));
      auto text_of = [](std::expected<std::expected<ToolResult, AgentError>, rt::JoinError> r) -> std::string {
        if (!r) return "join failed";
        if (!*r) return "error: " + r->error().message();
        return (*r)->text();
      };
      // Moving the clock before the call has gone to sleep would make its wait begin too late.
      // Watching for a finished task as well avoids a long wait when the call did not sleep.
      co_await eventually([&] { return t->manual_.sleepers() > 0 || task.is_finished(); });
      if (task.is_finished()) co_return "answered early: " + text_of(co_await task.join());
      // A delay of 500 ms is walked in two steps, 499 ms and then the last one.
      t->manual_.advance(until_due - 1ms);
      if (task.is_finished()) co_return "answered early: " + text_of(co_await task.join());
      t->manual_.advance(1ms);
      co_return text_of(co_await task.join());
    }(this, &reg, tool, until_due));
  }

  // Once nothing waits on the clock (the ended server's grace is over), a
  // sleeper is the call's own wait.
  rt::Task<bool> nothing_asleep() {
    co_return co_await eventually([this] { return manual_.sleepers() == 0; });
  }
};

TEST_F(McpRestartTest, KillThenRestartWhenDue) {
  // Tool `a` is listed by the first process alone, so the restarted server comes back with a
  // smaller set.
  json tools = json::array({{{"name", "a"}, {"starts", {1}}}, {{"name", "b"}}});
  auto reg = spawn_ok({test_server("t", {{"tools", tools}})});
  ASSERT_TRUE(reg);
  auto& server = *reg->servers()[0];
  platform::log::CaptureGuard capture;

  reg->kill_server("t", "test");
  auto dead = dead_of(server.snapshot());
  ASSERT_TRUE(dead);
  // The original start counts as the first attempt. That is why the restart further down is logged
  // as attempt 2 of 3.
  EXPECT_EQ(dead->attempts, 1u);
  EXPECT_EQ(dead->last_error, "test");
  // Exact, because the entropy of the fixture adds no jitter and the clock has not moved since the
  // kill.
  EXPECT_EQ(dead->next_retry_at, manual_.now() + 500ms);
  auto logged = messages_of(capture.records());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("killpg MCP t (kill_server) pgid="));
  EXPECT_EQ(logged[1], "MCP server 't' killed and marked dead (reason=test)");

  // Killing a dead server or an unknown name changes nothing and logs nothing.
  auto before = server.snapshot();
  reg->kill_server("t", "again");
  reg->kill_server("nope", "x");
  EXPECT_EQ(server.snapshot(), before);
  EXPECT_EQ(messages_of(capture.records()).size(), 2u);

  // Dead but not exhausted: still offered; a call before the retry instant
  // waits for it and is answered by the restarted server.
  EXPECT_EQ(reg->offered_tools().size(), 2u);
  EXPECT_EQ(call_across_restart(*reg, "t__b", 500ms), R"({"arguments":{},"has":true})");
  EXPECT_EQ(starts_of("t"), 2);
  EXPECT_TRUE(alive_of(server.snapshot()));
  EXPECT_TRUE(has_message(capture, "MCP server 't' restarting (attempt 2/3)"));
  // 0 ms because the manual clock stood still while the new process started.
  EXPECT_TRUE(has_message(capture, "MCP server 't' restarted in 0ms (attempt 2)"));

  // The restarted server no longer lists `a`.
  EXPECT_EQ(call_text(*reg, "t__a"),
            "error: mcp: tool 't__a': no longer available; the MCP server restarted with a different tool set.");
  // What is offered follows the server's current list, whereas calling `a` gives an error of its
  // own, different from that for a name nobody registered.
  auto offered = reg->offered_tools();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].name, "t__b");
  EXPECT_EQ(reg->tool_defs().size(), 2u);  // registration never changes
  EXPECT_EQ(call_text(*reg, "t__zzz"), "error: mcp: unknown tool t__zzz");
}

TEST_F(McpRestartTest, FailedRestartsExhaustTheServer) {
  // The keys are numbers of starts: the first process completes its handshake, the second and
  // third exit during it.
  auto reg = spawn_ok({test_server("t", {{"tools", tools_named({"b"})}, {"initialize", {{"2", "exit"}, {"3", "exit"}}}})});
  ASSERT_TRUE(reg);
  auto& server = *reg->servers()[0];
  platform::log::CaptureGuard capture;
  reg->kill_server("t", "test");
  // Moves straight to the retry instant, so the next call restarts the server without waiting.
  manual_.advance(500ms);

  const std::string m2 = "restart failed: mcp: init t: connection closed: end of stream";
  EXPECT_EQ(call_text(*reg, "t__b"), "error: mcp: " + m2);
  auto dead = dead_of(server.snapshot());
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->attempts, 2u);
  EXPECT_EQ(dead->last_error, m2);
  // The delay doubles: 500 ms after the first attempt, 1,000 ms after the second.
  EXPECT_EQ(dead->next_retry_at, manual_.now() + 1000ms);
  EXPECT_TRUE(has_message(capture, "MCP server 't' restart failed (attempt 2/3, permanent=false): " + m2));
  // One attempt is left, so the tool is still on offer after a failed restart.
  EXPECT_EQ(reg->offered_tools().size(), 1u);

  // The next call waits for the next attempt, which fails for good.
  EXPECT_EQ(call_across_restart(*reg, "t__b", 1000ms), "error: mcp: " + m2);
  dead = dead_of(server.snapshot());
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->attempts, 3u);
  // With the attempts used up, the retry instant is put a whole day ahead.
  EXPECT_EQ(dead->next_retry_at, manual_.now() + 86400s);
  EXPECT_TRUE(has_message(capture, "MCP server 't' restart failed (attempt 3/3, permanent=true): " + m2));
  // Beyond even the 86,400 s of that retry instant. The call is still refused, so it is the number
  // of attempts that decides and not the time.
  manual_.advance(100000s);
  const std::string exhausted =
      "error: mcp: The MCP server 't' is unavailable (exhausted). Its tools have been removed for this session.";
  EXPECT_EQ(call_text(*reg, "t__b"), exhausted);
  EXPECT_TRUE(reg->offered_tools().empty());
  // The original process and two failed restarts; the last call did not start a fourth.
  EXPECT_EQ(starts_of("t"), 3);
}

TEST_F(McpRestartTest, OneAttemptMeansNoRestart) {
  // A configured 0 is raised to 1, since the original start already is an attempt, and a base
  // delay of 0 is raised to 1 ms.
  for (std::uint32_t configured : {0u, 1u}) {
    SCOPED_TRACE(configured);
    config_.mcp_restart_max_attempts = configured;
    config_.mcp_restart_base_ms = 0;
    // A name for each round keeps the counts of starts apart.
    std::string name = "one" + std::to_string(configured);
    auto reg = spawn_ok({test_server(name, {{"tools", tools_named({"b"})}})});
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->restart_max_attempts(), 1u);
    EXPECT_EQ(reg->restart_base(), 1ms);
    reg->kill_server(name, "test");
    // With a single attempt the kill alone exhausts the server, so its tools vanish at once.
    EXPECT_TRUE(reg->offered_tools().empty());
    manual_.advance(1000s);
    EXPECT_EQ(call_text(*reg, name + "__b"), "error: mcp: The MCP server '" + name +
                                                 "' is unavailable (exhausted). Its tools have been removed for this session.");
    EXPECT_EQ(starts_of(name), 1);
  }
}

TEST_F(McpRestartTest, RacingCallsRestartOnce) {
  auto reg = spawn_ok({test_server("t", {{"tools", tools_named({"b"})}})});
  ASSERT_TRUE(reg);
  platform::log::CaptureGuard capture;
  reg->kill_server("t", "test");
  manual_.advance(500ms);
  // Both calls are spawned before either is joined, so they are under way together when the
  // restart falls due.
  auto results = run_task(io_, [](std::shared_ptr<mcp::McpRegistry> reg) -> rt::Task<std::vector<bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::watch(false);
    auto one = rt::spawn(ex, reg->call("t__b", "c1", json::object(), 16384, 16384, rx));
    auto two = rt::spawn(ex, reg->call("t__b", "c2", json::object(), 16384, 16384, rx));
    auto r1 = co_await one.join();
    auto r2 = co_await two.join();
    co_return std::vector<bool>{r1 && *r1, r2 && *r2};
  }(reg));
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  // The first process and one restart. The call that did not start the server has to wait for the
  // other's restart and use it.
  EXPECT_EQ(starts_of("t"), 2);
  auto logged = messages_of(capture.records());
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "MCP server 't' restarting (attempt 2/3)"), 1);
}

// A call waiting for a restart ends at once when it is cancelled, or when
// its caller's deadline passes first; the server is left as it was.
TEST_F(McpRestartTest, AWaitForARestartEndsWithTheCall) {
  auto reg = spawn_ok({test_server("t", {{"tools", tools_named({"b"})}})});
  ASSERT_TRUE(reg);
  auto& server = *reg->servers()[0];
  reg->kill_server("t", "test");
  // Kept to prove afterwards that giving up a wait changes neither the number of attempts nor the
  // retry instant.
  auto dead_before = server.snapshot();
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "caller's deadline");
    // A second clock for the caller: moving it by 1 s lets the deadline pass without reaching the
    // restart that is due in 500 ms on the registry's clock.
    rt::ManualClock caller;
    auto outcome = run_task(io_, [](std::shared_ptr<mcp::McpRegistry> reg, McpRestartTest* t, rt::ManualClock* caller,
                                    bool cancelled) -> rt::Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      if (!co_await t->nothing_asleep()) co_return "the ended server's waits never ended";
      auto [tx, rx] = rt::watch(false);
      auto task =
          rt::spawn(ex, rt::with_timeout(*caller, 1s, reg->call("t__b", "c1", json::object(), 16384, 16384, rx)));
      // The call must be asleep before it is interrupted, or the test would cover a call that had
      // not begun to wait.
      co_await eventually([&] { return t->manual_.sleepers() > 0 || task.is_finished(); });
      if (task.is_finished()) co_return "answered before waiting";
      if (cancelled) {
        tx.send(true);
      } else {
        caller->advance(1s);
      }
      auto out = co_await task.join();
      // Unwraps the join, then the time-out, then the call itself. Each failure gets its own text,
      // so a wrong outcome names the layer it came from.
      if (!out) co_return "join failed";
      if (!*out) co_return "deadline";
      if (!**out) co_return (*out)->error().kind() == AgentError::Kind::Cancelled ? "cancelled" : (*out)->error().message();
      co_return "answered";
    }(reg, this, &caller, cancelled));
    EXPECT_EQ(outcome, cancelled ? "cancelled" : "deadline");
    EXPECT_EQ(server.snapshot(), dead_before);
    EXPECT_EQ(manual_.sleepers(), 0u);  // the wait is gone with the call
  }
  // Neither round may have started the server again.
  EXPECT_EQ(starts_of("t"), 1);
}

TEST_F(McpRestartTest, RestartAbandonedAtTheCallersDeadline) {
  // The second process accepts initialize but does not answer it; the first and third behave
  // normally.
  auto reg = spawn_ok({test_server("t", {{"tools", tools_named({"b"})}, {"initialize", {{"2", "hang"}}}})});
  ASSERT_TRUE(reg);
  auto& server = *reg->servers()[0];
  reg->kill_server("t", "test");
  manual_.advance(500ms);
  auto dead_before = server.snapshot();
  platform::log::CaptureGuard capture;
  // The caller's own deadline, on a clock of its own, passes while the
  // restarted server hangs in the handshake.
  rt::ManualClock caller;
  auto r = run_task(io_, [](std::shared_ptr<mcp::McpRegistry> reg, McpRestartTest* t,
                            rt::ManualClock* caller) -> rt::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::watch(false);
    auto task = rt::spawn(ex, rt::with_timeout(*caller, 1s, reg->call("t__b", "c1", json::object(), 16384, 16384, rx)));
    // The record already holds the first process's initialize, so a count of 2 means that the
    // restarted one is now in its handshake.
    co_await eventually([&] { return t->requests_received("t", "initialize") == 2; });
    caller->advance(1s);
    auto out = co_await task.join();
    co_return out && out->has_value();
  }(reg, this, &caller));
  // False stands for the deadline having passed. The registry's own time-out cannot interfere, as
  // its clock is not moved here.
  EXPECT_FALSE(r);
  EXPECT_EQ(server.snapshot(), dead_before);  // attempts and retry instant unchanged
  auto pgid = killed_group(capture, "killpg MCP t (spawn_dropped) pgid=");
  ASSERT_TRUE(pgid);
  EXPECT_TRUE(run_task(io_, eventually([&] { return group_gone(*pgid); })))
      << "waited 60 s for process group " << *pgid << " to be gone";
  // The next call may try again at once: attempt 2 again.
  EXPECT_EQ(call_text(*reg, "t__b"), R"({"arguments":{},"has":true})");
  EXPECT_TRUE(has_message(capture, "MCP server 't' restarted in 0ms (attempt 2)"));
  EXPECT_EQ(starts_of("t"), 3);
}

// ------------------------------------------------------------------ calls

TEST_F(McpRestartTest, CallOutcomes) {
  // The scripted behaviour of each tool. `echo` has no entry and gives the server's default
  // answer, which reports the arguments it received.
  json calls = {{"rejected", {{"type", "error"}, {"code", -32001}, {"message", "nope"}}},
                {"die", {{"type", "exit"}}},
                {"big", {{"type", "text"}, {"repeat", "x"}, {"count", 100000}}},
                {"mixed", {{"type", "content"},
                           {"content", json::parse(R"([{"type":"text","text":"t"},
                               {"type":"resource_link","uri":"file:///doc.md","name":"doc"},
                               {"type":"resource","resource":{"uri":"file:///r","text":"r"}}])")},
                           {"isError", true}}}};
  auto reg = spawn_ok({test_server("t", {{"tools", tools_named({"echo", "rejected", "die", "big", "mixed"})}, {"calls", calls}}),
                       everything("ev")});
  ASSERT_TRUE(reg);
  auto& server = *reg->servers()[0];

  // A JSON-RPC error answer is a tool error; the server stays up.
  auto rejected = call(*reg, "t__rejected");
  ASSERT_TRUE(rejected) << rejected.error().message();
  // The call succeeds as far as the registry is concerned, and the refusal is passed on as the
  // tool's result under the id of the call.
  EXPECT_TRUE(rejected->is_error);
  EXPECT_EQ(rejected->call_id, "c1");
  EXPECT_EQ(rejected->text(), "Tool call rejected: MCP error -32001: nope");
  EXPECT_TRUE(alive_of(server.snapshot()));

  // Arguments: an object is sent, null sends none, anything else is refused.
  EXPECT_EQ(call_text(*reg, "t__echo", {{"k", 1}}), R"({"arguments":{"k":1},"has":true})");
  // Null is reported by the server as no arguments at all, unlike the empty object that
  // `call_text` sends by default.
  EXPECT_EQ(call_text(*reg, "t__echo", nullptr), R"({"arguments":null,"has":false})");
  EXPECT_EQ(call_text(*reg, "t__echo", json::array({1})), "error: mcp: tool t__echo arguments must be a JSON object");

  // Result content under the budgets.
  auto big = call(*reg, "t__big", json::object(), 16384, 16384);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->content.size(), 1u);
  // Head and tail of 8,128 bytes each make 16,256, so 100,000 - 16,256 = 83,744 bytes are left
  // out. The 128 bytes that remain of the budget are room for the note in the middle.
  EXPECT_EQ(big->content[0].text, std::string(8128, 'x') + "\n[... 83744 of 100000 bytes elided from tool result ...]\n" +
                                      std::string(8128, 'x'));
  auto small = call(*reg, "t__big", json::object(), 100, 100);
  ASSERT_TRUE(small);
  // A budget of 100 bytes gets the first 100 bytes of the text and no note.
  EXPECT_EQ(small->text(), std::string(100, 'x'));
  auto mixed = call(*reg, "t__mixed");
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->is_error);
  // Text parts are joined by line breaks. A link is reduced to its address, and the content of an
  // embedded resource is left out.
  EXPECT_EQ(mixed->text(), "t\n[resource: file:///doc.md]\n[resource elided]");

  auto image = call(*reg, "ev__get-tiny-image", json::object(), 16384, 16384);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->content.size(), 3u);
  EXPECT_EQ(image->content[0], ToolResultContent::make_text("Here's the image you requested:"));
  EXPECT_TRUE(image->content[1].is_image());
  // The image has 5,380 bytes of base64, which fits a budget of 16,384 but not the 4,096 of the
  // next call.
  EXPECT_EQ(image->content[1].data.size(), 5380u);
  EXPECT_EQ(image->content[1].mime_type, "image/png");
  EXPECT_EQ(image->content[2], ToolResultContent::make_text("The image above is the MCP logo."));
  auto elided = call(*reg, "ev__get-tiny-image", json::object(), 4096, 4096);
  ASSERT_TRUE(elided);
  // With the image replaced by a note, three pieces of text are left, and they are merged into
  // one.
  ASSERT_EQ(elided->content.size(), 1u);
  EXPECT_EQ(elided->content[0].text,
            "Here's the image you requested:\n[image elided: image/png, 5380 base64 bytes exceeds remaining tool-result "
            "budget]\nThe image above is the MCP logo.");
  auto links = call(*reg, "ev__get-resource-links", {{"count", 1}});
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_NE(links->text().find("\n[resource: "), std::string::npos) << links->text();

  // A server that exits mid-call is killed and marked dead; a later due call restarts it.
  platform::log::CaptureGuard capture;
  // The caller's error names the qualified tool, while the state and the log below record the same
  // cause with "call failed:" in front.
  EXPECT_EQ(call_text(*reg, "t__die"), "error: mcp: call t__die: connection closed: end of stream");
  auto dead = dead_of(server.snapshot());
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->attempts, 1u);
  EXPECT_EQ(dead->last_error, "call failed: connection closed: end of stream");
  EXPECT_TRUE(has_message(capture, "MCP server 't' killed and marked dead (reason=call failed: connection closed: end of stream)"));
  EXPECT_TRUE(killed_group(capture, "killpg MCP t (call_failed) pgid="));
  // The delay after the first failure; with it over, the next call restarts the server without
  // having to wait.
  manual_.advance(500ms);
  EXPECT_EQ(call_text(*reg, "t__echo"), R"({"arguments":{},"has":true})");
  EXPECT_EQ(starts_of("t"), 2);
}

TEST_F(McpRegistryTest, CancelMidCall) {
  auto reg = spawn_ok({test_server("t", {{"tools", tools_named({"wait", "echo"})}, {"calls", {{"wait", {{"type", "hang"}}}}}})});
  ASSERT_TRUE(reg);
  auto self = this;
  auto outcome = run_task(io_, [](std::shared_ptr<mcp::McpRegistry> reg, McpRegistryTest* t) -> rt::Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::watch(false);
    auto pending = rt::spawn(ex, reg->call("t__wait", "c1", json::object(), 16384, 16384, rx));
    // The flag is raised after the server has the request, so that this part covers a call already
    // under way. The last part covers a flag that is set beforehand.
    bool arrived = co_await eventually([&] { return t->calls_received("t", "wait") == 1; });
    if (!arrived) co_return std::string("call never arrived");
    tx.send(true);
    auto r = co_await pending.join();
    // Separates a task that broke, a call that was answered after all and the expected
    // cancellation.
    if (!r) co_return std::string("task failed");
    if (*r) co_return std::string("answered");
    co_return r->error().message();
  }(reg, self));
  EXPECT_EQ(outcome, "cancelled");

  // The server got the cancellation for that request and still answers.
  auto cancelled = [&] {
    std::optional<json> call_id, note;
    for (const auto& m : received("t")) {
      if (m.value("method", "") == "tools/call") call_id = m["id"];
      if (m.value("method", "") == "notifications/cancelled") note = m["params"];
    }
    return call_id && note && (*note)["requestId"] == *call_id && (*note)["reason"] == "session cancelled";
  };
  EXPECT_TRUE(run_task(io_, eventually(cancelled))) << "waited 60 s for the server to get the cancellation";
  // The cancelled request leaves the connection usable: the same process answers the next call.
  EXPECT_EQ(call_text(*reg, "t__echo"), R"({"arguments":{},"has":true})");

  // A session already cancelled: the request goes out, is cancelled at once.
  auto [tx, rx] = rt::watch(true);
  // The server is told even so: the count of cancellations rises to two.
  auto r = run_task(io_, reg->call("t__wait", "c2", json::object(), 16384, 16384, rx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AgentError::Kind::Cancelled);
  EXPECT_TRUE(run_task(io_, eventually([&] {
    std::size_t n = 0;
    for (const auto& m : received("t")) n += m.value("method", "") == "notifications/cancelled";
    return n == 2;
  }))) << "waited 60 s for the server to get the second cancellation";
}

// ------------------------------------------------------------------ hooks

TEST_F(McpRegistryTest, HookOutputsInServerOrder) {
  // A server with one hook and one ordinary tool, whose hook does what `action` says.
  auto hook = [&](const std::string& name, json action) {
    return test_server(name, {{"tools", tools_named({"_Stop", "work"})}, {"calls", {{"_Stop", action}}}});
  };
  // Covers the ways a hook can have nothing to say: blank text, an error answer and a result
  // marked as an error. The last server has no such hook at all.
  auto reg = spawn_ok({hook("h1", {{"type", "text"}, {"text", " one "}}),
                       hook("h2", {{"type", "text"}, {"text", "  \n\t"}}),
                       hook("h3", {{"type", "error"}, {"message", "broken"}}),
                       hook("h4", {{"type", "content"}, {"content", {{{"type", "text"}, {"text", "four"}}}}}),
                       hook("h5", {{"type", "content"}, {"content", {{{"type", "text"}, {"text", "bad"}}}}, {"isError", true}}),
                       test_server("h6", {{"tools", tools_named({"work"})}})});
  ASSERT_TRUE(reg);
  using Outputs = std::vector<std::pair<std::string, std::string>>;
  auto hooks = [&](const HookServers& which) {
    // Uses the real clock in this fixture; 20 s is far more than the answers need.
    return run_task(io_, reg->call_hooks("_Stop", json::object(), 20000ms, which));
  };
  // Blank text is left out, but text that counts is handed on as it came, with the spaces around "
  // one ".
  EXPECT_EQ(hooks(HookServers::all()), (Outputs{{"h1", " one "}, {"h4", "four"}}));
  // A listed server without the hook, or one that does not exist, is passed over without an error.
  EXPECT_EQ(hooks(HookServers::list({"h4", "h6", "other"})), (Outputs{{"h4", "four"}}));
  // h4 took part in both rounds and has two calls; the others have one. This also shows that the
  // servers whose output was dropped really were called.
  for (const char* s : {"h1", "h2", "h3", "h4", "h5"}) EXPECT_EQ(calls_received(s, "_Stop"), 1u + (std::string(s) == "h4"));
  // None: no server is touched.
  EXPECT_EQ(hooks(HookServers::none()), Outputs{});
  for (const char* s : {"h1", "h2", "h3", "h5"}) EXPECT_EQ(calls_received(s, "_Stop"), 1u);
  // A hook name nobody registered.
  EXPECT_EQ(run_task(io_, reg->call_hooks("_PostCompact", json::object(), 20000ms, HookServers::all())), Outputs{});
}

class McpHookTimeoutTest : public McpRestartTest {
 public:
  // One call_hooks round on the manual clock: when `times_out`, the clock is
  // moved past the hook timeout once the server has the call.
  std::vector<std::pair<std::string, std::string>> round(mcp::McpRegistry& reg, const std::string& server, bool times_out) {
    // The record keeps the calls of earlier rounds, so the arrival of this one shows as one more
    // than before.
    std::size_t before = calls_received(server, "_Stop");
    return run_task(io_, [](McpHookTimeoutTest* t, mcp::McpRegistry* reg, std::string server, std::size_t before,
                            bool times_out) -> rt::Task<std::vector<std::pair<std::string, std::string>>> {
      auto ex = co_await asio::this_coro::executor;
      auto task = rt::spawn(ex, reg->call_hooks("_Stop", json::object(), 2500ms, HookServers::all()));
      if (times_out) {
        // The server must have the call before the clock moves, so that the time-out hits a call
        // in flight.
        co_await eventually([&] { return t->calls_received(server, "_Stop") == before + 1; });
        t->manual_.advance(2500ms);
      }
      auto r = co_await task.join();
      // A failed join also ends up as an empty list. The tests therefore check the time-out count
      // or the state as well, not just the outputs.
      co_return r ? std::move(*r) : std::vector<std::pair<std::string, std::string>>{};
    }(this, &reg, server, before, times_out));
  }
};

TEST_F(McpHookTimeoutTest, TwoConsecutiveTimeoutsKill) {
  auto reg = spawn_ok({test_server("slow", {{"tools", tools_named({"_Stop"})}, {"calls", {{"_Stop", {{"type", "hang"}}}}}})});
  ASSERT_TRUE(reg);
  platform::log::CaptureGuard capture;
  // A hook that times out gives no output but does not fail the round for the caller.
  EXPECT_TRUE(round(*reg, "slow", true).empty());
  EXPECT_EQ(reg->hook_timeout_count("slow"), 1u);
  // One time-out is tolerated: the server stays up and is merely counted.
  EXPECT_TRUE(alive_of(reg->servers()[0]->snapshot()));
  EXPECT_TRUE(has_message(capture, "hook: server 'slow' timed out (1/2)"));
  EXPECT_TRUE(round(*reg, "slow", true).empty());
  EXPECT_TRUE(has_message(capture, "hook: killing server 'slow' after 2 consecutive timeouts"));
  auto dead = dead_of(reg->servers()[0]->snapshot());
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->last_error, "hook timeout (consecutive)");
  // The kill clears the count, so the server does not carry old time-outs into a later restart.
  EXPECT_EQ(reg->hook_timeout_count("slow"), 0u);
}

TEST_F(McpHookTimeoutTest, SuccessInBetweenResetsTheCount) {
  // One action for each call in turn: no answer, an answer, no answer again.
  json actions = json::array({{{"type", "hang"}}, {{"type", "text"}, {"text", "ok"}}, {{"type", "hang"}}});
  auto reg = spawn_ok({test_server("slow", {{"tools", tools_named({"_Stop"})}, {"calls", {{"_Stop", actions}}}})});
  ASSERT_TRUE(reg);
  EXPECT_TRUE(round(*reg, "slow", true).empty());
  EXPECT_EQ(reg->hook_timeout_count("slow"), 1u);
  using Outputs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(round(*reg, "slow", false), (Outputs{{"slow", "ok"}}));
  // The answer in between sets the count back to 0.
  EXPECT_EQ(reg->hook_timeout_count("slow"), 0u);
  EXPECT_TRUE(round(*reg, "slow", true).empty());
  // The second time-out overall is the first in a row again, so the count is 1, not 2, and the
  // server stays alive.
  EXPECT_EQ(reg->hook_timeout_count("slow"), 1u);
  EXPECT_TRUE(alive_of(reg->servers()[0]->snapshot()));
}

}  // namespace
