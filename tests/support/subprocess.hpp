#pragma once
// Runs a program to completion for a test: argv, environment and standard
// input in; exit status, standard output and standard error out. The child
// runs in its own process group, which is killed when the time limit passes.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw_test {

struct RunRequest {
  std::string program;            // a path, or a name looked up in PATH
  std::vector<std::string> args;  // argv[1..]
  // Environment: this process's, plus `env`, minus `env_remove`; or exactly
  // `env` when `clear_env` is set.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  bool clear_env = false;
  std::optional<std::string> cwd;
  std::optional<std::string> stdin_text;  // none: standard input is /dev/null
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
};

struct RunResult {
  std::optional<int> exit_code;  // normal exit
  std::optional<int> signal;     // ended by a signal
  bool timed_out = false;        // the time limit passed and the group was killed
  std::string out;
  std::string err;
  std::string spawn_error;       // set when the program could not be started
};

RunResult run(const RunRequest& request);

// A program started for a test that talks to it while it runs: wait until
// its output shows a line, send it a signal, then wait (bounded) for its end.
// Dropping it kills the process group and reaps the child.
class StartedProcess {
 public:
  // `request.time_limit` bounds the whole life of the process: every wait
  // stops at that deadline, and the group is killed then.
  static StartedProcess start(const RunRequest& request);
  StartedProcess(StartedProcess&&) noexcept;
  StartedProcess& operator=(StartedProcess&&) noexcept;
  ~StartedProcess();

  // Empty when the program started.
  const std::string& spawn_error() const;
  long pid() const;
  // Reads until the output (stdout, or stderr) holds a line containing
  // `text`, or `limit` passes, or the output ends. True when found.
  bool wait_for_line(std::string_view text, std::chrono::milliseconds limit, bool from_stderr = false);
  // Reads the output until `pred` holds or `limit` passes: whether it came.
  // A test that watches something else (a relay, a file) while the program
  // logs must keep reading, or the program blocks on a full pipe.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);
  // The output read so far.
  const std::string& out() const;
  const std::string& err() const;
  // A signal to the process group.
  bool send_signal(int sig);
  // Reads the rest of the output and waits for the exit, at most `limit`;
  // then the group is killed (timed_out) and the child reaped.
  RunResult wait(std::chrono::milliseconds limit);

 private:
  struct State;
  explicit StartedProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tw_test
