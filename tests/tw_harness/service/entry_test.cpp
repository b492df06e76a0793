// The program's top: the models, auth-methods and authenticate subcommands
// against the scripted fake agent, their printed forms and the error report.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../acp/test_util.hpp"
#include "support/co_assert.hpp"
#include "tw_harness/service/entry.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = platform::rt;
using tw_harness::SubcommandIo;
using acp_test::kFakeAgent;

// One cause is printed bare under "Caused by:", while two or more are numbered from 0, so
// {"middle", "inner"} gives "0: middle" and "1: inner". With an empty cause list the whole "Caused
// by:" block disappears and the report is a single line.
TEST(HarnessEntry, TopLevelReport) {
  struct Case {
    tw_harness::TopError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"configuration error: bad", {}}, "Error: configuration error: bad\n"},
      {{"relay connect error: down", {"connection refused"}},
       "Error: relay connect error: down\n\nCaused by:\n    connection refused\n"},
      {{"outer", {"middle", "inner"}}, "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw_harness::top_level_report(c.error), c.text);
}

// The word must sit at index 1 and match case and all. A flag in front hides it, so "--json
// models" is no subcommand. Both a list holding just the program name and an empty list must give
// false, so the length has to be checked before index 1 is read.
TEST(HarnessEntry, SubcommandWordIsTheFirstArgumentExactly) {
  const std::vector<std::string> models = {"tw-harness", "models", "--json"};
  const std::vector<std::string> flag_first = {"tw-harness", "--json", "models"};
  const std::vector<std::string> upper = {"tw-harness", "Models"};
  const std::vector<std::string> alone = {"tw-harness"};
  EXPECT_TRUE(tw_harness::is_subcommand(models, "models"));
  EXPECT_FALSE(tw_harness::is_subcommand(flag_first, "models"));
  EXPECT_FALSE(tw_harness::is_subcommand(upper, "models"));
  EXPECT_FALSE(tw_harness::is_subcommand(alone, "models"));
  EXPECT_FALSE(tw_harness::is_subcommand({}, "models"));
}

// One session goes through both printers, because they treat odd data differently: the text form
// fills gaps with substitutes, and the JSON form passes the chosen entries on as the agent sent
// them. The table after that covers the agent line and the cases with little or no model data.
TEST(HarnessEntry, ModelsForms) {
  // Several entries here are malformed on purpose, each aimed at one fallback. An option's
  // displayName is the number 3, a second "model" entry has a string where the options list
  // belongs, and the "mode" entry must be left out of both outputs. Among the available models one
  // lacks a name, one has an empty description and one lacks an id.
  const json session = {
      {"sessionId", "s"},
      {"configOptions",
       {{{"category", "model"},
         {"configId", "model"},
         {"displayName", "Model"},
         {"options", {{{"value", "m1"}, {"displayName", "First"}}, {{"displayName", 3}}}}},
        {{"category", "mode"}, {"configId", "mode"}},
        {{"category", "model"}, {"options", "not a list"}}}},
      {"models",
       {{"currentModelId", "m1"},
        {"availableModels",
         {{{"modelId", "m1"}, {"name", "One"}, {"description", "fast"}},
          {{"modelId", "m2"}, {"description", ""}},
          {{"name", "Nameless"}}}}}}};
  const json init = {{"agentInfo", {{"name", "fake"}, {"version", "1.2"}}}};
  // A displayName that isn't a string counts as missing, hence "? (value: ?)" for the entry
  // holding 3. The string in place of options yields a heading with no options below it. Model m2
  // has no name, so its id stands in for it, and its empty description drops the ": " suffix as
  // well.
  EXPECT_EQ(tw_harness::models_text(init, session),
            "Agent: fake v1.2\n"
            "\n"
            "Models (stable configOptions):\n"
            "  Model (configId: model)\n"
            "    - First (value: m1)\n"
            "    - ? (value: ?)\n"
            "  ? (configId: ?)\n"
            "Models (unstable SessionModelState):\n"
            "  Current: m1\n"
            "  Available:\n"
            "    - One (id: m1): fast\n"
            "    - m2 (id: m2)\n"
            "    - Nameless (id: ?)\n");
  // Entries are filtered by category but otherwise unchanged: the 3 stays a number and "not a
  // list" stays a string. Keys come out in alphabetical order whatever order the agent used, since
  // nlohmann::json keeps objects sorted by default. The final newline belongs to the expected
  // output.
  EXPECT_EQ(tw_harness::models_json(init, session),
            "{\n"
            "  \"agent\": {\n"
            "    \"name\": \"fake\",\n"
            "    \"version\": \"1.2\"\n"
            "  },\n"
            "  \"stable\": {\n"
            "    \"configOptions\": [\n"
            "      {\n"
            "        \"category\": \"model\",\n"
            "        \"configId\": \"model\",\n"
            "        \"displayName\": \"Model\",\n"
            "        \"options\": [\n"
            "          {\n"
            "            \"displayName\": \"First\",\n"
            "            \"value\": \"m1\"\n"
            "          },\n"
            "          {\n"
            "            \"displayName\": 3\n"
            "          }\n"
            "        ]\n"
            "      },\n"
            "      {\n"
            "        \"category\": \"model\",\n"
            "        \"options\": \"not a list\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"unstable\": {\n"
            "    \"availableModels\": [\n"
            "      {\n"
            "        \"description\": \"fast\",\n"
            "        \"modelId\": \"m1\",\n"
            "        \"name\": \"One\"\n"
            "      },\n"
            "      {\n"
            "        \"description\": \"\",\n"
            "        \"modelId\": \"m2\"\n"
            "      },\n"
            "      {\n"
            "        \"name\": \"Nameless\"\n"
            "      }\n"
            "    ],\n"
            "    \"currentModelId\": \"m1\"\n"
            "  }\n"
            "}\n");

  struct Case {
    const char* name;
    json init;
    json session;
    std::string text;
  };
  // The agent's identity comes from one object as a whole: with serverInfo present, its missing
  // name becomes "unknown" and isn't borrowed from agentInfo. An empty availableModels still
  // prints the "Available:" heading, while an absent one omits it. A missing currentModelId is
  // shown as "(none)".
  const std::vector<Case> cases = {
      {"nothing about models", {{"agentInfo", {{"name", "a"}}}}, {{"sessionId", "s"}},
       "Agent: a vunknown\n\nNo model information available from this agent.\n"},
      {"serverInfo wins even without a name", {{"serverInfo", {{"version", "9"}}}, {"agentInfo", {{"name", "a"}}}},
       {{"sessionId", "s"}}, "Agent: unknown v9\n\nNo model information available from this agent.\n"},
      {"empty list of models", {}, {{"sessionId", "s"}, {"models", {{"availableModels", json::array()}}}},
       "Agent: unknown vunknown\n\nModels (unstable SessionModelState):\n  Current: (none)\n  Available:\n"},
      {"models without a list", {}, {{"sessionId", "s"}, {"models", {{"currentModelId", "x"}}}},
       "Agent: unknown vunknown\n\nModels (unstable SessionModelState):\n  Current: x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tw_harness::models_text(c.init, c.session), c.text);
  }
  // The two halves differ when the agent reports nothing: stable remains an object with an empty
  // configOptions list, and unstable becomes null.
  EXPECT_EQ(tw_harness::models_json({}, {{"sessionId", "s"}}),
            "{\n  \"agent\": {\n    \"name\": \"unknown\",\n    \"version\": \"unknown\"\n  },\n"
            "  \"stable\": {\n    \"configOptions\": []\n  },\n  \"unstable\": null\n}\n");
}

// The fake agent in a temporary directory: its script, its input log and
// the pids of its processes.
class Subcommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tw-entry-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The folder must exist before the check for leftover agents, because directory_iterator
    // throws on a missing path.
    fs::create_directory(dir / "pids");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Agent options running the fake agent with `script`.
  template <typename Args>
  Args agent(json script) {
    // The script arrives by value, so these keys don't leak into the caller's JSON. An empty {}
    // works too: it is a null value, and the first operator[] with a key turns it into an object.
    script["pid_dir"] = (dir / "pids").string();
    script["log_input"] = (dir / "input.log").string();
    // The temporary stream closes at the end of this statement, so the script is fully on disk
    // before an agent can be started. The path is the same for every call, so options from an
    // earlier call would run the newest script.
    std::ofstream(dir / "script.json") << script.dump();
    Args a;
    a.agent_command = kFakeAgent;
    a.agent_args = {(dir / "script.json").string()};
    return a;
  }
  // Both sinks append to the fixture's strings, so a test that runs several subcommands must clear
  // out and err between them or it compares the joined output.
  SubcommandIo io() {
    SubcommandIo s;
    s.out = [this](std::string_view t) { out += t; };
    s.err = [this](std::string_view t) { err += t; };
    return s;
  }
  // A log that doesn't exist yet reads as an empty string, which lets a caller poll before the
  // agent has written anything.
  std::string input() const {
    std::ifstream f(dir / "input.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Every agent process the test started has ended.
  void expect_no_agent_left() {
    // File names in this folder are process ids; std::stol throws on a name that doesn't start
    // with a number.
    for (const auto& e : fs::directory_iterator(dir / "pids")) {
      EXPECT_TRUE(acp_test::wait_gone(std::stol(e.path().filename().string()), false)) << e.path();
    }
  }

  fs::path dir;
  std::string out;
  std::string err;
};

TEST_F(Subcommands, AnswersOfTheAgent) {
  acp_test::run_real([&]() -> asio::awaitable<void> {
    auto models = agent<tw_harness::config::ModelsArgs>(
        {{"initialize", {{"protocolVersion", 1}, {"agentInfo", {{"name", "fake"}, {"version", "0.1"}}}}},
         {"session_new", {{"sessionId", "s1"}, {"models", {{"currentModelId", "m"}, {"availableModels", json::array()}}}}}});
    models.json = true;
    auto status = co_await tw_harness::run_models(models, io());
    // The plain gtest ASSERT macros use a bare return, which a coroutine doesn't allow, so the CO_
    // variant is needed before status is dereferenced.
    CO_ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "{\n  \"agent\": {\n    \"name\": \"fake\",\n    \"version\": \"0.1\"\n  },\n"
                   "  \"stable\": {\n    \"configOptions\": []\n  },\n"
                   "  \"unstable\": {\n    \"availableModels\": [],\n    \"currentModelId\": \"m\"\n  }\n}\n");
    // session/new names the working directory and no MCP server.
    EXPECT_NE(input().find("\"mcpServers\":[]"), std::string::npos) << input();
    // The path goes through json::dump so that quotes or backslashes in it are escaped as they
    // would be in the logged request.
    EXPECT_NE(input().find("\"cwd\":" + json(fs::current_path().string()).dump()), std::string::npos);

    out.clear();
    auto methods = agent<tw_harness::config::AuthMethodsArgs>({});
    EXPECT_EQ(co_await tw_harness::run_auth_methods(methods, io()), 0);
    EXPECT_EQ(out, "No auth methods advertised.\n");
    out.clear();
    methods.json = true;
    EXPECT_EQ(co_await tw_harness::run_auth_methods(methods, io()), 0);
    EXPECT_EQ(out, "{\n  \"methods\": []\n}\n");

    out.clear();
    methods = agent<tw_harness::config::AuthMethodsArgs>(
        {{"initialize", {{"authMethods", {{{"id", "oauth"}, {"name", "Browser login"}}, {{"id", "key"}}, {{"name", "x"}}}}}}});
    EXPECT_EQ(co_await tw_harness::run_auth_methods(methods, io()), 0);
    // Id and name are separated by a tab. A missing name falls back to the id, giving "key" twice,
    // and a missing id becomes "unknown".
    EXPECT_EQ(out, "oauth\tBrowser login\nkey\tkey\nunknown\tx\n");
    EXPECT_EQ(err, "");
  });
  expect_no_agent_left();
}

TEST_F(Subcommands, Authenticate) {
  acp_test::run_real([&]() -> asio::awaitable<void> {
    const json advertised = {{"authMethods", {{{"id", "oauth"}, {"name", "Login"}}}}};
    auto args = agent<tw_harness::config::AuthenticateArgs>({{"initialize", advertised}});
    // Differs from the advertised "oauth" in its first letter only, which shows that ids are
    // compared case-sensitively. The refusal comes after initialize, since the list of methods
    // arrives with that answer.
    args.method_id = "Oauth";
    EXPECT_EQ(co_await tw_harness::run_authenticate(args, io()), 1);
    EXPECT_EQ(err, "error: auth method 'Oauth' is not advertised by this adapter\n");
    EXPECT_EQ(input().find("authenticate"), std::string::npos) << "no request may be sent";

    err.clear();
    args = agent<tw_harness::config::AuthenticateArgs>(
        {{"initialize", advertised}, {"methods", {{"authenticate", {{"result", json::object()}}}}}});
    args.method_id = "oauth";
    EXPECT_EQ(co_await tw_harness::run_authenticate(args, io()), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_NE(input().find("\"params\":{\"methodId\":\"oauth\"}"), std::string::npos) << input();

    args = agent<tw_harness::config::AuthenticateArgs>(
        {{"initialize", advertised},
         {"methods", {{"authenticate", {{"error", {{"code", -32000}, {"message", "denied"}}}}}}}});
    args.method_id = "oauth";
    EXPECT_EQ(co_await tw_harness::run_authenticate(args, io()), 1);
    // Only the prefix and the agent's own message are pinned, leaving the wording between them
    // free to change.
    EXPECT_TRUE(err.starts_with("error: authenticate failed: ")) << err;
    EXPECT_NE(err.find("denied"), std::string::npos) << err;

    err.clear();
    auto missing = agent<tw_harness::config::ModelsArgs>({});
    // Nothing creates this file, so the start itself fails. That must come back as exit status 1
    // with a printed line, not as an empty result.
    missing.agent_command = (dir / "no-such-agent").string();
    auto status = co_await tw_harness::run_models(missing, io());
    CO_ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(err.starts_with("error: failed to spawn agent: ")) << err;
  });
  expect_no_agent_left();
}

// A silent agent: the limits run on a manual clock, moved once the agent has
// the request; the agent is shut down before the line is printed.
TEST_F(Subcommands, SilentAgentsTimeOut) {
  rt::ManualClock clock;
  // Moves the clock by `by` once the agent's input log holds `text`.
  // With `settled`, it also waits until no timer is due before that much
  // time from now: the agent may log a request before the harness has seen
  // its own write end, and a jump past the write's limit would end the
  // request there instead of at the limit under test.
  auto advance_when = [&](std::string text, rt::Clock::duration by,
                          std::optional<rt::Clock::duration> settled = std::nullopt) -> asio::awaitable<void> {
    // This timer runs on real time, because the manual clock stands still until the advance below.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto ready = [&] {
      if (input().find(text) == std::string::npos) return false;
      if (!settled) return true;
      // Having no pending timer counts as not settled. With `settled` at 600 s, a shorter limit
      // still pending keeps the loop polling, and a next deadline exactly 600 s away ends it.
      auto next = clock.next_deadline();
      return next && *next >= clock.now() + *settled;
    };
    // Polls for at most about 30 s of real time (3000 rounds of 10 ms). The clock is moved even if
    // the text never came, so a run that goes wrong ends in a failed comparison and not in an
    // endless wait here.
    for (int i = 0; i < 3000 && !ready(); ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    clock.advance(by);
  };
  auto with_clock = [&] {
    SubcommandIo s = io();
    s.clock = &clock;
    return s;
  };
  acp_test::run_real([&]() -> asio::awaitable<void> {
    auto exec = co_await asio::this_coro::executor;
    const json silent_init = {{"methods", {{"initialize", {{"silent", true}}}}}};
    auto models = agent<tw_harness::config::ModelsArgs>(silent_init);
    // The mover has to be spawned before the subcommand is awaited, as that await suspends this
    // coroutine until the run is over. It is joined before the next step because it uses the
    // shared clock and the input log.
    auto mover = rt::spawn(exec, advance_when("initialize", 10s));
    auto status = co_await tw_harness::run_models(models, with_clock());
    CO_ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(err, "error: agent timed out (10s)\n");
    (void)co_await mover.join();

    // session/new counts against the same 10 s.
    err.clear();
    // Without removing the log, text left from the previous run could satisfy the next mover at
    // once and move the clock before the new request is out.
    fs::remove(dir / "input.log");
    models = agent<tw_harness::config::ModelsArgs>({{"methods", {{"session/new", {{"silent", true}}}}}});
    mover = rt::spawn(exec, advance_when("session/new", 10s));
    status = co_await tw_harness::run_models(models, with_clock());
    CO_ASSERT_TRUE(status);
    EXPECT_EQ(err, "error: agent timed out (10s)\n");
    (void)co_await mover.join();

    err.clear();
    fs::remove(dir / "input.log");
    auto methods = agent<tw_harness::config::AuthMethodsArgs>(silent_init);
    mover = rt::spawn(exec, advance_when("initialize", 10s));
    EXPECT_EQ(co_await tw_harness::run_auth_methods(methods, with_clock()), 1);
    EXPECT_EQ(err, "error: agent timed out (10s)\n");
    (void)co_await mover.join();

    err.clear();
    fs::remove(dir / "input.log");
    auto auth = agent<tw_harness::config::AuthenticateArgs>(silent_init);
    auth.method_id = "oauth";
    mover = rt::spawn(exec, advance_when("initialize", 10s));
    EXPECT_EQ(co_await tw_harness::run_authenticate(auth, with_clock()), 1);
    // This subcommand names the phase that ran out, unlike the other two, whose line is just
    // "agent timed out (10s)".
    EXPECT_EQ(err, "error: agent initialize timed out (10s)\n");
    (void)co_await mover.join();

    // A login may take longer than a request: 300 s pass without a failure,
    // the 600 s limit ends it.
    err.clear();
    fs::remove(dir / "input.log");
    auth = agent<tw_harness::config::AuthenticateArgs>(
        {{"initialize", {{"authMethods", {{{"id", "oauth"}}}}}}, {"methods", {{"authenticate", {{"silent", true}}}}}});
    auth.method_id = "oauth";
    mover = rt::spawn(exec, advance_when("\"authenticate\"", 300s, 600s));
    // Spawned rather than awaited, since the test must look at err while the login is still
    // pending. `auth` and the clock stay alive until the join below.
    auto login = rt::spawn(exec, tw_harness::run_authenticate(auth, with_clock()));
    (void)co_await mover.join();
    asio::steady_timer pause(exec);
    // A short real pause gives a login that wrongly ended at 300 s time to print its line before
    // err is checked.
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(err, "");
    // Together with the mover's 300 s this reaches exactly 600 s, since the clock didn't move
    // between the arming of the limit and the first jump.
    clock.advance(300s);
    auto ended = co_await login.join();
    CO_ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 1);
    EXPECT_EQ(err, "error: authenticate timed out (600s)\n");
  });
  expect_no_agent_left();
}

}  // namespace
