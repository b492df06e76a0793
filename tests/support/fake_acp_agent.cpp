// tw-fake-acp-agent: a scripted ACP agent for tests.
//
//   tw-fake-acp-agent SCRIPT.json      (or TW_FAKE_ACP_SCRIPT=SCRIPT.json)
//
// Speaks newline-delimited JSON-RPC on stdin/stdout and does what the script
// says. The script is one JSON object:
//
//   "initialize":   result of initialize (default {"protocolVersion":1,"agentInfo":{"name":"fake-agent"}})
//   "session_new":  result of session/new (default {"sessionId":"sess-1"})
//   "numbered_sessions": true: each session/new answered by default gets the
//                   id "sess-N" (N from 1) in that result; "pid": the id
//                   "sess-<our pid>-N", unique across a pool's agents
//   "max_sessions": n: session/new answered by default is refused, as
//                   tw-agent does, with {"code":-32602,"message":"session/new:
//                   max sessions reached"} while n sessions are open (opened
//                   and not closed by session/close)
//   "methods":      {method: action or [actions]}; a list is used one entry
//                   per call, its last entry repeating. session/prompt
//                   defaults to {"result":{"stopReason":"end_turn"}},
//                   session/close to {"result":{}} (the session is no longer
//                   open, known or not), other requests without an entry get
//                   -32601.
//   "on_start":     steps run before stdin is read
//   "log_input":    file that gets every received line (appended, flushed)
//   "log_answers":  true: the answers to the client's requests go to that
//                   file too, in the order sent
//   "steering":     true: _session/steering is answered {"outcome":"injected"}
//                   while a session/prompt is unanswered (cancelled or not),
//                   else with the error -32603 "no turn in progress"
//   "prompt_stamps": file that gets, for each session/prompt request, the
//                   moment it was read as one line of CLOCK_MONOTONIC
//                   nanoseconds (appended, flushed), so another process on
//                   the same clock can time the road to the agent
//   "dump_env":     file that gets the environment as one JSON object
//   "grandchild":   file that gets the pid of a child left sleeping in our
//                   process group
//   "pid_dir":      directory that gets an empty file named after our pid
//                   (and one for the grandchild)
//
// An action is an object: "steps" run first, then "delay_ms", then the answer:
// "result": value | "error": object | "silent": true (no answer) |
// "exit": code (exit without answering).
//
// Steps (objects; one key says what to do):
//   {"send": value}             one JSON line
//   {"raw": text}               bytes as given, no line end added
//   {"line": text}              text plus "\n" (garbage, blank lines)
//   {"long_line": n}            n bytes of "x" plus "\n"
//   {"stderr": text}            text as given on stderr (no line end added)
//   {"stderr_lines": {"n": n, "text": text}}
//                               text plus "\n", n times, on stderr
//   {"update": value}           session/update notification for the current session
//   {"updates": {"n": n, "per_second": r, "update": value}}
//                               n such notifications, r a second (0: at once);
//                               every "{i}" in `value`'s strings becomes the
//                               notification's number
//   {"sleep_ms": n}
//   {"request": value, "await": true}
//                               a request to the client (id assigned as
//                               "agent-N" unless the value has one); with
//                               "await", the client's answer is waited for
//                               while other lines are served
//   {"await": method}           serve input until a message of that method
//                               arrives (a request is then answered as usual);
//                               with "within_ms": n, at most n ms: the
//                               action's "result_if_awaited" then answers in
//                               place of "result" when the message came
//   {"serve_ms": n}             serve input (answering requests) for n ms
//   {"stop_reading": true}      never read stdin again (sleeps until killed)
//   {"close_stdout": true}      close stdout and keep running
//   {"exit": code}
//   {"nth": {"counter": file, "n": n, "then": [steps]}}
//                               counts runs of this step in `file`; the n-th
//                               run also runs `then` (pools start their agents
//                               one after another, so this singles one out)
//   {"ticks": {"method": name, "n": n, "every_ms": m}}
//                               n notifications of `method`, one every m ms,
//                               each with params {"tick": i, "pid": our pid,
//                               "monotonicNs": the CLOCK_MONOTONIC nanoseconds
//                               when it was written, as a string}
//   {"wait_for_file": path}     sleeps until `path` exists
//   {"stamp": path}             appends the CLOCK_MONOTONIC nanoseconds of now
//                               as one line to `path` (times a run of steps)
//   {"background": [steps]}     runs the steps on a thread of their own while
//                               this one goes on (steps that write, sleep or
//                               wait for a file; stdout lines do not mix)
//
// "cancelled after session/cancel": an action whose steps include
// {"await":"session/cancel"} followed by the result {"stopReason":"cancelled"}.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

json g_script;
std::map<std::string, std::size_t> g_calls;
std::string g_session = "sess-1";
std::string g_input;  // unread bytes of stdin
bool g_stdin_eof = false;
int g_next_request = 0;
std::set<std::string> g_open_sessions;
int g_sessions_made = 0;
// Where the running action notes whether its last await got its message
// (requests answered meanwhile note theirs in their own place).
bool* g_awaited = nullptr;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;
bool g_read_timed_out = false;
bool g_prompt_open = false;

void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);  // the client went away
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Background steps write from threads of their own: one line at a time on stdout.
std::mutex g_stdout_lock;

void write_all(std::string_view data) {
  std::lock_guard lock(g_stdout_lock);
  write_fd(1, data);
}

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void run_ticks(const json& ticks) {
  const std::string method = ticks["method"].get<std::string>();
  const auto every = std::chrono::milliseconds(ticks["every_ms"].get<int>());
  auto next = std::chrono::steady_clock::now();
  for (int i = 0, n = ticks["n"].get<int>(); i < n; ++i) {
    std::this_thread::sleep_until(next);
    next += every;
    const json params = {{"tick", i}, {"pid", ::getpid()}, {"monotonicNs", std::to_string(monotonic_ns())}};
    write_all(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump() + "\n");
  }
}

void send(const json& message) { write_all(message.dump() + "\n"); }

void run_updates(const json& updates) {
  const json message = {{"jsonrpc", "2.0"},
                        {"method", "session/update"},
                        {"params", {{"sessionId", g_session}, {"update", updates["update"]}}}};
  const std::string text = message.dump() + "\n";
  const double per_second = updates.value("per_second", 0.0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0, n = updates["n"].get<int>(); i < n; ++i) {
    if (per_second > 0)
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(i / per_second)));
    std::string line;
    std::size_t at = 0;
    for (std::size_t mark; (mark = text.find("{i}", at)) != std::string::npos; at = mark + 3) {
      line.append(text, at, mark - at);
      line += std::to_string(i);
    }
    line.append(text, at);
    write_all(line);
  }
}

// Agents of one pool may share the file: each line goes out in one append,
// so lines of several agents never interleave (a stream's buffer would cut
// a long prompt into several writes).
void log_line(const std::string& line) {
  if (!g_script.contains("log_input")) return;
  const int fd = ::open(g_script["log_input"].get<std::string>().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_fd(fd, line + "\n");
  ::close(fd);
}

// The next input line, nullopt at end of input or, with a deadline, when
// it passes first (g_read_timed_out then tells).
std::optional<std::string> read_line(Deadline deadline = std::nullopt) {
  g_read_timed_out = false;
  for (;;) {
    auto nl = g_input.find('\n');
    if (nl != std::string::npos) {
      std::string line = g_input.substr(0, nl);
      g_input.erase(0, nl + 1);
      return line;
    }
    if (g_stdin_eof) return std::nullopt;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd in{0, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) == 0) {
        g_read_timed_out = true;
        return std::nullopt;
      }
    }
    char buf[65536];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_stdin_eof = true;
      if (!g_input.empty()) {
        std::string line = std::move(g_input);
        g_input.clear();
        return line;
      }
      return std::nullopt;
    }
    g_input.append(buf, static_cast<std::size_t>(n));
  }
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

void run_steps(const json& steps);

json action_for(const std::string& method) {
  const json& methods = g_script.value("methods", json::object());
  auto it = methods.find(method);
  if (it == methods.end()) return nullptr;
  if (!it->is_array()) return *it;
  if (it->empty()) return nullptr;
  std::size_t n = g_calls[method]++;
  return (*it)[std::min(n, it->size() - 1)];
}

// Answers one request of the client.
void answer(const json& request) {
  const std::string method = request.value("method", "");
  const json id = request["id"];
  json action = action_for(method);
  if (action.is_null()) {
    if (method == "initialize") {
      action = {{"result", g_script.value("initialize", json{{"protocolVersion", 1},
                                                               {"agentInfo", {{"name", "fake-agent"}}}})}};
    } else if (method == "session/new") {
      json result = g_script.value("session_new", json{{"sessionId", "sess-1"}});
      const json numbered = g_script.value("numbered_sessions", json(false));
      if (numbered == true) result["sessionId"] = "sess-" + std::to_string(g_sessions_made + 1);
      if (numbered == "pid")
        result["sessionId"] = "sess-" + std::to_string(::getpid()) + "-" + std::to_string(g_sessions_made + 1);
      const int cap = g_script.value("max_sessions", -1);
      if (cap >= 0 && static_cast<int>(g_open_sessions.size()) >= cap) {
        action = {{"error", {{"code", -32602}, {"message", "session/new: max sessions reached"}}}};
      } else {
        ++g_sessions_made;
        action = {{"result", result}};
      }
    } else if (method == "session/close") {
      action = {{"result", json::object()}};
    } else if (method == "session/prompt") {
      action = {{"result", {{"stopReason", "end_turn"}}}};
    } else if (method == "_session/steering" && g_script.value("steering", false)) {
      if (g_prompt_open) {
        action = {{"result", {{"outcome", "injected"}}}};
      } else {
        action = {{"error", {{"code", -32603}, {"message", "no turn in progress"}}}};
      }
    } else {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
      return;
    }
  }
  if (method == "session/new" && action.contains("result") && action["result"].contains("sessionId")) {
    g_session = action["result"]["sessionId"].get<std::string>();
    g_open_sessions.insert(g_session);
  }
  if (method == "session/close" && !action.contains("error") && request.contains("params")) {
    g_open_sessions.erase(request["params"].value("sessionId", ""));
  }
  if (method == "session/prompt" && request.contains("params")) {
    g_session = request["params"].value("sessionId", g_session);
  }
  bool awaited = false;
  bool* outer = std::exchange(g_awaited, &awaited);
  if (method == "session/prompt") g_prompt_open = true;
  if (action.contains("steps")) run_steps(action["steps"]);
  g_awaited = outer;
  if (action.contains("delay_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(action["delay_ms"].get<int>()));
  }
  if (action.contains("exit")) std::exit(action["exit"].get<int>());
  if (action.value("silent", false)) return;
  json reply = {{"jsonrpc", "2.0"}, {"id", id}};
  if (action.contains("error")) {
    reply["error"] = action["error"];
  } else if (awaited && action.contains("result_if_awaited")) {
    reply["result"] = action["result_if_awaited"];
  } else {
    reply["result"] = action.value("result", json(nullptr));
  }
  if (g_script.value("log_answers", false)) log_line(reply.dump());
  send(reply);
  if (method == "session/prompt") g_prompt_open = false;
}

void stamp_prompt() {
  if (!g_script.contains("prompt_stamps")) return;
  std::ofstream(g_script["prompt_stamps"].get<std::string>(), std::ios::app) << monotonic_ns() << "\n" << std::flush;
}

// Reads and serves input until `stop` accepts a message; false at end of
// input or when the deadline passes first.
template <typename Stop>
bool serve_until(Stop stop, Deadline deadline = std::nullopt) {
  for (;;) {
    auto line = read_line(deadline);
    if (!line) return false;
    json message = json::parse(*line, nullptr, false);
    if (message.is_object() && message.contains("id")) {
      auto method = message.find("method");
      if (method != message.end() && *method == "session/prompt") stamp_prompt();
    }
    log_line(*line);
    if (message.is_discarded() || !message.is_object()) continue;
    if (stop(message)) return true;
    if (message.contains("method") && message.contains("id")) answer(message);
  }
}

void run_step(const json& step) {
  if (step.contains("send")) {
    send(step["send"]);
  } else if (step.contains("raw")) {
    write_all(step["raw"].get<std::string>());
  } else if (step.contains("line")) {
    write_all(step["line"].get<std::string>() + "\n");
  } else if (step.contains("long_line")) {
    write_all(std::string(step["long_line"].get<std::size_t>(), 'x') + "\n");
  } else if (step.contains("update")) {
    send({{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params", {{"sessionId", g_session}, {"update", step["update"]}}}});
  } else if (step.contains("updates")) {
    run_updates(step["updates"]);
  } else if (step.contains("stderr")) {
    write_fd(2, step["stderr"].get<std::string>());
  } else if (step.contains("stderr_lines")) {
    const std::string line = step["stderr_lines"]["text"].get<std::string>() + "\n";
    for (int i = 0, n = step["stderr_lines"]["n"].get<int>(); i < n; ++i) write_fd(2, line);
  } else if (step.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
  } else if (step.contains("request")) {
    json request = step["request"];
    request["jsonrpc"] = "2.0";
    if (!request.contains("id")) request["id"] = "agent-" + std::to_string(g_next_request++);
    send(request);
    if (step.value("await", false)) {
      const json id = request["id"];
      serve_until([&](const json& m) { return !m.contains("method") && m.contains("id") && m["id"] == id; });
    }
  } else if (step.contains("await")) {
    const std::string method = step["await"].get<std::string>();
    json awaited;
    Deadline deadline;
    if (step.contains("within_ms"))
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(step["within_ms"].get<int>());
    const bool came = serve_until(
        [&](const json& m) {
          if (m.value("method", "") != method) return false;
          awaited = m;
          return true;
        },
        deadline);
    if (g_awaited) *g_awaited = came;
    // An awaited request is answered like any other.
    if (awaited.contains("id")) answer(awaited);
  } else if (step.contains("serve_ms")) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step["serve_ms"].get<int>());
    serve_until([](const json&) { return false; }, until);
  } else if (step.contains("stop_reading")) {
    sleep_forever();
  } else if (step.contains("close_stdout")) {
    ::close(1);
  } else if (step.contains("exit")) {
    std::exit(step["exit"].get<int>());
  } else if (step.contains("nth")) {
    const json& nth = step["nth"];
    const std::string counter = nth["counter"].get<std::string>();
    int count = 0;
    std::ifstream(counter) >> count;
    std::ofstream(counter) << ++count;
    if (count == nth["n"].get<int>()) run_steps(nth.value("then", json::array()));
  } else if (step.contains("ticks")) {
    run_ticks(step["ticks"]);
  } else if (step.contains("stamp")) {
    std::ofstream(step["stamp"].get<std::string>(), std::ios::app) << monotonic_ns() << "\n" << std::flush;
  } else if (step.contains("wait_for_file")) {
    const std::string path = step["wait_for_file"].get<std::string>();
    while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } else if (step.contains("background")) {
    std::thread([steps = step["background"]] { run_steps(steps); }).detach();
  }
}

void run_steps(const json& steps) {
  for (const json& step : steps) run_step(step);
}

void dump_env(const std::string& path) {
  json env = json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::ofstream(path) << env.dump();
}

void start_grandchild(const std::string& pid_file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Stays in our process group; never exits by itself.
    for (;;) ::pause();
  }
  std::ofstream(pid_file) << pid;
  if (g_script.contains("pid_dir")) std::ofstream(g_script["pid_dir"].get<std::string>() + "/" + std::to_string(pid));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string path;
  if (argc >= 2) {
    path = argv[1];
  } else if (const char* env = std::getenv("TW_FAKE_ACP_SCRIPT")) {
    path = env;
  }
  if (path.empty()) {
    g_script = json::object();
  } else {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    g_script = json::parse(text.str(), nullptr, false);
    if (g_script.is_discarded() || !g_script.is_object()) {
      std::fprintf(stderr, "tw-fake-acp-agent: bad script %s\n", path.c_str());
      return 2;
    }
  }
  if (g_script.contains("dump_env")) dump_env(g_script["dump_env"].get<std::string>());
  if (g_script.contains("pid_dir")) {
    std::ofstream(g_script["pid_dir"].get<std::string>() + "/" + std::to_string(::getpid()));
  }
  if (g_script.contains("grandchild")) start_grandchild(g_script["grandchild"].get<std::string>());
  if (g_script.contains("on_start")) run_steps(g_script["on_start"]);
  serve_until([](const json&) { return false; });
  return 0;
}
