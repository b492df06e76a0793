// The program itself: mode choice by argv[0], the handshake failure and a
// whole session over stdin/stdout.
#include "test_util.hpp"
#include "platform/rt/process.hpp"
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace tw_dev_mcp {
namespace {

using testing::eventually;
using testing::read_whole;
using testing::write_file;
using namespace std::chrono_literals;

const std::string kProgram = std::string(TW_BINARY_DIR) + "/src/programs/tw-dev-mcp";

struct Run {
  int status;
  std::string out, err;
};

// Runs the program with argv[0] = `arg0` (through bash's exec -a), `input`
// on stdin and TMPDIR = `tmp`.
// With `hold_for_lines`, stdin stays open until that many lines were
// answered, as a client that waits for its answers would do.
Run run_program(const std::filesystem::path& work, const std::string& arg0, const std::string& input,
                const std::filesystem::path& tmp, const std::string& extra_env = "", int hold_for_lines = 0) {
  write_file(work / "stdin.txt", input);
  write_file(work / "stdout.txt", "");
  std::string feed = "cat stdin.txt; while [ $(wc -l < stdout.txt) -lt " + std::to_string(hold_for_lines) +
                     " ]; do sleep 0.02; done";
  std::string script = "cd '" + work.string() + "' && (" + feed + ") | (" + extra_env + " TMPDIR='" + tmp.string() +
                       "' exec -a '" + arg0 + "' '" + kProgram + "' > stdout.txt 2> stderr.txt)";
  write_file(work / "run.sh", script);
  int rc = std::system(("bash '" + (work / "run.sh").string() + "'").c_str());
  return Run{WEXITSTATUS(rc), read_whole(work / "stdout.txt"), read_whole(work / "stderr.txt")};
}

std::size_t server_dirs(const std::filesystem::path& tmp) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) n += e.path().filename().string().rfind("tw-dev-mcp-", 0) == 0;
  return n;
}

TEST(Entry, ModeByProgramName) {
  auto work = testing::temp_dir();
  auto tmp = testing::temp_dir();
  struct Case {
    std::string arg0;
    int status;  // -1: the command-line client's own status
    std::string err_prefix;
    std::string out_prefix;
    std::string env;
  } cases[] = {
      // No real rg on PATH: the built-in search, which needs a pattern.
      {"/usr/local/bin/RG", 2, "rg (fallback): missing PATTERN\n", "", "PATH=/nonexistent"},
      {"rg.exe", 2, "rg (fallback): missing PATTERN\n", "", "PATH=/nonexistent"},
      {"Tree", 0, "", "./  [", ""},
      {"TW", -1, "{\"error\":", "", ""},
      {"tw.sh", -1, "{\"error\":", "", ""},
      {".rg", 1, "Error: ", "", ""},
      {"rg-old", 1, "Error: ", "", ""},
      {"rg.v2.exe", 1, "Error: ", "", ""},
      {"", 1, "Error: ", "", ""},
      {"tw-dev-mcp", 1, "Error: ", "", ""},
  };
  for (const auto& c : cases) {
    auto r = run_program(work.path(), c.arg0, "", tmp.path(), c.env);
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << c.arg0 << ": " << r.err;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << c.arg0 << ": " << r.out;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "") << c.arg0;
    }
    if (c.status == 2) {
      EXPECT_EQ(r.status, 2) << c.arg0;
      EXPECT_EQ(r.err, c.err_prefix);
    } else if (c.status == -1) {
      // The client's error object, never the server's failure; its usage
      // text names the program as argv[0] gave it.
      EXPECT_EQ(r.err.find("IoError"), std::string::npos) << r.err;
      if (r.err.find("Usage: ") != std::string::npos) {
        EXPECT_NE(r.err.find("Usage: " + c.arg0 + " "), std::string::npos) << r.err;
      }
    } else {
      EXPECT_EQ(r.status, c.status) << c.arg0;
    }
  }
  // Nothing is left in the temporary directory, not even after a failed handshake.
  EXPECT_EQ(server_dirs(tmp.path()), 0u);
}

// Every name through real links, wherever they point: at tw-dev-mcp (as
// README.md has people link `tw`) and at tw-dev-mcp-full. rg and tree run in
// the front; the other names continue in the full program under the name
// they were started by.
TEST(Entry, EveryNameWorksThroughLinksToEitherProgram) {
  auto work = testing::temp_dir();
  auto tmp = testing::temp_dir();
  write_file(work.path() / "a.txt", "one\nneedle two\n");
  for (const std::string program : {"tw-dev-mcp", "tw-dev-mcp-full"}) {
    const auto bin = work.path() / ("links-" + program);
    std::filesystem::create_directories(bin);
    for (const char* name : {"rg", "tree", "tw", "tw-dev-mcp"}) {
      std::filesystem::create_symlink(std::string(TW_BINARY_DIR) + "/src/programs/" + program, bin / name);
    }
    struct Case {
      std::string name;
      std::vector<std::string> args;
      int status;
      std::string out_prefix, err_prefix;
    } cases[] = {
        // No ripgrep on this PATH: the built-in search.
        {"rg", {"-n", "needle", "a.txt"}, 0, "a.txt:2:needle two\n", ""},
        {"tree", {"."}, 0, "./  [", ""},
        {"tw", {"--help"}, 0, "Tarnwick CLI", ""},
        {"tw", {"no-such-family"}, 1, "", "{\"error\":"},
        {"tw-dev-mcp", {}, 1, "", "Error: IoError { context: \"MCP initialize handshake\""},
    };
    for (const auto& c : cases) {
      tw_test::RunRequest req;
      req.program = (bin / c.name).string();
      req.args = c.args;
      req.cwd = work.path().string();
      req.env = {{"PATH", bin.string()}, {"TMPDIR", tmp.path().string()}};
      auto r = tw_test::run(req);
      EXPECT_EQ(r.exit_code, c.status) << program << " as " << c.name << ": " << r.err;
      EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << program << " as " << c.name << ": " << r.out;
      EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << program << " as " << c.name << ": " << r.err;
    }
  }
  EXPECT_EQ(server_dirs(tmp.path()), 0u);
}

// The built-in search started as rg (no ripgrep on PATH) reads what is
// piped into it, as `git log | rg fix` does, and searches the working
// folder when its standard input is /dev/null.
TEST(Entry, BuiltInSearchReadsAPipe) {
  auto work = testing::temp_dir();
  write_file(work.path() / "a.txt", "fix in a file\n");
  const auto bin = work.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(std::string(TW_BINARY_DIR) + "/src/programs/tw-dev-mcp", bin / "rg");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;
  } cases[] = {
      {{"-n", "fix"}, "a fix\nnothing\nfix b\n", "1:a fix\n3:fix b\n"},
      {{"fix", "-", "a.txt"}, "a fix\n", "<stdin>:a fix\na.txt:fix in a file\n"},
      {{"fix"}, std::nullopt, "./a.txt:fix in a file\n"},
  };
  for (const auto& c : cases) {
    tw_test::RunRequest req;
    req.program = (bin / "rg").string();
    req.args = c.args;
    req.cwd = work.path().string();
    req.env = {{"PATH", bin.string()}};
    req.stdin_text = c.input;
    auto r = tw_test::run(req);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// The front alone (copied without tw-dev-mcp-full beside it): rg and tree
// still run, and the other names say what is missing instead of failing
// silently.
TEST(Entry, FrontWithoutItsCompanionSaysSo) {
  auto work = testing::temp_dir();
  const auto front = work.path() / "tw-dev-mcp";
  std::filesystem::copy_file(kProgram, front);
  std::filesystem::create_symlink(front, work.path() / "tree");
  std::filesystem::create_symlink(front, work.path() / "tw");
  tw_test::RunRequest req;
  req.cwd = work.path().string();
  req.program = (work.path() / "tree").string();
  auto tree = tw_test::run(req);
  EXPECT_EQ(tree.exit_code, 0) << tree.err;
  EXPECT_EQ(tree.out.rfind("./  [", 0), 0u) << tree.out;
  for (const auto& name : {front, work.path() / "tw"}) {
    req.program = name.string();
    auto r = tw_test::run(req);
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "Error: cannot find tw-dev-mcp-full beside this program: No such file or directory (os error 2)\n")
        << name;
  }
}

// The server's PATH shim: rg and tree lead to the small front, tw to the
// server's own program, and each works from the shell tool.
TEST(Entry, ShimLinksLeadRgAndTreeToTheFrontAndTwToTheServer) {
  auto work = testing::temp_dir();
  auto tmp = testing::temp_dir();
  std::filesystem::create_directories(work.path() / "d");
  write_file(work.path() / "d" / "a.txt", "needle\n");
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
      "\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"shell\",\"arguments\":{"
      "\"command\":\"for n in rg tree tw; do echo $n=$(readlink \\\"$(command -v $n)\\\"); done; "
      "rg -l needle d/a.txt; tree d | head -1; tw --help | head -1\"}}}\n";
  auto r = run_program(work.path(), "tw-dev-mcp", input, tmp.path(), "PATH=/usr/bin:/bin", 2);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line, text;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line);
    if (j["id"] == 2) text = nlohmann::json::parse(j["result"]["content"][0]["text"].get<std::string>())["stdout"];
  }
  const std::string programs = std::string(TW_BINARY_DIR) + "/src/programs/";
  EXPECT_EQ(text, "rg=" + programs + "tw-dev-mcp\ntree=" + programs + "tw-dev-mcp\ntw=" + programs +
                      "tw-dev-mcp-full\nd/a.txt\nd/  [1]\nTarnwick CLI — interact with a Tarnwick relay\n");
  EXPECT_EQ(server_dirs(tmp.path()), 0u);
}

// A TMPDIR the shim directory cannot be made in: the error names the step
// and the path, before anything is read.
TEST(Entry, UnusableTmpdirNamesTheStepAndThePath) {
  auto work = testing::temp_dir();
  std::filesystem::create_directory_symlink(work.path() / "removed", work.path() / "dangling");
  write_file(work.path() / "a-file", "x");
  struct Case {
    const char* name;
    std::filesystem::path tmpdir;
    std::string cause;
  } cases[] = {
      {"missing", work.path() / "missing", "code: 2, message: \"No such file or directory\""},
      {"dangling link", work.path() / "dangling", "code: 2, message: \"No such file or directory\""},
      {"a file", work.path() / "a-file", "code: 20, message: \"Not a directory\""},
  };
  for (const auto& c : cases) {
    tw_test::RunRequest req;
    req.program = kProgram;
    req.env = {{"TMPDIR", c.tmpdir.string()}};
    req.stdin_text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n";
    auto r = tw_test::run(req);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "Error: IoError { context: \"create the shim directory under TMPDIR=" + c.tmpdir.string() +
                         "\", " + c.cause + " }\n")
        << c.name;
  }
}

// The flags under which `unshare` may bind-mount here: a mount namespace of
// its own as root, or inside a user namespace otherwise. None: mounting is
// not allowed to this user.
std::optional<std::string> bind_mount_flags(const std::filesystem::path& work) {
  std::filesystem::create_directories(work / "probe-a");
  std::filesystem::create_directories(work / "probe-b");
  std::optional<std::string> found;
  for (const char* flags : {"-m", "-r -m"}) {
    const std::string probe = std::string("unshare ") + flags + " sh -c 'mount --bind \"$0\" \"$1\"' '" +
                              (work / "probe-a").string() + "' '" + (work / "probe-b").string() + "' 2>/dev/null";
    if (std::system(probe.c_str()) == 0) {
      found = flags;
      break;
    }
  }
  std::filesystem::remove(work / "probe-a");
  std::filesystem::remove(work / "probe-b");
  return found;
}

// One file reached through a folder and through a bind mount of that folder
// has two resolved paths: overlapping edits through both names take turns
// all the same, so every edit answered as made is in the file. The server
// runs in a mount namespace of its own, which ends with it.
TEST(Entry, EditsThroughABindMountTakeTurnsWithTheFolder) {
  auto work = testing::temp_dir();
  auto tmp = testing::temp_dir();
  auto flags = bind_mount_flags(work.path());
  if (!flags) GTEST_SKIP() << "cannot bind-mount here (needs root or user namespaces): case not run";
  std::filesystem::create_directories(work.path() / "a");
  std::filesystem::create_directories(work.path() / "b");
  constexpr int kFiles = 10, kEdits = 8;
  auto token = [](int file, int edit, const char* state) { return fmt::format("token_{}_{}_{}", file, edit, state); };
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
      "\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
  for (int f = 0; f < kFiles; ++f) {
    std::string text = "first line\n";
    for (int e = 0; e < kEdits; ++e) text += "a " + token(f, e, "old") + " here\n";
    write_file(work.path() / "a" / fmt::format("f{}.txt", f), text);
  }
  // All the edits in one write, as a model's parallel calls come: those of
  // one file alternate between the folder and the mount.
  int id = 1;
  for (int e = 0; e < kEdits; ++e) {
    for (int f = 0; f < kFiles; ++f) {
      nlohmann::json call = {{"jsonrpc", "2.0"},
                             {"id", id++},
                             {"method", "tools/call"},
                             {"params",
                              {{"name", "str_replace"},
                               {"arguments",
                                {{"path", fmt::format("{}/f{}.txt", e % 2 == 0 ? "a" : "b", f)},
                                 {"old_str", token(f, e, "old")},
                                 {"new_str", token(f, e, "new")}}}}}};
      input += call.dump() + "\n";
    }
  }
  const int answers = id;
  write_file(work.path() / "stdin.txt", input);
  write_file(work.path() / "stdout.txt", "");
  const std::string w = work.path().string();
  const std::string script = "cd '" + w + "' && (cat stdin.txt; while [ $(wc -l < stdout.txt) -lt " +
                             std::to_string(answers) + " ]; do sleep 0.02; done) | (TMPDIR='" + tmp.path().string() +
                             "' exec unshare " + *flags +
                             " sh -c 'mount --bind \"$0/a\" \"$0/b\" && exec \"$1\"' '" + w + "' '" + kProgram +
                             "' > stdout.txt 2> stderr.txt)";
  write_file(work.path() / "run.sh", script);
  const int rc = std::system(("bash '" + (work.path() / "run.sh").string() + "'").c_str());
  ASSERT_EQ(WEXITSTATUS(rc), 0) << read_whole(work.path() / "stderr.txt");
  std::map<int, nlohmann::json> by_id;
  std::istringstream lines(read_whole(work.path() / "stdout.txt"));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    by_id[j["id"].get<int>()] = j;
  }
  ASSERT_EQ(by_id.size(), static_cast<std::size_t>(answers));
  for (int i = 1; i < answers; ++i) {
    EXPECT_TRUE(by_id[i]["result"]["content"][0]["text"].get<std::string>().starts_with("Replaced 1 occurrence"))
        << by_id[i];
  }
  int lost = 0;
  for (int f = 0; f < kFiles; ++f) {
    const std::string text = read_whole(work.path() / "a" / fmt::format("f{}.txt", f));
    for (int e = 0; e < kEdits; ++e) {
      if (text.find(token(f, e, "new")) == std::string::npos) ++lost;
    }
  }
  EXPECT_EQ(lost, 0) << "edits answered as made but missing from the files";
  // The mount ended with its namespace: nothing is left under the mount point.
  EXPECT_TRUE(std::filesystem::is_empty(work.path() / "b"));
  EXPECT_EQ(server_dirs(tmp.path()), 0u);
}

TEST(Entry, HandshakeMustComeFirst) {
  auto work = testing::temp_dir();
  auto tmp = testing::temp_dir();
  auto r = run_program(work.path(), "tw-dev-mcp", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("expected initialize request"), std::string::npos);
  EXPECT_EQ(server_dirs(tmp.path()), 0u);
}

TEST(Entry, NormalSessionEndsCleanly) {
  auto work = testing::temp_dir();
  auto tmp = testing::temp_dir();
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\","
      "\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"shell\",\"arguments\":{"
      "\"command\":\"seq 3000\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"Shell\",\"arguments\":{}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"resources/list\"}\n";
  auto r = run_program(work.path(), "tw-dev-mcp", input, tmp.path(), "TW_SERVER_URL=x TW_PRIVATE_KEY=y", 5);
  EXPECT_EQ(r.status, 0) << r.err;
  // Only protocol messages on stdout.
  std::map<int, nlohmann::json> by_id;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    by_id[j["id"].get<int>()] = j;
  }
  ASSERT_EQ(by_id.size(), 5u) << r.out;
  EXPECT_EQ(by_id[1]["result"]["protocolVersion"], "2024-11-05");
  std::string instructions = by_id[1]["result"]["instructions"];
  EXPECT_TRUE(instructions.ends_with("\nTw relay configured. Run `tw --help` to see available commands.\n"));
  auto shell = nlohmann::json::parse(by_id[2]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(shell["stdout_truncated"], true);
  EXPECT_TRUE(shell["stdout_artifact"].get<std::string>().ends_with("/artifacts/000001.stdout.txt"));
  EXPECT_EQ(by_id[3]["result"], nlohmann::json::object());
  EXPECT_EQ(by_id[4]["error"], (nlohmann::json{{"code", -32602}, {"message", "tool not found"}}));
  EXPECT_EQ(by_id[5]["error"]["code"], -32601);
  // No colour escapes in the log.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  // Shim and session directory (with the artifact) are gone.
  EXPECT_EQ(server_dirs(tmp.path()), 0u);
}

// A request whose method is not a string cannot be served, yet its sender
// waits for it: each is answered -32600 with its own id, and serving goes on.
TEST(Entry, RequestsWhoseMethodIsNotAStringAreAnsweredWithTheirIds) {
  auto work = testing::temp_dir();
  auto tmp = testing::temp_dir();
  const std::pair<std::string, nlohmann::json> methods[] = {
      {"5", 2}, {"null", "three"}, {"[\"ping\"]", 4}, {"{\"name\":\"ping\"}", 5}};
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\","
      "\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
  for (const auto& [method, id] : methods) {
    input += "{\"jsonrpc\":\"2.0\",\"id\":" + id.dump() + ",\"method\":" + method + ",\"params\":{}}\n";
  }
  input += "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\"}\n";
  // Input stays open until the handshake and one more line are answered:
  // the ping, last of all, is answered after every line before it.
  auto r = run_program(work.path(), "tw-dev-mcp", input, tmp.path(), "", 2);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(answers.size(), 6u) << r.out;
  for (std::size_t i = 0; i < std::size(methods); ++i) {
    const auto& [method, id] = methods[i];
    EXPECT_EQ(answers[i + 1]["id"], id) << method;
    EXPECT_EQ(answers[i + 1]["error"]["code"], -32600) << method << ": " << answers[i + 1];
  }
  EXPECT_EQ(answers[5]["id"], 6);
  EXPECT_EQ(answers[5]["result"], nlohmann::json::object());
}

// Pids of the processes whose argv is `sleep <arg>`. Other processes of the
// machine end while the scan reads them: those read as gone.
std::vector<long> sleeping(const std::string& arg) {
  std::vector<long> found;
  const std::string wanted = std::string("sleep") + '\0' + arg + '\0';
  for (long pid : testing::process_ids()) {
    if (testing::proc_text(pid, "cmdline") == wanted) found.push_back(pid);
  }
  return found;
}

// SIGTERM and SIGINT end the server as the end of input does: the running
// command's process group (the command's own children too) is ended and the
// directories are removed; stdin is still open.
TEST(Entry, TerminationSignalsEndRunningCommands) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto tmp = testing::temp_dir();
    // Arguments no other process has: this call's own sleeps.
    const std::string a = "313." + std::to_string(::getpid()) + std::to_string(sig);
    const std::string b = "314." + std::to_string(::getpid()) + std::to_string(sig);
    platform::process::Command cmd;
    cmd.program = kProgram;
    cmd.env = {{"TMPDIR", tmp.path().string()}};
    cmd.stdin_mode = platform::process::Stdio::Piped;
    cmd.stdout_mode = platform::process::Stdio::Null;
    cmd.stderr_mode = platform::process::Stdio::Null;
    auto child = platform::process::Child::spawn(cmd);
    ASSERT_TRUE(child.has_value());
    auto in = child->take_stdin();
    std::string input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"shell\",\"arguments\":{"
        "\"command\":\"sleep " + a + " & sleep " + b + "; wait\"}}}\n";
    ASSERT_EQ(::write(in.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ASSERT_TRUE(eventually([&] { return sleeping(a).size() == 1 && sleeping(b).size() == 1; }, 30s))
        << "signal " << sig << ": waited 30 s for the command's two sleeps to start";
    ASSERT_EQ(::kill(child->pid(), sig), 0);
    ASSERT_TRUE(eventually([&] { return child->try_wait().value_or(std::nullopt).has_value(); }, 30s))
        << "signal " << sig << ": waited 30 s for the server to exit";
    EXPECT_EQ(child->status()->code(), 0) << sig;
    EXPECT_TRUE(eventually([&] { return sleeping(a).empty() && sleeping(b).empty(); }, 30s))
        << "signal " << sig << ": waited 30 s for the sleeps to end";
    EXPECT_EQ(server_dirs(tmp.path()), 0u) << sig;
    for (long pid : sleeping(a)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (long pid : sleeping(b)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// A client that stopped reading: large answers fill the stdout pipe and the
// writer waits on it. SIGTERM still ends the server within its graces,
// whether stdin is still open or was closed before the signal.
TEST(Entry, TerminationEndsAServerWhoseClientStoppedReading) {
  struct Case {
    const char* name;
    bool close_stdin_first;
  } cases[] = {{"stdin open", false}, {"stdin closed", true}};
  for (const auto& c : cases) {
    auto tmp = testing::temp_dir();
    auto work = testing::temp_dir();
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "a line the client never reads " + std::to_string(i) + "\n";
    write_file(work.path() / "big.txt", text);
    platform::process::Command cmd;
    cmd.program = kProgram;
    cmd.cwd = work.path().string();
    cmd.env = {{"TMPDIR", tmp.path().string()}};
    cmd.stdin_mode = platform::process::Stdio::Piped;
    cmd.stdout_mode = platform::process::Stdio::Piped;
    cmd.stderr_mode = platform::process::Stdio::Null;
    auto child = platform::process::Child::spawn(cmd);
    ASSERT_TRUE(child.has_value()) << c.name;
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    std::string input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
    for (int id = 2; id < 6; ++id) {
      input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
               ",\"method\":\"tools/call\",\"params\":{\"name\":\"read_file\",\"arguments\":{"
               "\"path\":\"big.txt\",\"limit\":100000}}}\n";
    }
    ASSERT_EQ(::write(in.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // The pipe holds half its 64 KiB and more: the server's writer waits for a reader.
    auto queued = [&] {
      int n = 0;
      return ::ioctl(out.get(), FIONREAD, &n) == 0 && n >= 32768;
    };
    ASSERT_TRUE(eventually(queued, 30s)) << c.name << ": waited 30 s for 32 KiB of answers in the pipe";
    if (c.close_stdin_first) in = {};
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return child->try_wait().value_or(std::nullopt).has_value(); }, 30s))
        << c.name << ": waited 30 s for the server to exit";
    if (!child->status()) {
      ::kill(child->pid(), SIGKILL);
      (void)child->wait_blocking();
      continue;
    }
    EXPECT_EQ(child->status()->code(), 0) << c.name;
    EXPECT_EQ(server_dirs(tmp.path()), 0u) << c.name;
  }
}

// A file leased for writing by this process: another process's open of it
// waits until the lease is let go, or the system's lease-break time (45 s
// unless changed) has passed. It stands for a file system that does not
// answer, and the kernel shows each waiting open in /proc/locks.
class LeasedFile {
 public:
  explicit LeasedFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    leased_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
    inode_ = std::to_string(st.st_ino);
  }
  LeasedFile(const LeasedFile&) = delete;
  LeasedFile& operator=(const LeasedFile&) = delete;
  ~LeasedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool leased() const { return leased_; }

  // From /proc/locks: whether the lease is being broken (an open began to
  // wait on it, and the break time has not passed), and how many opens wait.
  struct State {
    bool breaking = false;
    int waiting = 0;
  };
  State state() const {
    State st;
    std::istringstream locks(read_whole("/proc/locks"));
    std::string number;
    for (std::string line; std::getline(locks, line);) {
      std::istringstream words(line);
      std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      if (w.size() >= 6 && w[1] == "LEASE" && w[4] == std::to_string(::getpid()) && w[5].ends_with(":" + inode_)) {
        number = w[0];
        st.breaking = w[2] == "BREAKING";
      } else if (!number.empty() && w.size() >= 3 && w[0] == number && w[1] == "->" && w[2] == "LEASE") {
        ++st.waiting;
      }
    }
    return st;
  }

 private:
  int fd_;
  bool leased_ = false;
  std::string inode_;
};

// The server's answers by id, read from its stdout on a thread of their own.
class Answers {
 public:
  explicit Answers(platform::process::Fd out) : out_(std::move(out)), thread_([this] { read(); }) {}
  ~Answers() { thread_.join(); }
  // The answer to `id`, waiting for it up to 60 s.
  std::optional<nlohmann::json> wait(int id) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return by_id_.count(id) > 0 || ended_; });
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void read() {
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        auto j = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
        std::lock_guard lock(mutex_);
        if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) by_id_[j["id"].get<int>()] = j;
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  platform::process::Fd out_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, nlohmann::json> by_id_;
  bool ended_ = false;
  std::thread thread_;
};

// The server on one CPU, with four calls whose open never returns (two
// read_file, two str_replace, more than the two pool threads it keeps
// there): ping, todo and a small read and edit are answered, a cancel of a
// stuck read is answered, and closing stdin (or `signal`, when not 0) ends
// the server, its folders removed, all while those opens still wait.
void stuck_opens_case(int signal) {
  auto work = testing::temp_dir();
  auto tmp = testing::temp_dir();
  for (int i = 1; i <= 4; ++i) write_file(work.path() / fmt::format("stuck{}.txt", i), "hello world\n");
  write_file(work.path() / "small.txt", "one\ntwo\n");
  write_file(work.path() / "edit.txt", "hello world\n");
  // The break of a lease is told to its holder by SIGIO, which would end
  // this process.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &old), 0);
  struct Restore {
    struct sigaction old;
    ~Restore() { ::sigaction(SIGIO, &old, nullptr); }
  } restore{old};
  std::vector<std::unique_ptr<LeasedFile>> leases;
  for (int i = 1; i <= 4; ++i) {
    leases.push_back(std::make_unique<LeasedFile>(work.path() / fmt::format("stuck{}.txt", i)));
    if (!leases.back()->leased()) GTEST_SKIP() << "this file system takes no leases: case not run";  // ends the case
  }
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &cpus)) ++cpu;
  platform::process::Command cmd;
  cmd.program = "taskset";
  cmd.args = {"-c", std::to_string(cpu), kProgram};
  cmd.cwd = work.path().string();
  cmd.env = {{"TMPDIR", tmp.path().string()}};
  cmd.stdin_mode = platform::process::Stdio::Piped;
  cmd.stdout_mode = platform::process::Stdio::Piped;
  cmd.stderr_mode = platform::process::Stdio::Null;
  // Made before the child, so a failing run kills the child (which ends
  // its stdout) before the reader is joined.
  std::unique_ptr<Answers> reader;
  auto child = platform::process::Child::spawn(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto in = child->take_stdin();
  reader = std::make_unique<Answers>(child->take_stdout());
  Answers& answers = *reader;
  auto send = [&](const std::string& text) {
    return ::write(in.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  auto call = [](int id, const char* name, const nlohmann::json& arguments) {
    nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}};
    return m.dump() + "\n";
  };
  auto waiting_opens = [&] {
    int n = 0;
    for (const auto& l : leases) n += l->state().waiting;
    return n;
  };
  ASSERT_TRUE(send("{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{}}\n"
                   "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n" +
                   call(1, "read_file", {{"path", "stuck1.txt"}}) + call(2, "read_file", {{"path", "stuck2.txt"}}) +
                   call(3, "str_replace", {{"path", "stuck3.txt"}, {"old_str", "world"}, {"new_str", "there"}}) +
                   call(4, "str_replace", {{"path", "stuck4.txt"}, {"old_str", "world"}, {"new_str", "there"}})));
  ASSERT_TRUE(eventually([&] { return waiting_opens() == 4; }, 60s))
      << "waited 60 s for the four opens to wait on their leases; " << waiting_opens() << " do";
  ASSERT_TRUE(send("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}\n" + call(6, "todo", nlohmann::json::object()) +
                   call(7, "read_file", {{"path", "small.txt"}}) +
                   call(8, "str_replace", {{"path", "edit.txt"}, {"old_str", "world"}, {"new_str", "there"}})));
  for (int id = 5; id <= 8; ++id) {
    auto answer = answers.wait(id);
    ASSERT_TRUE(answer.has_value()) << "waited 60 s for the answer to " << id;
    EXPECT_TRUE(answer->contains("result")) << *answer;
    if (id > 5) {
      EXPECT_EQ((*answer)["result"]["isError"], false) << *answer;
    }
  }
  EXPECT_EQ(waiting_opens(), 4) << "the small calls were answered only once the stuck opens returned";
  EXPECT_EQ(read_whole(work.path() / "edit.txt"), "hello there\n");
  ASSERT_TRUE(send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":2}}\n"));
  auto cancelled = answers.wait(2);
  ASSERT_TRUE(cancelled.has_value()) << "waited 60 s for the cancelled read_file's answer";
  EXPECT_EQ((*cancelled)["result"]["content"][0]["text"], "cancelled");
  EXPECT_EQ(waiting_opens(), 4);
  if (signal == 0) {
    in = {};
  } else {
    ASSERT_EQ(::kill(child->pid(), signal), 0);
  }
  ASSERT_TRUE(eventually([&] { return child->try_wait().value_or(std::nullopt).has_value(); }, 60s))
      << "waited 60 s for the server to exit";
  EXPECT_EQ(child->status()->code(), 0);
  for (const auto& l : leases) EXPECT_TRUE(l->state().breaking) << "the server ended only once its opens returned";
  EXPECT_EQ(server_dirs(tmp.path()), 0u);
  leases.clear();  // an open of this process would wait on them too
  for (int i = 3; i <= 4; ++i) EXPECT_EQ(read_whole(work.path() / fmt::format("stuck{}.txt", i)), "hello world\n");
}

TEST(Entry, StuckOpensHoldOnlyTheirOwnCalls) {
  const int break_time = std::atoi(read_whole("/proc/sys/fs/lease-break-time").c_str());
  if (break_time < 30) GTEST_SKIP() << "the lease-break time is " << break_time << " s: too short to hold an open";
  for (int signal : {0, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == 0 ? "stdin closed" : strsignal(signal));
    stuck_opens_case(signal);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tw_dev_mcp

namespace tw_dev_mcp {
namespace {

namespace fs = std::filesystem;

// `rg` through a link to the program in `shim`, with PATH = `path`.
tw_test::RunResult run_rg(const fs::path& shim, const std::string& path, std::vector<std::string> args,
                          const fs::path& cwd) {
  tw_test::RunRequest req;
  req.program = (shim / "rg").string();
  req.args = std::move(args);
  req.env = {{"PATH", path}};
  req.cwd = cwd.string();
  return tw_test::run(req);
}

TEST(RgPassThrough, StandInAfterTheShim) {
  auto dir = testing::temp_dir();
  const fs::path shim = dir.path() / "shim", other = dir.path() / "other", real = dir.path() / "real";
  for (const auto& d : {shim, other, real}) fs::create_directories(d);
  fs::create_symlink(kProgram, shim / "rg");
  fs::create_symlink(kProgram, other / "rg");  // a second way back to this program
  // The stand-in records its arguments and PATH, then exits as its first
  // argument says (or kills itself).
  write_file(real / "rg",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$RG_LOG\"\necho \"PATH=$PATH\" >> \"$RG_LOG\"\n"
             "case \"$1\" in kill) kill -9 $$;; *) exit \"$1\";; esac\n");
  fs::permissions(real / "rg", fs::perms::owner_all);
  const std::string log = (dir.path() / "log").string();
  const std::string path = shim.string() + "::" + other.string() + ":" + real.string();
  for (const std::string status : {"0", "1", "2", "kill"}) {
    tw_test::RunRequest req;
    req.program = (shim / "rg").string();
    req.args = {status, "-w", "two words", "--files"};
    req.env = {{"PATH", path}, {"RG_LOG", log}};
    req.cwd = dir.path().string();
    auto r = tw_test::run(req);
    // Its end is the caller's to see: a code, or the signal that ended it.
    if (status == "kill") {
      EXPECT_EQ(r.signal, SIGKILL) << r.err;
      EXPECT_FALSE(r.exit_code);
    } else {
      ASSERT_TRUE(r.exit_code) << r.err;
      EXPECT_EQ(*r.exit_code, std::stoi(status));
    }
    EXPECT_EQ(read_whole(log), status + "\n-w\ntwo words\n--files\nPATH=" + real.string() + "\n");
  }
}

// Ripgrep starts as its caller left things, as if the caller had started it
// itself: in the same process (its pid), with the signals ignored and
// blocked as they were, the descriptors open, the rest of the environment
// the caller's. A program that cannot be started (no interpreter line)
// leaves the search to the built-in one.
TEST(RgPassThrough, RipgrepStartsAsItsCallerLeftThings) {
  auto dir = testing::temp_dir();
  const fs::path shim = dir.path() / "shim", cat = dir.path() / "cat", script = dir.path() / "script",
                 broken = dir.path() / "broken";
  for (const auto& d : {shim, cat, script, broken}) fs::create_directories(d);
  fs::create_symlink(kProgram, shim / "rg");
  // cat shows the signals as it got them (a shell would unblock them).
  fs::create_symlink("/bin/cat", cat / "rg");
  write_file(script / "rg",
             "#!/bin/sh\n[ -e /proc/$$/fd/7 ] && echo 'fd 7 open'\necho \"PID=$$\"\necho \"KEPT=$KEPT\"\n");
  write_file(broken / "rg", "not a program\n");
  for (const auto& p : {script / "rg", broken / "rg"}) fs::permissions(p, fs::perms::owner_all);
  write_file(dir.path() / "f", "foo\n");
  struct Started {
    pid_t pid;
    int status;
    std::string out;
  };
  // Started by hand: the test's own spawn would reset what is under test.
  auto start = [&](const fs::path& candidates, std::vector<std::string> args) {
    const std::string program = (shim / "rg").string();
    const std::string out_file = (dir.path() / "out").string();
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = {"PATH=" + shim.string() + ":" + candidates.string(), "KEPT=yes"};
    std::vector<char*> argv, envp;
    for (auto& t : texts) argv.push_back(t.data());
    for (auto& t : env_texts) envp.push_back(t.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_IGN);
      ::signal(SIGINT, SIG_IGN);
      ::signal(SIGHUP, SIG_IGN);
      ::signal(SIGWINCH, SIG_IGN);
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGUSR1);
      sigaddset(&blocked, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
      ::dup2(::open("/dev/null", O_RDONLY), 7);
      ::dup2(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      if (::chdir(dir.path().c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    return Started{pid, WEXITSTATUS(st), read_whole(out_file)};
  };
  auto status = start(cat, {"/proc/self/status"});
  EXPECT_EQ(status.status, 0);
  auto field = [&](const std::string& name) -> std::uint64_t {
    const auto at = status.out.find(name + ":\t");
    if (at == std::string::npos) return 0;
    return std::stoull(status.out.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
  const std::uint64_t ignored = bit(SIGPIPE) | bit(SIGINT) | bit(SIGHUP) | bit(SIGWINCH);
  EXPECT_EQ(field("SigIgn") & ignored, ignored) << status.out;
  EXPECT_EQ(field("SigBlk"), bit(SIGUSR1) | bit(SIGTERM)) << status.out;
  auto seen = start(script, {});
  EXPECT_EQ(seen.status, 0);
  EXPECT_EQ(seen.out, fmt::format("fd 7 open\nPID={}\nKEPT=yes\n", seen.pid));
  auto fallback = start(broken, {"-n", "foo", "f"});
  EXPECT_EQ(fallback.status, 0);
  EXPECT_EQ(fallback.out, "f:1:foo\n");
}

// Shell idioms that hand ripgrep a descriptor find through the shim's `rg`
// what ripgrep started directly finds.
TEST(RgPassThrough, DescriptorsTheShellPasses) {
  if (!fs::exists("/usr/bin/rg") || !fs::exists("/usr/bin/git")) GTEST_SKIP() << "ripgrep or git is not installed";
  auto dir = testing::temp_dir();
  const fs::path shim = dir.path() / "shim", work = dir.path() / "work";
  fs::create_directories(shim);
  fs::create_directories(work / "src");
  fs::create_symlink(kProgram, shim / "rg");
  write_file(work / "a.c", "int foo;\nint bar;\n");
  write_file(work / "list", "foo\tone\nbaz\ttwo\n");
  write_file(work / "src" / "m.c", "foo();\nqux();\nbaz();\n");
  auto git = [&](std::vector<std::string> args) {
    tw_test::RunRequest req;
    req.program = "/usr/bin/git";
    req.args = {"-c", "user.name=t", "-c", "user.email=t@example.com"};
    req.args.insert(req.args.end(), args.begin(), args.end());
    req.cwd = work.string();
    auto r = tw_test::run(req);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  git({"init", "-q"});
  git({"add", "a.c"});
  git({"commit", "-q", "-m", "a"});
  const std::string commands[] = {
      "rg foo <(git show HEAD:a.c)",
      "rg -f <(cut -f1 list) src",
      "rg foo /dev/fd/3 3<a.c",
  };
  for (const auto& command : commands) {
    auto in = [&](const std::string& path) {
      tw_test::RunRequest req;
      req.program = "/bin/bash";
      req.args = {"-c", command};
      req.env = {{"PATH", path}};
      req.cwd = work.string();
      return tw_test::run(req);
    };
    const auto direct = in("/usr/bin:/bin");
    const auto through = in(shim.string() + ":/usr/bin:/bin");
    EXPECT_EQ(direct.exit_code, 0) << command << ": " << direct.err;
    EXPECT_NE(direct.out, "") << command;
    EXPECT_EQ(through.exit_code, 0) << command << ": " << through.err;
    EXPECT_EQ(through.out, direct.out) << command;
    EXPECT_EQ(through.err, "") << command;
  }
}

// The ripgrep behind `rg $!`: that pid, or a child of it; none when it has
// not started yet.
std::optional<pid_t> ripgrep_behind(pid_t pid) {
  const fs::path rg = fs::canonical("/usr/bin/rg");
  auto is_rg = [&](pid_t p) {
    std::error_code ec;
    return fs::read_symlink(fmt::format("/proc/{}/exe", p), ec) == rg;
  };
  if (is_rg(pid)) return pid;
  std::istringstream children(read_whole(fmt::format("/proc/{}/task/{}/children", pid, pid)));
  for (pid_t child; children >> child;) {
    if (is_rg(child)) return child;
  }
  return std::nullopt;
}

// A process that runs (a zombie has ended).
bool running(pid_t pid) {
  const std::string stat = read_whole(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The signals a shell's background `rg` gets: one its caller left ignored
// (nohup's SIGHUP, a script's `&` and the SIGINT of Ctrl-C) leaves the
// search running to its end; `kill $!` ends the search, and no ripgrep is
// left behind. Ripgrep reads a fifo meanwhile.
TEST(RgPassThrough, SignalsTheShellSends) {
  if (!fs::exists("/usr/bin/rg")) GTEST_SKIP() << "ripgrep is not installed";
  struct Case {
    std::string name, command;
    int sig;
    bool to_group;  // as a terminal's hang-up or Ctrl-C; else to `$!`
    bool survives;
  } cases[] = {
      {"nohup, hang-up", "nohup rg -n secret < fifo > hits 2> err &", SIGHUP, true, true},
      {"a script's background, Ctrl-C", "rg -n secret < fifo > hits 2> err &", SIGINT, true, true},
      {"kill $!", "rg -n secret < fifo > hits 2> err &", SIGTERM, false, false},
  };
  // Ripgrep started directly, then through the shim's link.
  for (int run = 0; run < 2 * static_cast<int>(std::size(cases)); ++run) {
    const Case& c = cases[run / 2];
    const bool through = run % 2 == 1;
    const std::string name = c.name + (through ? " (through the shim)" : " (ripgrep directly)");
    auto dir = testing::temp_dir();
    const fs::path shim = dir.path() / "shim";
    fs::create_directories(shim);
    if (through) fs::create_symlink(kProgram, shim / "rg");
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    tw_test::RunRequest req;
    req.program = "/bin/bash";
    req.args = {"-c", c.command + " echo \"pid $!\"; wait $!; echo \"status $?\""};
    req.env = {{"PATH", shim.string() + ":/usr/bin:/bin"}};
    req.cwd = dir.path().string();
    auto shell = tw_test::StartedProcess::start(req);
    ASSERT_TRUE(shell.wait_for_line("pid ", 30s)) << name << ": " << shell.err();
    const pid_t pid = std::stoi(shell.out().substr(shell.out().find("pid ") + 4));
    // The fifo's writer, once the background command opens it to read.
    int w = -1;
    ASSERT_TRUE(eventually([&] { return (w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30s)) << name;
    struct Writer {
      int fd;
      ~Writer() {
        if (fd >= 0) ::close(fd);
      }
    } writer{w};
    std::optional<pid_t> rg;
    ASSERT_TRUE(eventually([&] { return (rg = ripgrep_behind(pid)).has_value(); }, 30s)) << name;
    struct Reap {
      pid_t pid;
      ~Reap() {
        if (running(pid)) ::kill(pid, SIGKILL);
      }
    } reap{*rg};
    if (c.to_group) {
      EXPECT_TRUE(shell.send_signal(c.sig)) << name;
    } else {
      EXPECT_EQ(::kill(pid, c.sig), 0) << name;
    }
    if (!c.survives) {
      // The caller sees ripgrep's own end, and nothing of it is left.
      auto ended = shell.wait(30s);
      EXPECT_NE(ended.out.find(fmt::format("status {}\n", 128 + c.sig)), std::string::npos)
          << name << ": " << ended.out;
      EXPECT_FALSE(running(*rg)) << name;
      continue;
    }
    // Fed after the signal, the search goes on to its end (one that the
    // signal ends does so before it reads).
    EXPECT_EQ(::write(writer.fd, "one\nsecret\n", 11), 11);
    ::close(std::exchange(writer.fd, -1));
    EXPECT_TRUE(eventually([&] { return !running(*rg); }, 30s)) << name;
    EXPECT_EQ(read_whole(dir.path() / "hits"), "2:secret\n") << name;
  }
}

TEST(RgPassThrough, OnlyThisProgramMeansFallback) {
  auto dir = testing::temp_dir();
  const fs::path shim = dir.path() / "shim", other = dir.path() / "other";
  fs::create_directories(shim);
  fs::create_directories(other);
  fs::create_symlink(kProgram, shim / "rg");
  fs::create_symlink(shim / "rg", other / "rg");  // a link to the link
  write_file(dir.path() / "f", "one\nfoo\n");
  auto r = run_rg(shim, shim.string() + ":" + other.string(), {"-n", "foo", "f"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "f:2:foo\n");
  auto usage = run_rg(shim, shim.string(), {}, dir.path());
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "rg (fallback): missing PATTERN\n");
}

TEST(RgPassThrough, RealRipgrep) {
  if (!fs::exists("/usr/bin/rg")) GTEST_SKIP() << "ripgrep is not installed";
  auto dir = testing::temp_dir();
  const fs::path shim = dir.path() / "shim";
  fs::create_directories(shim);
  fs::create_symlink(kProgram, shim / "rg");
  write_file(dir.path() / "f", "one\nfoo\n");
  auto r = run_rg(shim, shim.string() + ":/usr/bin", {"-n", "fo+", "f"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "2:foo\n");  // a regular expression and ripgrep's own format
}

}  // namespace
}  // namespace tw_dev_mcp
