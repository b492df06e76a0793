#pragma once
// Runs a program to completion for a test: argv, environment and standard
// input in; exit status, standard output and standard error out. The child
// runs in its own process group, which is killed when the time limit passes.
#include <chrono>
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

}  // namespace tw_test
