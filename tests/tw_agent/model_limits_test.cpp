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

namespace {

// A reply of `wire` holding `text`, cut at the output limit or ended, with
// the given counts.
std::string reply_of(Wire wire, const std::string& text, bool cut, std::uint64_t in, std::uint64_t out) {
  switch (wire) {
    case Wire::Anthropic:
      return json{{"id", "msg"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"content", json::array({json{{"type", "text"}, {"text", text}}})},
                  {"stop_reason", cut ? "max_tokens" : "end_turn"},
                  {"usage", {{"input_tokens", in}, {"output_tokens", out}}}}
          .dump();
    case Wire::Chat:
      return json{{"id", "chatcmpl"},
                  {"object", "chat.completion"},
                  {"choices", json::array({json{{"index", 0},
                                                {"finish_reason", cut ? "length" : "stop"},
                                                {"message", {{"role", "assistant"}, {"content", text}}}}})},
                  {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}}}}
          .dump();
    case Wire::Responses: {
      json r{{"id", "resp"},
             {"status", cut ? "incomplete" : "completed"},
             {"output", json::array({json{{"type", "message"},
                                          {"role", "assistant"},
                                          {"content", json::array({json{{"type", "output_text"}, {"text", text}}})}}})},
             {"usage", {{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", in + out}}}};
      if (cut) r["incomplete_details"] = {{"reason", "max_output_tokens"}};
      return r.dump();
    }
  }
  return "";
}

// One session, two prompts, two handoffs: the first prompt's reply reports a
// nearly full window, so the second prompt starts with a handoff (summary
// one); its first reply is cut at the output limit and reports a full window
// again, so the continuation is preceded by a second handoff (summary two).
// The cut text is sized so that, with the continuation note, it leaves the
// summary request too little room for summary one.
constexpr const char* kFirstTask = "TASK-ONE: write the parser";
constexpr const char* kCurrentTask = "TASK-TWO: now add the tests";

struct Replies {
  std::uint64_t in, out;
};
// The counts of each model call of the scenario, in order: reply to the
// first prompt, summary one, the cut reply, summary two, the last reply.
const Replies kScenarioCounts[] = {{39000, 10}, {500, 20}, {39000, 7000}, {600, 30}, {100, 5}};

struct Scenario {
  std::vector<tw_test::LlmRequestLog> calls;  // the model path's requests
  std::vector<std::string> stops;
  std::vector<json> usage;  // the usage notifications, in order
  std::string log;
};

Scenario run_handoff_scenario(const Route& route) {
  tw_test::FakeLlm provider;
  const std::uint64_t budget = route.name == "openrouter" ? 40000 - 16384 : 40000 - 8192;
  const std::string summary_one = "SUMMARY-ONE " + std::string(8000, 'y');
  const std::string cut_text(budget - 6000, 'x');
  const std::string texts[] = {"parser written", summary_one, cut_text, "SUMMARY-TWO tests pending", "tests added"};
  for (std::size_t i = 0; i < 5; ++i) {
    tw_test::LlmReply r;
    r.path = route.path;
    r.body = reply_of(route.wire, texts[i], i == 2, kScenarioCounts[i].in, kScenarioCounts[i].out);
    provider.add_reply(r);
  }
  Env env = route.env(provider.url());
  env.push_back({"TW_AGENT_MAX_CONTEXT_TOKENS", "40000"});
  env.push_back({"TW_AGENT_MAX_OUTPUT_TOKENS", "7000"});
  Agent agent(env);
  Scenario out;
  const std::string session = agent.new_session();
  if (session.empty()) {
    out.log = agent.driver.stderr_text();
    return out;
  }
  out.stops.push_back(agent.prompt(session, kFirstTask));
  out.stops.push_back(agent.prompt(session, kCurrentTask));
  for (auto& m : agent.driver.take_seen()) {
    if (m.value("method", "") == "_goose/unstable/session/update") out.usage.push_back(m["params"]["update"]);
  }
  agent.driver.finish();
  out.log = agent.driver.stderr_text();
  out.calls = calls_to(provider, route.path);
  return out;
}

// The user texts of a request body, in order, whatever the shape.
std::vector<std::string> user_texts_of(const std::string& body_text) {
  std::vector<std::string> out;
  auto body = json::parse(body_text, nullptr, false);
  auto take = [&](const json& content) {
    if (content.is_string()) {
      out.push_back(content.get<std::string>());
      return;
    }
    if (!content.is_array()) return;
    for (const auto& part : content) {
      if (part.is_object() && part.contains("text") && part["text"].is_string())
        out.push_back(part["text"].get<std::string>());
    }
  };
  if (!body.is_object()) return out;
  const json& items = body.contains("messages") ? body["messages"] : body.value("input", json::array());
  if (items.is_string()) out.push_back(items.get<std::string>());
  if (!items.is_array()) return out;
  for (const auto& m : items)
    if (m.is_object() && m.value("role", "") == "user" && m.contains("content")) take(m["content"]);
  return out;
}

}  // namespace

// After a reply cut at the output limit the last user item is the
// continuation note, yet the request being answered is still the second
// prompt: the next handoff's summary is asked about it, keeps the summary
// that came before, and the history goes on from it.
TEST(ModelLimits, AHandoffAfterACutReplyKeepsTheRequestBeingAnswered) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.name);
    Scenario s = run_handoff_scenario(route);
    ASSERT_EQ(s.stops, (std::vector<std::string>{"end_turn", "end_turn"})) << s.log;
    ASSERT_EQ(s.calls.size(), 5u) << s.log;
    // Call 3 is the second summary request: one user text, the prompt.
    auto summary = user_texts_of(s.calls[3].body);
    ASSERT_EQ(summary.size(), 1u) << s.calls[3].body.substr(0, 2000);
    const std::string& prompt = summary[0];
    EXPECT_NE(prompt.find(std::string("# Original Task\n") + kCurrentTask + "\n"), std::string::npos)
        << prompt.substr(0, 600);
    EXPECT_EQ(prompt.find(kFirstTask), std::string::npos) << prompt.substr(0, 600);
    EXPECT_NE(prompt.find("SUMMARY-ONE"), std::string::npos) << "the earlier summary fell out";
    // The model goes on from summary two and the request it answers.
    auto last = user_texts_of(s.calls[4].body);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), kCurrentTask);
    EXPECT_TRUE(last.front().starts_with("[Context Handoff]\nSUMMARY-TWO")) << last.front();
  }
}

// Every model call's tokens reach the client's usage, the summary calls'
// included: the session's last report is the sum of all five replies.
TEST(ModelLimits, SummaryCallsAreInTheUsage) {
  std::uint64_t in = 0, out = 0;
  for (const auto& c : kScenarioCounts) {
    in += c.in;
    out += c.out;
  }
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.name);
    Scenario s = run_handoff_scenario(route);
    ASSERT_EQ(s.stops, (std::vector<std::string>{"end_turn", "end_turn"})) << s.log;
    ASSERT_EQ(s.calls.size(), 5u) << s.log;
    ASSERT_FALSE(s.usage.empty());
    const json& last = s.usage.back();
    EXPECT_EQ(last.value("accumulatedInputTokens", std::uint64_t{0}), in) << last.dump();
    EXPECT_EQ(last.value("accumulatedOutputTokens", std::uint64_t{0}), out) << last.dump();
    if (route.wire != Wire::Anthropic) {
      EXPECT_EQ(last.value("accumulatedTotalTokens", std::uint64_t{0}), in + out) << last.dump();
    }
  }
}
