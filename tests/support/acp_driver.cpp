/*
 * Runs a child process and talks to it over three non-blocking pipes, with no reader thread behind
 * it. Incoming bytes are read only in pump, which polls, collects output and error text, and has
 * take_lines cut whole lines into the pending queue. Calls that need a message go through next,
 * which pumps until the queue has one; wait_reply puts what it skips into seen. A write into a
 * full pipe pumps too, so messages can be queued during a write. finish closes the input first,
 * then drains both pipes before it asks for the exit status.
 */
#include "support/acp_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <stdexcept>

#include "platform/rt/process.hpp"

namespace tw_test {

namespace proc = platform::process;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct AcpDriver::Impl {
  AcpDriverOptions options;
  std::optional<proc::Child> child;
  proc::Fd in, out, err;
  std::string out_buffer;  // bytes after the last complete line
  std::string err_text;
  std::deque<json> pending;  // complete messages not yet returned by read
  std::vector<json> seen;
  std::int64_t next_id = 1;
  PermissionPolicy policy = PermissionPolicy::AllowOnce;
  bool timed_out = false;

  std::chrono::milliseconds or_default(std::optional<std::chrono::milliseconds> d) const {
    return d ? *d : options.deadline;
  }

  bool write_all(std::string_view data) {
    if (!in.valid()) return false;
    const auto deadline = Clock::now() + options.deadline;
    while (!data.empty()) {
      const ssize_t put = ::write(in.get(), data.data(), data.size());
      if (put > 0) {
        data.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EAGAIN) {
        // The agent is not reading: keep its output flowing while waiting.
        if (Clock::now() >= deadline) return false;
        // POLLOUT ends the wait as soon as the pipe has room; the 50 ms cap brings the loop back
        // to the deadline check while it stays full.
        pump(std::chrono::milliseconds(50), POLLOUT);
        continue;
      }
      in.reset();
      return false;
    }
    return true;
  }

  // Splits complete lines off the output buffer into `pending`, answering
  // permission requests by policy. A line that is not JSON becomes null.
  void take_lines() {
    // With {"id":1}, a line feed and {"id" in the buffer, the line feed is at 8, start becomes 9,
    // and the erase after the loop leaves {"id" until the rest arrives.
    std::size_t start = 0;
    for (std::size_t nl; (nl = out_buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(out_buffer.data() + start, nl - start);
      json message = json::parse(line, nullptr, false);
      // The null keeps the bad line's place in the queue, so next reports it in order, after the
      // messages before it.
      if (message.is_discarded()) message = nullptr;
      answer_permission(message);
      pending.push_back(std::move(message));
    }
    out_buffer.erase(0, start);
  }

  // Runs when a line is split off, not when the test reads it, so the agent gets its answer even
  // while the test waits for another message. A message without an id expects no reply.
  void answer_permission(const json& message) {
    if (policy == PermissionPolicy::Manual || !message.is_object()) return;
    auto method = message.find("method");
    if (method == message.end() || *method != "session/request_permission" || !message.contains("id")) return;
    json outcome;
    switch (policy) {
      case PermissionPolicy::AllowOnce: outcome = {{"outcome", "selected"}, {"optionId", "allow_once"}}; break;
      case PermissionPolicy::RejectOnce: outcome = {{"outcome", "selected"}, {"optionId", "reject_once"}}; break;
      default: outcome = {{"outcome", "cancelled"}}; break;
    }
    json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", {{"outcome", outcome}}}};
    write_all(reply.dump() + "\n");
  }

  // Waits at most `wait` for output (or for `in_events` on the input) and
  // reads what is there. False when there is nothing left to wait for.
  bool pump(std::chrono::milliseconds wait, short in_events = 0) {
    pollfd fds[3];
    // Closed pipes are left out of fds, so the slots shift: with out closed, err takes slot 0 and
    // out_i stays -1, which makes drain skip it.
    int n = 0, out_i = -1, err_i = -1;
    if (out.valid()) { fds[n] = {out.get(), POLLIN, 0}; out_i = n++; }
    if (err.valid()) { fds[n] = {err.get(), POLLIN, 0}; err_i = n++; }
    if (in_events != 0 && in.valid()) fds[n++] = {in.get(), in_events, 0};
    if (n == 0) return false;
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count()));
    if (ready <= 0) return ready == 0 || errno == EINTR;
    char buffer[65536];
    auto drain = [&](int i, proc::Fd& fd, std::string& sink) {
      // A hang-up can come with bytes still in the pipe, so it is read like data, and the
      // descriptor is closed only when read returns 0 or a real error. Left open at end of file,
      // it would make each later poll return at once.
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_i, out, out_buffer);
    drain(err_i, err, err_text);
    take_lines();
    return true;
  }

  std::optional<json> next(std::chrono::milliseconds limit) {
    timed_out = false;
    const auto deadline = Clock::now() + limit;
    // The queue is checked before the deadline, so a message that is already queued is returned
    // even with a limit of 0.
    while (pending.empty()) {
      if (!out.valid()) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        return std::nullopt;
      }
      pump(std::min(left, std::chrono::milliseconds(1000)));
    }
    json message = std::move(pending.front());
    pending.pop_front();
    if (message.is_null()) return std::nullopt;
    return message;
  }
};

AcpDriver::AcpDriver(AcpDriverOptions options) : impl_(std::make_unique<Impl>()) {
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);  // an agent that stops reading must not kill the test
    return true;
  }();
  (void)sigpipe_ignored;
  Impl& im = *impl_;
  im.options = std::move(options);
  proc::Command cmd;
  cmd.program = im.options.program;
  cmd.args = im.options.args;
  cmd.env_mode = im.options.clear_env ? proc::EnvMode::Clear : proc::EnvMode::Inherit;
  cmd.env = im.options.env;
  cmd.cwd = im.options.cwd;
  cmd.stdin_mode = proc::Stdio::Piped;
  cmd.stdout_mode = proc::Stdio::Piped;
  cmd.stderr_mode = proc::Stdio::Piped;
  cmd.new_process_group = true;
  auto child = proc::Child::spawn(cmd);
  if (!child) throw std::runtime_error("acp driver: cannot start " + im.options.program + ": " + child.error().message());
  im.child.emplace(std::move(*child));
  im.in = im.child->take_stdin();
  im.out = im.child->take_stdout();
  im.err = im.child->take_stderr();
  // A blocking write could leave driver and agent each waiting for the other to empty a full pipe.
  // With O_NONBLOCK, write_all sees EAGAIN and turns to reading.
  for (const proc::Fd* fd : {&im.in, &im.out, &im.err}) {
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
}

// Once the child is reaped, its process id may belong to another process, so the group is
// signalled only before that.
AcpDriver::~AcpDriver() {
  if (impl_->child && !impl_->child->reaped()) (void)impl_->child->kill_group();
}

bool AcpDriver::write_line(std::string_view line) {
  std::string frame(line);
  frame += '\n';
  return impl_->write_all(frame);
}

std::int64_t AcpDriver::send_request(std::string_view method, const json& params) {
  const std::int64_t id = impl_->next_id++;
  write_line(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}, {"params", params}}.dump());
  return id;
}

bool AcpDriver::notify(std::string_view method, const json& params) {
  return write_line(json{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}}.dump());
}

bool AcpDriver::respond(const json& id, const json& result) {
  return write_line(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump());
}

std::optional<json> AcpDriver::read(std::optional<std::chrono::milliseconds> deadline) {
  return impl_->next(impl_->or_default(deadline));
}

std::optional<json> AcpDriver::wait_reply(std::int64_t id, std::optional<std::chrono::milliseconds> deadline) {
  const auto until = Clock::now() + impl_->or_default(deadline);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto message = impl_->next(std::max(left, std::chrono::milliseconds(0)));
    if (!message) return std::nullopt;
    // The agent numbers its own requests, so one of them may carry the same id; having a method
    // tells it from a reply. Replies to other ids go to seen, which is not searched here: wait for
    // ids in the order the agent answers them.
    const bool reply = message->is_object() && !message->contains("method") && message->value("id", json()) == json(id);
    if (reply) return message;
    impl_->seen.push_back(std::move(*message));
  }
}

std::optional<json> AcpDriver::request(std::string_view method, const json& params,
                                       std::optional<std::chrono::milliseconds> deadline) {
  return wait_reply(send_request(method, params), deadline);
}

std::vector<json> AcpDriver::take_seen() { return std::exchange(impl_->seen, {}); }

// Applies to lines split off from now on; requests already in the queue were handled under the
// earlier policy.
void AcpDriver::set_permission_policy(PermissionPolicy policy) { impl_->policy = policy; }

bool AcpDriver::timed_out() const { return impl_->timed_out; }

void AcpDriver::close_input() { impl_->in.reset(); }

std::optional<int> AcpDriver::finish(std::optional<std::chrono::milliseconds> deadline) {
  Impl& im = *impl_;
  close_input();
  const auto until = Clock::now() + im.or_default(deadline);
  while (Clock::now() < until) {
    while (!im.pending.empty()) {
      if (!im.pending.front().is_null()) im.seen.push_back(std::move(im.pending.front()));
      im.pending.pop_front();
    }
    // End of file comes only when every holder of the write end has closed it, so a process the
    // agent left behind with these pipes open keeps this loop going until the deadline.
    if (im.out.valid() || im.err.valid()) {
      im.pump(std::chrono::milliseconds(100));
      continue;
    }
    auto status = im.child->try_wait();
    if (!status) break;
    if (*status) return (*status)->code();
    ::poll(nullptr, 0, 10);  // its pipes are closed; the exit is near
  }
  im.timed_out = true;
  (void)im.child->kill_group();
  return std::nullopt;
}

// Polls without waiting. The same pump can also queue messages and answer permission requests. The
// reference is to the driver's own string, which grows with later calls.
const std::string& AcpDriver::stderr_text() {
  impl_->pump(std::chrono::milliseconds(0));
  return impl_->err_text;
}

int AcpDriver::pid() const { return impl_->child->pid(); }

}  // namespace tw_test
