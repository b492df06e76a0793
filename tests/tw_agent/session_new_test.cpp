// session/new in process: params, the system prompt, the model list, MCP
// servers (the SDK-built test server) and the session limit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mcp_test_util.hpp"
#include "platform/log.hpp"
#include "support/fake_llm.hpp"
#include "tw_agent/server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace jr = platform::jsonrpc;
using nlohmann::json;
using tw_agent::App;
using tw_agent::Config;
using tw_agent_test::node_program;

// Keeps the writer's output in memory, one entry per write, and completes at once, so the writer
// never waits on it. Tests compare these entries as whole lines.
class Sink : public jr::ByteSink {
 public:
  asio::awaitable<std::error_code> write_all(std::string_view data) override {
    // The last byte is the frame's line end. Dropping it lets a stored line equal the expected
    // JSON text exactly.
    lines.emplace_back(data.substr(0, data.size() - 1));
    co_return std::error_code{};
  }
  std::vector<std::string> lines;
};

// Hints are off so that a session's prompt is exactly the configured or default one. The loopback
// address is not a provider's own host, so only the configured model is offered unless a test
// changes the URL.
Config base_config() {
  Config c;
  c.provider = tw_agent::config::Provider::Anthropic;
  c.model = "claude-test";
  c.api_key = "k";
  c.base_url = "http://127.0.0.1:9";
  c.hints = false;
  return c;
}

struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a mutable buffer and not
    // the path's own text.
    std::string tmpl = (fs::temp_directory_path() / "tw-session-new-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// An App on a writer into a Sink; requests run to their reply.
struct Server {
  explicit Server(Config config) : writer(io.get_executor(), sink) {
    // The client is made from config before config is moved into the App below; swapping the two
    // would hand it a moved-from configuration.
    auto llm = tw_agent::llm::Llm::create(io.get_executor(), config);
    EXPECT_TRUE(llm);
    auto broker = std::make_shared<tw_agent::permission::PermissionBroker>(1, std::chrono::seconds(1));
    app = std::make_shared<App>(std::move(config), std::move(*llm), std::move(broker));
    // The writer's loop advances only while a test runs io, so no line reaches the sink outside
    // session_new, settle or a poll.
    rt_writer = platform::rt::spawn(io.get_executor(), writer.run());
    tx.emplace(writer.sender());  // the writer stays open while the fixture lives
  }
  // Starts each request, then runs until every one has its reply.
  std::vector<json> session_new(const std::vector<json>& params) {
    // Lines of earlier requests stay in the sink. Counting from here makes the wait and the
    // returned list cover the new replies only.
    std::size_t before = sink.lines.size();
    // Each request's id is its index in params. The coroutines are only queued here, as io is not
    // running, so all are pending before the first begins. Replies are returned in the order
    // written, which need not be the order of params.
    for (std::size_t i = 0; i < params.size(); ++i) {
      asio::co_spawn(io, tw_agent::session_new(app, *tx, json(i), params[i]), asio::detached);
    }
    // An io_context that ran out of work stays stopped, and running it again would return at once
    // without this restart.
    if (io.stopped()) io.restart();
    for (int guard = 0; sink.lines.size() < before + params.size() && guard < 1000000; ++guard) {
      // Zero means that no handler ran in 30 s or that no work is left. The loop then gives up and
      // returns fewer replies than requests, which callers catch by checking the count.
      if (io.run_one_for(std::chrono::seconds(30)) == 0) break;
    }
    std::vector<json> out;
    for (std::size_t i = before; i < sink.lines.size(); ++i) out.push_back(json::parse(sink.lines[i]));
    return out;
  }
  // Runs what is ready until `done` holds (a killed child is reaped on the
  // io thread), at most 60 s: many times what that takes on a loaded machine.
  template <class F>
  void settle(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) {
      // poll marks the context stopped when it finds no work left, so each round has to restart it
      // before polling.
      io.restart();
      io.poll();
      // The pause of 20 ms leaves the child time to die and keeps the loop from spinning; poll
      // itself never waits.
      if (!done()) ::usleep(20000);
    }
  }
  // With no reply the size check records the failure and a null value is returned, so that
  // callers' lookups compare unequal instead of reading an empty vector.
  json one(const json& params) {
    auto r = session_new({params});
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? json() : r[0];
  }

  // The order of these members matters: writer is built from io's executor and sink, so both come
  // first. Destruction runs in reverse, so the sender goes first and io last.
  asio::io_context io;
  Sink sink;
  jr::FrameWriter writer;
  std::shared_ptr<App> app;
  platform::rt::JoinHandle<std::error_code> rt_writer;
  std::optional<tw_agent::wire::Sender> tx;
};

// Compared as a whole object, so an error with an additional member would not match either.
json error_of(int code, const std::string& message) { return json{{"code", code}, {"message", message}}; }

// Signal 0 only tests for existence. A killed child that is not reaped yet still counts as
// existing, so this turns true only after the io thread has reaped it; tests therefore wait with
// settle.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A file that does not exist yields an empty list. Servers given the same file each add their pid,
// so the length tells how many were started.
std::vector<pid_t> read_pids(const fs::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> out;
  pid_t p;
  while (in >> p) out.push_back(p);
  return out;
}

// A test-server entry whose process writes its pid to `pid_file`.
json test_server(const std::string& name, const TempDir& dir, const fs::path& pid_file) {
  // Named after the server, so that two differently named entries in one directory keep separate
  // configurations. The stream below is a temporary: it is flushed and closed at the end of its
  // statement, before a server can read the file.
  fs::path config = dir.path / (name + ".json");
  std::ofstream(config) << json{{"tools", json::array({{{"name", "t"}}})}, {"pidFile", pid_file.string()}}.dump();
  fs::path script = tw_agent_test::interop_dir() / "servers" / "mcp_test_server.mjs";
  return json{{"name", name}, {"command", node_program()}, {"args", {script.string(), config.string()}}};
}

}  // namespace

TEST(SessionNew, RefusedParams) {
  Server s(base_config());
  struct Case {
    json params;
    std::string message;
  };
  // The last row gives the server as an array instead of an object. Its fourth element holds one
  // entry with "A" alone, so the second half of that pair is what the error names.
  std::vector<Case> cases = {
      {json{{"cwd", "relative/dir"}}, "session/new: cwd must be an absolute path"},
      {json{{"cwd", ""}}, "session/new: cwd must be an absolute path"},
      {json::object(), "session/new: missing field `cwd`"},
      {json{{"cwd", "/"}, {"mcpServers", json::array({{{"name", "x"}}})}}, "session/new: missing field `command`"},
      {json{{"cwd", "/"}, {"mcpServers", json::array({json::array({"x", "y", json::array(), json::array({json::array({"A"})})})})}},
       "session/new: missing field `value`"},
  };
  for (const auto& c : cases) {
    auto reply = s.one(c.params);
    EXPECT_EQ(reply["error"], error_of(-32602, c.message)) << c.params.dump();
  }
  // Checked after all rows on the one App: no refused request left a session behind.
  EXPECT_TRUE(s.app->sessions.empty());
}

TEST(SessionNew, AnthropicAnswerAndSetModel) {
  Server s(base_config());
  auto reply = s.one(json::array({"/"}));  // the array form
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  std::string sid = reply["result"]["sessionId"];
  // 4 characters of "ses_" and 16 hexadecimal digits make 20. This has to hold before the
  // substring checks below mean anything.
  ASSERT_EQ(sid.size(), 20u);
  EXPECT_EQ(sid.substr(0, 4), "ses_");
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // At another endpoint than Anthropic's own (here a proxy on loopback),
  // only the configured model is offered.
  EXPECT_EQ(reply["result"]["models"].dump(),
            R"({"availableModels":[{"modelId":"claude-test","name":"claude-test"}],"currentModelId":"claude-test"})");
  ASSERT_EQ(s.app->sessions.count(sid), 1u);
  // Neither the request nor base_config sets a prompt, which leaves the built-in default.
  EXPECT_EQ(*s.app->sessions.at(sid).system_prompt, tw_agent::config::kDefaultSystemPrompt);
}

// What session/new offers depends on the endpoint: at the provider's own
// host the models the capability manifest names for it, at any other (a
// proxy, vLLM, Ollama, LiteLLM, OpenRouter) only the configured one, as no
// list here knows what such a server serves. set_model takes any model id
// a provider may serve, offered or not (the manifest lists capabilities,
// not every model), and refuses an id with blanks around it.
TEST(SessionNew, OfferedModelsAndSetModelByEndpoint) {
  using tw_agent::config::Provider;
  // `offered` is compared as a JSON array, so its order counts. `accepted` is switched to one
  // after another on the same session, and its last entry is the one that must survive the refused
  // switch.
  struct Case {
    Provider provider;
    std::string base_url;
    std::string model;
    std::vector<std::string> offered;
    std::vector<std::string> accepted;
  };
  // In the first row the configured model is not in the manifest and is put in front, giving 11
  // entries. In the second it is in the manifest and appears once, giving 10; that row also shows
  // that upper case in the host and a trailing slash still mean the provider's own host. The third
  // has "anthropic" only in its path, which does not count.
  const std::vector<Case> cases = {
      {Provider::Anthropic, "https://api.anthropic.com", "claude-test",
       {"claude-test", "claude-opus-4-5", "claude-opus-4-7", "claude-opus-4-8", "claude-opus-5", "claude-sonnet-5",
        "claude-fable-5", "claude-mythos-5", "claude-opus-4-6", "claude-sonnet-4-6", "claude-mythos-preview"},
       {"claude-opus-4-5", "claude-opus-4-7-20260301", "claude-sonnet-4-5", "claude-haiku-4-5", "claude-test"}},
      {Provider::Anthropic, "https://API.Anthropic.com/", "claude-opus-4-5",
       {"claude-opus-4-5", "claude-opus-4-7", "claude-opus-4-8", "claude-opus-5", "claude-sonnet-5", "claude-fable-5",
        "claude-mythos-5", "claude-opus-4-6", "claude-sonnet-4-6", "claude-mythos-preview"},
       {"claude-sonnet-4-5"}},
      {Provider::Anthropic, "https://api.moonshot.ai/anthropic", "kimi-k2", {"kimi-k2"}, {"kimi-k2-turbo"}},
      {Provider::OpenAi, "https://api.openai.com/v1", "gpt-5",
       {"gpt-5", "gpt-5-pro", "gpt-5.6", "gpt-5.5", "gpt-5.4", "gpt-5.1"}, {"gpt-5.1", "gpt-4.1"}},
      {Provider::OpenAi, "http://127.0.0.1:8000/v1", "Qwen/Qwen3-8B", {"Qwen/Qwen3-8B"},
       {"meta-llama/Llama-3.1-8B-Instruct", "llama3.1:8b"}},
      {Provider::OpenRouter, "https://openrouter.ai/api/v1", "anthropic/claude-sonnet-4.5",
       {"anthropic/claude-sonnet-4.5"}, {"openai/gpt-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url + " " + c.model);
    Config config = base_config();
    config.provider = c.provider;
    config.base_url = c.base_url;
    config.model = c.model;
    Server s(config);
    auto reply = s.one(json{{"cwd", "/"}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    json offered = json::array();
    for (const auto& id : c.offered) offered.push_back(json{{"modelId", id}, {"name", id}});
    EXPECT_EQ(reply["result"]["models"], (json{{"availableModels", offered}, {"currentModelId", c.model}}));

    const std::string sid = reply["result"]["sessionId"];
    // Sends one session/set_model and returns the newest line. Polling is enough because the
    // answer depends on no timer, network or child. If no answer came, the line before would be
    // returned, and it would not match the expected text.
    auto set_model = [&](const std::string& model) {
      asio::co_spawn(s.io, tw_agent::set_model_session(s.app, *s.tx, 9, json{{"sessionId", sid}, {"modelId", model}}),
                     asio::detached);
      s.io.restart();
      s.io.poll();
      return s.sink.lines.empty() ? std::string() : s.sink.lines.back();
    };
    for (const auto& model : c.accepted) {
      // The expected text lists its keys alphabetically because nlohmann::json keeps object keys
      // sorted when it dumps them.
      EXPECT_EQ(set_model(model), R"({"id":9,"jsonrpc":"2.0","result":{"modelId":")" + model + R"(","sessionId":")" +
                                      sid + R"("}})");
      EXPECT_EQ(s.app->sessions.at(sid).model_override, model);
    }
    // An id with blanks around it is no model's; the last switch stays.
    EXPECT_EQ(set_model(" " + c.model + " "), R"({"error":{"code":-32602,"message":"session/set_model: model not offered:  )" +
                                                  c.model + R"( "},"id":9,"jsonrpc":"2.0"})");
    EXPECT_EQ(s.app->sessions.at(sid).model_override, c.accepted.back());
  }
}

TEST(SessionNew, SystemPromptChoiceAndLimit) {
  Config c = base_config();
  // Exactly at the limit, so the blank session prompt below passes only if nothing is added to the
  // configured one. The single prompt one byte longer has 524289 bytes and is refused.
  c.system_prompt = std::string(tw_agent::kMaxSystemPromptBytes, 'a');
  Server s(c);
  auto at_limit = s.one(json{{"cwd", "/"}, {"systemPrompt", " \t "}});  // blanks: the configured prompt
  ASSERT_TRUE(at_limit.contains("result")) << at_limit.dump().substr(0, 200);
  auto over = s.one(json{{"cwd", "/"}, {"systemPrompt", std::string(tw_agent::kMaxSystemPromptBytes + 1, 'b')}});
  EXPECT_EQ(over["error"],
            error_of(-32602, "session/new: combined system prompt exceeds 512KB limit (524289 bytes)"));
  // The session's prompt replaces the configured one. Were the two joined, these 8 bytes would
  // take the total past the limit. The blanks around it are kept, as only a wholly blank prompt
  // falls back.
  auto own = s.one(json{{"cwd", "/"}, {"systemPrompt", "  mine  "}});
  std::string sid = own["result"]["sessionId"];
  EXPECT_EQ(*s.app->sessions.at(sid).system_prompt, "  mine  ");
}

TEST(SessionNew, HintsFollowTheBasePromptAfterABlankLine) {
  // HOME is pointed at an empty directory, so that hint files of the user running the tests cannot
  // get into the prompt.
  TempDir home, cwd;
  std::ofstream(cwd.path / "AGENTS.md") << "Run the tests before answering.\n";
  ::setenv("HOME", home.path.c_str(), 1);
  Config c = base_config();
  c.hints = true;
  c.system_prompt = "BASE";
  Server s(c);
  auto reply = s.one(json{{"cwd", cwd.path.string()}});
  std::string sid = reply["result"]["sessionId"];
  auto expected_hints = tw_agent::hints::build_hints_section(cwd.path).text;
  // The expected section comes from the same builder the server uses. Without this check, a
  // builder that missed AGENTS.md would agree with itself and the test would still pass.
  ASSERT_NE(expected_hints.find("Run the tests before answering."), std::string::npos);
  EXPECT_EQ(*s.app->sessions.at(sid).system_prompt, "BASE\n\n" + expected_hints);
}

TEST(SessionNew, DatabricksFallbackWithAndWithoutFilter) {
  Config c = base_config();
  c.provider = tw_agent::config::Provider::DatabricksV2;
  // The blanks are deliberate: the offered entry is trimmed to "my-endpoint", while currentModelId
  // returns the configured text unchanged.
  c.model = "  my-endpoint ";
  {
    Server s(c);
    auto reply = s.one(json{{"cwd", "/"}});
    EXPECT_EQ(reply["result"]["models"]["availableModels"], json::parse(R"([{"modelId":"my-endpoint","name":"my-endpoint"}])"));
    EXPECT_EQ(reply["result"]["models"]["currentModelId"], "  my-endpoint ");
  }
  // The filter applies to the fallback as well. "my-endpoint" does not match "claude*", so the
  // list is empty and does not offer the configured model.
  c.databricks_model_filter = *tw_agent::config::DatabricksModelFilter::parse(std::string("claude*"));
  {
    Server s(c);
    auto reply = s.one(json{{"cwd", "/"}});
    EXPECT_EQ(reply["result"]["models"]["availableModels"], json::array());
  }
}

// A server that cannot be spawned fails the request and kills those started
// before it.
TEST(SessionNew, SpawnFailureKillsTheServersStarted) {
  TempDir dir;
  fs::path pids = dir.path / "pids";
  Server s(base_config());
  // The order matters: the good server comes first, so there is a running process to clean up when
  // the second one cannot be spawned.
  json params = {{"cwd", dir.path.string()},
                 {"mcpServers", {test_server("good", dir, pids),
                                 {{"name", "bad"}, {"command", (dir.path / "no-such-program").string()}}}}};
  auto reply = s.one(params);
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["code"], -32603);
  std::string message = reply["error"]["message"];
  EXPECT_EQ(message.rfind("mcp: spawn ", 0), 0u) << message;
  auto started = read_pids(pids);
  // One pid proves that the good server did run; otherwise its absence below would show nothing.
  // It is an ASSERT because started[0] is read next.
  ASSERT_EQ(started.size(), 1u);
  s.settle([&] { return gone(started[0]); });
  EXPECT_TRUE(gone(started[0]));
  EXPECT_TRUE(s.app->sessions.empty());
}

// Both requests pass the early check while their servers start; one
// session is made, the other is refused and its server killed.
TEST(SessionNew, ConcurrentRequestsAtMaxOne) {
  TempDir dir;
  fs::path pids = dir.path / "pids";
  Config c = base_config();
  c.max_sessions = 1;
  Server s(c);
  json params = {{"cwd", dir.path.string()}, {"mcpServers", {test_server("srv", dir, pids)}}};
  auto replies = s.session_new({params, params});
  ASSERT_EQ(replies.size(), 2u);
  int ok = 0, refused = 0;
  for (const auto& r : replies) {
    if (r.contains("result")) ++ok;
    if (r.contains("error") && r["error"] == error_of(-32602, "session/new: max sessions reached")) ++refused;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(s.app->sessions.size(), 1u);
  auto started = read_pids(pids);
  ASSERT_EQ(started.size(), 2u) << "both requests started their server";
  // Counts how many of the two servers are gone, since either request may be the one that wins.
  auto dead = [&] { return static_cast<int>(gone(started[0])) + static_cast<int>(gone(started[1])); };
  s.settle([&] { return dead() >= 1; });
  // settle stops at one or more, so this exact check is what shows that the accepted session's
  // server is still running.
  EXPECT_EQ(dead(), 1);
  // A third request is refused early, before starting anything.
  auto third = s.one(params);
  EXPECT_EQ(third["error"], error_of(-32602, "session/new: max sessions reached"));
  // Still two pids: the third request wrote none, so it was refused before its server was spawned.
  EXPECT_EQ(read_pids(pids).size(), 2u);
  // Releasing the sessions releases their servers.
  s.app->sessions.clear();
  s.settle([&] { return dead() >= 2; });
  EXPECT_EQ(dead(), 2);
}

namespace {

const std::string kServingCatalog = "/api/2.0/serving-endpoints";

// A Databricks workspace on the fake provider, and a configuration for it
// (a static token unless cleared).
struct Workspace {
  // Declare a Workspace before the Server that uses its config, so that the fake provider outlives
  // the client that talks to it.
  Workspace() {
    config = base_config();
    config.provider = tw_agent::config::Provider::Databricks;
    config.base_url = fake.url();
    config.api_key = "tok-123";
    config.model = "configured";
  }
  // Queues one catalog answer. Tests queue them in the order in which the discoveries are meant to
  // receive them.
  void page(unsigned status, std::string body) {
    tw_test::LlmReply r;
    r.path = kServingCatalog;
    r.status = status;
    r.body = std::move(body);
    fake.add_reply(std::move(r));
  }
  // Counts by path, so other requests to the same provider do not disturb the number of
  // discoveries.
  std::size_t catalog_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path() == kServingCatalog ? 1 : 0;
    return n;
  }
  tw_test::FakeLlm fake;
  Config config;
};

const std::string kServed = R"({"endpoints":[{"name":"served-a"},{"name":"served-b"}]})";
const json kServedModels = json::parse(R"([{"modelId":"served-a","name":"served-a"},{"modelId":"served-b","name":"served-b"}])");

// Filters by level and target, so that a warning logged by another component does not change the
// counts the tests rely on.
std::vector<platform::log::Record> warnings(const platform::log::CaptureGuard& logs) {
  std::vector<platform::log::Record> out;
  for (auto& r : logs.records()) {
    if (r.level == platform::log::Level::warn && r.target == "tw_agent") out.push_back(r);
  }
  return out;
}

std::string field(const platform::log::Record& r, std::string_view key) {
  for (const auto& f : r.fields) {
    if (f.key == key) return f.value;
  }
  // A marker instead of an empty string, so that a missing field cannot pass for one logged with
  // an empty value.
  return "<absent>";
}

}  // namespace

// Concurrent requests share one discovery; later ones reuse its list.
TEST(SessionNew, DatabricksDiscoveryRunsOnce) {
  Workspace w;
  w.page(200, kServed);
  Server s(w.config);
  auto replies = s.session_new({json{{"cwd", "/"}}, json{{"cwd", "/"}}});
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) {
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["models"]["availableModels"], kServedModels);
    // Discovery does not replace the configured model, even though "configured" is not among the
    // served ones.
    EXPECT_EQ(r["result"]["models"]["currentModelId"], "configured");
  }
  const json last = s.one(json{{"cwd", "/"}});
  EXPECT_EQ(last["result"]["models"]["availableModels"], kServedModels);
  EXPECT_EQ(w.catalog_requests(), 1u);
  for (const auto& r : w.fake.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok-123");

  // set_model takes what the workspace serves, and nothing else.
  const std::string sid = last["result"]["sessionId"];
  // The second model is offered at Anthropic's own endpoint, but this workspace does not serve it.
  // Here the discovered list decides, so it is refused and "served-b" stays in force.
  for (const char* model : {"served-b", "claude-opus-4-5"}) {
    asio::co_spawn(s.io, tw_agent::set_model_session(s.app, *s.tx, 9, json{{"sessionId", sid}, {"modelId", model}}),
                   asio::detached);
    s.io.restart();
    s.io.poll();
  }
  // Guards the index below, which would wrap around if fewer than two lines had been written.
  ASSERT_GE(s.sink.lines.size(), 2u);
  EXPECT_EQ(s.sink.lines[s.sink.lines.size() - 2],
            R"({"id":9,"jsonrpc":"2.0","result":{"modelId":"served-b","sessionId":")" + sid + R"("}})");
  EXPECT_EQ(s.sink.lines.back(),
            R"({"error":{"code":-32602,"message":"session/set_model: model not offered: claude-opus-4-5"},"id":9,"jsonrpc":"2.0"})");
  EXPECT_EQ(s.app->sessions.at(sid).model_override, "served-b");
}

// A refused static credential fails the request; other failures fall back
// with a warning. Neither fills the list, so the next request asks again.
TEST(SessionNew, DatabricksDiscoveryFailures) {
  platform::log::CaptureGuard logs;
  // One reply for each request in turn: 401 fails the first, 404 makes the second fall back, and
  // 200 gives the third the real list.
  Workspace w;
  w.page(401, "no");
  w.page(404, "gone");
  w.page(200, kServed);
  Server s(w.config);
  EXPECT_EQ(s.one(json{{"cwd", "/"}})["error"],
            error_of(-32000, "llm auth: Databricks rejected the configured credential"));
  EXPECT_TRUE(s.app->sessions.empty());
  // A rejected credential reaches the client as an error, so it is not logged as a degraded list
  // too.
  EXPECT_TRUE(warnings(logs).empty());

  auto fallback = s.one(json{{"cwd", "/"}});
  EXPECT_EQ(fallback["result"]["models"]["availableModels"],
            json::parse(R"([{"modelId":"configured","name":"configured"}])"));
  auto warned = warnings(logs);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "Databricks model catalog unavailable; using filter-aware fallback");
  EXPECT_EQ(field(warned[0], "error"), "llm: Databricks serving-endpoints catalog failed HTTP 404 Not Found: gone");
  EXPECT_EQ(field(warned[0], "filter_active"), "false");

  EXPECT_EQ(s.one(json{{"cwd", "/"}})["result"]["models"]["availableModels"], kServedModels);
  // Three requests led to three catalog calls, so neither the 401 nor the 404 was remembered as an
  // outcome.
  EXPECT_EQ(w.catalog_requests(), 3u);
}

// Requests that waited for a discovery take its outcome, a failure too:
// none of them asks again and makes the others wait for a second one.
// Only a request that comes later asks again.
TEST(SessionNew, DatabricksDiscoveryFailureIsSharedByThoseWaiting) {
  platform::log::CaptureGuard logs;
  Workspace w;
  // The second page would expose a waiting request that asked again: it would receive the served
  // list in place of the fallback expected below.
  w.page(404, "gone");
  w.page(200, kServed);
  Server s(w.config);
  const json fallback = json::parse(R"([{"modelId":"configured","name":"configured"}])");
  auto replies = s.session_new({json{{"cwd", "/"}}, json{{"cwd", "/"}}, json{{"cwd", "/"}}});
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& r : replies) EXPECT_EQ(r["result"]["models"]["availableModels"], fallback) << r.dump();
  EXPECT_EQ(w.catalog_requests(), 1u);
  // Three requests took the failure, yet it is logged once, for the discovery and not for each of
  // them.
  EXPECT_EQ(warnings(logs).size(), 1u);
  EXPECT_EQ(s.app->sessions.size(), 3u);
  EXPECT_EQ(s.one(json{{"cwd", "/"}})["result"]["models"]["availableModels"], kServedModels);
  EXPECT_EQ(w.catalog_requests(), 2u);
}

// Without a static credential a rejection only degrades the list.
TEST(SessionNew, DatabricksOAuthRejectionFallsBack) {
  // An empty home, so that nothing kept under the user's own can supply a token and let the
  // discovery go ahead.
  TempDir home;
  ::setenv("HOME", home.path.c_str(), 1);
  struct Case {
    std::optional<std::string> filter;
    json models;
  };
  // Without a filter the configured model is the fallback. "served-*" does not match "configured",
  // so the second row expects an empty list.
  std::vector<Case> cases = {
      {std::nullopt, json::parse(R"([{"modelId":"configured","name":"configured"}])")},
      {"served-*", json::array()},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so that the single warning expected below is this row's own.
    platform::log::CaptureGuard logs;
    Workspace w;
    // Without a static key, failing to authenticate degrades the list and still answers with a
    // result, unlike the 401 for a configured token, which fails the request.
    w.config.api_key.clear();
    if (c.filter) w.config.databricks_model_filter = *tw_agent::config::DatabricksModelFilter::parse(*c.filter);
    Server s(w.config);
    auto reply = s.one(json{{"cwd", "/"}});
    EXPECT_EQ(reply["result"]["models"]["availableModels"], c.models) << reply.dump();
    auto warned = warnings(logs);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "Databricks OAuth model catalog unavailable; using filter-aware fallback");
    EXPECT_EQ(field(warned[0], "error").rfind("llm auth: ", 0), 0u) << field(warned[0], "error");
    EXPECT_EQ(field(warned[0], "filter_active"), c.filter ? "true" : "false");
    EXPECT_EQ(w.catalog_requests(), 0u);  // no token: nothing asked
  }
}
