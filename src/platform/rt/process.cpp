/*
 * Starts programs as children, or in place of this process, and follows the children to their end.
 * Child::spawn checks the command, builds the environment, finds the program's path and only then
 * opens pipes and calls posix_spawn, so a bad command fails before anything is opened. The Child
 * it returns owns the pid and the parent's pipe ends until the exit status has been collected.
 * That status is stored on the first successful wait, and the later wait, kill and cleanup calls
 * look at it before using the pid. Failures come back as an Error holding the errno value and what
 * was being attempted.
 */
#include "platform/rt/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace platform::process {

// Only the code is put into words: ENOENT gives "No such file or directory (os error 2)". The
// context is left for the caller to add.
std::string Error::message() const {
  std::string text = std::strerror(code);
  return text + " (os error " + std::to_string(code) + ")";
}

// Closes the descriptor held so far and leaves -1 in the source, so one descriptor has one owner.
// Without the self check, reset() would close the very descriptor being kept.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::string, Error> own_executable() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(Error{errno, "read /proc/self/exe"});
    // readlink cuts a long path silently and adds no null, so a result that fills the buffer may
    // be incomplete: 4096 bytes in a buffer of 4096 means another try with 8192.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> companion(const std::string& name) {
  auto self = own_executable();
  if (!self) return std::nullopt;
  // Keeps the slash: "/opt/bin/tool" gives "/opt/bin/", so a name can be appended directly.
  const std::string dir = self->substr(0, self->rfind('/') + 1);
  for (const std::string& candidate : {dir + name, dir + "../lib/tarnwick/" + name}) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Error exec_companion(const std::string& name, char** argv) {
  auto path = companion(name);
  if (!path) return Error{ENOENT, "find " + name + " beside this program"};
  ::execv(path->c_str(), argv);
  // execv returns only when it failed. The braces evaluate left to right, so errno is read before
  // building the text could change it.
  return Error{errno, "start " + *path};
}

bool ExitStatus::exited() const { return WIFEXITED(raw_); }
std::optional<int> ExitStatus::code() const {
  if (!WIFEXITED(raw_)) return std::nullopt;
  return WEXITSTATUS(raw_);
}
bool ExitStatus::signaled() const { return WIFSIGNALED(raw_); }
std::optional<int> ExitStatus::signal() const {
  if (!WIFSIGNALED(raw_)) return std::nullopt;
  return WTERMSIG(raw_);
}

namespace {

Error os_error(int code, std::string context) { return Error{code, std::move(context)}; }

// Destroys the actions on every way out of spawn, including its early error returns.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// The signals a child starts with at their defaults, whatever this process
// does with them (ignoring SIGPIPE, say).
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT,  SIGTERM, SIGQUIT, SIGHUP,  SIGCHLD,
                                   SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU};

// An '=' would move the split between name and value, and a null would end the entry early.
bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Removals come before settings, so a name in both lists ends up set, and of two settings of one
// name the later wins. Removals matter only for an inherited environment, as the list is empty
// otherwise.
std::vector<std::string> build_env(const Command& cmd) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  if (cmd.env_mode == EnvMode::Inherit && environ) {
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
  }
  auto erase_name = [&](std::string_view name) {
    std::erase_if(out, [&](const std::string& s) { return name_of(s) == name; });
  };
  for (const auto& n : cmd.env_remove) erase_name(n);
  for (const auto& [k, v] : cmd.env) {
    erase_name(k);
    out.push_back(k + "=" + v);
  }
  return out;
}

// A command's argv and environment as execve takes them (each ending with
// a null), pointing into the texts kept beside them.
struct ExecText {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;

  // The strings are all in place before pointers to them are taken, since a growing vector moves
  // its strings and would leave the pointers dangling.
  ExecText(const Command& cmd, std::vector<std::string> environment) : env(std::move(environment)) {
    // arg0 changes only the name the program sees itself called by; the file to run still comes
    // from cmd.program.
    args.push_back(cmd.arg0.value_or(cmd.program));
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // A copy's pointers would still lead into the source's strings.
  ExecText(const ExecText&) = delete;
  ExecText& operator=(const ExecText&) = delete;
};

// Arguments and environment values that execve cannot carry.
std::optional<Error> unpassable(const Command& cmd) {
  for (const auto& [k, v] : cmd.env) {
    if (!valid_env_name(k) || v.find('\0') != std::string::npos)
      return os_error(EINVAL, "environment variable " + k);
  }
  for (const auto& a : cmd.args)
    if (a.find('\0') != std::string::npos) return os_error(EINVAL, "argument");
  return std::nullopt;
}

// The regular-file test is needed beside X_OK, which a searchable directory passes too.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Searches the PATH the child will get, falling back to this process's own and then to a fixed
// list. Relative results are joined to the current directory here, because the child may change
// directory before the program is started.
std::expected<std::string, Error> resolve_program(const Command& cmd,
                                                  const std::vector<std::string>& env) {
  const std::string& prog = cmd.program;
  if (prog.empty()) return std::unexpected(os_error(ENOENT, "spawn"));
  // A name with a slash is not searched for: "bin/tool" run from "/work" becomes "/work/bin/tool",
  // and whether it exists is left to posix_spawn.
  if (prog.find('/') != std::string::npos) {
    if (prog.front() == '/') return prog;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return std::unexpected(os_error(errno, "getcwd"));
    return std::string(buf) + "/" + prog;
  }
  std::optional<std::string> path;
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path = e.substr(5);
  if (!path) {
    const char* p = ::getenv("PATH");
    path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry means the current directory: ":/bin" tries the bare name first, then
    // "/bin/" and the name.
    std::string candidate = dir.empty() ? prog : std::string(dir) + "/" + prog;
    if (is_executable_file(candidate)) {
      if (candidate.front() != '/') {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) candidate = std::string(buf) + "/" + candidate;
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return std::unexpected(os_error(ENOENT, "spawn " + prog));
}

// A write to a pipe whose reader (a child) has gone must fail with EPIPE, not
// end this process: SIGPIPE is ignored once the first pipe exists, unless the
// program installed a handler of its own. Children get the default back.
void ignore_sigpipe_once() {
  // A function-local static is initialized once even when several threads spawn at the same time.
  static const bool done = [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        !(old.sa_flags & SA_SIGINFO)) {
      ::signal(SIGPIPE, SIG_IGN);
    }
    return true;
  }();
  (void)done;
}

}  // namespace

std::expected<Child, Error> Child::spawn(const Command& cmd) {
  if (auto bad = unpassable(cmd)) return std::unexpected(std::move(*bad));
  std::vector<std::string> env = build_env(cmd);
  auto path = resolve_program(cmd, env);
  if (!path) return std::unexpected(path.error());
  const ExecText text(cmd, std::move(env));

  FileActions fa;
  // Parent ends (kept) and child ends (closed here after the spawn).
  Fd parent_end[3], child_end[3];
  const Stdio modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa.fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Piped: {
        ignore_sigpipe_once();
        int p[2];
        // Close-on-exec from the start keeps these ends out of a program another thread starts
        // meanwhile. The dup2 below gives the child a copy without the flag.
        if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error(errno, "pipe"));
        // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
        if (fd == 0) {
          child_end[fd] = Fd(p[0]);
          parent_end[fd] = Fd(p[1]);
        } else {
          child_end[fd] = Fd(p[1]);
          parent_end[fd] = Fd(p[0]);
        }
        posix_spawn_file_actions_adddup2(&fa.fa, child_end[fd].get(), fd);
        break;
      }
      case Stdio::Socket: {
        int sv[2];
        // One two-way channel that keeps message boundaries, unlike a pipe's stream of bytes.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
          return std::unexpected(os_error(errno, "socketpair"));
        child_end[fd] = Fd(sv[0]);
        parent_end[fd] = Fd(sv[1]);
        posix_spawn_file_actions_adddup2(&fa.fa, child_end[fd].get(), fd);
        break;
      }
    }
  }
  // Nothing of ours above 2 reaches the child, whatever its close-on-exec flag.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa.fa, cmd.cwd->c_str());

  SpawnAttr attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session leader already leads a group of its own and may not change it, so the two flags are
  // not combined. Either way the group id equals the child's pid, which the group signals rely on.
  if (cmd.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  posix_spawnattr_setflags(&attr.attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  // A signal mask survives exec, so without this the child would inherit whatever the spawning
  // thread has blocked.
  posix_spawnattr_setsigmask(&attr.attr, &empty);
  sigemptyset(&defaults);
  for (int s : kDefaultSignals) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa.fa, &attr.attr, text.argv.data(), text.envp.data());
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return std::unexpected(os_error(rc, "spawn " + cmd.program));

  Child child;
  child.pid_ = pid;
  child.own_group_ = cmd.new_process_group || cmd.new_session;
  // The child ends close when this function returns. Were the write end of stdout still open here,
  // a reader of stdout_ would not see the end of the output.
  child.stdin_ = std::move(parent_end[0]);
  child.stdout_ = std::move(parent_end[1]);
  child.stderr_ = std::move(parent_end[2]);
  // Optional: if the call fails, pidfd_ stays empty and the spawn still succeeds, as the waits and
  // signals here use the pid.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    child.pidfd_ = Fd(pfd);
  }
  return child;
}

// The source's pid becomes -1, so its destructor neither kills nor reaps the child that moved.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      status_(o.status_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      pidfd_(std::move(o.pidfd_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held until now is killed and its descriptors are closed before the new one is
    // taken over.
    finalize();
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    status_ = o.status_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

Child::~Child() { finalize(); }

// Kills and reaps a child whose status was not collected. With a status stored the pid is left
// alone, since the system may have given it to another process. Every field then returns to its
// empty state, so a second call does nothing.
void Child::finalize() {
  if (pid_ > 0 && !status_) {
    if (own_group_) ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      // Not gone yet (a SIGKILL takes effect asynchronously, and a process in
      // uninterruptible sleep may take long): reap it on a thread of its own
      // rather than block the caller.
      pid_t pid = pid_;
      // The thread gets the pid by value because it may outlive this Child.
      std::thread([pid] {
        int s = 0;
        while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  pid_ = -1;
  status_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  pidfd_.reset();
}

// An empty optional means the child is still running. A stored status is returned at once, because
// a child can be reaped only once and a second waitpid would fail.
std::expected<std::optional<ExitStatus>, Error> Child::try_wait() {
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_error(errno, "waitpid"));
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus(st);
  return status_;
}

// Leaves stdin_ open, so a child that reads a piped stdin to its end keeps this waiting until the
// caller has closed that end.
std::expected<ExitStatus, Error> Child::wait_blocking() {
  if (status_) return *status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_error(errno, "waitpid"));
  status_ = ExitStatus(st);
  return *status_;
}

// Sends the signal without reaping: a wait is still needed to collect the status.
std::expected<void, Error> Child::kill() {
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(os_error(errno, "kill"));
  return {};
}

// For a child with its own group the stored status is not consulted, since other members of the
// group can outlive the child.
std::expected<void, Error> Child::signal_group(int sig) {
  if (!own_group_) {
    if (status_) return {};
    if (::kill(pid_, sig) != 0) return std::unexpected(os_error(errno, "kill"));
    return {};
  }
  // Qualified, because the bare name would find this member function instead.
  return process::signal_group(pid_, sig);
}

std::expected<void, Error> Child::kill_group() { return signal_group(SIGKILL); }

// Returns only on failure. The program is taken as a path, without a PATH search, and the
// command's stdio modes, directory and group settings play no part.
Error exec_in_place(const Command& cmd) {
  if (auto bad = unpassable(cmd)) return std::move(*bad);
  const ExecText text(cmd, build_env(cmd));
  ::execve(cmd.program.c_str(), text.argv.data(), text.envp.data());
  return os_error(errno, "start " + cmd.program);
}

std::expected<void, Error> signal_group(pid_t pgid, int sig) {
  // killpg with 0 would signal the caller's own group, and 1 would become kill(-1), which reaches
  // every process the caller may signal. The -1 of an emptied Child is refused here too.
  if (pgid <= 1) return std::unexpected(os_error(EINVAL, "killpg"));
  if (::killpg(pgid, sig) != 0) return std::unexpected(os_error(errno, "killpg"));
  return {};
}

}  // namespace platform::process
