// Agent processes: the environment an agent gets, its process group, and a
// whole exchange with the scripted fake agent.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include "memory_agent.hpp"
#include "support/subprocess.hpp"
#include "test_util.hpp"
#include "tw_harness/acp/client.hpp"
#include "tw_harness/environment/git.hpp"

namespace {

using namespace std::chrono_literals;
using tw_harness::acp::AcpClient;
using tw_harness::acp::AcpError;
using tw_harness::acp::json;
using tw_harness::acp::StopReason;
using acp_test::kFakeAgent;
using acp_test::run_real;
using acp_test::wait_gone;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Sets or removes variables of this process for one test.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    // The old value has to be saved before setenv replaces it, or the destructor would restore the
    // test's own value.
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // A variable that was not set before is removed again, not left as an empty text, since programs
  // may tell the two apart. A test's ScopedEnv is a local of its body, so this runs before
  // TearDown.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Only the first call for a name records anything. EnvironmentTable first unsets
  // HERMES_ACP_SKIP_CONFIGURED_MCP and later sets it to "0"; a second record would hold the state
  // between the two, not the one from before the test.
  void remember(const std::string& name) {
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    // The value is copied into a string at once, because a later setenv may change or free what
    // getenv points to.
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // An empty optional means that the variable was not set, which differs from one set to an empty
  // text.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a directory of its own for scripts, dumps and logs, and the means to start the
// fake agent with a script and learn which environment it received.
class AgentProcess : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to an agent that has already exited fails with EPIPE; by default
  // the signal would end the whole test program.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tw-acp-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The counter puts a new number in each name, so a test can run several agents without one
  // script overwriting another.
  fs::path script(const json& s) {
    fs::path p = dir / ("script" + std::to_string(scripts++) + ".json");
    std::ofstream(p) << s.dump();
    return p;
  }

  // The environment the fake agent saw.
  json spawn_and_dump(const std::string& command, const AcpClient::Env& env, bool codex = false) {
    // The counter is read before script() raises it, so env0.json belongs to script0.json.
    const fs::path dump = dir / ("env" + std::to_string(scripts) + ".json");
    // The agent writes the environment it received to this path, which lets the test check the
    // real result of the spawn instead of the entries passed in.
    const fs::path s = script({{"dump_env", dump.string()}});
    json seen;
    run_real([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto client = AcpClient::spawn(ex, command, {s.string()}, env, codex);
      CO_ASSERT_TRUE(client);
      auto init = co_await client->initialize();  // the dump is written before stdin is read
      CO_ASSERT_TRUE(init);
      seen = json::parse(read_file(dump));
      co_await client->shutdown();
    });
    return seen;
  }

  fs::path dir;
  // The number of scripts written so far, used for the names of scripts and dumps.
  int scripts = 0;
};

// Three situations are run against one harness environment: ordinary configured entries, the
// managed git entries, and a command whose name is the hermes identity. The variables are set in
// this process because the agent's environment starts from it.
TEST_F(AgentProcess, EnvironmentTable) {
  ScopedEnv env;
  env.set("NOSTR_PRIVATE_KEY", "secret");
  env.set("GIT_CONFIG_PARAMETERS", "'user.name'='x'");
  env.set("GIT_AUTHOR_NAME", "Harness Author");
  env.set("GIT_COMMITTER_EMAIL", "h@example");
  env.set("SHARED_VAR", "harness");
  env.set("PATH", "/usr/bin:/bin");
  // Removed so that the default tested at the end does not depend on what the machine running the
  // tests has set.
  env.unset("HERMES_ACP_SKIP_CONFIGURED_MCP");

  // Without GIT_CONFIG_COUNT the harness's git identity passes through.
  json plain = spawn_and_dump(kFakeAgent, {{"SHARED_VAR", "configured"}, {"NEW_VAR", "a"}, {"NEW_VAR", "b"}});
  // The private key is withheld from the agent both here and with the managed entries below.
  EXPECT_FALSE(plain.contains("NOSTR_PRIVATE_KEY"));
  EXPECT_FALSE(plain.contains("GIT_CONFIG_PARAMETERS"));
  EXPECT_EQ(plain["GIT_AUTHOR_NAME"], "Harness Author");
  EXPECT_EQ(plain["GIT_COMMITTER_EMAIL"], "h@example");
  EXPECT_EQ(plain["SHARED_VAR"], "harness");  // inherited values win over configured ones
  EXPECT_EQ(plain["NEW_VAR"], "b");           // the later of two configured entries
  EXPECT_FALSE(plain.contains("HERMES_ACP_SKIP_CONFIGURED_MCP"));

  // With the managed git environment: managed names win, the identity goes.
  json managed = spawn_and_dump(kFakeAgent, {{"GIT_CONFIG_COUNT", "1"},
                                             {"GIT_CONFIG_KEY_0", "user.name"},
                                             {"GIT_CONFIG_VALUE_0", "Zir"},
                                             {"PATH", "/managed:/usr/bin:/bin"},
                                             {"GIT_CONFIG_PARAMETERS", "again"}});
  EXPECT_EQ(managed["GIT_CONFIG_COUNT"], "1");
  EXPECT_EQ(managed["GIT_CONFIG_VALUE_0"], "Zir");
  EXPECT_EQ(managed["PATH"], "/managed:/usr/bin:/bin");
  // This name is dropped even though it is configured explicitly here, not only when inherited.
  EXPECT_FALSE(managed.contains("GIT_CONFIG_PARAMETERS"));
  // Git prefers these identity variables to user.name and user.email from its configuration, so an
  // inherited author name would hide the managed "Zir". Two of the names are not set by this test;
  // they are checked in case the machine has them.
  for (const char* gone : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
                           "NOSTR_PRIVATE_KEY"}) {
    EXPECT_FALSE(managed.contains(gone)) << gone;
  }

  // The hermes identity gets its default unless the harness has the variable.
  const fs::path hermes = dir / "HERMES-AGENT.exe";
  fs::create_symlink(kFakeAgent, hermes);
  EXPECT_EQ(spawn_and_dump(hermes.string(), {})["HERMES_ACP_SKIP_CONFIGURED_MCP"], "1");
  // A configured value beats the default "1", and so does the harness's own "0" below.
  EXPECT_EQ(spawn_and_dump(hermes.string(), {{"HERMES_ACP_SKIP_CONFIGURED_MCP", "2"}})["HERMES_ACP_SKIP_CONFIGURED_MCP"],
            "2");
  env.set("HERMES_ACP_SKIP_CONFIGURED_MCP", "0");
  EXPECT_EQ(spawn_and_dump(hermes.string(), {})["HERMES_ACP_SKIP_CONFIGURED_MCP"], "0");
}

// A loopback HTTP server that answers every request with 401 and a Basic
// challenge, on a thread of its own, until it is destroyed.
class AlwaysUnauthorized {
 public:
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname
  // then reads it back into the same structure. Tests running at the same time therefore do not
  // compete for a fixed port.
  AlwaysUnauthorized() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and port_ is set, since serve() uses the members from
    // its own thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread is told to stop and joined before the socket is closed, so
  // serve() cannot poll a descriptor that is closed or already reused for something else.
  ~AlwaysUnauthorized() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is cut to 50 ms so that an idle server looks at stop_ again soon; with an endless
      // poll the destructor's join would not return.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that connects and sends nothing holds the thread, and with it the destructor, for
      // 5 seconds at most per read.
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the request head, or until 64 KiB have arrived. A
      // closed or timed-out connection ends the loop too, and the answer is sent regardless of
      // what was read.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The zero length and "Connection: close" tell the client that the answer is complete and
      // that its next request needs a new connection, which matches a loop that handles one
      // request per accept.
      const std::string answer =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it on the test's thread while serve() reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An agent's git never waits for a person. The harness's own environment
// names programs that would ask for a user name and a password; git in the
// agent's environment, given no credential, fails at once with its own
// message and starts neither of them.
TEST_F(AgentProcess, GitWithoutACredentialAsksNoOne) {
  // The askpass script adds a line to this file when it is started, so the file's absence at the
  // end shows that nobody was asked.
  const fs::path asked = dir / "asked";
  const fs::path askpass = dir / "askpass";
  // The script also prints an answer, so a git that did call it would go on rather than hang, and
  // the file would give it away.
  std::ofstream(askpass) << "#!/bin/sh\necho \"$0 $*\" >> '" << asked.string() << "'\necho guessed\n";
  // Without the execute permission git could not start the script, and the test would pass for the
  // wrong reason.
  fs::permissions(askpass, fs::perms::owner_all);
  ScopedEnv env;
  env.set("GIT_ASKPASS", askpass.string());
  // Git turns to SSH_ASKPASS when it has no askpass program of its own, so both names point to the
  // script.
  env.set("SSH_ASKPASS", askpass.string());
  env.set("SSH_ASKPASS_REQUIRE", "force");
  AlwaysUnauthorized server;
  // The helper links lead to a program that answers nothing.
  auto key = nostr::SecretKey::parse(std::string(64, '1'));
  ASSERT_TRUE(key);
  // The server has to exist by now, because its port goes into this address; the ls-remote below
  // uses the same host and port.
  auto git_env = tw_harness::git::GitEnvironment::install(*key, "ws://127.0.0.1:" + std::to_string(server.port()),
                                                          "/bin/false");
  ASSERT_TRUE(git_env) << git_env.error();
  // The git below runs with the environment the agent really received, not with the entries handed
  // to spawn, so whatever spawn adds or removes is part of the test.
  const json seen = spawn_and_dump(kFakeAgent, git_env->entries());
  EXPECT_FALSE(seen.contains("GIT_ASKPASS"));
  EXPECT_FALSE(seen.contains("SSH_ASKPASS"));

  tw_test::RunRequest git;
  git.program = "/usr/bin/git";
  git.args = {"ls-remote", "http://127.0.0.1:" + std::to_string(server.port()) + "/git/repo.git"};
  // Otherwise git would also inherit this process's GIT_ASKPASS and SSH_ASKPASS, set above, and
  // the result would say nothing about the agent's environment.
  git.clear_env = true;
  for (const auto& [name, value] : seen.items()) git.env.emplace_back(name, value.get<std::string>());
  git.cwd = dir.string();
  // A git that waits for a person shows up as timed_out instead of blocking the test run.
  git.time_limit = std::chrono::seconds(60);
  auto out = tw_test::run(git);
  EXPECT_FALSE(out.timed_out);
  // Git exits with 128 on a fatal error.
  EXPECT_EQ(out.exit_code, 128) << out.err;
  // Other failures, such as a refused connection, exit with 128 too. This text shows that git got
  // as far as needing a user name and was not allowed to ask for it at the terminal.
  EXPECT_NE(out.err.find("terminal prompts disabled"), std::string::npos) << out.err;
  EXPECT_FALSE(fs::exists(asked)) << read_file(asked);
}

// With the last argument of spawn_and_dump true, entries of the same name are merged instead of
// the later one replacing the earlier: "a" and "x" come from the first entry, network_access from
// the second.
TEST_F(AgentProcess, CodexConfigReachesTheAgent) {
  ScopedEnv env;
  // An inherited value would be merged into the first result, so it has to go first.
  env.unset("CODEX_CONFIG");
  const AcpClient::Env configured = {{"CODEX_CONFIG", R"({"a":1,"sandbox_workspace_write":{"x":1}})"},
                                     {"CODEX_CONFIG", R"({"sandbox_workspace_write":{"network_access":true}})"}};
  EXPECT_EQ(spawn_and_dump(kFakeAgent, configured, true)["CODEX_CONFIG"],
            R"({"a":1,"sandbox_workspace_write":{"network_access":true,"x":1}})");
  // Not injected: ordinary configured entries (the later one wins).
  EXPECT_EQ(spawn_and_dump(kFakeAgent, configured, false)["CODEX_CONFIG"],
            R"({"sandbox_workspace_write":{"network_access":true}})");
  // The harness's own value is merged last and wins.
  env.set("CODEX_CONFIG", R"({"a":2})");
  EXPECT_EQ(spawn_and_dump(kFakeAgent, configured, true)["CODEX_CONFIG"],
            R"({"a":2,"sandbox_workspace_write":{"network_access":true,"x":1}})");
}

// A disabled merge, or one with no configured entry, gives no value at all, even if the parent has
// one. Otherwise the entries are merged, the parent's value comes on top, and
// sandbox_workspace_write.network_access is set to true: "{}" alone already yields that object.
// The error texts tell the sources apart: the first entry is the persona value, a later one the
// generated value.
TEST(CodexConfig, MergeAndErrors) {
  using tw_harness::acp::build_codex_config_env;
  struct Case {
    AcpClient::Env env;
    std::optional<std::string> parent;
    bool enabled;
    std::string expected;  // the value, "<none>", or the error text
  };
  const std::vector<Case> cases = {
      {{{"CODEX_CONFIG", "{}"}}, std::nullopt, false, "<none>"},
      {{}, R"({"a":1})", true, "<none>"},
      {{{"CODEX_CONFIG", "{}"}}, std::nullopt, true, R"({"sandbox_workspace_write":{"network_access":true}})"},
      {{{"CODEX_CONFIG", "[1]"}}, std::nullopt, true,
       "Protocol error: CODEX_CONFIG persona value is valid JSON but not an object"},
      {{{"CODEX_CONFIG", "{}"}, {"CODEX_CONFIG", "nope"}}, std::nullopt, true,
       "Protocol error: CODEX_CONFIG generated value is not valid JSON: "},
      {{{"CODEX_CONFIG", "{}"}}, "[]", true,
       "Protocol error: CODEX_CONFIG in parent environment is valid JSON but not an object"},
      {{{"CODEX_CONFIG", "{}"}}, "{", true, "Protocol error: CODEX_CONFIG in parent environment is not valid JSON: "},
      {{{"CODEX_CONFIG", R"({"sandbox_workspace_write":"on"})"}}, std::nullopt, true,
       R"(Protocol error: CODEX_CONFIG sandbox_workspace_write is not an object (got "on"); cannot set network_access=true)"},
  };
  for (const auto& c : cases) {
    auto r = build_codex_config_env(c.env, c.parent, c.enabled);
    // Two levels are unpacked: r without a value is an error, while r holding an empty optional is
    // success with nothing to set.
    std::string got = !r ? r.error().message() : *r ? **r : "<none>";
    // An expected text ending in ": " is only a prefix, because the words of the JSON parser
    // follow it.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // A bad configuration comes back from spawn itself with the same text. The io_context is a
  // temporary that ends with this statement, so this form suits only a spawn that is expected to
  // fail.
  auto failed = AcpClient::spawn(asio::io_context().get_executor(), kFakeAgent, {}, {{"CODEX_CONFIG", "[1]"}}, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Protocol error: CODEX_CONFIG persona value is valid JSON but not an object");
}

// The directory, the case and an .exe ending do not matter, but the rest of the name must match:
// "codex" alone is an adapter name, "claude" alone is not.
TEST(AdapterKind, FromTheCommandIdentity) {
  using tw_harness::acp::adapter_kind_for;
  using tw_harness::usage::StandardAdapterKind;
  EXPECT_EQ(adapter_kind_for("/usr/local/bin/Codex-ACP"), StandardAdapterKind::Codex);
  EXPECT_EQ(adapter_kind_for("codex"), StandardAdapterKind::Codex);
  EXPECT_EQ(adapter_kind_for("claude-agent-acp"), StandardAdapterKind::Claude);
  EXPECT_EQ(adapter_kind_for("/opt/claude-code.exe"), StandardAdapterKind::Claude);
  EXPECT_EQ(adapter_kind_for("claude"), std::nullopt);
  EXPECT_EQ(adapter_kind_for("goose"), std::nullopt);
}

// A command that cannot be started is reported by spawn at once, not by the first request to a
// client that has no agent.
TEST_F(AgentProcess, StartFailureIsAnIoError) {
  auto r = AcpClient::spawn(asio::io_context().get_executor(), (dir / "missing").string(), {}, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AcpError::Kind::Io);
  EXPECT_EQ(r.error().message(), "IO error: No such file or directory (os error 2)");
}

// The agent leads its own session (and group), so it has no controlling
// terminal of the harness's: a question asked at a terminal cannot stop it.
TEST_F(AgentProcess, AgentLeadsASessionOfItsOwn) {
  const fs::path seen = dir / "seen";
  // The agent's command is a shell script that records its own state and then uses exec, which
  // keeps the pid, so the recorded pid is also that of the fake agent. The text up to the last ")
  // " is cut off because the command name in the parentheses may itself contain spaces.
  const fs::path command = dir / "agent.sh";
  // Its pid, then /proc/PID/stat from field 3 on: state, parent, process
  // group, session, terminal.
  std::ofstream(command) << "#!/bin/sh\n"
                            "stat=$(cat /proc/$$/stat)\n"
                            "echo \"$$ ${stat##*) }\" > \"" + seen.string() + "\"\n"
                            "exec \"" + kFakeAgent + "\" \"$@\"\n";
  fs::permissions(command, fs::perms::owner_all);
  const fs::path s = script(json::object());
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = AcpClient::spawn(ex, command.string(), {s.string()}, {}, false);
    CO_ASSERT_TRUE(client);
    auto init = co_await client->initialize();  // written before the agent reads stdin
    CO_ASSERT_TRUE(init);
    std::istringstream fields(read_file(seen));
    std::string state;
    // The terminal starts at -1 because 0 is the value expected below: a record that ends too
    // early must not look like a pass.
    long pid = 0, parent = 0, group = 0, session = 0, terminal = -1;
    fields >> pid >> state >> parent >> group >> session >> terminal;
    EXPECT_EQ(pid, client->pid());
    // A process whose group and session both equal its pid leads both, and terminal number 0 means
    // that it has no controlling terminal.
    EXPECT_EQ(group, pid);
    EXPECT_EQ(session, pid);
    EXPECT_EQ(terminal, 0);
    co_await client->shutdown();
  });
}

// The agent starts a process of its own, which inherits its group. Ending the agent alone would
// leave that process running, so the test follows both pids past the shutdown.
TEST_F(AgentProcess, ShutdownKillsTheWholeGroup) {
  const fs::path pid_file = dir / "grandchild.pid";
  const fs::path s = script({{"grandchild", pid_file.string()}});
  pid_t agent_pid = 0;
  pid_t grandchild = 0;
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = AcpClient::spawn(ex, kFakeAgent, {s.string()}, {}, false);
    CO_ASSERT_TRUE(client);
    auto init = co_await client->initialize();
    CO_ASSERT_TRUE(init);
    agent_pid = client->pid();
    grandchild = std::stoi(read_file(pid_file));
    // Asked while both still run, since getpgid fails for a process that is gone.
    EXPECT_EQ(::getpgid(grandchild), agent_pid);  // the agent leads its own group
    co_await client->shutdown();
  });
  EXPECT_TRUE(wait_gone(agent_pid, false));  // reaped by shutdown
  // This process is not the grandchild's parent and cannot wait for it; when the agent dies, the
  // grandchild passes to init or the nearest subreaper.
  EXPECT_TRUE(wait_gone(grandchild, true));
}

// Three agents each leave a process in a session of its own that holds
// their stderr open. Once all are shut down, the wait for their last lines
// ends at one deadline for all of them together (the clients' clock, 5 s
// after the shutdowns), not at one deadline per agent after another, and
// not before it.
TEST_F(AgentProcess, StderrDrainsOfAllAgentsEndAtOneDeadline) {
  const fs::path command = dir / "agent.sh";
  acp_test::write_stderr_holding_agent(command, dir / "held");
  acp_test::StderrHolders holders{dir / "held"};
  const fs::path s = script(json::object());
  // The time of the drain moves only when the test advances this clock, so the deadline can be
  // checked to the millisecond without waiting for it. It is declared outside the coroutine
  // because the clients keep a pointer to it.
  platform::rt::ManualClock clock;
  tw_harness::acp::ClientOptions options;
  options.clock = &clock;
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<AcpClient> clients;
    for (int i = 0; i < 3; ++i) {
      auto client = AcpClient::spawn(ex, command.string(), {s.string()}, {}, false, options);
      CO_ASSERT_TRUE(client);
      // The holder runs before the agent reads its stdin.
      auto init = co_await client->initialize();
      CO_ASSERT_TRUE(init);
      clients.push_back(std::move(*client));
    }
    // One entry for each agent shows that all three holders really started; with fewer, the drain
    // would have less to wait for and the test would prove less.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "held"), fs::directory_iterator()), 3);
    for (auto& client : clients) co_await client.shutdown();
    const auto limit = tw_harness::acp::AcpLimits{}.shutdown_wait;
    // The drain takes the executor and not a client, so one call covers the stderr of the three
    // agents.
    auto drain = platform::rt::spawn(ex, AcpClient::drain_stderr(ex, clock, limit));
    // One turn of the executor lets the spawned drain run up to its wait. Without it the next
    // check would pass merely because the drain had not begun, and its deadline would be counted
    // from a later time.
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(drain.is_finished()) << "the pipes are held: the drain waits";
    // One millisecond short of the limit, to catch a drain that ends early.
    clock.advance(limit - 1ms);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(drain.is_finished()) << "the drain ended before its deadline";
    // The clock now stands exactly at the limit and does not move again. Deadlines one after
    // another would need three times the limit, so such a drain would still be waiting.
    clock.advance(1ms);
    // Bounded in real time only so that a drain that never ends fails the test.
    auto ended = co_await platform::rt::with_timeout(platform::rt::real_clock(), 60s, drain.join());
    EXPECT_TRUE(ended.has_value()) << "the three drains did not end at the one deadline";
    if (!ended) holders.end_all();
  });
}

// The client is destroyed at the end of the coroutine without a shutdown, and the agent must still
// be ended and reaped.
TEST_F(AgentProcess, DroppedClientLeavesNoZombie) {
  const fs::path s = script(json::object());
  pid_t agent_pid = 0;
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = AcpClient::spawn(ex, kFakeAgent, {s.string()}, {}, false);
    CO_ASSERT_TRUE(client);
    agent_pid = client->pid();
    co_return;
  });
  // The pid stays 0 if the spawn failed, and waiting for 0 would say nothing about the agent.
  ASSERT_GT(agent_pid, 0);
  EXPECT_TRUE(wait_gone(agent_pid, false));
}

// A turn against the fake agent: updates, a permission request, the answer,
// then a turn cancelled while the agent works.
TEST_F(AgentProcess, PromptAndCancelWithTheFakeAgent) {
  // The fake agent logs the lines it reads here, which gives the client's side of the exchange in
  // order.
  const fs::path input = dir / "input.log";
  // allow_always comes first in the list, so the answer "once" shows that the client chose by
  // kind.
  const json permission = {{"method", "session/request_permission"},
                           {"params",
                            {{"sessionId", "sess-1"},
                             {"options", json::array({{{"kind", "allow_always"}, {"optionId", "aa"}},
                                                      {{"kind", "allow_once"}, {"optionId", "once"}}})}}}};
  // The two entries for session/prompt serve one turn each. The first sends an update, a line that
  // is not JSON and an empty line, neither of which may end the turn, and then waits for the
  // permission answer. The second does nothing until session/cancel arrives.
  const fs::path s = script({
      {"log_input", input.string()},
      {"methods",
       {{"session/prompt",
         json::array({{{"steps", json::array({{{"update", {{"sessionUpdate", "tool_call"}, {"title", "ls"}}}},
                                              {{"line", "not json"}},
                                              {{"line", ""}},
                                              {{"request", permission}, {"await", true}}})},
                       {"result", {{"stopReason", "end_turn"}}}},
                      {{"steps", json::array({{{"await", "session/cancel"}}})},
                       {"result", {{"stopReason", "cancelled"}}}}})}}},
  });
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto spawned = AcpClient::spawn(ex, kFakeAgent, {s.string()}, {}, false);
    CO_ASSERT_TRUE(spawned);
    // The rest of the test runs on a moved client, so the move has to carry the running agent
    // along.
    AcpClient client = std::move(*spawned);
    auto init = co_await client.initialize();
    CO_ASSERT_TRUE(init);
    std::vector<std::string> texts = {"hello"};
    auto first = co_await client.session_prompt_blocks_with_idle_timeout("sess-1", texts, 30s, 60s);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, StopReason::EndTurn);
    // The second turn is abandoned by its caller and cleaned up.
    auto abandoned = co_await platform::rt::with_timeout(
        platform::rt::real_clock(), 200ms, client.session_prompt_blocks_with_idle_timeout("sess-1", texts, 30s, 60s));
    EXPECT_FALSE(abandoned);
    // Sends the cancel and then reads on to the answer of the abandoned prompt; the Cancelled
    // below is that answer's stop reason. Its late reply is thus used up here and cannot be taken
    // for the answer to a later request.
    auto cancelled = co_await client.cancel_with_cleanup("sess-1");
    CO_ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, StopReason::Cancelled);
    co_await client.shutdown();
  });
  std::vector<json> lines;
  // Read only after the shutdown, when the agent writes no more to the log.
  std::istringstream log(read_file(input));
  for (std::string line; std::getline(log, line);) lines.push_back(json::parse(line));
  // The five lines are initialize, the first prompt, the permission answer, the second prompt and
  // the cancel.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["method"], "initialize");
  EXPECT_EQ(lines[1]["method"], "session/prompt");
  EXPECT_EQ(lines[2].dump(), R"({"id":"agent-0","jsonrpc":"2.0","result":{"outcome":{"optionId":"once","outcome":"selected"}}})");
  // The client's requests count from 0: initialize has 0 and the first prompt 1. The permission
  // answer bears the agent's own id "agent-0" and uses up none of these numbers.
  EXPECT_EQ(lines[3]["id"], 2);
  // The cancel is a notification, so it has no id and gets no answer of its own.
  EXPECT_EQ(lines[4].dump(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1"}})");
}

TEST_F(AgentProcess, AgentThatStopsReadingGivesWriteTimeout) {
  const fs::path s = script({{"on_start", json::array({{{"stop_reading", true}}})}});
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tw_harness::acp::ClientOptions options;
    // Far below the 30 s and 60 s given to the prompt, so the blocked write is what ends the turn,
    // and the test stays short.
    options.limits.write_timeout = 300ms;
    auto client = AcpClient::spawn(ex, kFakeAgent, {s.string()}, {}, false, options);
    CO_ASSERT_TRUE(client);
    // More than a pipe holds.
    std::vector<std::string> texts = {std::string(1 << 20, 'x')};
    auto r = co_await client->session_prompt_blocks_with_idle_timeout("s", texts, 30s, 60s);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Write timeout: agent stopped reading stdin (blocked for 300ms)");
    co_await client->shutdown();
  });
}

TEST_F(AgentProcess, ExitedAgentAndOverLongLine) {
  // The answer and the exit follow the request, so the request is always written
  // to a live agent (one that already left would refuse the write instead).
  const fs::path exits = script(
      {{"methods", {{"x", {{"steps", json::array({{{"raw", R"({"jsonrpc":"2.0","id":0,"result":{"x":1}})"}}})}, {"exit", 0}}}}}});
  const fs::path long_line = script({{"on_start", json::array({{{"long_line", 300}}})}});
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = AcpClient::spawn(ex, kFakeAgent, {exits.string()}, {}, false);
    CO_ASSERT_TRUE(client);
    // A new client's first request has id 0, which is the id written into the scripted answer. An
    // initialize before it would take that number.
    auto first = co_await client->send_request("x", json::object());
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, json::parse(R"({"x":1})"));
    // No request with id 1 was sent; the read finds the end of the agent's stdout and reports the
    // exit instead of waiting for an answer.
    auto second = co_await client->read_until_response(1);
    EXPECT_EQ(second.error().message(), "Agent process exited unexpectedly");

    tw_harness::acp::ClientOptions options;
    // With the limit at 100, the script's long_line of 300 is already too long, so the case needs
    // no output of 10MB. The error text stays the same whatever limit is set.
    options.limits.line_limit = 100;
    auto limited = AcpClient::spawn(ex, kFakeAgent, {long_line.string()}, {}, false, options);
    CO_ASSERT_TRUE(limited);
    auto r = co_await limited->read_until_response(0);
    EXPECT_EQ(r.error().message(), "Protocol error: agent stdout line exceeded 10MB limit");
    co_await limited->shutdown();
  });
}

}  // namespace
