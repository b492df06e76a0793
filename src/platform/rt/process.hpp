// Child processes: spawn (argv, explicit environment, working directory, own
// process group, pipes), wait, kill. Every child is reaped: destroying a Child
// that was not waited for kills its process group and reaps it (on a
// background thread when it has not died by then, so the caller never blocks).
// The asynchronous parts (exit wait, graceful kill, pipes as Asio streams) are
// in process_async.hpp.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

// An operating-system error with what was being done.
struct Error {
  int code = 0;          // errno value
  std::string context;   // e.g. "spawn /bin/sh"
  // The system's text, e.g. "No such file or directory (os error 2)".
  std::string message() const;
};

// An owned file descriptor (closed on destruction).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

enum class Stdio {
  Null,     // /dev/null
  Piped,    // a pipe to this process
  Inherit,  // this process's own descriptor
  Socket,   // a connected Unix socket pair (sequenced packets, both ways, descriptors
            // can travel): the child's end as this descriptor, ours as the pipe end
};

enum class EnvMode {
  Inherit,  // this process's environment plus `env`, minus `env_remove`
  Clear,    // exactly `env`
};

struct Command {
  // A path, or a name looked up in the child's PATH (this process's PATH when
  // the child's environment has none). A relative path is taken relative to
  // this process's working directory, not the child's.
  std::string program;
  std::vector<std::string> args;    // argv[1..]
  std::optional<std::string> arg0;  // argv[0]; default: `program`
  EnvMode env_mode = EnvMode::Inherit;
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced, in order
  std::vector<std::string> env_remove;
  std::optional<std::string> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Piped;
  Stdio stderr_mode = Stdio::Inherit;
  // Leader of a new process group (group id = child pid), so the group can be
  // killed as a whole and signals aimed at our group do not reach it.
  bool new_process_group = true;
  // Leader of a new session (and so of a new group), detached from our
  // controlling terminal.
  bool new_session = false;
};

// This program's executable file, as the kernel resolved it (links followed).
std::expected<std::string, Error> own_executable();

// A program installed with this one: `name` in the directory of this
// program's executable file, else in its ../lib/tarnwick; nullopt when
// neither is an executable regular file.
std::optional<std::string> companion(const std::string& name);

// Replaces this process with the companion program `name`, handing on `argv`
// (argv[0] included, so the companion sees the name it was started under)
// and the environment unchanged. Returns only when that failed, with why.
Error exec_companion(const std::string& name, char** argv);

// The raw wait status of a child.
class ExitStatus {
 public:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw() const { return raw_; }
  bool exited() const;              // normal exit
  std::optional<int> code() const;  // exit code (0..255) of a normal exit
  bool signaled() const;
  std::optional<int> signal() const;  // the signal that ended it
  bool success() const { return code() == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  int raw_;
};

class Child {
 public:
  static std::expected<Child, Error> spawn(const Command& cmd);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Not reaped yet: SIGKILL to the group (or the pid) and reap, without blocking.
  ~Child();

  pid_t pid() const { return pid_; }
  // The child's process group id (its pid) when it leads its own group (or
  // session), else 0.
  pid_t pgid() const { return own_group_ ? pid_ : 0; }

  // The parent's ends of the pipes (invalid when not piped or already taken).
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // Reaps the child when it has exited; nullopt while it runs.
  std::expected<std::optional<ExitStatus>, Error> try_wait();
  // Blocks until the child exits (use process::wait() on the io thread).
  std::expected<ExitStatus, Error> wait_blocking();
  std::optional<ExitStatus> status() const { return status_; }
  bool reaped() const { return status_.has_value(); }

  // SIGKILL to the child process only. No-op once reaped.
  std::expected<void, Error> kill();
  // A signal to the child's process group (the pid alone when it has no group
  // of its own). Also used after the leader was reaped, for what it left behind.
  std::expected<void, Error> signal_group(int sig);
  std::expected<void, Error> kill_group() ;  // SIGKILL to the group

  // A descriptor that becomes readable when the child exits (-1 if the kernel
  // offers none).
  int pidfd() const { return pidfd_.get(); }

 private:
  Child() = default;
  void finalize();
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
  Fd stdin_, stdout_, stderr_, pidfd_;
};

// A signal to process group `pgid`; errors (for example ESRCH) are returned.
std::expected<void, Error> signal_group(pid_t pgid, int sig);

// Replaces this process with `cmd.program` (a path: no PATH lookup). Of
// `cmd`, its arguments (and arg0) and environment count; all else stays as
// this process has it: its pid and group, working directory, descriptors
// (those opened close-on-exec end), signal mask and ignored signals (a
// handled one goes back to its default). For a program that stands for
// another, which its caller must not tell apart from that other. Returns
// only when the program could not be started: why.
Error exec_in_place(const Command& cmd);

}  // namespace platform::process
