#include "tw_dev_mcp/tools/shell.hpp"

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/rt/process.hpp"
#include "platform/rt/process_async.hpp"
#include "tw_dev_mcp/workspace/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <csignal>
#include <variant>

namespace tw_dev_mcp::shell {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace process = platform::process;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "tw_dev_mcp::shell";

rt::Task<void> CancelToken::wait() {
  while (!cancelled_) co_await notify_.notified();
}

KillGroup::~KillGroup() { kill_now(); }

void KillGroup::kill_now() const {
  if (pgid_) (void)process::signal_group(*pgid_, SIGKILL);
}

rt::Task<void> KillGroup::kill_graceful(rt::Clock& clock) {
  if (!pgid_) co_return;
  co_await process::terminate_group(*pgid_, clock, 200ms);
}

namespace {

bool is_directory(const std::string& path) {
  // A NUL byte would cut the name short: such a path names no directory.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Awaits a reader for at most 5 s; a late or failed reader is aborted and
// leaves an empty capture and a note.
rt::Task<CapturedStream> collect(rt::JoinHandle<CapturedStream>& reader, rt::Clock& clock, std::string_view name,
                                 std::vector<std::string>& notes) {
  auto joined = co_await rt::with_timeout(clock, 5s, reader.join());
  if (joined && *joined) co_return std::move(**joined);
  co_await reader.abort();
  notes.push_back(std::string(name) + " reader did not complete");
  co_return CapturedStream{};
}

// A script file for a command too long for one argument: a private
// directory (mode 0700) below the session directory holding the command in a
// file of mode 0600; the directory goes when the call ends.
struct ScriptFile {
  platform::fs::TempDir dir;
  std::string path;
};

std::string file_name_for(std::string_view flag) {
  // PowerShell runs only .ps1 files; cmd wants .cmd.
  if (flag == "-Command") return "command.ps1";
  if (flag == "/C") return "command.cmd";
  return "command.sh";
}

// The command line that runs the script inside the shell itself, so that
// $0, options, standard input and the process stay those of a command given
// inline.
std::string run_script_line(std::string_view flag, const std::string& path) {
  if (flag == "-Command") {
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return ". " + quoted + "'";
  }
  if (flag == "/C") return "call \"" + path + "\"";
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return ". " + quoted + "'";
}

std::expected<ScriptFile, std::error_code> write_script(const std::filesystem::path& parent, std::string_view flag,
                                                        std::string_view command) {
  auto dir = platform::fs::TempDir::create("shell-", parent);
  if (!dir) return std::unexpected(dir.error());
  std::string path = (dir->path() / file_name_for(flag)).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::size_t done = 0;
  while (done < command.size()) {
    ssize_t n = ::write(fd, command.data() + done, command.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code e(errno, std::system_category());
      ::close(fd);
      return std::unexpected(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return ScriptFile{std::move(*dir), std::move(path)};
}

// What a call's start did on the blocking pool: the child, or why there is
// none. Its checks, its script file and the spawn (which enters the working
// directory) touch the file system, so none of them runs on the io thread.
struct Launch {
  std::optional<ToolError> refused;
  std::optional<std::string> failed;  // the tool result's text
  std::optional<ScriptFile> script;
  std::optional<process::Child> child;
};

Launch launch(process::Command cmd, const std::string& flag, std::string command, const std::filesystem::path& session_dir) {
  Launch l;
  if (!is_directory(*cmd.cwd)) {
    l.refused = ToolError{kInvalidParams, "workdir does not exist or is not a directory: " + *cmd.cwd};
    return l;
  }
  // The kernel refuses a single argument of 128 KiB or more (E2BIG); such a
  // command reaches the shell through a script file instead. It is kept
  // until the call ends (after the group is gone).
  if (command.size() + 1 > kMaxArgBytes) {
    auto written = write_script(session_dir, flag, command);
    if (!written) {
      l.failed = "failed to spawn shell: " + paths::os_error_text(written.error().value());
      return l;
    }
    l.script = std::move(*written);
    cmd.args = {flag, run_script_line(flag, l.script->path)};
  } else {
    cmd.args = {flag, std::move(command)};
  }
  auto spawned = process::Child::spawn(cmd);
  if (!spawned) {
    l.failed = "failed to spawn shell: " + spawned.error().message();
    return l;
  }
  l.child.emplace(std::move(*spawned));
  return l;
}

// Removes a script file on the blocking pool.
void remove_off_io(const asio::any_io_executor& ex, std::optional<ScriptFile> script) {
  if (!script) return;
  auto job = [script = std::move(script)]() mutable { script.reset(); };
  asio::co_spawn(ex, rt::spawn_blocking(std::move(job)), asio::detached);
}

// A start the call no longer waits for (it was cancelled): its child, when
// one comes, is killed with its group, and its script removed.
rt::Task<void> discard(rt::JoinHandle<std::expected<Launch, rt::JoinError>> started) {
  auto ex = co_await asio::this_coro::executor;
  auto done = co_await started.join();
  if (done && *done) remove_off_io(ex, std::move((*done)->script));
}

}  // namespace

rt::Task<std::expected<ToolResult, ToolError>> run(std::shared_ptr<SharedState> state, ShellParams params,
                                                   std::shared_ptr<CancelToken> cancel) {
  using namespace asio::experimental::awaitable_operators;
  if (params.command.size() > kCommandLimit) {
    co_return std::unexpected(ToolError{kInvalidParams, "command exceeds 1000000 byte limit"});
  }
  std::uint64_t limit_ms = params.timeout_ms ? std::min(*params.timeout_ms, kTimeoutCapMs) : kDefaultTimeoutMs;
  std::string workdir = params.workdir ? *params.workdir : state->workdir().string();

  const std::string program = state->shell().program;
  process::Command cmd;
  cmd.program = program;
  const std::string flag = shell_flag(program);
  cmd.env = {{"PATH", state->shim().path_env()}};
  cmd.cwd = workdir;
  cmd.stdin_mode = process::Stdio::Null;
  cmd.stdout_mode = process::Stdio::Piped;
  cmd.stderr_mode = process::Stdio::Piped;
  cmd.new_process_group = true;

  rt::Clock& clock = state->clock();
  const auto start = clock.now();
  auto ex = co_await asio::this_coro::executor;
  // Built before the co_await: g++ 12 mishandles a closure made inside one.
  auto job = [cmd = std::move(cmd), flag, command = std::move(params.command),
              session_dir = state->session_dir()]() mutable {
    return launch(std::move(cmd), flag, std::move(command), session_dir);
  };
  if (cancel->cancelled()) co_return ToolResult{"cancelled", true};
  auto starting = rt::spawn(ex, rt::spawn_blocking(std::move(job)));
  // A start stuck on the working directory (a mount that does not answer)
  // holds its pool thread only: a cancel is answered at once.
  auto first = co_await (starting.join() || cancel->wait());
  if (first.index() == 1) {
    rt::spawn(ex, discard(std::move(starting)));
    co_return ToolResult{"cancelled", true};
  }
  auto& started = std::get<0>(first);
  if (!started || !*started) co_return ToolResult{"failed to spawn shell: the start failed", true};
  Launch launched = std::move(**started);
  // The script file goes when the call ends, off the io thread.
  struct Script {
    asio::any_io_executor ex;
    std::optional<ScriptFile> file;
    ~Script() { remove_off_io(ex, std::move(file)); }
  } script{ex, std::move(launched.script)};
  if (launched.refused) co_return std::unexpected(std::move(*launched.refused));
  if (launched.failed) co_return ToolResult{std::move(*launched.failed), true};
  process::Child child = std::move(*launched.child);
  KillGroup guard(child.pid());

  auto out_reader = rt::spawn(ex, read_stream(process::stream(ex, child.take_stdout())));
  auto err_reader = rt::spawn(ex, read_stream(process::stream(ex, child.take_stderr())));

  std::vector<std::string> notes;
  std::optional<process::ExitStatus> status;
  bool timed_out = false;
  bool cancelled = cancel->cancelled();
  if (!cancelled) {
    auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(limit_ms));
    auto first = co_await (cancel->wait() || process::wait(child) || clock.sleep_for(limit));
    if (first.index() == 0 || cancel->cancelled()) {
      cancelled = true;
    } else if (first.index() == 1) {
      auto& waited = std::get<1>(first);
      if (waited) {
        status = *waited;
      } else {
        notes.push_back("child wait failed: " + waited.error().message());
      }
    } else {
      timed_out = true;
    }
  }

  if (cancelled) {
    guard.kill_now();
    auto reaped = co_await rt::with_timeout(clock, 1s, process::wait(child));
    if (!reaped) {
      platform::log::debug(kLogTarget, "cancel: child reap timed out; guard will kill on drop");
    } else if (!*reaped) {
      platform::log::debug(kLogTarget, "cancel: child wait error: " + reaped->error().message());
    } else {
      guard.disarm();
    }
    co_await out_reader.abort();
    co_await err_reader.abort();
    co_return ToolResult{"cancelled", true};
  }

  if (timed_out) {
    co_await guard.kill_graceful(clock);
    const auto deadline = clock.now() + 2s;
    for (;;) {
      auto polled = child.try_wait();
      if (!polled) {
        notes.push_back("try_wait failed: " + polled.error().message());
        break;
      }
      if (*polled) break;
      if (clock.now() >= deadline) {
        if (auto k = child.kill(); !k) notes.push_back("force-kill failed: " + k.error().message());
        if (auto w = co_await process::wait(child); !w) notes.push_back("post-kill wait: " + w.error().message());
        break;
      }
      co_await clock.sleep_for(20ms);
    }
  } else {
    // Background jobs left in the group would keep the pipes open.
    co_await guard.kill_graceful(clock);
  }

  CapturedStream out_cap = co_await collect(out_reader, clock, "stdout", notes);
  CapturedStream err_cap = co_await collect(err_reader, clock, "stderr", notes);

  ShellOutcome o;
  auto elapsed = clock.now() - start;
  o.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (status && status->exited()) {
    o.exit_code = *status->code();
  } else {
    o.exit_code = timed_out ? 124 : -1;
  }
  o.timed_out = timed_out;
  std::uint64_t seq = state->next_call_number();
  guard.disarm();
  // Artifact files are written on the blocking pool.
  auto finish = [state, seq, o = std::move(o), out_cap = std::move(out_cap), err_cap = std::move(err_cap),
                 notes = std::move(notes)]() mutable {
    o.out = finalize_stream(*state, seq, "stdout", std::move(out_cap), notes);
    o.err = finalize_stream(*state, seq, "stderr", std::move(err_cap), notes);
    o.notes = std::move(notes);
    return render_result(o);
  };
  auto rendered = co_await rt::spawn_blocking(std::move(finish));
  if (!rendered) co_return ToolResult{"shell output failed: " + rendered.error().message(), true};
  co_return ToolResult{std::move(*rendered), false};
}

}  // namespace tw_dev_mcp::shell
