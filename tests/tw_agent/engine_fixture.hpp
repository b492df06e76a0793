#pragma once
// The turn engine in process: an App whose writer collects every line, the
// fake provider (Anthropic shape) behind the LLM client, a manual clock for
// keepalives, tool timeouts, permission deadlines and cancel drains, and
// sessions put straight into the table.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_util.hpp"
#include "line_sink.hpp"
#include "mcp_test_util.hpp"
#include "support/fake_llm.hpp"
#include "platform/json/jsonrpc_io.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt.hpp"
#include "tw_agent/acp/messages.hpp"
#include "tw_agent/server/server.hpp"
#include "tw_agent/turn/prompt_run.hpp"

namespace tw_agent_test {

namespace asio = boost::asio;
namespace jr = platform::jsonrpc;
namespace rt = platform::rt;
using nlohmann::json;

struct ToolUse {
  std::string id;
  std::string name;
  json input = json::object();
};

// An Anthropic Messages reply.
inline std::string anthropic_reply(std::string text, std::vector<ToolUse> calls = {},
                                   std::string stop = "end_turn", std::string thinking = "",
                                   json usage = json{{"input_tokens", 10}, {"output_tokens", 20}}) {
  json content = json::array();
  if (!thinking.empty()) content.push_back(json{{"type", "thinking"}, {"thinking", thinking}, {"signature", "sig"}});
  if (!text.empty()) content.push_back(json{{"type", "text"}, {"text", text}});
  for (auto& c : calls) content.push_back(json{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.input}});
  json body = {{"id", "msg"}, {"type", "message"}, {"role", "assistant"}, {"content", content}, {"stop_reason", stop}};
  if (!usage.is_null()) body["usage"] = usage;
  return body.dump();
}

// A scripted reply on the Messages route.
inline tw_test::LlmReply reply(std::string body, unsigned status = 200) {
  tw_test::LlmReply r;
  r.path = "/v1/messages";
  r.body = std::move(body);
  r.status = status;
  return r;
}

inline tw_agent::Config engine_config(const std::string& base_url) {
  tw_agent::Config c;
  c.provider = tw_agent::config::Provider::Anthropic;
  c.model = "claude-test";
  c.api_key = "k";
  c.base_url = base_url;
  c.hints = false;
  return c;
}

class Engine {
 public:
  // The LLM client's retry waits run on the real clock unless
  // `llm_on_manual_clock`, when they too wait for the test to move the clock.
  explicit Engine(std::function<void(tw_agent::Config&)> adjust = {}, bool llm_on_manual_clock = false)
      : writer(io.get_executor(), sink) {
    tw_agent::Config config = engine_config(fake.url());
    if (adjust) adjust(config);
    tw_agent::llm::LlmOptions llm_options;
    if (llm_on_manual_clock) llm_options.clock = &clock;
    auto llm = tw_agent::llm::Llm::create(io.get_executor(), config, llm_options);
    EXPECT_TRUE(llm);
    auto broker = std::make_shared<tw_agent::permission::PermissionBroker>(
        config.max_pending_permissions, config.permission_timeout, &clock);
    app = std::make_shared<tw_agent::App>(std::move(config), std::move(*llm), std::move(broker));
    app->clock = &clock;
    app->mcp_deps.clock = &clock;
    app->mcp_deps.entropy = [](std::span<std::uint8_t> out) {
      for (auto& b : out) b = 0;
      return true;
    };
    writer_task = rt::spawn(io.get_executor(), writer.run());
    tx.emplace(writer.sender());
  }

  // Lets finished runs end and releases the sessions (their MCP servers)
  // while the io_context still runs: servers stop through it.
  ~Engine() {
    run_ready();
    app->sessions.clear();
    run_ready();
  }

  // A session with the given registry (an empty one when null) and skills.
  std::string add_session(std::shared_ptr<tw_agent::mcp::McpRegistry> registry = nullptr,
                          std::vector<tw_agent::hints::SkillEntry> skills = {}) {
    std::string id = "ses_" + std::to_string(app->sessions.size() + 1);
    tw_agent::Session s;
    s.id = id;
    s.system_prompt = std::make_shared<const std::string>("system");
    s.skills = std::move(skills);
    s.mcp = registry ? std::move(registry)
                     : std::make_shared<tw_agent::mcp::McpRegistry>(app->config, app->mcp_deps);
    s.cancel = rt::watch(false).first;
    app->sessions.emplace(id, std::move(s));
    return id;
  }
  tw_agent::Session& session(const std::string& id) { return app->sessions.at(id); }

  // Starts one session/prompt request (claimed before this returns to the loop).
  void start_prompt(json id, json params) {
    if (io.stopped()) io.restart();
    asio::co_spawn(io, tw_agent::spawn_prompt(app, *tx, std::move(id), std::move(params)), asio::detached);
  }
  void start_prompt(json id, const std::string& session_id, const std::string& text) {
    json prompt = json::array({json{{"type", "text"}, {"text", text}}});
    start_prompt(std::move(id), json{{"sessionId", session_id}, {"prompt", prompt}});
  }

  // Runs the io until `done` holds; false when it never did. It waits on the
  // steady clock, up to 60 s: many times what a step of a real server takes
  // on a loaded machine (a count of handlers run would pass sooner there is
  // more work to run meanwhile).
  bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // Runs what is ready until nothing is: the engine has done its work for the
  // current moment and waits only on its timers or on I/O. A check that
  // something did not happen comes after this.
  void run_ready() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      if (io.stopped()) io.restart();
    } while (io.poll() > 0 && std::chrono::steady_clock::now() < until);
  }

  // Runs the io until the earliest sleeper on the clock is due `after` from
  // now, then what is ready: the timer the next advance is meant to fire has
  // been set. False when that did not happen within 60 s.
  bool run_until_due(rt::Clock::duration after) {
    const bool set = run_until([&] {
      auto next = clock.next_deadline();
      return next && *next == clock.now() + after;
    });
    run_ready();
    return set;
  }
  // What the clock waits for, for failure messages.
  std::string sleeping() const {
    auto next = clock.next_deadline();
    return std::to_string(clock.sleepers()) + " sleeper(s) on the clock" +
           (next ? ", the earliest due in " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock.now()).count()) +
                       " ms"
                 : "");
  }

  json line(std::size_t i) const { return json::parse(sink.lines.at(i)); }
  std::vector<json> lines() const {
    std::vector<json> out;
    for (const auto& l : sink.lines) out.push_back(json::parse(l));
    return out;
  }
  // The index of the reply to request `id`, if it was written.
  std::optional<std::size_t> reply_index(const json& id) const {
    for (std::size_t i = 0; i < sink.lines.size(); ++i) {
      json m = json::parse(sink.lines[i]);
      if (m.contains("id") && m["id"] == id && !m.contains("method")) return i;
    }
    return std::nullopt;
  }
  json await_reply(const json& id) {
    EXPECT_TRUE(run_until([&] { return reply_index(id).has_value(); })) << "no reply to " << id.dump();
    auto i = reply_index(id);
    return i ? line(*i) : json();
  }
  // Session updates of one kind, in order.
  std::vector<json> updates(std::string_view kind) const {
    std::vector<json> out;
    for (const auto& m : lines()) {
      if (m.value("method", "") == "session/update" && m["params"]["update"].value("sessionUpdate", "") == kind)
        out.push_back(m["params"]["update"]);
    }
    return out;
  }
  // The keepalive notifications, whole, in order.
  std::vector<json> keepalives() const {
    std::vector<json> out;
    for (const auto& m : lines()) {
      if (m.value("method", "") == tw_agent::wire::kKeepaliveMethod) out.push_back(m);
    }
    return out;
  }
  // The first permission request not answered yet.
  std::optional<json> permission_request(std::size_t n) const {
    std::size_t seen = 0;
    for (const auto& m : lines()) {
      if (m.value("method", "") != "session/request_permission") continue;
      if (seen++ == n) return m;
    }
    return std::nullopt;
  }
  void answer_permission(std::size_t n, const std::string& option) {
    ASSERT_TRUE(run_until([&] { return permission_request(n).has_value(); })) << "no permission request " << n;
    json answer = {{"outcome", {{"outcome", "selected"}, {"optionId", option}}}};
    app->broker->deliver((*permission_request(n))["id"], answer);
  }
  void cancel(const std::string& session_id) { session(session_id).cancel.send(true); }

  tw_test::FakeLlm fake;
  asio::io_context io;
  rt::ManualClock clock;
  LineSink sink;
  jr::FrameWriter writer;
  std::shared_ptr<tw_agent::App> app;
  rt::JoinHandle<std::error_code> writer_task;
  std::optional<tw_agent::wire::Sender> tx;
};

// A run context outside any session, with its own cancel signal.
struct Ctx {
  explicit Ctx(Engine& e) {
    auto [ctx_tx, ctx_rx] = rt::watch(false);
    cancel = std::move(ctx_tx);
    std::shared_ptr<const tw_agent::Config> config(e.app, &e.app->config);
    auto registry = std::make_shared<tw_agent::mcp::McpRegistry>(e.app->config, e.app->mcp_deps);
    ctx = std::make_unique<tw_agent::agent::RunCtx>(config, e.app->llm, registry, e.app->broker, *e.tx, std::move(ctx_rx),
                                   rt::unbounded_channel<std::vector<tw_agent::ContentBlock>>().second);
    ctx->session_id = "ses_x";
    ctx->model = "claude-test";
    ctx->system_prompt = std::make_shared<const std::string>("system");
    ctx->clock = &e.clock;
  }
  rt::WatchSender<bool> cancel;
  std::unique_ptr<tw_agent::agent::RunCtx> ctx;
};

inline std::vector<std::string> user_texts(const std::vector<tw_agent::types::HistoryItem>& history) {
  std::vector<std::string> out;
  for (const auto& item : history)
    if (const auto* u = item.as_user()) out.push_back(u->text);
  return out;
}

}  // namespace tw_agent_test
