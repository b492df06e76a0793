#pragma once
// An ACP client for tests: starts an agent program (normally tw-agent) with
// pipes on its standard input, output and error, writes JSON-RPC lines to
// it and reads its messages one line at a time under a deadline.
//
//   tw_test::AcpDriver agent({.program = path, .env = {...}});
//   auto init = agent.request("initialize", {{"protocolVersion", 2}});
//   // init: the whole reply line, parsed ({"id":1,"jsonrpc":"2.0","result":...})
//   auto sid = agent.request("session/new", {{"cwd", "/tmp"}})->at("result").at("sessionId");
//   agent.notify("session/cancel", {{"sessionId", sid}});
//   auto status = agent.finish();  // closes stdin, waits for the exit
//
// Everything the agent writes while the driver waits for a reply (updates,
// its own requests) is kept in order and can be taken with `take_seen()`.
// Permission requests ("session/request_permission") are answered at once
// by the policy in force (and still kept), unless it is Manual.
//
// The agent leads its own process group; the destructor kills the group.
// Standard error is collected as it comes, so a chatty agent never blocks.
// No call waits longer than its deadline. Not thread-safe.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw_test {

struct AcpDriverOptions {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  // The agent's environment: exactly `env` when `clear_env`, else this
  // process's plus `env`.
  std::vector<std::pair<std::string, std::string>> env;
  bool clear_env = true;
  std::optional<std::string> cwd;
  // Deadline of the calls that take none.
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};
};

enum class PermissionPolicy {
  Manual,      // not answered: the test answers with `respond`
  AllowOnce,   // {"outcome":{"outcome":"selected","optionId":"allow_once"}}
  RejectOnce,  // {"outcome":{"outcome":"selected","optionId":"reject_once"}}
  Cancelled,   // {"outcome":{"outcome":"cancelled"}}
};

class AcpDriver {
 public:
  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit AcpDriver(AcpDriverOptions options);
  ~AcpDriver();
  AcpDriver(const AcpDriver&) = delete;
  AcpDriver& operator=(const AcpDriver&) = delete;

  // Writes `line` and a line feed (false when the agent no longer reads).
  bool write_line(std::string_view line);
  // Writes a request with the next integer id (1, 2, ...) and returns the id.
  std::int64_t send_request(std::string_view method, const nlohmann::json& params);
  bool notify(std::string_view method, const nlohmann::json& params);
  // Answers a request of the agent with a result.
  bool respond(const nlohmann::json& id, const nlohmann::json& result);

  // The next message the agent writes, or nothing when its output ended, a
  // line is not JSON, or the deadline passed (timed_out() tells which).
  std::optional<nlohmann::json> read(std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // Reads until the reply whose id is `id` and returns it; everything read
  // before it is kept for take_seen().
  std::optional<nlohmann::json> wait_reply(std::int64_t id,
                                           std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // send_request then wait_reply.
  std::optional<nlohmann::json> request(std::string_view method, const nlohmann::json& params,
                                        std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // The messages kept by wait_reply since the last call, oldest first.
  std::vector<nlohmann::json> take_seen();

  void set_permission_policy(PermissionPolicy policy);
  bool timed_out() const;

  // Closes the agent's standard input (it sees end of input).
  void close_input();
  // Closes the input, keeps reading (kept for take_seen()) and waits for the
  // exit: the exit code, or nothing when it was killed by a signal or did
  // not exit before the deadline (then the group is killed).
  std::optional<int> finish(std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // What the agent wrote to its standard error so far.
  const std::string& stderr_text();
  int pid() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw_test
