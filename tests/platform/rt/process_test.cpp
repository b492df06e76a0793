#include "platform/rt/process.hpp"
#include "platform/rt/process_async.hpp"
#include "platform/rt/rt.hpp"
#include "platform/rt/run_real.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace proc = platform::process;
namespace rt = platform::rt;
using rt_test::run_real;
namespace asio = boost::asio;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// This test binary doubles as the child program: started with
// "--tw-process-helper MODE" it reports what it sees and exits before main().
const char kHelperFlag[] = "--tw-process-helper";

std::vector<std::string> own_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

void helper_write(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

[[maybe_unused]] const bool kHelperRan = [] {
  auto args = own_cmdline();
  if (args.size() < 3 || args[1] != kHelperFlag) return false;
  const std::string& mode = args[2];
  std::string out;
  if (mode == "env") {
    for (char** e = environ; *e; ++e) out += std::string(*e) + "\n";
  } else if (mode == "cwd") {
    char buf[4096];
    out = ::getcwd(buf, sizeof buf) ? buf : "?";
  } else if (mode == "fds") {
    DIR* d = ::opendir("/proc/self/fd");
    std::vector<int> fds;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != ::dirfd(d)) fds.push_back(fd);
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) out += std::to_string(fd) + " ";
  }
  helper_write(out);
  ::_exit(0);
}();

proc::Command helper(const std::string& mode) {
  proc::Command c;
  c.program = "/proc/self/exe";
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) c.program.assign(buf, static_cast<std::size_t>(n));
  c.args = {kHelperFlag, mode};
  return c;
}

// Reads a pipe to its end (blocking; for children that exit by themselves).
std::string read_all(proc::Fd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool alive_or_zombie(pid_t pid) { return ::kill(pid, 0) == 0; }

// Grandchildren of killed groups are re-parented to us, so the test can reap
// them and see how they ended.
class ProcessGroupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

}  // namespace

TEST(Process, ChildSeesExactlyTheGivenEnvironment) {
  ::setenv("TW_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("TW_PROCESS_TEST_DROP", "dropped", 1);
  struct Case {
    proc::EnvMode mode;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> remove;
    std::vector<std::string> must_have;
    std::vector<std::string> must_not_have;
    bool exact;
  };
  const Case cases[] = {
      {proc::EnvMode::Clear, {{"A", "1"}, {"B", "two words"}, {"A", "3"}}, {}, {"B=two words", "A=3"}, {}, true},
      {proc::EnvMode::Clear, {}, {}, {}, {}, true},
      {proc::EnvMode::Inherit,
       {{"TW_PROCESS_TEST_NEW", "x"}, {"TW_PROCESS_TEST_KEEP", "replaced"}},
       {"TW_PROCESS_TEST_DROP"},
       {"TW_PROCESS_TEST_NEW=x", "TW_PROCESS_TEST_KEEP=replaced", "PATH=" + std::string(::getenv("PATH"))},
       {"TW_PROCESS_TEST_DROP=dropped", "TW_PROCESS_TEST_KEEP=kept"},
       false},
  };
  for (const auto& c : cases) {
    auto cmd = helper("env");
    cmd.env_mode = c.mode;
    cmd.env = c.env;
    cmd.env_remove = c.remove;
    auto child = proc::Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message();
    std::string out = read_all(child->take_stdout());
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (c.exact) {
      EXPECT_EQ(lines, c.must_have);
    }
    for (const auto& l : c.must_have) EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
    for (const auto& l : c.must_not_have) EXPECT_EQ(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
    auto st = child->wait_blocking();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code(), 0);
  }
}

TEST(Process, WorkingDirectoryAndNoInheritedDescriptors) {
  char tmpl[] = "/tmp/tw-process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = std::filesystem::canonical(tmpl).string();

  auto cmd = helper("cwd");
  cmd.cwd = dir;
  auto child = proc::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(read_all(child->take_stdout()), dir);
  EXPECT_EQ(child->wait_blocking()->code(), 0);

  // Descriptors without close-on-exec, above and below 10, do not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  int leaky_high = ::fcntl(leaky, F_DUPFD, 40);
  ASSERT_GE(leaky_high, 40);
  for (auto in : {proc::Stdio::Null, proc::Stdio::Piped}) {
    auto fds = helper("fds");
    fds.stdin_mode = in;
    fds.stderr_mode = proc::Stdio::Piped;
    auto c2 = proc::Child::spawn(fds);
    ASSERT_TRUE(c2);
    EXPECT_EQ(read_all(c2->take_stdout()), "0 1 2 ");
    EXPECT_EQ(c2->wait_blocking()->code(), 0);
  }
  ::close(leaky);
  ::close(leaky_high);

  // A missing directory is a spawn error.
  cmd.cwd = dir + "/missing";
  auto bad = proc::Child::spawn(cmd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ENOENT);
  EXPECT_EQ(bad.error().message(), "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

TEST(Process, SpawnErrorsAndPathLookup) {
  proc::Command missing;
  missing.program = "tw-no-such-program-anywhere";
  auto r = proc::Child::spawn(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);

  // A bare name is looked up in the child's PATH.
  proc::Command sh;
  sh.program = "sh";
  sh.args = {"-c", "exit 3"};
  sh.env_mode = proc::EnvMode::Clear;
  sh.env = {{"PATH", "/usr/bin:/bin"}};
  auto c = proc::Child::spawn(sh);
  ASSERT_TRUE(c) << c.error().message();
  auto st = c->wait_blocking();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited());
  EXPECT_EQ(st->code(), 3);
  EXPECT_EQ(st->raw() & 0x7f, 0);
  EXPECT_EQ((st->raw() >> 8) & 0xff, 3);

  // Group and session placement.
  struct Case {
    bool group, session;
  };
  for (auto c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    proc::Command cat;
    cat.program = "/bin/cat";
    cat.stdin_mode = proc::Stdio::Piped;
    cat.new_process_group = c.group;
    cat.new_session = c.session;
    auto child = proc::Child::spawn(cat);
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    EXPECT_EQ(::getpgid(pid) == pid, c.group || c.session);
    EXPECT_EQ(::getsid(pid) == pid, c.session);
    EXPECT_EQ(child->pgid(), c.group || c.session ? pid : 0);
    child->take_stdin().reset();
    EXPECT_EQ(child->wait_blocking()->code(), 0);
  }
}

// exec_in_place: the program takes this process over (its pid: the status
// its parent sees is the program's own, a code or a signal), with exactly
// the argv and environment given, the descriptors not marked close-on-exec
// and the ignored signals kept; an error for one that cannot start, and
// then this process goes on.
TEST(Process, ExecInPlaceBecomesTheProgram) {
  auto command = [](std::vector<std::string> argv_texts, std::vector<std::pair<std::string, std::string>> env = {}) {
    proc::Command cmd;
    cmd.program = argv_texts[0];
    cmd.args.assign(argv_texts.begin() + 1, argv_texts.end());
    cmd.env_mode = proc::EnvMode::Clear;
    cmd.env = std::move(env);
    return cmd;
  };
  char tmpl[] = "/tmp/tw-process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string out_file = dir + "/out";
  // The status its parent sees and what it wrote on stdout.
  auto become = [&](const proc::Command& cmd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::closefrom(3);  // what this test's runner left open apart
      for (int fd : {40, 41}) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, fd);
        ::close(null);
      }
      ::fcntl(41, F_SETFD, FD_CLOEXEC);
      ::signal(SIGHUP, SIG_IGN);
      (void)proc::exec_in_place(cmd);
      ::_exit(127);
    }
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    std::ifstream in(out_file);
    std::string out(std::istreambuf_iterator<char>(in), {});
    return std::pair<proc::ExitStatus, std::string>(proc::ExitStatus(st), std::move(out));
  };
  EXPECT_EQ(become(command({"/bin/sh", "-c", "exit 3"})).first.code(), 3);
  EXPECT_EQ(become(command({"/bin/sh", "-c", "kill -9 $$"})).first.signal(), SIGKILL);
  // The shell's own pid is the one its parent forked: it ignores the
  // hang-up it was left ignoring.
  auto [hup, hup_out] = become(command({"/bin/sh", "-c", "kill -HUP $$; echo $PPID"}));
  EXPECT_EQ(hup.code(), 0);
  EXPECT_EQ(hup_out, std::to_string(::getpid()) + "\n");
  auto helper_cmd = [&](const std::string& mode, std::vector<std::pair<std::string, std::string>> env) {
    auto h = helper(mode);
    return command({h.program, h.args[0], h.args[1]}, std::move(env));
  };
  auto [env_status, env] = become(helper_cmd("env", {{"A", "1"}, {"B", "two words"}}));
  EXPECT_EQ(env_status.code(), 0);
  EXPECT_EQ(env, "A=1\nB=two words\n");
  EXPECT_EQ(become(helper_cmd("fds", {})).second, "0 1 2 40 ");
  // Not started: this process goes on, told why.
  const std::string not_a_program = dir + "/not-a-program";
  std::ofstream(not_a_program) << "no interpreter line\n";
  ::chmod(not_a_program.c_str(), 0700);
  for (auto [path, code] : {std::pair<std::string, int>{dir + "/missing", ENOENT}, {not_a_program, ENOEXEC}}) {
    EXPECT_EQ(proc::exec_in_place(command({path})).code, code) << path;
  }
  std::filesystem::remove_all(dir);
}

TEST(Process, AsyncWaitTryWaitPipesAndSignals) {
  run_real([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // stdin and stdout pipes through cat.
    proc::Command cat;
    cat.program = "/bin/cat";
    cat.stdin_mode = proc::Stdio::Piped;
    auto c = proc::Child::spawn(cat);
    CO_ASSERT_TRUE(c);
    {
      auto in = proc::stream(ex, c->take_stdin());
      auto out = proc::stream(ex, c->take_stdout());
      auto tw = c->try_wait();
      CO_ASSERT_TRUE(tw && !*tw);  // still running
      co_await asio::async_write(in, asio::buffer(std::string("hello\n")), asio::use_awaitable);
      in.close();
      asio::streambuf buf;
      co_await asio::async_read_until(out, buf, '\n', asio::use_awaitable);
      std::string line(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      EXPECT_EQ(line, "hello\n");
    }
    auto st = co_await proc::wait(*c);
    CO_ASSERT_TRUE(st);
    EXPECT_EQ(st->code(), 0);
    EXPECT_TRUE(c->reaped());
    auto again = c->try_wait();
    CO_ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, *st);

    // Death by a signal: the raw status carries it.
    proc::Command sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"1000"};
    sleeper.stdout_mode = proc::Stdio::Null;
    auto s = proc::Child::spawn(sleeper);
    CO_ASSERT_TRUE(s);
    EXPECT_EQ(s->pgid(), s->pid());
    EXPECT_EQ(::getpgid(s->pid()), s->pid());
    EXPECT_TRUE(s->kill());
    auto ks = co_await proc::wait(*s);
    CO_ASSERT_TRUE(ks);
    EXPECT_TRUE(ks->signaled());
    EXPECT_EQ(ks->signal(), SIGKILL);
    EXPECT_FALSE(ks->code());

    // A wait abandoned by a timeout leaves the child running and waitable.
    auto t = proc::Child::spawn(sleeper);
    CO_ASSERT_TRUE(t);
    auto timed = co_await rt::with_timeout(proc::wait(*t), 10ms);
    EXPECT_FALSE(timed);
    EXPECT_FALSE(t->reaped());
    (void)t->kill();
    auto ts = co_await proc::wait(*t);
    CO_ASSERT_TRUE(ts);
    EXPECT_EQ(ts->signal(), SIGKILL);
  });
}

TEST_F(ProcessGroupTest, GroupKillEndsGrandchildrenAndLeavesNoZombie) {
  for (bool graceful : {false, true}) {
    std::vector<pid_t> grandchildren;
    pid_t pid = -1;
    run_real([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      proc::Command sh;
      sh.program = "/bin/sh";
      // Two background jobs in the same group; the shell waits for them.
      sh.args = {"-c", "sleep 1000 & echo $!; sleep 1000 & echo $!; wait"};
      auto c = proc::Child::spawn(sh);
      CO_ASSERT_TRUE(c);
      pid = c->pid();
      auto out = proc::stream(ex, c->take_stdout());
      asio::streambuf buf;
      while (grandchildren.size() < 2) {
        co_await asio::async_read_until(out, buf, '\n', asio::use_awaitable);
        std::istream is(&buf);
        std::string line;
        std::getline(is, line);
        grandchildren.push_back(std::stoi(line));
      }
      for (pid_t g : grandchildren) EXPECT_EQ(::getpgid(g), pid);
      if (graceful) {
        rt::ManualClock clock;
        // SIGTERM ends them all before the grace is over; the SIGKILL after it
        // finds nobody (ignored).
        auto term = rt::spawn(ex, proc::terminate_group(*c, clock, 200ms));
        auto st = co_await proc::wait(*c);
        CO_ASSERT_TRUE(st);
        EXPECT_EQ(st->signal(), SIGTERM);
        clock.advance(200ms);
        co_await term.join();
      } else {
        EXPECT_TRUE(c->kill_group());
        auto st = co_await proc::wait(*c);
        CO_ASSERT_TRUE(st);
        EXPECT_EQ(st->signal(), SIGKILL);
      }
    });
    ASSERT_EQ(grandchildren.size(), 2u);
    const int expected_signal = graceful ? SIGTERM : SIGKILL;
    for (pid_t g : grandchildren) {
      int st = 0;
      ASSERT_EQ(::waitpid(g, &st, 0), g);
      EXPECT_TRUE(WIFSIGNALED(st));
      EXPECT_EQ(WTERMSIG(st), expected_signal);
    }
    // The shell itself was reaped: no zombie left behind.
    EXPECT_FALSE(alive_or_zombie(pid));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  }
}

TEST_F(ProcessGroupTest, GracefulKillEscalatesAfterTheGrace) {
  run_real([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    proc::Command sh;
    sh.program = "/bin/sh";
    // Ignores SIGTERM; only the SIGKILL after the grace ends it.
    sh.args = {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"};
    auto c = proc::Child::spawn(sh);
    CO_ASSERT_TRUE(c);
    auto out = proc::stream(ex, c->take_stdout());
    asio::streambuf buf;
    co_await asio::async_read_until(out, buf, '\n', asio::use_awaitable);
    rt::ManualClock clock;
    auto term = rt::spawn(ex, proc::terminate_group(*c, clock, 200ms));
    // Before the grace is over the child is still running.
    co_await asio::post(ex, asio::use_awaitable);
    auto early = c->try_wait();
    CO_ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    clock.advance(200ms);
    co_await term.join();
    auto st = co_await proc::wait(*c);
    CO_ASSERT_TRUE(st);
    EXPECT_EQ(st->signal(), SIGKILL);
  });
}

TEST_F(ProcessGroupTest, DestructorKillsTheGroupAndReaps) {
  pid_t pid = -1;
  pid_t grandchild = -1;
  {
    proc::Command sh;
    sh.program = "/bin/sh";
    sh.args = {"-c", "sleep 1000 & echo $!; wait"};
    auto c = proc::Child::spawn(sh);
    ASSERT_TRUE(c);
    pid = c->pid();
    auto fd = c->take_stdout();
    std::string line;
    char ch;
    while (::read(fd.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    grandchild = std::stoi(line);
  }
  // Reaping may finish on a background thread; give it a bounded while
  // (many times what it takes on a loaded machine).
  const auto reap_limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (alive_or_zombie(pid) && std::chrono::steady_clock::now() < reap_limit) ::usleep(1000);
  EXPECT_FALSE(alive_or_zombie(pid)) << "waited 30 s for the child to be reaped";
  int st = 0;
  ASSERT_EQ(::waitpid(grandchild, &st, 0), grandchild);
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

TEST_F(ProcessGroupTest, BackgroundJobDoesNotHoldThePipeOpenAfterGroupKill) {
  std::vector<pid_t> jobs;
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    proc::Command sh;
    sh.program = "/bin/sh";
    // The shell exits at once; its background job keeps stdout open.
    sh.args = {"-c", "sleep 1000 & echo $!"};
    sh.stdin_mode = proc::Stdio::Null;
    sh.stderr_mode = proc::Stdio::Piped;
    auto c = proc::Child::spawn(sh);
    CO_ASSERT_TRUE(c);
    auto out = proc::stream(ex, c->take_stdout());
    auto st = co_await proc::wait(*c);
    CO_ASSERT_TRUE(st);
    EXPECT_EQ(st->code(), 0);
    // The leader is gone; its group is still there and gets the signals.
    rt::ManualClock clock;
    auto term = rt::spawn(ex, proc::terminate_group(*c, clock, 200ms));
    std::string text;
    boost::system::error_code ec;
    auto dyn = asio::dynamic_buffer(text);
    co_await asio::async_read(out, dyn, asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);  // every writer is gone
    jobs.push_back(std::stoi(text));
    clock.advance(200ms);
    co_await term.join();
  });
  ASSERT_EQ(jobs.size(), 1u);
  int st = 0;
  ASSERT_EQ(::waitpid(jobs[0], &st, 0), jobs[0]);
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
}
