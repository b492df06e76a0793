/*
 * Checks how settings are read from environment variables, using lists of name and value pairs so
 * that the real process environment is not involved. Most tests take a small set that loads, lay
 * changes over it and compare either the resulting fields or the exact error text. Because loading
 * reports a single error, the order of the checks is part of the behaviour and is fixed by cases
 * with two faults at once. Other tests call the parsers for hook servers, model filters, effort
 * and single variables directly. The system prompt test also writes a temporary file, since the
 * prompt may come from a path.
 */
#include "tw_agent/config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace tw_agent::config;
using Vars = std::vector<std::pair<std::string, std::string>>;

// Neither byte can occur in valid UTF-8. A variable with this value is expected to behave as if it
// were not set.
const std::string kBadUtf8 = "\xff\xfe";

// Lays extra over a copy of base: a known name gets the new value in place, an unknown one is
// appended. No name is added twice, so the tests do not depend on how Env treats duplicates. For
// example, kAnthropic with a new ANTHROPIC_API_KEY still has three entries, and with
// TW_AGENT_MAX_ROUNDS it has four.
Vars with(Vars base, const Vars& extra) {
  for (const auto& [k, v] : extra) {
    bool replaced = false;
    for (auto& [bk, bv] : base) {
      if (bk == k) {
        bv = v;
        replaced = true;
      }
    }
    if (!replaced) base.emplace_back(k, v);
  }
  return base;
}

// The smallest set that loads for this provider: without the key or the model, loading fails.
// Tests that are not about providers build on it so that the setting they add is the only thing
// that can go wrong.
const Vars kAnthropic = {{"TW_AGENT_PROVIDER", "anthropic"},
                         {"ANTHROPIC_API_KEY", "sk-ant"},
                         {"ANTHROPIC_MODEL", "claude-opus-4-7"}};

// Takes the full route, parsing and validation included, so a value that parses can still come
// back as an error here.
std::expected<Config, std::string> load(const Vars& vars) { return Config::from_env(Env::from_pairs(vars)); }

// One row of the table below. The name is printed when a check fails, as the texts alone often do
// not tell which row it was.
struct ErrorCase {
  const char* name;
  Vars vars;
  std::string error;
};

// The order fixed here is: provider, then its key, model and host, then the system prompt, then
// most of the numbers, the model filter, the hints flag, effort, summary and caching, and last the
// range checks. Databricks asks for the model before the host; the other providers ask for the key
// before the model. Moving a check changes which error a user with two mistakes sees, and a row
// with two faults will fail.
TEST(ConfigFromEnv, ErrorsInPriorityOrder) {
  // Numbers are read digit by digit, and the first problem wins. For an 8-bit value, "2560x"
  // overflows at the third digit, since 256 is above 255, before the x is reached; "2x560" stops
  // at the x. Range checks have an order as well: a history of 4096 passes the first bound and
  // then fails against 1048576. A context of 65536 fails because it must be strictly larger than
  // the default output of 65536.
  const std::vector<ErrorCase> cases = {
      // provider
      {"provider unset", {}, "config: TW_AGENT_PROVIDER is required — set it to your provider (e.g. anthropic, openai, databricks)"},
      {"provider blank", {{"TW_AGENT_PROVIDER", " \t "}}, "config: TW_AGENT_PROVIDER is required — set it to your provider (e.g. anthropic, openai, databricks)"},
      {"provider not utf-8", {{"TW_AGENT_PROVIDER", kBadUtf8}}, "config: TW_AGENT_PROVIDER is required — set it to your provider (e.g. anthropic, openai, databricks)"},
      {"underscore compat", {{"TW_AGENT_PROVIDER", " openai_compat "}}, "config: TW_AGENT_PROVIDER=openai_compat not supported"},
      {"case kept in error", {{"TW_AGENT_PROVIDER", "Foo"}}, "config: TW_AGENT_PROVIDER=Foo not supported"},
      // keys before models
      {"anthropic blank key", {{"TW_AGENT_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "   "}}, "config: ANTHROPIC_API_KEY required"},
      {"anthropic no model", {{"TW_AGENT_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "k"}}, "config: ANTHROPIC_MODEL required"},
      {"anthropic key not utf-8", {{"TW_AGENT_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", kBadUtf8}, {"ANTHROPIC_MODEL", "m"}}, "config: ANTHROPIC_API_KEY required"},
      {"openai no key", {{"TW_AGENT_PROVIDER", "openai"}, {"OPENAI_COMPAT_MODEL", "m"}}, "config: OPENAI_COMPAT_API_KEY required"},
      {"openai no model", {{"TW_AGENT_PROVIDER", "openai-compat"}, {"OPENAI_COMPAT_API_KEY", "k"}}, "config: OPENAI_COMPAT_MODEL required"},
      {"openrouter no key", {{"TW_AGENT_PROVIDER", "openrouter"}, {"ANTHROPIC_API_KEY", "k"}}, "config: OPENROUTER_API_KEY required"},
      {"openrouter no model", {{"TW_AGENT_PROVIDER", "openrouter"}, {"OPENROUTER_API_KEY", "k"}, {"ANTHROPIC_MODEL", "m"}}, "config: OPENROUTER_MODEL required"},
      {"databricks neither", {{"TW_AGENT_PROVIDER", "databricks"}}, "config: DATABRICKS_MODEL required"},
      {"databricks no host", {{"TW_AGENT_PROVIDER", "databricks"}, {"DATABRICKS_MODEL", "m"}}, "config: DATABRICKS_HOST required"},
      {"databricks-v2 no host", {{"TW_AGENT_PROVIDER", "Databricks-V2"}, {"TW_AGENT_MODEL", "m"}}, "config: DATABRICKS_HOST required"},
      {"compat api", with(kAnthropic, {{"TW_AGENT_PROVIDER", "openai"}, {"OPENAI_COMPAT_API_KEY", "k"}, {"OPENAI_COMPAT_MODEL", "m"}, {"OPENAI_COMPAT_API", " Bogus "}}), "config: OPENAI_COMPAT_API=bogus not supported (use auto|chat|responses)"},
      // model before system prompt
      {"model before prompt", {{"TW_AGENT_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "k"}, {"TW_AGENT_SYSTEM_PROMPT", ""}, {"TW_AGENT_SYSTEM_PROMPT_FILE", "/x"}}, "config: ANTHROPIC_MODEL required"},
      {"prompt exclusive", with(kAnthropic, {{"TW_AGENT_SYSTEM_PROMPT", ""}, {"TW_AGENT_SYSTEM_PROMPT_FILE", "/nonexistent"}}), "config: TW_AGENT_SYSTEM_PROMPT and TW_AGENT_SYSTEM_PROMPT_FILE are mutually exclusive"},
      {"prompt file missing", with(kAnthropic, {{"TW_AGENT_SYSTEM_PROMPT_FILE", "/nonexistent/prompt.md"}}), "config: read /nonexistent/prompt.md: No such file or directory"},
      {"prompt file is a directory", with(kAnthropic, {{"TW_AGENT_SYSTEM_PROMPT_FILE", "/"}}), "config: read /: Is a directory"},
      {"prompt before numbers", with(kAnthropic, {{"TW_AGENT_SYSTEM_PROMPT_FILE", "/nonexistent/p"}, {"TW_AGENT_MAX_ROUNDS", "x"}}), "config: read /nonexistent/p: No such file or directory"},
      // integer parsing
      {"leading blank", with(kAnthropic, {{"TW_AGENT_MAX_ROUNDS", " 5"}}), "config: TW_AGENT_MAX_ROUNDS: invalid digit found in string"},
      {"trailing blank", with(kAnthropic, {{"TW_AGENT_MAX_ROUNDS", "5 "}}), "config: TW_AGENT_MAX_ROUNDS: invalid digit found in string"},
      {"empty number", with(kAnthropic, {{"TW_AGENT_MAX_ROUNDS", ""}}), "config: TW_AGENT_MAX_ROUNDS: cannot parse integer from empty string"},
      {"lone plus", with(kAnthropic, {{"TW_AGENT_MAX_ROUNDS", "+"}}), "config: TW_AGENT_MAX_ROUNDS: invalid digit found in string"},
      {"double plus", with(kAnthropic, {{"TW_AGENT_MAX_ROUNDS", "++5"}}), "config: TW_AGENT_MAX_ROUNDS: invalid digit found in string"},
      {"minus", with(kAnthropic, {{"TW_AGENT_MAX_ROUNDS", "-0"}}), "config: TW_AGENT_MAX_ROUNDS: invalid digit found in string"},
      {"lone minus", with(kAnthropic, {{"TW_AGENT_MAX_ROUNDS", "-"}}), "config: TW_AGENT_MAX_ROUNDS: invalid digit found in string"},
      {"separator", with(kAnthropic, {{"TW_AGENT_MAX_SESSIONS", "1_000"}}), "config: TW_AGENT_MAX_SESSIONS: invalid digit found in string"},
      {"u8 overflow", with(kAnthropic, {{"TW_AGENT_REQUIRE_REPLY", "256"}}), "config: TW_AGENT_REQUIRE_REPLY: number too large to fit in target type"},
      {"u32 overflow", with(kAnthropic, {{"TW_AGENT_MAX_OUTPUT_TOKENS", "4294967296"}}), "config: TW_AGENT_MAX_OUTPUT_TOKENS: number too large to fit in target type"},
      {"u64 overflow", with(kAnthropic, {{"TW_AGENT_MAX_SESSIONS", "18446744073709551616"}}), "config: TW_AGENT_MAX_SESSIONS: number too large to fit in target type"},
      {"overflow before bad digit", with(kAnthropic, {{"TW_AGENT_NO_HINTS", "2560x"}}), "config: TW_AGENT_NO_HINTS: number too large to fit in target type"},
      {"bad digit before overflow", with(kAnthropic, {{"TW_AGENT_NO_HINTS", "2x560"}}), "config: TW_AGENT_NO_HINTS: invalid digit found in string"},
      {"number order", with(kAnthropic, {{"TW_AGENT_REQUIRE_REPLY", "x"}, {"TW_AGENT_MAX_ROUNDS", "x"}, {"TW_AGENT_MAX_SESSIONS", "x"}}), "config: TW_AGENT_MAX_ROUNDS: invalid digit found in string"},
      {"number order 2", with(kAnthropic, {{"TW_AGENT_REQUIRE_REPLY", "x"}, {"TW_AGENT_HOOK_TIMEOUT_MS", "x"}}), "config: TW_AGENT_HOOK_TIMEOUT_MS: invalid digit found in string"},
      // step 7, after the numbers
      {"numbers before filter", with(kAnthropic, {{"DATABRICKS_MODEL_FILTER", ", ,"}, {"TW_AGENT_REQUIRE_REPLY", "x"}}), "config: TW_AGENT_REQUIRE_REPLY: invalid digit found in string"},
      {"filter blank items", with(kAnthropic, {{"DATABRICKS_MODEL_FILTER", " , ,, "}}), "config: DATABRICKS_MODEL_FILTER must contain at least one nonblank pattern"},
      {"filter before no hints", with(kAnthropic, {{"DATABRICKS_MODEL_FILTER", ","}, {"TW_AGENT_NO_HINTS", "x"}}), "config: DATABRICKS_MODEL_FILTER must contain at least one nonblank pattern"},
      {"no hints before effort", with(kAnthropic, {{"TW_AGENT_NO_HINTS", "x"}, {"TW_AGENT_THINKING_EFFORT", "extreme"}}), "config: TW_AGENT_NO_HINTS: invalid digit found in string"},
      {"effort unknown", with(kAnthropic, {{"TW_AGENT_THINKING_EFFORT", " Extreme "}}), "config: TW_AGENT_THINKING_EFFORT=extreme not supported (use none|minimal|low|medium|high|xhigh|max)"},
      {"effort before summary", with(kAnthropic, {{"TW_AGENT_THINKING_EFFORT", "extreme"}, {"TW_AGENT_THINKING_SUMMARY", "x"}}), "config: TW_AGENT_THINKING_EFFORT=extreme not supported (use none|minimal|low|medium|high|xhigh|max)"},
      {"summary unknown", with(kAnthropic, {{"TW_AGENT_THINKING_SUMMARY", " Verbose"}}), "config: TW_AGENT_THINKING_SUMMARY=verbose not supported (use auto|concise|detailed)"},
      {"summary before caching", with(kAnthropic, {{"TW_AGENT_THINKING_SUMMARY", "x"}, {"TW_AGENT_PROMPT_CACHING", "x"}}), "config: TW_AGENT_THINKING_SUMMARY=x not supported (use auto|concise|detailed)"},
      {"caching", with(kAnthropic, {{"TW_AGENT_PROMPT_CACHING", "yes"}}), "config: TW_AGENT_PROMPT_CACHING: invalid digit found in string"},
      {"parse before validate", with(kAnthropic, {{"TW_AGENT_MAX_OUTPUT_TOKENS", "0"}, {"TW_AGENT_PROMPT_CACHING", "x"}}), "config: TW_AGENT_PROMPT_CACHING: invalid digit found in string"},
      // validation, in its order
      {"output zero", with(kAnthropic, {{"TW_AGENT_MAX_OUTPUT_TOKENS", "0"}, {"TW_AGENT_MAX_LINE_BYTES", "0"}}), "config: TW_AGENT_MAX_OUTPUT_TOKENS must be >= 1"},
      {"context equal", with(kAnthropic, {{"TW_AGENT_MAX_CONTEXT_TOKENS", "65536"}, {"TW_AGENT_MAX_LINE_BYTES", "0"}}), "config: TW_AGENT_MAX_CONTEXT_TOKENS (65536) must be > TW_AGENT_MAX_OUTPUT_TOKENS (65536) — the context window must leave room for the response"},
      {"history 4095", with(kAnthropic, {{"TW_AGENT_MAX_HISTORY_BYTES", "4095"}}), "config: TW_AGENT_MAX_HISTORY_BYTES must be >= 4096"},
      {"history 4096", with(kAnthropic, {{"TW_AGENT_MAX_HISTORY_BYTES", "4096"}}), "config: TW_AGENT_MAX_HISTORY_BYTES (4096) must be >= MAX_PROMPT_BYTES (1048576)"},
      {"history 1048575", with(kAnthropic, {{"TW_AGENT_MAX_HISTORY_BYTES", "1048575"}, {"TW_AGENT_MAX_LINE_BYTES", "0"}}), "config: TW_AGENT_MAX_HISTORY_BYTES (1048575) must be >= MAX_PROMPT_BYTES (1048576)"},
      {"line 1023", with(kAnthropic, {{"TW_AGENT_MAX_LINE_BYTES", "1023"}, {"TW_AGENT_MAX_TOOL_RESULT_TEXT_BYTES", "0"}}), "config: TW_AGENT_MAX_LINE_BYTES must be >= 1024"},
      {"tool result 1023", with(kAnthropic, {{"TW_AGENT_MAX_TOOL_RESULT_TEXT_BYTES", "1023"}}), "config: TW_AGENT_MAX_TOOL_RESULT_TEXT_BYTES must be in 1024..=8388608"},
      {"tool result 8388609", with(kAnthropic, {{"TW_AGENT_MAX_TOOL_RESULT_TEXT_BYTES", "8388609"}, {"TW_AGENT_LLM_TIMEOUT_SECS", "0"}}), "config: TW_AGENT_MAX_TOOL_RESULT_TEXT_BYTES must be in 1024..=8388608"},
      {"llm timeout", with(kAnthropic, {{"TW_AGENT_LLM_TIMEOUT_SECS", "0"}, {"TW_AGENT_TOOL_TIMEOUT_SECS", "0"}}), "config: TW_AGENT_LLM_TIMEOUT_SECS must be >= 1"},
      {"tool timeout", with(kAnthropic, {{"TW_AGENT_TOOL_TIMEOUT_SECS", "0"}, {"TW_AGENT_MCP_INIT_TIMEOUT_SECS", "0"}}), "config: TW_AGENT_TOOL_TIMEOUT_SECS must be >= 1"},
      {"init timeout", with(kAnthropic, {{"TW_AGENT_MCP_INIT_TIMEOUT_SECS", "0"}, {"TW_AGENT_MAX_PARALLEL_TOOLS", "0"}}), "config: TW_AGENT_MCP_INIT_TIMEOUT_SECS must be >= 1"},
      {"parallel", with(kAnthropic, {{"TW_AGENT_MAX_PARALLEL_TOOLS", "0"}, {"TW_AGENT_MAX_PENDING_PERMISSIONS", "0"}}), "config: TW_AGENT_MAX_PARALLEL_TOOLS must be >= 1"},
      {"pending", with(kAnthropic, {{"TW_AGENT_MAX_PENDING_PERMISSIONS", "0"}, {"TW_AGENT_PERMISSION_TIMEOUT_SECS", "0"}}), "config: TW_AGENT_MAX_PENDING_PERMISSIONS must be >= 1"},
      {"permission timeout", with(kAnthropic, {{"TW_AGENT_PERMISSION_TIMEOUT_SECS", "0"}, {"TW_AGENT_MCP_RESTART_MAX_ATTEMPTS", "0"}}), "config: TW_AGENT_PERMISSION_TIMEOUT_SECS must be >= 1"},
      {"restart attempts", with(kAnthropic, {{"TW_AGENT_MCP_RESTART_MAX_ATTEMPTS", "0"}, {"TW_AGENT_MCP_RESTART_BASE_MS", "0"}}), "config: TW_AGENT_MCP_RESTART_MAX_ATTEMPTS must be >= 1"},
      {"restart base", with(kAnthropic, {{"TW_AGENT_MCP_RESTART_BASE_MS", "0"}, {"TW_AGENT_THINKING_EFFORT", "none"}}), "config: TW_AGENT_MCP_RESTART_BASE_MS must be >= 1"},
      {"restart max", with(kAnthropic, {{"TW_AGENT_MCP_RESTART_BASE_MS", "500"}, {"TW_AGENT_MCP_RESTART_MAX_MS", "499"}, {"TW_AGENT_THINKING_EFFORT", "none"}}), "config: TW_AGENT_MCP_RESTART_MAX_MS must be >= TW_AGENT_MCP_RESTART_BASE_MS"},
      {"anthropic effort none", with(kAnthropic, {{"TW_AGENT_THINKING_EFFORT", " NONE "}}), "config: TW_AGENT_THINKING_EFFORT=none is not valid for Anthropic providers (allowed: low|medium|high|xhigh|max)"},
      {"anthropic effort minimal", with(kAnthropic, {{"TW_AGENT_THINKING_EFFORT", "Minimal"}}), "config: TW_AGENT_THINKING_EFFORT=minimal is not valid for Anthropic providers (allowed: low|medium|high|xhigh|max)"},
  };
  for (const auto& c : cases) {
    auto got = load(c.vars);
    // A row that loads by mistake ends the test, because there would be no error to read in the
    // next check. A wrong text only marks the row as failed and lets the others run.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

// Only the three required variables are set, so every other value checked here is a default.
// Changing a default means changing it here too.
TEST(ConfigFromEnv, DefaultsForEveryField) {
  auto got = load(kAnthropic);
  ASSERT_TRUE(got.has_value()) << got.error();
  const Config& c = *got;
  EXPECT_EQ(c.provider, Provider::Anthropic);
  EXPECT_EQ(c.model, "claude-opus-4-7");
  EXPECT_EQ(c.api_key, "sk-ant");
  EXPECT_EQ(c.base_url, "https://api.anthropic.com");
  EXPECT_EQ(c.anthropic_version, "2023-06-01");
  EXPECT_EQ(c.openai_api, OpenAiApi::Auto);
  EXPECT_EQ(c.system_prompt, "You are tw-agent. Use the provided tools to act. Tool calls are your only output.");
  EXPECT_FALSE(c.databricks_model_filter.has_value());
  EXPECT_EQ(c.hook_servers, HookServers::none());
  EXPECT_EQ(c.llm_timeout, std::chrono::seconds(240));
  EXPECT_EQ(c.tool_timeout, std::chrono::seconds(1260));
  EXPECT_EQ(c.mcp_init_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.permission_timeout, std::chrono::seconds(330));
  EXPECT_EQ(c.hook_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(c.mcp_restart_base_ms, 500u);
  EXPECT_EQ(c.mcp_restart_max_ms, 30000u);
  // The largest unsigned 64-bit number, 2^64 - 1, so by default the session count is in effect not
  // limited.
  EXPECT_EQ(c.max_sessions, 18446744073709551615ULL);
  EXPECT_EQ(c.max_line_bytes, 4194304u);
  // 16 MiB, sixteen times the smallest history size that validation accepts, 1048576.
  EXPECT_EQ(c.max_history_bytes, 16777216u);
  EXPECT_EQ(c.max_tool_result_text_bytes, 51200u);
  // Has to stay above the default for output tokens, 65536, or the defaults would fail their own
  // validation.
  EXPECT_EQ(c.max_context_tokens, 200000u);
  EXPECT_EQ(c.max_handoffs, 10u);
  EXPECT_EQ(c.max_parallel_tools, 8u);
  EXPECT_EQ(c.max_pending_permissions, 32u);
  EXPECT_EQ(c.max_rounds, 0u);
  EXPECT_EQ(c.max_output_tokens, 65536u);
  EXPECT_EQ(c.max_token_recoveries, 3u);
  EXPECT_EQ(c.mcp_restart_max_attempts, 3u);
  EXPECT_EQ(c.stop_max_rejections, 3u);
  EXPECT_FALSE(c.require_reply);
  // The variable behind this field is the negative TW_AGENT_NO_HINTS, so leaving it unset means
  // that hints are on.
  EXPECT_TRUE(c.hints);
  EXPECT_TRUE(c.prompt_caching);
  EXPECT_EQ(c.thinking_summary, ThinkingSummary::Auto);
  EXPECT_FALSE(c.thinking_effort.has_value());
  // The record's own defaults agree with the environment's.
  Config blank;
  EXPECT_EQ(blank.max_history_bytes, c.max_history_bytes);
  // A Config built without any environment must pass the same range checks. A default changed in
  // the struct to a value out of range would be caught here.
  EXPECT_TRUE(blank.validate().has_value());
}

// Checks for each provider which variables supply the model, key and address, and which API style
// results. All five results are compared in every row, so a setting of one provider leaking into
// another shows up.
TEST(ConfigFromEnv, ProvidersModelsAndKeys) {
  struct Case {
    const char* name;
    Vars vars;
    Provider provider;
    std::string model, key, base_url;
    OpenAiApi api;
  };
  // The provider name is written with blanks and capitals on purpose: it is trimmed and lowercased
  // before it is looked up.
  const Vars openai = {{"TW_AGENT_PROVIDER", " OpenAI-Compat "}, {"OPENAI_COMPAT_API_KEY", "ok"}, {"OPENAI_COMPAT_MODEL", "gpt-5.5"}};
  // There is no token in this set, and it still loads with an empty key. The other providers
  // refuse to load without theirs.
  const Vars dbx = {{"TW_AGENT_PROVIDER", "databricks"}, {"DATABRICKS_HOST", "https://ws.example"}, {"DATABRICKS_MODEL", "databricks-gpt-5-5"}};
  // Words from a fixed choice are trimmed and lowercased, but free text is kept as given: the key
  // " k " and the model " m " keep their blanks. TW_AGENT_MODEL goes before the provider's own
  // model variable, and an empty value counts as set, so the model becomes empty rather than
  // falling back. Only a value that is not UTF-8 falls back. An empty base URL is kept in the same
  // way. OpenRouter and Databricks come out with the chat style, and Anthropic with Auto.
  const std::vector<Case> cases = {
      {"anthropic untrimmed key", with(kAnthropic, {{"ANTHROPIC_API_KEY", " k "}}), Provider::Anthropic, "claude-opus-4-7", " k ", "https://api.anthropic.com", OpenAiApi::Auto},
      {"empty TW_AGENT_MODEL wins", with(kAnthropic, {{"TW_AGENT_MODEL", ""}}), Provider::Anthropic, "", "sk-ant", "https://api.anthropic.com", OpenAiApi::Auto},
      {"non-utf8 TW_AGENT_MODEL is unset", with(kAnthropic, {{"TW_AGENT_MODEL", kBadUtf8}}), Provider::Anthropic, "claude-opus-4-7", "sk-ant", "https://api.anthropic.com", OpenAiApi::Auto},
      {"model untrimmed", with(kAnthropic, {{"TW_AGENT_MODEL", " m "}}), Provider::Anthropic, " m ", "sk-ant", "https://api.anthropic.com", OpenAiApi::Auto},
      {"base url override, empty kept", with(kAnthropic, {{"ANTHROPIC_BASE_URL", ""}}), Provider::Anthropic, "claude-opus-4-7", "sk-ant", "", OpenAiApi::Auto},
      {"openai defaults", openai, Provider::OpenAi, "gpt-5.5", "ok", "https://api.openai.com/v1", OpenAiApi::Auto},
      {"openai chat words", with(openai, {{"OPENAI_COMPAT_API", " Chat-Completions "}}), Provider::OpenAi, "gpt-5.5", "ok", "https://api.openai.com/v1", OpenAiApi::Chat},
      {"openai chat_completions", with(openai, {{"OPENAI_COMPAT_API", "chat_completions"}}), Provider::OpenAi, "gpt-5.5", "ok", "https://api.openai.com/v1", OpenAiApi::Chat},
      {"openai responses", with(openai, {{"OPENAI_COMPAT_API", "RESPONSES"}}), Provider::OpenAi, "gpt-5.5", "ok", "https://api.openai.com/v1", OpenAiApi::Responses},
      {"openai blank api is auto", with(openai, {{"OPENAI_COMPAT_API", "  "}, {"OPENAI_COMPAT_BASE_URL", "http://localhost:1/v1"}}), Provider::OpenAi, "gpt-5.5", "ok", "http://localhost:1/v1", OpenAiApi::Auto},
      {"openrouter", {{"TW_AGENT_PROVIDER", "OPENROUTER"}, {"OPENROUTER_API_KEY", "or"}, {"OPENROUTER_MODEL", "x/y"}}, Provider::OpenRouter, "x/y", "or", "https://openrouter.ai/api/v1", OpenAiApi::Chat},
      {"databricks no token", dbx, Provider::Databricks, "databricks-gpt-5-5", "", "https://ws.example", OpenAiApi::Chat},
      {"databricks token not utf-8", with(dbx, {{"DATABRICKS_TOKEN", kBadUtf8}}), Provider::Databricks, "databricks-gpt-5-5", "", "https://ws.example", OpenAiApi::Chat},
      {"databricks token", with(dbx, {{"DATABRICKS_TOKEN", "dapi"}, {"TW_AGENT_MODEL", "m2"}}), Provider::Databricks, "m2", "dapi", "https://ws.example", OpenAiApi::Chat},
      {"databricks_v2", with(dbx, {{"TW_AGENT_PROVIDER", "databricks_v2"}}), Provider::DatabricksV2, "databricks-gpt-5-5", "", "https://ws.example", OpenAiApi::Chat},
      {"databricks-v2", with(dbx, {{"TW_AGENT_PROVIDER", "databricks-v2"}}), Provider::DatabricksV2, "databricks-gpt-5-5", "", "https://ws.example", OpenAiApi::Chat},
  };
  for (const auto& c : cases) {
    auto got = load(c.vars);
    // Reading the fields of a failed load is not allowed, so the test stops here and shows the
    // row's name and the error.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->provider, c.provider) << c.name;
    EXPECT_EQ(got->model, c.model) << c.name;
    EXPECT_EQ(got->api_key, c.key) << c.name;
    EXPECT_EQ(got->base_url, c.base_url) << c.name;
    EXPECT_EQ(got->openai_api, c.api) << c.name;
  }
}

TEST(ConfigFromEnv, NumbersBoundsAndFlags) {
  // Loads the base set plus the given changes and expects success. An ASSERT cannot be used in a
  // function that returns a value, so a failure is recorded and a default Config returned, which
  // lets the remaining checks run.
  auto ok = [](const Vars& extra) {
    auto got = load(with(kAnthropic, extra));
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.value_or(Config{});
  };
  // One leading plus is accepted, although a lone plus and a double one are errors in the table
  // above.
  EXPECT_EQ(ok({{"TW_AGENT_MAX_ROUNDS", "+5"}}).max_rounds, 5u);
  // Leading zeros are ignored and do not switch to octal.
  EXPECT_EQ(ok({{"TW_AGENT_MAX_ROUNDS", "007"}}).max_rounds, 7u);
  EXPECT_EQ(ok({{"TW_AGENT_MAX_ROUNDS", kBadUtf8}}).max_rounds, 0u);  // non-UTF-8 = unset = default
  // The largest value that fits; one more is the "u64 overflow" row above.
  EXPECT_EQ(ok({{"TW_AGENT_MAX_SESSIONS", "18446744073709551615"}}).max_sessions, 18446744073709551615ULL);
  // The largest 32-bit output size needs the context raised along with it, to one token more,
  // because the default of 200000 would break the rule that context exceeds output.
  EXPECT_EQ(ok({{"TW_AGENT_MAX_OUTPUT_TOKENS", "4294967295"}, {"TW_AGENT_MAX_CONTEXT_TOKENS", "4294967296"}}).max_output_tokens,
            4294967295u);
  // Flags are read as 8-bit numbers, and anything but 0 means true. Words such as "yes" are
  // errors, and so is 256, which does not fit.
  EXPECT_TRUE(ok({{"TW_AGENT_REQUIRE_REPLY", "2"}}).require_reply);
  EXPECT_TRUE(ok({{"TW_AGENT_REQUIRE_REPLY", "255"}}).require_reply);
  EXPECT_FALSE(ok({{"TW_AGENT_REQUIRE_REPLY", "0"}}).require_reply);
  // Setting the variable to 1 turns the field off, as the name is negative and the field positive.
  EXPECT_FALSE(ok({{"TW_AGENT_NO_HINTS", "1"}}).hints);
  EXPECT_FALSE(ok({{"TW_AGENT_PROMPT_CACHING", "0"}}).prompt_caching);
  // The smallest context allowed with the default output of 65536, as equal values are refused.
  EXPECT_EQ(ok({{"TW_AGENT_MAX_CONTEXT_TOKENS", "65537"}}).max_context_tokens, 65537u);
  // The lowest accepted value; 1048575 is refused above. The next three checks likewise sit
  // exactly on a limit, which shows that the limits themselves are allowed.
  EXPECT_EQ(ok({{"TW_AGENT_MAX_HISTORY_BYTES", "1048576"}}).max_history_bytes, 1048576u);
  EXPECT_EQ(ok({{"TW_AGENT_MAX_LINE_BYTES", "1024"}}).max_line_bytes, 1024u);
  EXPECT_EQ(ok({{"TW_AGENT_MAX_TOOL_RESULT_TEXT_BYTES", "1024"}}).max_tool_result_text_bytes, 1024u);
  EXPECT_EQ(ok({{"TW_AGENT_MAX_TOOL_RESULT_TEXT_BYTES", "8388608"}}).max_tool_result_text_bytes, 8388608u);
  // Equal base and maximum are allowed; a maximum of 499 with a base of 500 is not.
  const Config restart = ok({{"TW_AGENT_MCP_RESTART_BASE_MS", "500"}, {"TW_AGENT_MCP_RESTART_MAX_MS", "500"}});
  EXPECT_EQ(restart.mcp_restart_max_ms, 500u);
  // The hook timeout may be 0, while the LLM and tool timeouts must be at least 1. The tool
  // timeout is given as 2^64 - 1 seconds and comes back as 100 years of 365.2425 days of 86400
  // seconds each, which is 3155695200.
  const Config timeouts = ok({{"TW_AGENT_LLM_TIMEOUT_SECS", "7"}, {"TW_AGENT_HOOK_TIMEOUT_MS", "0"},
                              {"TW_AGENT_TOOL_TIMEOUT_SECS", "18446744073709551615"}});
  EXPECT_EQ(timeouts.llm_timeout, std::chrono::seconds(7));
  EXPECT_EQ(timeouts.hook_timeout, std::chrono::milliseconds(0));
  // Absurd timeouts are kept at a century so clock arithmetic cannot overflow.
  EXPECT_EQ(timeouts.tool_timeout, std::chrono::seconds(3155695200LL));
  // Durations are counted in signed numbers, where 2^64 - 1 converted directly would turn into -1,
  // a timeout that has already passed.
  EXPECT_GT(timeouts.tool_timeout.count(), 0);
  // Zero bounds that are not validated.
  const Config zeros = ok({{"TW_AGENT_MAX_SESSIONS", "0"}, {"TW_AGENT_MAX_HANDOFFS", "0"},
                           {"TW_AGENT_STOP_MAX_REJECTIONS", "0"}, {"TW_AGENT_MAX_TOKEN_RECOVERIES", "0"}});
  EXPECT_EQ(zeros.max_sessions, 0u);
  EXPECT_EQ(zeros.stop_max_rejections, 0u);
}

TEST(ConfigFromEnv, EffortAndSummary) {
  // The host is just "h": loading does not insist on a complete URL.
  const Vars dbx = {{"TW_AGENT_PROVIDER", "databricks"}, {"DATABRICKS_HOST", "h"}, {"DATABRICKS_MODEL", "m"}};
  // The effort "none" is valid for Databricks, although the same word is refused for Anthropic in
  // the error table. The word itself always parses; the provider is looked at later, during
  // validation.
  auto none_dbx = load(with(dbx, {{"TW_AGENT_THINKING_EFFORT", " NONE "}}));
  ASSERT_TRUE(none_dbx.has_value()) << none_dbx.error();
  EXPECT_EQ(none_dbx->thinking_effort, ThinkingEffort::None);
  // Text that is blank after trimming counts as unset, so there is no effort and the summary is
  // Auto, rather than an "unsupported" error.
  auto blank = load(with(kAnthropic, {{"TW_AGENT_THINKING_EFFORT", "  "}, {"TW_AGENT_THINKING_SUMMARY", " "}}));
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->thinking_effort.has_value());
  EXPECT_EQ(blank->thinking_summary, ThinkingSummary::Auto);
  auto set = load(with(kAnthropic, {{"TW_AGENT_THINKING_EFFORT", "XHigh"}, {"TW_AGENT_THINKING_SUMMARY", " Detailed "}}));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->thinking_effort, ThinkingEffort::XHigh);
  EXPECT_EQ(set->thinking_summary, ThinkingSummary::Detailed);
  EXPECT_EQ(parse_thinking_summary(std::string("concise")).value(), ThinkingSummary::Concise);
  // Each word has to survive the way to the enum and back. A new effort level needs an entry in
  // both directions and a word in this list.
  for (std::string_view word : {"none", "minimal", "low", "medium", "high", "xhigh", "max"}) {
    auto e = parse_thinking_effort(std::string(word));
    // There are two layers to unwrap: the outer one says whether the text was valid, the inner one
    // whether an effort was given at all.
    ASSERT_TRUE(e.has_value() && e->has_value()) << word;
    EXPECT_EQ(to_string(**e), word);
  }
}

TEST(ConfigFromEnv, SystemPrompt) {
  // A writable array rather than a pointer to a literal, because mkstemp replaces the X characters
  // in place with the name it picked.
  char path[] = "/tmp/tw-agent-prompt-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // The leading blanks, the final newline and the two-byte ü are there to show that the file is
  // taken over unchanged, without trimming.
  const std::string body = "line one\n  line two ü\n";
  // A short write would leave a different file and make the comparison below fail for the wrong
  // reason.
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
  auto from_file = load(with(kAnthropic, {{"TW_AGENT_SYSTEM_PROMPT_FILE", path}}));
  ASSERT_TRUE(from_file.has_value()) << from_file.error();
  EXPECT_EQ(from_file->system_prompt, body);
  // A non-UTF-8 TW_AGENT_SYSTEM_PROMPT counts as unset: no exclusion.
  auto bad_inline = load(with(kAnthropic, {{"TW_AGENT_SYSTEM_PROMPT", kBadUtf8}, {"TW_AGENT_SYSTEM_PROMPT_FILE", path}}));
  ASSERT_TRUE(bad_inline.has_value()) << bad_inline.error();
  EXPECT_EQ(bad_inline->system_prompt, body);
  {
    // Opening the file this way discards the old content. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before the file is loaded again.
    std::ofstream(path, std::ios::binary) << "ok\xff";
  }
  auto bad_file = load(with(kAnthropic, {{"TW_AGENT_SYSTEM_PROMPT_FILE", path}}));
  // Bad bytes in the file are an error, unlike bad bytes in a variable, which only make it count
  // as unset.
  ASSERT_FALSE(bad_file.has_value());
  EXPECT_EQ(bad_file.error(), std::string("config: read ") + path + ": stream did not contain valid UTF-8");
  std::filesystem::remove(path);

  // An empty variable is still a set one: the prompt becomes empty and the default text is not
  // used.
  auto empty = load(with(kAnthropic, {{"TW_AGENT_SYSTEM_PROMPT", ""}}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->system_prompt, "");
  // Blanks around the text stay, as they do for a prompt from a file.
  auto inline_prompt = load(with(kAnthropic, {{"TW_AGENT_SYSTEM_PROMPT", "  be brief  "}}));
  ASSERT_TRUE(inline_prompt.has_value());
  EXPECT_EQ(inline_prompt->system_prompt, "  be brief  ");
}

TEST(ConfigFromEnv, HookServers) {
  struct Case {
    // Without a value the variable is left out of the environment altogether, which is a different
    // input from the empty string in a later row.
    std::optional<std::string> value;
    HookServers expected;
  };
  // The text is split at commas, each part is trimmed and blank parts are dropped, so " dev , ,git
  // " gives dev and git. A star stands for all servers only when it is the sole entry; in "*,fs"
  // it is kept as an ordinary list item. Text with nothing left after trimming means none and,
  // unlike a model filter made of commas, is not an error.
  const std::vector<Case> cases = {
      {std::nullopt, HookServers::none()},
      {kBadUtf8, HookServers::none()},
      {"", HookServers::none()},
      {" , , ", HookServers::none()},
      {" * ", HookServers::all()},
      {"*,fs", HookServers::list({"*", "fs"})},
      {" dev , ,git ", HookServers::list({"dev", "git"})},
      {"dev", HookServers::list({"dev"})},
  };
  for (const auto& c : cases) {
    Vars vars;
    if (c.value) vars.emplace_back("MCP_HOOK_SERVERS", *c.value);
    // The parser works without the rest of the configuration, so neither provider nor key is
    // needed here.
    EXPECT_EQ(parse_hook_servers_env(Env::from_pairs(vars)), c.expected) << c.value.value_or("<unset>");
  }
  // Once more through the complete load, to show that the parsed list reaches the Config.
  auto cfg = load(with(kAnthropic, {{"MCP_HOOK_SERVERS", "a,b"}}));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->hook_servers.asks("b"));
  EXPECT_FALSE(cfg->hook_servers.asks("c"));
  EXPECT_TRUE(HookServers::all().asks("anything"));
  EXPECT_FALSE(HookServers::none().asks("a"));
}

TEST(ConfigFromEnv, DatabricksModelFilter) {
  // Parsing can end in three ways: an error, success without a filter, or success with one.
  // Missing and blank text both give the second.
  EXPECT_FALSE(DatabricksModelFilter::parse(std::nullopt).value().has_value());
  EXPECT_FALSE(DatabricksModelFilter::parse(std::string("  ")).value().has_value());
  // Commas alone are an error, not "no filter": the text is not blank, so a filter was evidently
  // wanted, but no pattern remains.
  EXPECT_EQ(DatabricksModelFilter::parse(std::string(",, ,")).error(),
            "config: DATABRICKS_MODEL_FILTER must contain at least one nonblank pattern");

  struct Case {
    std::string filter;
    std::string name;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"claude-*", "claude-sonnet-4", true},
      {"claude-*", "Claude-sonnet-4", false},
      {"claude-*", "xclaude-sonnet-4", false},
      {"gpt-?", "gpt-5", true},
      {"gpt-?", "gpt-55", false},
      {"gpt-?", "gpt-", false},
      {"*", "", true},
      {"?", "", false},
      {"", "", false},  // blank filter text is no filter, so tested via a list below
      {"claude-*, gpt-?", "gpt-5", true},
      {"claude-*, gpt-?", "claude-x", true},
      {"claude-*, gpt-?", "llama", false},
      {"*-4-*", "claude-opus-4-7", true},
      {"*-4-*", "claude-opus-47", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"a**", "a", true},
      {"?é?", "xéy", true},  // one character each, not one byte
      {"??", "é", false},
      {"databricks-*-mini", "databricks-gpt-5-4-mini", true},
  };
  for (const auto& c : cases) {
    if (c.filter.empty()) continue;
    auto f = DatabricksModelFilter::parse(c.filter);
    ASSERT_TRUE(f.has_value() && f->has_value()) << c.filter;
    // With several patterns, one match is enough: "gpt-5" passes "claude-*, gpt-?" through the
    // second pattern alone.
    EXPECT_EQ((*f)->matches(c.name), c.matches) << c.filter << " vs " << c.name;
  }
  auto two = DatabricksModelFilter::parse(std::string(" a* , ,b "));
  ASSERT_TRUE(two.has_value() && two->has_value());
  // The patterns are stored trimmed, in the order given and without the blank item.
  EXPECT_EQ((*two)->patterns(), (std::vector<std::string>{"a*", "b"}));

  // The filter is read whatever the provider is; here the provider is Anthropic.
  auto cfg = load(with(kAnthropic, {{"DATABRICKS_MODEL_FILTER", "claude-*"}}));
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(cfg->databricks_model_filter.has_value());
  EXPECT_TRUE(cfg->databricks_model_filter->matches("claude-opus-4-7"));
}

TEST(ConfigFromEnv, EnvHelpers) {
  // Three kinds of value: empty, unreadable and ordinary. Together with a name that is not in the
  // list they cover the cases the helpers must tell apart.
  const Env source = Env::from_pairs({{"A", ""}, {"B", kBadUtf8}, {"C", "x"}});
  // Empty is returned as a value, whereas unreadable and missing both come back as nothing. The
  // load tests rely on this distinction, for instance for the empty model and the empty prompt.
  EXPECT_EQ(env(source, "A"), std::optional<std::string>(""));
  EXPECT_EQ(env(source, "B"), std::nullopt);
  EXPECT_EQ(env(source, "missing"), std::nullopt);
  // The fallback does not replace an empty value, only an absent or unreadable one.
  EXPECT_EQ(env_or(source, "A", "d"), "");
  EXPECT_EQ(env_or(source, "B", "d"), "d");
  EXPECT_EQ(env_or(source, "C", "d"), "x");
  // The default is returned without an error when the variable is missing or unreadable. Readable
  // text that is not a number fails instead, and the message names the variable.
  EXPECT_EQ(parse_env_u8(source, "missing", 9).value(), 9);
  EXPECT_EQ(parse_env_u8(source, "B", 9).value(), 9);
  EXPECT_EQ(parse_env_u8(source, "C", 9).error(), "config: C: invalid digit found in string");
}

}  // namespace
