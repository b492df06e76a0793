// Shell tool latency: one tw-dev-mcp process serves tools/call requests for
// `true` over its stdin/stdout; each iteration is one request and its answer.
// A second benchmark times only spawning `bash -c true` until it has exited,
// the part of the call that the process itself costs (the rest is the 200 ms
// grace that removes background jobs, the readers and the protocol).
#include "platform/rt/process.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The path is fixed at compile time and points into the build tree, so the server must have been
// built there before this runs.
const std::string kProgram = std::string(TW_BINARY_DIR) + "/src/programs/tw-dev-mcp";

// Owns the server process and the pipe ends to it. The constructor completes the handshake, so a
// constructed object is ready for tools/call. Answers are not matched by id: each request must be
// followed by one read_line before the next.
class Server {
 public:
  Server() {
    platform::process::Command cmd;
    cmd.program = kProgram;
    cmd.stdin_mode = platform::process::Stdio::Piped;
    cmd.stdout_mode = platform::process::Stdio::Piped;
    // Discarded rather than piped, since nobody here would drain it.
    cmd.stderr_mode = platform::process::Stdio::Null;
    auto c = platform::process::Child::spawn(cmd);
    if (!c) throw std::runtime_error("spawn tw-dev-mcp: " + c.error().message());
    child_.emplace(std::move(*c));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    read_line();
    // A notification has no id and gets no answer, so there must be no read_line after it; that
    // call would block.
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  // The order matters: waiting before closing the pipe would hang, with the server still waiting
  // for input.
  ~Server() {
    in_.reset();  // end of input: the server exits
    if (child_) (void)child_->wait_blocking();
  }

  void send(const std::string& line) {
    std::string data = line + "\n";
    std::size_t off = 0;
    // A write to a pipe may accept only part of the data, so it goes on from where the last one
    // stopped.
    while (off < data.size()) {
      ssize_t n = ::write(in_.get(), data.data() + off, data.size() - off);
      if (n <= 0) throw std::runtime_error("write");
      off += static_cast<std::size_t>(n);
    }
  }
  std::string read_line() {
    for (;;) {
      // The buffer is searched before reading, because one read may bring several lines. With
      // "a\nb" buffered, "a" is returned and "b" stays for the next call; reading first could
      // block on a line already here.
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[65536];
      ssize_t n = ::read(out_.get(), tmp, sizeof tmp);
      if (n <= 0) throw std::runtime_error("read");
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  std::optional<platform::process::Child> child_;
  platform::process::Fd in_, out_;
  std::string buf_;
};

// Takes a copy, so sorting leaves the caller's samples in order. {3,1,2} gives 2, {4,1,3,2} gives
// 2.5, and an empty list gives 0 instead of indexing past the end.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

void BM_ShellTrueRoundTrip(benchmark::State& state) {
  Server server;
  std::vector<double> samples;
  // Starts at 1 because the handshake used id 0.
  int id = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                R"(,"method":"tools/call","params":{"name":"shell","arguments":{"command":"true"}}})");
    std::string answer = server.read_line();
    auto t1 = Clock::now();
    // Checked after t1, so the search is not timed. The backslashes are part of the text sought:
    // the tool's result is JSON inside a JSON string, with its quotes escaped.
    if (answer.find(R"(\"exit_code\": 0)") == std::string::npos) state.SkipWithError("unexpected answer");
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    samples.push_back(ms);
    // The library expects seconds here.
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["median_ms"] = median(samples);
  state.counters["over_grace_ms"] = median(samples) - 200.0;
}
// The count is fixed because each call includes the 200 ms grace: 40 calls take about 8 seconds.
BENCHMARK(BM_ShellTrueRoundTrip)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_SpawnBashTrueToExit(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    // Building the command is timed along with the spawn and the wait.
    auto t0 = Clock::now();
    platform::process::Command cmd;
    cmd.program = "bash";
    cmd.args = {"-c", "true"};
    cmd.stdout_mode = platform::process::Stdio::Piped;
    cmd.stderr_mode = platform::process::Stdio::Piped;
    auto c = platform::process::Child::spawn(cmd);
    if (!c) {
      state.SkipWithError("spawn");
      // Leaves the loop at once, since there is no child to wait for.
      break;
    }
    (void)c->wait_blocking();
    auto t1 = Clock::now();
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["median_ms"] = median(samples);
}
BENCHMARK(BM_SpawnBashTrueToExit)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
