#include "test_util.hpp"
#include "tw_dev_mcp/tools/shell.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <regex>

namespace tw_dev_mcp::shell {
namespace {

using testing::read_whole;
using testing::write_file;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class ShellTest : public ::testing::Test {
 protected:
  std::expected<ToolResult, ToolError> call(std::string command, std::optional<std::uint64_t> timeout = std::nullopt,
                                            std::optional<std::string> workdir = std::nullopt) {
    return testing::run_sync(
        run(state, ShellParams{std::move(command), std::move(workdir), timeout}, std::make_shared<CancelToken>()));
  }
  nlohmann::json call_json(std::string command, std::optional<std::uint64_t> timeout = std::nullopt) {
    auto r = call(std::move(command), timeout);
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(r->is_error) << r->text;
    return nlohmann::json::parse(r->text);
  }

  platform::fs::TempDir dir = testing::temp_dir();
  std::filesystem::path w = dir.path();
  std::shared_ptr<SharedState> state = testing::make_state(w);
};

bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }

TEST_F(ShellTest, ResultObjectIsExact) {
  auto r = call("printf 'out\\n'; printf 'e\"rr\\t' >&2; exit 3");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->is_error);
  std::string text = std::regex_replace(r->text, std::regex("\"duration_ms\": [0-9]+"), "\"duration_ms\": D");
  EXPECT_EQ(text,
            "{\n  \"duration_ms\": D,\n  \"exit_code\": 3,\n  \"note\": [],\n  \"stderr\": \"e\\\"rr\\t\",\n  "
            "\"stderr_artifact\": null,\n  \"stderr_truncated\": false,\n  \"stdout\": \"out\\n\",\n  "
            "\"stdout_artifact\": null,\n  \"stdout_truncated\": false,\n  \"timed_out\": false\n}");
}

TEST_F(ShellTest, ExitCodesAndTimeouts) {
  struct Case {
    std::string command;
    std::optional<std::uint64_t> timeout;
    std::int64_t exit_code;
    bool timed_out;
  } cases[] = {
      {"true", std::nullopt, 0, false},
      {"exit 3", std::nullopt, 3, false},
      {"kill -9 $$", std::nullopt, -1, false},
      {"sleep 5", 0, 124, true},
      // The shell survives SIGTERM and would exit 0: still a time-out.
      {"trap 'exit 0' TERM; sleep 5 & wait; sleep 5 & wait", 100, 124, true},
      {"cat", std::nullopt, 0, false},  // stdin is at end of file at once
  };
  for (const auto& c : cases) {
    auto j = call_json(c.command, c.timeout);
    EXPECT_EQ(j["exit_code"], c.exit_code) << c.command;
    EXPECT_EQ(j["timed_out"], c.timed_out) << c.command;
    EXPECT_EQ(j["note"], nlohmann::json::array()) << c.command;
  }
}

TEST_F(ShellTest, BackgroundChildDoesNotHoldTheCall) {
  write_file(w / "marker", "");
  auto j = call_json("sleep 30 & echo $! > bg.pid; echo done");
  EXPECT_EQ(j["stdout"], "done\n");
  EXPECT_EQ(j["note"], nlohmann::json::array());
  pid_t bg = std::stoi(read_whole(w / "bg.pid"));
  // The background job was killed with the group (it is our grandchild's
  // child, reaped by init; it may linger as a zombie for a moment).
  auto ended = [&] {
    const std::string stat = testing::proc_text(bg, "stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  EXPECT_TRUE(testing::eventually(ended, 30s))
      << "waited 30 s for the background sleep to end: " << testing::proc_text(bg, "stat");
}

TEST_F(ShellTest, ValidationErrors) {
  auto big = call(std::string(kCommandLimit + 1, ' '));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, -32602);
  EXPECT_EQ(big.error().message, "command exceeds 1000000 byte limit");
  // Exactly at the limit the command runs.
  auto at = call(std::string(kCommandLimit - 6, ' ') + "exit 7");
  ASSERT_TRUE(at.has_value());
  ASSERT_FALSE(at->is_error) << at->text;
  EXPECT_EQ(nlohmann::json::parse(at->text)["exit_code"], 7);

  write_file(w / "file", "");
  // A NUL byte would cut the directory name short at w.
  for (std::string wd : {(w / "missing").string(), (w / "file").string(), std::string(), w.string() + '\0' + "x"}) {
    auto r = call("true", std::nullopt, wd);
    ASSERT_FALSE(r.has_value()) << wd;
    EXPECT_EQ(r.error().message, "workdir does not exist or is not a directory: " + wd);
  }
  std::filesystem::create_directory(w / "sub");
  auto in_sub = call("pwd", std::nullopt, (w / "sub").string());
  EXPECT_EQ(nlohmann::json::parse(in_sub->text)["stdout"], (w / "sub").string() + "\n");
  EXPECT_EQ(call_json("pwd")["stdout"], w.string() + "\n");

  state->set_shell(ShellChoice{"/no/such/shell", "shell"});
  auto r = call("true");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->text, "failed to spawn shell: No such file or directory (os error 2)");
}

// The kernel passes no single argument of 128 KiB or more, so a longer
// command reaches the shell through a private script file. It runs as the
// same command given inline would: same $0, directory, environment, own
// process group, stdin at end of file, output and exit code.
TEST_F(ShellTest, CommandsLongerThanOneArgumentRunAsGivenInline) {
  const std::string probe =
      "echo \"$0\"; pwd; printf '%s\\n' \"$PATH\"; "
      "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo leader; "
      "cat; echo eof; echo err >&2; exit 3";
  auto inline_run = call_json(probe);
  const std::string padding = "\n# " + std::string(kMaxArgBytes, 'x') + "\n";
  auto long_run = call_json(probe + padding);
  EXPECT_EQ(long_run["stdout"], inline_run["stdout"]);
  EXPECT_EQ(long_run["stderr"], "err\n");
  EXPECT_EQ(long_run["exit_code"], 3);
  EXPECT_EQ(long_run["note"], nlohmann::json::array());
  EXPECT_NE(inline_run["stdout"].get<std::string>().find("leader\neof\n"), std::string::npos) << inline_run;

  // A 200 KB file written through a heredoc, in a command of 900,000 bytes
  // (filled up by a comment line): it runs and its output comes back.
  const std::string body(200'000, 'b');
  std::string command = "cat > big.txt <<'EOF'\n" + body + "\nEOF\nwc -c < big.txt\n"
                        "stat -c %A \"$(dirname \"${BASH_SOURCE[0]}\")\" \"${BASH_SOURCE[0]}\"\n"
                        "echo \"${BASH_SOURCE[0]}\"\n# ";
  command += std::string(900'000 - command.size(), 'c');
  ASSERT_EQ(command.size(), 900'000u);
  auto j = call_json(command);
  EXPECT_EQ(j["exit_code"], 0) << j;
  const std::string out = j["stdout"];
  EXPECT_TRUE(out.starts_with("200001\ndrwx------\n-rw-------\n")) << out;
  EXPECT_EQ(read_whole(w / "big.txt"), body + "\n");
  // The script and its directory are gone once the call is over.
  const std::string script = out.substr(out.rfind('\n', out.size() - 2) + 1, std::string::npos);
  ASSERT_TRUE(script.starts_with(state->session_dir().string() + "/")) << out;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(script.substr(0, script.size() - 1)).parent_path()));
}

TEST_F(ShellTest, LargeOutputBecomesAnArtifact) {
  // 60,000 bytes in 100 lines.
  auto j = call_json("for i in $(seq 100); do head -c 599 /dev/zero | tr '\\0' x; echo; done");
  ASSERT_EQ(j["stdout_truncated"], true);
  std::string artifact = j["stdout_artifact"];
  EXPECT_EQ(artifact, (state->session_dir() / "artifacts" / "000001.stdout.txt").string());
  std::string full = read_whole(artifact);
  EXPECT_EQ(full.size(), 60000u);
  std::string header = "[truncated: showing last 8192 bytes; 60000 bytes captured / 100 lines / 60000 bytes total; "
                       "captured output (first 10MB) at " + artifact + "]\n";
  EXPECT_EQ(j["stdout"], header + full.substr(60000 - 8192));
  EXPECT_EQ(j["stderr_artifact"], nullptr);

  // 12 MiB: capped capture, the first 10 MiB kept.
  auto big = call_json("head -c 12582912 /dev/zero | tr '\\0' y");
  std::string text = big["stdout"];
  EXPECT_EQ(text.rfind("[truncated: showing last 8192 bytes; 10485760 bytes captured / 0 lines / 12582912 bytes total "
                       "(capture capped at 10485760 bytes; further output discarded); captured output (first 10MB) at ",
                       0),
            0u);
  EXPECT_EQ(std::filesystem::file_size(std::string(big["stdout_artifact"])), kKeptBytes);
}

TEST_F(ShellTest, OnlyTheNewestEightArtifactsAreKept) {
  for (int i = 0; i < 10; ++i) {
    auto j = call_json("seq 2001");
    ASSERT_EQ(j["stdout_truncated"], true);
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(state->session_dir() / "artifacts")) {
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> want;
  for (int i = 3; i <= 10; ++i) want.push_back(artifact_file_name(static_cast<std::uint64_t>(i), "stdout"));
  EXPECT_EQ(files, want);
  EXPECT_EQ(state->artifacts().size(), 8u);
}

TEST_F(ShellTest, FinalizeStreamTable) {
  struct Case {
    std::string data;
    bool capped;
    bool truncated;
  } cases[] = {
      {"", false, false},
      {std::string(51200 - 2000, 'a') + std::string(2000, '\n'), false, false},
      {std::string(51201, 'a'), false, true},
      {std::string(2001, '\n'), false, true},
      {"short", true, true},
  };
  std::uint64_t seq = 100;
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    auto f = finalize_stream(*state, ++seq, "stdout", CapturedStream{c.data, c.data.size(), c.capped}, notes);
    EXPECT_EQ(f.truncated, c.truncated) << c.data.size();
    EXPECT_EQ(f.artifact.has_value(), c.truncated);
    if (!c.truncated) {
      EXPECT_EQ(f.text, c.data);
    }
    EXPECT_TRUE(notes.empty());
  }
  // Invalid UTF-8 inline becomes U+FFFD.
  std::vector<std::string> notes;
  EXPECT_EQ(finalize_stream(*state, 1, "stderr", CapturedStream{"a\xff" "b", 3, false}, notes).text, "a\uFFFD" "b");
  // A tail starting inside a character moves to the next one.
  // The byte 8,192 from the end is the second byte of the é.
  std::string data = std::string(60000, 'a') + "\u00e9" + std::string(8191, 'z');
  auto f = finalize_stream(*state, 200, "stdout", CapturedStream{data, data.size(), false}, notes);
  EXPECT_EQ(f.text.rfind("[truncated: showing last 8191 bytes; ", 0), 0u) << f.text.substr(0, 80);
}

TEST_F(ShellTest, ArtifactWriteFailureKeepsTheTail) {
  write_file(state->session_dir() / "artifacts", "not a directory");
  std::vector<std::string> notes;
  std::string data(60000, 'q');
  auto f = finalize_stream(*state, 7, "stderr", CapturedStream{data, data.size(), false}, notes);
  EXPECT_TRUE(f.truncated);
  EXPECT_FALSE(f.artifact.has_value());
  EXPECT_EQ(f.text, "[truncated: showing last 8192 bytes; 60000 bytes captured / 0 lines / 60000 bytes total; artifact "
                    "unavailable]\n" + std::string(8192, 'q'));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "stderr: artifact write failed (" + (state->session_dir() / "artifacts" / "000007.stderr.txt").string() +
                          "): Not a directory (os error 20)");
}

TEST_F(ShellTest, CancellationKillsTheGroupWithoutSigterm) {
  asio::io_context io;
  auto token = std::make_shared<CancelToken>();
  std::optional<std::expected<ToolResult, ToolError>> result;
  std::string cmd = "trap 'echo term > got-term' TERM; echo $$ > pgid; sleep 60 & wait";
  asio::co_spawn(io, run(state, ShellParams{cmd, std::nullopt, std::nullopt}, token),
                 [&](std::exception_ptr, std::expected<ToolResult, ToolError> r) { result = std::move(r); });
  pid_t pgid = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Cancelled once the command runs (at the latest after many times
        // what it takes to start on a loaded machine).
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
          std::string s = read_whole(w / "pgid");
          if (!s.empty() && s.back() == '\n') {
            pgid = std::stoi(s);
            break;
          }
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
        token->cancel();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE((*result)->is_error);
  EXPECT_EQ((*result)->text, "cancelled");
  ASSERT_GT(pgid, 0) << "waited 30 s for the command to write its process group";
  // Killed at once; orphaned members may take a moment to be reaped by init.
  testing::eventually([&] { return !group_alive(pgid); }, 30s);
  EXPECT_FALSE(group_alive(pgid)) << "waited 30 s for the group to be gone";
  EXPECT_FALSE(std::filesystem::exists(w / "got-term"));
  // A cancelled call takes no number: the next call writes 000001.
  auto j = call_json("seq 2001");
  EXPECT_EQ(j["stdout_artifact"], (state->session_dir() / "artifacts" / "000001.stdout.txt").string());
}

}  // namespace
}  // namespace tw_dev_mcp::shell
