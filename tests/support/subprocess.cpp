#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.hpp"

namespace tw_test {

namespace proc = platform::process;

RunResult run(const RunRequest& request) {
  RunResult result;
  proc::Command cmd;
  cmd.program = request.program;
  cmd.args = request.args;
  cmd.env_mode = request.clear_env ? proc::EnvMode::Clear : proc::EnvMode::Inherit;
  cmd.env = request.env;
  cmd.env_remove = request.env_remove;
  cmd.cwd = request.cwd;
  cmd.stdin_mode = request.stdin_text ? proc::Stdio::Piped : proc::Stdio::Null;
  cmd.stdout_mode = proc::Stdio::Piped;
  cmd.stderr_mode = proc::Stdio::Piped;
  cmd.new_process_group = true;

  auto child = proc::Child::spawn(cmd);
  if (!child) {
    result.spawn_error = child.error().message();
    return result;
  }
  proc::Fd in = child->take_stdin();
  proc::Fd out = child->take_stdout();
  proc::Fd err = child->take_stderr();
  std::string_view pending = request.stdin_text ? std::string_view(*request.stdin_text) : std::string_view();
  if (in.valid() && pending.empty()) in.reset();
  for (const proc::Fd* fd : {&in, &out, &err})
    if (fd->valid()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + request.time_limit;
  // A child that exits without reading its input must not kill us through
  // SIGPIPE (children get default dispositions back from the spawner).
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  char buffer[65536];
  while (out.valid() || err.valid() || in.valid()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.valid()) { fds[n] = {out.get(), POLLIN, 0}; out_i = n++; }
    if (err.valid()) { fds[n] = {err.get(), POLLIN, 0}; err_i = n++; }
    if (in.valid()) { fds[n] = {in.get(), POLLOUT, 0}; in_i = n++; }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, proc::Fd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got > 0) sink.append(buffer, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    };
    drain(out_i, out, result.out);
    drain(err_i, err, result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = ::write(in.get(), pending.data(), pending.size());
      if (put > 0) pending.remove_prefix(static_cast<std::size_t>(put));
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || pending.empty()) in.reset();
    }
  }
  in.reset();
  if (!result.timed_out) {
    // Pipes are closed; the child may still run (e.g. it closed its outputs).
    for (;;) {
      auto st = child->try_wait();
      if (!st || *st) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  }
  if (result.timed_out) (void)child->kill_group();
  auto status = child->status() ? std::expected<proc::ExitStatus, proc::Error>(*child->status()) : child->wait_blocking();
  if (status) {
    result.exit_code = status->code();
    result.signal = status->signal();
  }
  return result;
}

}  // namespace tw_test
