/*
 * Runs a child process with its standard streams on pipes and gathers its output, exit status and
 * any time-out. After start has spawned the child, pump is the one loop that moves data: waiting
 * for a line or a condition runs it for a while, and wait runs it through finish, which also reaps
 * the child. Output accumulates in the shared State, so text that arrived during one call can
 * still be found by a later one. The deadline set at start caps every wait.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "platform/rt/process.hpp"

namespace tw_test {

namespace proc = platform::process;
using Clock = std::chrono::steady_clock;

struct StartedProcess::State {
  std::optional<proc::Child> child;
  proc::Fd in, out, err;
  // The pipe may take the input in parts; input_written marks how much of it has gone.
  std::string pending_input;
  std::size_t input_written = 0;
  Clock::time_point deadline;
  RunResult result;

  // Moves data through the pipes until `done` holds, every pipe is closed or
  // `until` passes. False only when `until` passed first.
  bool pump(Clock::time_point until, const std::function<bool()>& done) {
    char buffer[65536];
    while (out.valid() || err.valid() || in.valid()) {
      if (done && done()) return true;
      // Rounds down to whole milliseconds, so a remainder under 1 ms counts as passed.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[3];
      int n = 0;
      int out_i = -1, err_i = -1, in_i = -1;
      if (out.valid()) { fds[n] = {out.get(), POLLIN, 0}; out_i = n++; }
      if (err.valid()) { fds[n] = {err.get(), POLLIN, 0}; err_i = n++; }
      if (in.valid()) { fds[n] = {in.get(), POLLOUT, 0}; in_i = n++; }
      // Waits at most a second at a time, so done is asked again even when the pipes are quiet.
      const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Reads one buffer per round, so no stream starves the others. A hang-up still leads to a
      // read because bytes may remain in the pipe; only a zero read or a real error closes it.
      auto drain = [&](int idx, proc::Fd& fd, std::string& sink) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) sink.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
      };
      drain(out_i, out, result.out);
      drain(err_i, err, result.err);
      if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        std::string_view rest = std::string_view(pending_input).substr(input_written);
        const ssize_t put = ::write(in.get(), rest.data(), rest.size());
        if (put > 0) input_written += static_cast<std::size_t>(put);
        // Closing the pipe after the last byte is what gives the child its end of input. A child
        // that closed its end makes the write fail, and the remaining input is dropped.
        if ((put < 0 && errno != EINTR && errno != EAGAIN) || input_written == pending_input.size()) in.reset();
      }
    }
    return !done || done();
  }

  // Drains the pipes, waits for the exit, and on a time-out kills the group first. Output gathered
  // before a time-out stays in the result.
  RunResult finish(Clock::time_point until) {
    if (until > deadline) until = deadline;
    if (!pump(until, nullptr)) result.timed_out = true;
    in.reset();
    if (!result.timed_out) {
      // Pipes are closed; the child may still run (e.g. it closed its outputs).
      for (;;) {
        auto st = child->try_wait();
        if (!st || *st) break;
        if (Clock::now() >= until) {
          result.timed_out = true;
          break;
        }
        ::usleep(2000);
      }
    }
    // The kill must come before the blocking wait, which could otherwise hang on a child that is
    // still running.
    if (result.timed_out) (void)child->kill_group();
    // try_wait may already have reaped the child, so a recorded status is used before waiting
    // again.
    auto status = child->status() ? std::expected<proc::ExitStatus, proc::Error>(*child->status()) : child->wait_blocking();
    if (status) {
      result.exit_code = status->code();
      result.signal = status->signal();
    }
    out.reset();
    err.reset();
    return result;
  }
};

StartedProcess::StartedProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&&) noexcept = default;

// Leaves nothing running when a test returns early. A moved-from object, a failed spawn and a
// reaped child have nothing to stop.
StartedProcess::~StartedProcess() {
  if (!state_ || !state_->child || state_->child->reaped()) return;
  (void)state_->child->kill_group();
  (void)state_->child->wait_blocking();
}

// A failed spawn still returns an object, with spawn_error set and no child; the other methods
// check for that.
StartedProcess StartedProcess::start(const RunRequest& request) {
  auto state = std::make_unique<State>();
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
  // A group of its own lets signals and the time-out kill reach processes the child starts too,
  // without touching the test itself.
  cmd.new_process_group = true;

  // A child that exits without reading its input must not kill us through
  // SIGPIPE (children get default dispositions back from the spawner).
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  auto child = proc::Child::spawn(cmd);
  if (!child) {
    state->result.spawn_error = child.error().message();
    return StartedProcess(std::move(state));
  }
  state->in = child->take_stdin();
  state->out = child->take_stdout();
  state->err = child->take_stderr();
  state->child = std::move(*child);
  if (request.stdin_text) state->pending_input = *request.stdin_text;
  // pump closes stdin only after a write attempt, so empty input is ended here at once.
  if (state->in.valid() && state->pending_input.empty()) state->in.reset();
  // Poll promises room for some bytes, not for all the input. A blocking write could stall here
  // while the child stalls on a full output pipe that nobody reads.
  for (const proc::Fd* fd : {&state->in, &state->out, &state->err})
    if (fd->valid()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  state->deadline = Clock::now() + request.time_limit;
  return StartedProcess(std::move(state));
}

const std::string& StartedProcess::spawn_error() const { return state_->result.spawn_error; }
long StartedProcess::pid() const { return state_->child ? state_->child->pid() : -1; }
const std::string& StartedProcess::out() const { return state_->result.out; }
const std::string& StartedProcess::err() const { return state_->result.err; }

// Searches everything received so far, so a line that came before the call counts. For "ready",
// the output "ready" alone does not match, but "ready" followed by a newline does.
bool StartedProcess::wait_for_line(std::string_view text, std::chrono::milliseconds limit, bool from_stderr) {
  if (!state_->child) return false;
  const std::string& sink = from_stderr ? state_->result.err : state_->result.out;
  // A line is complete once its newline arrived.
  auto found = [&] {
    std::size_t at = 0;
    while ((at = sink.find(text, at)) != std::string::npos) {
      if (sink.find('\n', at + text.size()) != std::string::npos) return true;
      ++at;
    }
    return false;
  };
  const auto until = std::min(state_->deadline, Clock::now() + limit);
  // pump asks found before it looks at the clock, so a line already received succeeds even with a
  // zero limit.
  return state_->pump(until, found) && found();
}

bool StartedProcess::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::min(state_ ? state_->deadline : Clock::now(), Clock::now() + limit);
  for (;;) {
    if (pred()) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    // The condition is outside the pipes: look at it again every 20 ms.
    const auto step = std::min(until, now + std::chrono::milliseconds(20));
    // Keeps the pipes drained so the child does not block on output while the condition is
    // pending. With every pipe closed pump would return at once, so the thread sleeps instead of
    // spinning.
    if (state_ && state_->child && (state_->out.valid() || state_->err.valid() || state_->in.valid()))
      (void)state_->pump(step, nullptr);
    else
      std::this_thread::sleep_until(step);
  }
}

bool StartedProcess::send_signal(int sig) {
  // Once the child is reaped its id may be reused, so no signal is sent.
  if (!state_->child || state_->child->reaped()) return false;
  return state_->child->signal_group(sig).has_value();
}

RunResult StartedProcess::wait(std::chrono::milliseconds limit) {
  if (!state_->child) return state_->result;
  return state_->finish(Clock::now() + limit);
}

RunResult run(const RunRequest& request) {
  return StartedProcess::start(request).wait(request.time_limit);
}

}  // namespace tw_test
