// tw-agent as a process against the fake provider in every wire shape: a
// model whose own output limit is below the configured one, a handoff after
// a reply cut at the output limit, and the usage of summary calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/acp_driver.hpp"
#include "support/fake_llm.hpp"

namespace {

using nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

std::string limits_agent_path() { return std::string(TW_BINARY_DIR) + "/src/programs/tw-agent"; }

enum class Wire { Anthropic, Chat, Responses };

// One provider route as a user configures it, with the path its model
// calls take at the fake and the reply shape it reads.
struct Route {
  std::string name;
  Wire wire;
  std::string model;
  std::string path;
  Env env(const std::string& url) const {
    if (name == "anthropic") {
      return {{"TW_AGENT_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_MODEL", model},
              {"ANTHROPIC_BASE_URL", url}};
    }
    if (name == "chat" || name == "responses") {
      return {{"TW_AGENT_PROVIDER", "openai"}, {"OPENAI_COMPAT_API_KEY", "k"}, {"OPENAI_COMPAT_MODEL", model},
              {"OPENAI_COMPAT_BASE_URL", url + "/v1"}, {"OPENAI_COMPAT_API", name}};
    }
    if (name == "openrouter") {
      return {{"TW_AGENT_PROVIDER", "openrouter"}, {"OPENROUTER_API_KEY", "k"}, {"OPENROUTER_MODEL", model},
              {"OPENROUTER_BASE_URL", url + "/api/v1"}};
    }
    return {{"TW_AGENT_PROVIDER", name}, {"DATABRICKS_TOKEN", "k"}, {"DATABRICKS_MODEL", model},
            {"DATABRICKS_HOST", url}};
  }
};

const std::vector<Route>& routes() {
  static const std::vector<Route> all = {
      {"anthropic", Wire::Anthropic, "claude-opus-4-1", "/v1/messages"},
      {"chat", Wire::Chat, "gpt-4o", "/v1/chat/completions"},
      {"responses", Wire::Responses, "gpt-4o", "/v1/responses"},
      {"openrouter", Wire::Chat, "anthropic/claude-opus-4.1", "/api/v1/chat/completions"},
      {"databricks", Wire::Chat, "databricks-claude-opus-4-1", "/serving-endpoints/databricks-claude-opus-4-1/invocations"},
      {"databricks_v2", Wire::Anthropic, "databricks-claude-opus-4-1", "/ai-gateway/anthropic/v1/messages"},
  };
  return all;
}

struct Agent {
  tw_test::AcpDriver driver;
  explicit Agent(Env env) : driver(options(std::move(env))) {}
  static tw_test::AcpDriverOptions options(Env env) {
    tw_test::AcpDriverOptions o;
    o.program = limits_agent_path();
    o.env = {{"HOME", "/nonexistent"}, {"PATH", "/usr/bin:/bin"}, {"TW_AGENT_NO_HINTS", "1"}};
    for (auto& kv : env) o.env.push_back(std::move(kv));
    o.deadline = std::chrono::seconds(60);
    return o;
  }
  std::string new_session() {
    auto created = driver.request("session/new", {{"cwd", "/tmp"}, {"mcpServers", json::array()}});
    if (!created || !created->contains("result")) return "";
    return created->at("result").at("sessionId").get<std::string>();
  }
  // The stop reason, or the whole answer when the prompt failed.
  std::string prompt(const std::string& session, const std::string& text) {
    auto r = driver.request("session/prompt",
                            {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", text}}}}});
    if (!r) return "no answer";
    if (r->contains("result")) return r->at("result").value("stopReason", "?");
    return r->dump();
  }
};

// The output-token limit a request asked for, whatever the shape calls it.
std::optional<std::uint64_t> asked_output(const tw_test::LlmRequestLog& request) {
  auto body = json::parse(request.body, nullptr, false);
  for (const char* name : {"max_tokens", "max_completion_tokens", "max_output_tokens"}) {
    if (body.is_object() && body.contains(name)) return body[name].get<std::uint64_t>();
  }
  return std::nullopt;
}

std::vector<tw_test::LlmRequestLog> calls_to(const tw_test::FakeLlm& provider, const std::string& path) {
  std::vector<tw_test::LlmRequestLog> out;
  for (auto& r : provider.requests())
    if (r.path() == path) out.push_back(r);
  return out;
}

}  // namespace

// The configured (or default) output limit is above what the model takes:
// the first request is refused naming the model's own limit, sent once more
// at that limit, and every later request of the process (another session's
// too) asks for no more than it.
TEST(ModelLimits, AModelsOwnOutputLimitIsLearnedFromItsRefusal) {
  struct Case {
    std::string route;
    std::uint64_t limit;
    Env extra;
    std::uint64_t first_ask;
  };
  const std::vector<Case> cases = {
      {"anthropic", 64000, {}, 65536},
      {"chat", 32768, {}, 65536},
      {"responses", 32768, {}, 65536},
      {"openrouter", 64000, {}, 65536},
      {"databricks", 64000, {}, 65536},
      {"databricks_v2", 32000, {}, 65536},
      // Set by hand above the model's limit: clamped alike, with a warning.
      {"anthropic", 64000, {{"TW_AGENT_MAX_OUTPUT_TOKENS", "100000"}}, 100000},
  };
  for (const auto& c : cases) {
    const Route* route = nullptr;
    for (const auto& r : routes())
      if (r.name == c.route) route = &r;
    ASSERT_NE(route, nullptr);
    SCOPED_TRACE(c.route + " asking " + std::to_string(c.first_ask));
    tw_test::FakeLlm provider;
    provider.set_max_output_tokens(route->model, c.limit);
    Env env = route->env(provider.url());
    for (const auto& kv : c.extra) env.push_back(kv);
    Agent agent(env);
    const std::string first = agent.new_session();
    ASSERT_FALSE(first.empty()) << agent.driver.stderr_text();
    EXPECT_EQ(agent.prompt(first, "hello"), "end_turn") << agent.driver.stderr_text();
    const std::string second = agent.new_session();
    ASSERT_FALSE(second.empty()) << agent.driver.stderr_text();
    EXPECT_EQ(agent.prompt(second, "hello again"), "end_turn") << agent.driver.stderr_text();
    EXPECT_EQ(agent.driver.finish(), 0);

    auto calls = calls_to(provider, route->path);
    ASSERT_EQ(calls.size(), 3u) << agent.driver.stderr_text();
    EXPECT_EQ(asked_output(calls[0]), c.first_ask);
    EXPECT_EQ(calls[0].status, 400u);
    for (std::size_t i = 1; i < calls.size(); ++i) {
      EXPECT_EQ(asked_output(calls[i]), c.limit) << i;
      EXPECT_EQ(calls[i].status, 200u) << i;
    }
    const std::string& log = agent.driver.stderr_text();
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("output-token limit"), std::string::npos) << log;
  }
}

