// The tw-harness program: exit statuses and where its texts go.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../test_support.hpp"
#include "nostr/nip19.hpp"
#include "platform/utf8.hpp"
#include "support/factories.hpp"

// Starts the tw-harness binary as a child process and checks what a user of the command line
// meets: the exit status and which text lands on stdout and which on stderr. The tests go through
// one runner, which gives the child a bare environment, drains both outputs together and returns
// them with the status. Tests that need a working agent write a JSON script to disk first and hand
// its path to the fake ACP agent through the harness's own agent options. The masking tests plant
// the secret key in that script and compare the output with the same text holding *** in its
// place.
extern char** environ;

namespace {

// What a finished run left behind. The texts are raw bytes as read, so comparisons against them
// are exact, newlines included.
struct Outcome {
  // Remains -1 when the program could not be started or was ended by a signal; a real exit status
  // lies in 0 to 255, so -1 cannot pass for one.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with exactly `env` as its environment.
Outcome run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::string path = std::string(TW_BINARY_DIR) + "/src/programs/tw-harness";
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_s, so that vector must be complete by now: a later
  // insertion could move the strings and leave argv dangling.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The map {"NO_COLOR": "1"} becomes the single entry "NO_COLOR=1". An empty map leaves just the
  // closing null pointer, so the child sees no variables at all, not even PATH or HOME; a test has
  // to pass whatever it relies on.
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 below do
  // not carry the flag, so descriptors 1 and 2 are what the child gets.
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Standard input reads as empty, so a child that reads it meets end of file instead of waiting
  // on the terminal of the test run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawn takes the path as given, without a PATH search, and returns the error number
  // itself rather than setting errno.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends must be closed after the spawn: a pipe reports end of file only once
  // its last writer is gone, and the loop below would otherwise sit until its time limit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome o;
  // With no child there is nothing to wait for, so the read ends are closed and the default
  // outcome goes back. ADD_FAILURE is used since the fatal assertions need a function returning
  // void.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ADD_FAILURE() << "cannot start " << path;
    return o;
  }
  // Both pipes are watched at once. Reading one to its end before the other would deadlock with a
  // child that fills the second pipe and blocks on writing.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_count = 2;
  while (open_count > 0) {
    // The 30 s run anew with each call, so they bound silence rather than the whole run: a child
    // that keeps writing is not cut off.
    if (::poll(fds, 2, 30000) <= 0) break;  // a hung child fails the test below
    for (int i = 0; i < 2; ++i) {
      // Testing for any event, not just POLLIN, matters at the end: a closed pipe may report only
      // POLLHUP, and the read then returns 0 and retires it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the entry drops out without rebuilding the array,
        // and the clean-up below knows it is already closed.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // A descriptor still open here means the loop gave up early. The child is killed before waitpid,
  // which would otherwise block on it. With both pipes open the signal is sent twice, which does
  // no harm as the child has not been reaped yet.
  for (auto& f : fds) {
    if (f.fd >= 0) {
      ::kill(pid, SIGKILL);
      ::close(f.fd);
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return o;
}

using tw_harness_test::kSecretHex;

// Help goes to stdout with status 0 and needs no key, as the empty environment shows. Command
// lines that cannot be parsed give status 2 and explain themselves on stderr.
TEST(HarnessProgram, HelpAndUsageStatuses) {
  auto long_help = run_program({"--help"}, {});
  EXPECT_EQ(long_help.status, 0);
  EXPECT_TRUE(long_help.out.starts_with("ACP harness that bridges Tarnwick events to AI agents\n"));
  EXPECT_NE(long_help.out.find("Possible values:"), std::string::npos);
  EXPECT_EQ(long_help.err, "");

  auto short_help = run_program({"-h"}, {});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.out.find("Possible values:"), std::string::npos);
  EXPECT_LT(short_help.out.size(), long_help.out.size());

  // A valid key is supplied so that the agent count is the one thing left to complain about.
  auto usage = run_program({"--agents", "0"}, {{"TW_PRIVATE_KEY", kSecretHex}});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_TRUE(usage.err.starts_with("error: invalid value '0' for '--agents <AGENTS>'"));

  // The position is what is refused: `models --json`, with the option after the subcommand, is
  // accepted in the tests below.
  auto json_first = run_program({"--json", "models"}, {{"TW_PRIVATE_KEY", kSecretHex}});
  EXPECT_EQ(json_first.status, 2);
  EXPECT_TRUE(json_first.err.starts_with("error: unexpected argument '--json' found"));

  auto auth = run_program({"authenticate"}, {});
  EXPECT_EQ(auth.status, 2);
  EXPECT_NE(auth.err.find("Usage: tw-harness authenticate"), std::string::npos);

  auto models_help = run_program({"models", "--help"}, {});
  EXPECT_EQ(models_help.status, 0);
  EXPECT_TRUE(models_help.out.starts_with("Query available models from the configured agent"));
}

// Arguments that parse but make no usable configuration end with status 1, not the 2 of a usage
// error.
TEST(HarnessProgram, ConfigurationOutcomes) {
  auto bad_key = run_program({}, {{"TW_PRIVATE_KEY", "not-a-key"}});
  EXPECT_EQ(bad_key.status, 1);
  EXPECT_TRUE(bad_key.err.starts_with("Error: configuration error: failed to parse nostr keys: "))
      << bad_key.err;
  // The rejected value might be a real key with a typing slip, so the message must not repeat it.
  EXPECT_EQ(bad_key.err.find("not-a-key"), std::string::npos);

  // 5 falls in the gap between 0, which turns the heartbeat off, and the smallest interval
  // allowed, 10.
  auto invalid = run_program({"--heartbeat-interval", "5"}, {{"TW_PRIVATE_KEY", kSecretHex}});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err,
            "Error: configuration error: config file error: heartbeat interval must be 0 "
            "(disabled) or \u226510 seconds\n");

  // The legacy variable is copied before parsing; a valid configuration logs
  // its summary, and start-up ends when no agent starts. The git directory
  // goes to a folder of this test's own. A fresh key: the agent's lock is the
  // user's, whatever the environment, shared with other runs of these tests.
  char tmpl[] = "/tmp/tw-program-test-XXXXXX";
  // mkdtemp writes the final name over the X characters, hence the writable array instead of a
  // string literal.
  const std::string own = ::mkdtemp(tmpl);
  const auto fresh = tw_test::agent_keys();
  auto valid = run_program({"--agent-command", "/nonexistent/agent"},
                           {{"TW_ACP_PRIVATE_KEY", fresh.secret_hex()}, {"NO_COLOR", "1"}, {"TMPDIR", own}});
  EXPECT_EQ(valid.status, 1);
  // The public key in the summary proves that the key was taken from the legacy variable. The log
  // is on stdout, while the closing error is alone on stderr.
  EXPECT_NE(valid.out.find("tw-harness starting: relay=ws://localhost:3000 pubkey=" + fresh.pubkey), std::string::npos)
      << valid.out;
  EXPECT_EQ(valid.out.find(fresh.secret_hex()), std::string::npos);
  EXPECT_EQ(valid.err, "Error: all 1 agents failed to start: cannot continue\n");

  // Raising the log level to warn hides the summary line but leaves the exit status as it was.
  auto quiet = run_program({"--agent-command", "/nonexistent/agent"},
                           {{"TW_PRIVATE_KEY", fresh.secret_hex()}, {"SPDLOG_LEVEL", "tw_harness=warn"}, {"TMPDIR", own}});
  EXPECT_EQ(quiet.out.find("tw-harness starting"), std::string::npos);
  EXPECT_EQ(quiet.status, 1);
  // Both runs above used this folder as TMPDIR, so this covers the two of them; rmdir also works
  // only on an empty directory.
  EXPECT_TRUE(std::filesystem::is_empty(own));  // no git directory left
  ::rmdir(own.c_str());

  // No agent program: the subcommand's own failure line.
  auto models = run_program({"models", "--json", "--agent-command", "/nonexistent/agent"}, {});
  // The environment is empty here, so the failure is about the agent program and not about an
  // absent key.
  EXPECT_EQ(models.status, 1);
  EXPECT_TRUE(models.err.starts_with("error: failed to spawn agent: ")) << models.err;
  EXPECT_EQ(models.out, "");
}

// One scripted answer is shown in both output forms. The script has configOptions but no models
// field, which is why the JSON form ends with a null "unstable" and the text form has no section
// for it.
TEST(HarnessProgram, ModelsAgainstTheFakeAgent) {
  const std::string agent = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent";
  char tmpl[] = "/tmp/tw-program-test-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string script = dir + "/script.json";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"initialize":{"protocolVersion":1,"serverInfo":{"name":"fake","version":"2"}},)"
               R"("session_new":{"sessionId":"s","configOptions":[{"category":"model","configId":"model",)"
               R"("options":[{"value":"m1"}]}]}})",
               f);
    // Closing flushes the script to disk; the agent started next has to find it complete.
    std::fclose(f);
  }
  auto json_form = run_program({"models", "--json", "--agent-command", agent, "--agent-args", script}, {});
  EXPECT_EQ(json_form.status, 0) << json_form.err;
  EXPECT_EQ(json_form.out,
            "{\n  \"agent\": {\n    \"name\": \"fake\",\n    \"version\": \"2\"\n  },\n"
            "  \"stable\": {\n    \"configOptions\": [\n      {\n        \"category\": \"model\",\n"
            "        \"configId\": \"model\",\n        \"options\": [\n          {\n"
            "            \"value\": \"m1\"\n          }\n        ]\n      }\n    ]\n  },\n"
            "  \"unstable\": null\n}\n");
  // The agent is named through environment variables this time, so both ways of configuring it are
  // exercised against the same script.
  auto text_form = run_program({"models"}, {{"TW_ACP_AGENT_COMMAND", agent}, {"TW_ACP_AGENT_ARGS", script}});
  EXPECT_EQ(text_form.status, 0) << text_form.err;
  EXPECT_EQ(text_form.out, "Agent: fake v2\n\nModels (stable configOptions):\n  model (configId: model)\n"
                           "    - m1 (value: m1)\n");
  EXPECT_EQ(text_form.err, "");
  // The file goes first, as rmdir refuses a directory that still holds something.
  std::remove(script.c_str());
  ::rmdir(dir.c_str());
}

// A subcommand's agent that answers with the key in its error (as a provider
// echoing its request might), in every form and at length: the error line
// names the failure with neither the key nor the rest of the text. The long
// rows put the key's second mention 256 KiB in, far past the 2 KiB a line
// may hold, and stay a small part of what the agent's 10 s limit covers on
// a loaded machine (the error must be the agent's, not the time-out's).
TEST(HarnessProgram, SubcommandErrorLinesHoldNoKeyAndStayBounded) {
  const std::string agent = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent";
  const auto keys = tw_test::agent_keys();
  const std::string hex = keys.secret_hex();
  // The lowercase hex, the uppercase hex and the nsec are separate entries because the searches
  // below respect case.
  const std::vector<std::string> forms = {hex, platform::utf8::to_ascii_upper(hex), nostr::nip19::encode_nsec(keys.secret)};
  const std::string said = "provider failed with key " + forms[0] + " / " + forms[1] + " / " + forms[2];
  tw_harness_test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string method;
    std::string line_start;
    std::size_t padding;
  };
  const std::vector<Case> cases = {
      {"models", {"models"}, "session/new", "error: agent communication failed: ", 0},
      {"models, 256 KiB", {"models", "--json"}, "session/new", "error: agent communication failed: ", 256u << 10},
      {"authenticate", {"authenticate", "--method-id", "login"}, "authenticate", "error: authenticate failed: ", 0},
      {"authenticate, 256 KiB", {"authenticate", "--method-id", "login"}, "authenticate", "error: authenticate failed: ", 256u << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is mentioned before and after the padding. 256u << 10 is 262,144 dots; with a
    // padding of 0 the two mentions are one space apart.
    const nlohmann::json error = {{"code", -32000}, {"message", said + std::string(c.padding, '.') + " " + said}};
    // Only the method under test fails. initialize succeeds and offers the "login" method that the
    // authenticate rows ask for.
    const nlohmann::json script = {
        {"initialize", {{"protocolVersion", 1}, {"authMethods", {{{"id", "login"}, {"name", "Log in"}}}}}},
        {"methods", {{c.method, {{"error", error}}}}}};
    const std::string path = dir.write("script.json", script.dump()).string();
    auto args = c.args;
    args.insert(args.end(), {"--agent-command", agent, "--agent-args", path});
    const auto run = run_program(args, {{"TW_PRIVATE_KEY", hex}});
    EXPECT_EQ(run.status, 1);
    // Each form is masked by itself and the separators survive, so three forms give "*** / *** /
    // ***". The code -32000 shows that the agent's own error is being reported.
    EXPECT_TRUE(run.err.starts_with(c.line_start + "Agent reported error (code -32000): provider failed with key *** / *** / ***"))
        << run.err.substr(0, 300);
    EXPECT_LT(run.err.size(), 2048u);
    for (const auto& form : forms) EXPECT_EQ(run.err.find(form), std::string::npos);
  }
}

// An agent whose every answer holds the key (its shell has it), and which
// prints the key on its stderr, among many lines and across a line far
// longer than any diagnostic: `models` and `auth-methods` show the answers
// masked in both forms, and the agent's stderr reaches the harness's stderr
// masked, each line whole and in order, the last one (without its end) too.
// The agent blocks if its stderr is not read while it runs, and would then
// never answer.
TEST(HarnessProgram, SubcommandAnswersAndAgentStderrHoldNoKey) {
  const std::string agent = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent";
  const auto keys = tw_test::agent_keys();
  const std::string hex = keys.secret_hex();
  const std::string upper = platform::utf8::to_ascii_upper(hex);
  const std::string nsec = nostr::nip19::encode_nsec(keys.secret);
  // Builds the expected text by replacing each form with ***. Searching again from the start after
  // a replacement still ends, since *** contains none of the forms.
  auto masked = [&](std::string text) {
    for (const std::string* form : {&hex, &upper, &nsec}) {
      for (auto at = text.find(*form); at != std::string::npos; at = text.find(*form)) text.replace(at, form->size(), "***");
    }
    return text;
  };
  using nlohmann::json;
  const json auth_methods = json::array({{{"id", hex}, {"name", upper}, {"description", "log in with " + nsec}}});
  const json initialize = {{"protocolVersion", 1},
                           {"agentInfo", {{"name", "agent " + hex}, {"version", nsec}}},
                           {"authMethods", auth_methods}};
  const json config_options = json::array(
      {{{"category", "model"},
        {"configId", nsec},
        {"displayName", "model " + hex},
        {"options", json::array({{{"value", upper}, {"displayName", "opt " + nsec}, {"description", hex}}})}}});
  const json models = {{"currentModelId", hex},
                       {"availableModels", json::array({{{"modelId", nsec}, {"name", upper}, {"description", "uses " + hex}}})}};
  // The key sits 70,000 characters from either end of one line, so looking only at the beginning
  // or the end of the line would miss it.
  const std::string long_line = std::string(70000, 'x') + nsec + std::string(70000, 'y') + "\n";
  // The on_start entries must keep the order in which stderr_shown lists them. The noise alone is
  // 20,000 lines of 76 bytes, about 1.5 MB, far more than a pipe buffers.
  const json script = {
      {"initialize", initialize},
      {"session_new", {{"sessionId", "s"}, {"configOptions", config_options}, {"models", models}}},
      {"on_start",
       json::array({{{"stderr", "starting with key " + hex + "\n"}},
                    {{"stderr_lines", {{"n", 20000}, {"text", "noise line " + upper}}}},
                    {{"stderr", long_line}},
                    {{"stderr", "last words " + nsec}}})}};
  std::string noise;
  for (int i = 0; i < 20000; ++i) noise += "noise line ***\n";
  // The last piece has no newline in the script and none is expected here: the harness passes on
  // an unfinished line without completing it.
  const std::string stderr_shown =
      "starting with key ***\n" + noise + masked(long_line) + "last words ***";

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Masking the dumped JSON gives the same result as masking its fields, because the key's
  // characters need no escaping. The text forms show less than the JSON ones: the descriptions of
  // the config option and of the auth method appear only under --json.
  const std::vector<Case> cases = {
      {{"models"},
       "Agent: agent *** v***\n\nModels (stable configOptions):\n  model *** (configId: ***)\n    - opt *** (value: ***)\n"
       "Models (unstable SessionModelState):\n  Current: ***\n  Available:\n    - *** (id: ***): uses ***\n"},
      {{"models", "--json"},
       masked(json{{"agent", {{"name", "agent " + hex}, {"version", nsec}}},
                   {"stable", {{"configOptions", config_options}}},
                   {"unstable", models}}
                  .dump(2) +
              "\n")},
      {{"auth-methods"}, "***\t***\n"},
      {{"auth-methods", "--json"}, masked(json{{"methods", auth_methods}}.dump(2) + "\n")},
  };
  tw_harness_test::TempDir dir;
  const std::string path = dir.write("script.json", script.dump()).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    auto args = c.args;
    args.insert(args.end(), {"--agent-command", agent, "--agent-args", path});
    const auto run = run_program(args, {{"TW_PRIVATE_KEY", hex}});
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 300);
    EXPECT_EQ(run.out, c.out);
    // A plain comparison keeps a failure readable: EXPECT_EQ would print both texts, some 440,000
    // characters each, where this shows the size and the first 300.
    EXPECT_TRUE(run.err == stderr_shown) << run.err.size() << " bytes: " << run.err.substr(0, 300);
    for (const auto& text : {run.out, run.err}) {
      // Lowering the text first lets one search per form catch the key in upper or mixed case as
      // well.
      const std::string lower = platform::utf8::to_ascii_lower(text);
      EXPECT_EQ(lower.find(hex), std::string::npos);
      EXPECT_EQ(lower.find(nsec), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// An agent line nested far deeper than any message (100,000 levels, far
// under the line limit) is skipped as a line that is no JSON, wherever it
// comes: alone, in place of the initialize answer, or as a session update.
TEST(HarnessProgram, ModelsSkipsDeepAgentLines) {
  const std::string agent = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent";
  char tmpl[] = "/tmp/tw-program-test-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string script = dir + "/script.json";
  // This is balanced JSON of 200,000 characters, so its depth is the only unusual thing about it.
  // The script carries it inside a string, which keeps the script itself shallow.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string update = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
                             R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"x","rawOutput":)" + deep + "}}}";
  struct Case {
    const char* what;
    nlohmann::json script;
    int status;
    std::string err;  // what stderr starts with
  };
  const nlohmann::json init = {{"protocolVersion", 1}, {"agentInfo", {{"name", "fake"}, {"version", "2"}}}};
  // In the first two rows a proper answer still follows the deep line, so the command succeeds. In
  // the last row the deep line is the answer to initialize and the agent then exits with 3; once
  // the line is skipped no answer is left, and the command fails with status 1.
  const std::vector<Case> cases = {
      {"bare line", {{"on_start", {{{"line", deep}}}}, {"initialize", init}}, 0, ""},
      {"session update", {{"initialize", init}, {"methods", {{"session/new", {{"steps", {{{"line", update}}}}, {"result", {{"sessionId", "s"}}}}}}}}, 0, ""},
      {"initialize answer",
       {{"methods", {{"initialize", {{"steps", {{{"line", R"({"jsonrpc":"2.0","id":0,"result":)" + deep + "}"}}}}, {"exit", 3}}}}}},
       1,
       "error: "},
  };
  for (const auto& c : cases) {
    {
      // Mode "w" empties the file left by the previous case, so one path serves all the rows.
      std::FILE* f = std::fopen(script.c_str(), "w");
      ASSERT_NE(f, nullptr);
      const std::string text = c.script.dump();
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    auto r = run_program({"models", "--agent-command", agent, "--agent-args", script}, {});
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err.substr(0, 500);
    // A success is judged by the agent's name on stdout, which shows that the answer after the
    // skipped line was used; a failure is judged by how stderr begins.
    if (c.status == 0) {
      EXPECT_TRUE(r.out.starts_with("Agent: fake v2")) << c.what << ": " << r.out.substr(0, 300);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err)) << c.what << ": " << r.err.substr(0, 300);
    }
  }
  std::remove(script.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
