/*
 * Table-driven checks of how a requested thinking effort becomes the level or token budget sent to
 * a model, and of how base URLs are classified by host. The effort tests run each row under its
 * own log capture, compare the returned value, then compare the warnings the call left behind, so
 * a silent change of level fails as surely as a wrong one. Calls made after a table check the
 * structured log fields or the quiet path. The URL tests are pure lookups with no logging
 * involved.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "tw_agent/config.hpp"
#include "tw_agent/provider/reasoning_effort.hpp"

namespace {

using namespace tw_agent::config;
using E = ThinkingEffort;

// Returns the first field with that key. The placeholder makes an absent field fail the comparison
// with readable text and keeps it distinct from a field that is present but empty.
std::string field(const platform::log::Record& r, std::string_view key) {
  for (const auto& f : r.fields) {
    if (f.key == key) return f.value;
  }
  return "<missing>";
}

// Copies the warn records in capture order, so the size checks ignore other levels and an index
// follows the order of the calls.
std::vector<platform::log::Record> warnings(const platform::log::CaptureGuard& guard) {
  std::vector<platform::log::Record> out;
  for (auto& r : guard.records()) {
    if (r.level == platform::log::Level::warn) out.push_back(r);
  }
  return out;
}

// Each row requests a level absent from its supported list, so each must resolve to another level
// and warn exactly once. An exact match is checked separately after the loop.
TEST(ResolveOpenAiEffort, NearestLevelTiesUp) {
  struct Case {
    E requested;
    std::vector<E> supported;
    E expected;
  };
  // Distance counts steps on the scale None, Minimal, Low, Medium, High, XHigh, Max. Medium
  // against Low and High is one step from both, so the higher one wins. Minimal with None and Low
  // both supported is the exception: it is also one step from each, yet None is expected.
  const std::vector<Case> cases = {
      {E::Medium, {E::Low, E::High}, E::High},
      {E::XHigh, {E::Minimal, E::Low, E::Medium, E::High}, E::High},
      {E::Minimal, {E::None, E::Low, E::Medium, E::High}, E::None},
      {E::Max, {E::High}, E::High},
      {E::Low, {E::Minimal, E::Medium}, E::Medium},
      {E::None, {E::Low, E::Medium, E::High}, E::Low},
      {E::None, {E::Minimal, E::Low}, E::Minimal},
      {E::Minimal, {E::Low, E::High}, E::Low},
      {E::Max, {E::Low, E::Medium, E::High, E::XHigh}, E::XHigh},
      {E::XHigh, {E::Low, E::Medium, E::High, E::Max}, E::Max},  // tie: above wins
      {E::Medium, {E::High, E::Max}, E::High},
      {E::Minimal, {E::High, E::Max}, E::High},
      {E::Low, {E::None, E::XHigh}, E::None},  // distance 2 below beats 3 above
      {E::Low, {E::None, E::High}, E::High},   // equal distance: above
  };
  for (const auto& c : cases) {
    // A new guard per row keeps the count below to the warning of this row's call.
    platform::log::CaptureGuard guard;
    EXPECT_EQ(resolve_openai_effort("m1", c.requested, c.supported), c.expected) << to_string(c.requested);
    const auto w = warnings(guard);
    // ASSERT, not EXPECT, because w[0] is read next. A failure here ends the whole test, so later
    // rows do not run.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].message, "TW_AGENT_THINKING_EFFORT=" + std::string(to_string(c.requested)) +
                                " is not supported by this OpenAI model; using nearest supported level");
    EXPECT_EQ(field(w[0], "model"), "m1");
    EXPECT_EQ(field(w[0], "requested"), to_string(c.requested));
    EXPECT_EQ(field(w[0], "resolved"), to_string(c.expected));
  }
  // High is in the list, so it comes back unchanged and nothing may be logged.
  platform::log::CaptureGuard guard;
  EXPECT_EQ(resolve_openai_effort("m", E::High, std::vector<E>{E::Low, E::High}), E::High);
  EXPECT_TRUE(warnings(guard).empty());
}

// Covers the three entry points that turn a request into a level: by provider name and model, by
// Databricks gateway model, and for the Anthropic route, which takes no model.
TEST(NormalizeEffort, PerProviderAndRoute) {
  struct Case {
    const char* name;
    // Wrapping the call lets functions with different parameters share one table, and delays it
    // until the row's guard exists. Called while the table was being built, it would log outside
    // any capture.
    std::function<std::optional<E>()> call;
    // An empty value means the route has no level to send, which differs from E::None, a level in
    // its own right.
    std::optional<E> expected;
    // An empty value here asserts that the call logs no warning at all.
    std::optional<std::string> warning;
  };
  // Has to be a std::string: the rows append it to a literal, and two literals cannot be joined
  // with +.
  const std::string nearest = " is not supported by this OpenAI model; using nearest supported level";
  // Supported levels depend on the route as well as the model: databricks-gpt-5-5 takes XHigh
  // through the provider lookup, but the gateway lowers XHigh to High. Max can also reach XHigh
  // under two different messages, one for the nearest-level choice and one for the gateway's
  // clamp. The spaced, mixed-case provider name must be recognised like the plain one.
  const std::vector<Case> cases = {
      // openai gpt-5.1: none low medium high
      {"openai 5.1 minimal", [] { return normalize_effort_for_provider("openai", "gpt-5.1", E::Minimal); }, E::None,
       "TW_AGENT_THINKING_EFFORT=minimal" + nearest},
      {"openai 5.1 high", [] { return normalize_effort_for_provider("openai", "gpt-5.1", E::High); }, E::High, std::nullopt},
      // gpt-5 base: minimal low medium high
      {"openai gpt-5 none", [] { return normalize_effort_for_provider(" OpenAI-Compat ", "gpt-5-mini", E::None); }, E::Minimal,
       "TW_AGENT_THINKING_EFFORT=none" + nearest},
      {"databricks serving max", [] { return normalize_effort_for_provider("databricks", "databricks-gpt-5-5", E::Max); }, E::XHigh,
       "TW_AGENT_THINKING_EFFORT=max" + nearest},
      {"openai unknown model max", [] { return normalize_effort_for_provider("openai", "o-unknown", E::Max); }, E::XHigh,
       "TW_AGENT_THINKING_EFFORT=max" + nearest},
      // Databricks AI gateway
      {"dbv2 clamp max", [] { return normalize_effort_for_databricks_v2(E::Max, "databricks-gemini-2-5-flash"); }, E::XHigh,
       "TW_AGENT_THINKING_EFFORT=max not confirmed for this DatabricksV2 model; clamping to xhigh"},
      {"dbv2 clamp high", [] { return normalize_effort_for_databricks_v2(E::High, "databricks-gemini-2-5-flash"); }, E::High, std::nullopt},
      {"dbv2 clamp missing level", [] { return normalize_effort_for_databricks_v2(E::Minimal, "databricks-gpt-5-2"); }, E::None,
       "TW_AGENT_THINKING_EFFORT=minimal" + nearest},
      {"dbv2 policy none passes", [] { return normalize_effort_for_databricks_v2(E::None, "databricks-claude-opus-4-7"); }, E::None, std::nullopt},
      {"dbv2 policy none minimal", [] { return normalize_effort_for_databricks_v2(E::Minimal, "databricks-claude-opus-4-5"); }, E::Minimal, std::nullopt},
      {"dbv2 standard", [] { return normalize_effort_for_databricks_v2(E::XHigh, "databricks-gpt-5-5"); }, E::High,
       "TW_AGENT_THINKING_EFFORT=xhigh" + nearest},
      {"dbv2 standard max kept", [] { return normalize_effort_for_databricks_v2(E::Max, "databricks-gpt-5-6-sol"); }, E::Max, std::nullopt},
      {"dbv2 unknown model max", [] { return normalize_effort_for_databricks_v2(E::Max, "databricks-new-thing"); }, E::XHigh,
       "TW_AGENT_THINKING_EFFORT=max not confirmed for this DatabricksV2 model; clamping to xhigh"},
      // Anthropic route
      {"anthropic route none", [] { return normalize_effort_for_anthropic_route(E::None); }, std::nullopt,
       "TW_AGENT_THINKING_EFFORT=none is not expressible as an Anthropic thinking level; omitting thinking fields (provider default; default-on/always-on adaptive models may still think)"},
      {"anthropic route minimal", [] { return normalize_effort_for_anthropic_route(E::Minimal); }, std::nullopt,
       "TW_AGENT_THINKING_EFFORT=minimal is not expressible as an Anthropic thinking level; omitting thinking fields (provider default; default-on/always-on adaptive models may still think)"},
      {"anthropic route low", [] { return normalize_effort_for_anthropic_route(E::Low); }, E::Low, std::nullopt},
  };
  for (const auto& c : cases) {
    platform::log::CaptureGuard guard;
    // The call has to run before the warnings are collected on the next line.
    EXPECT_EQ(c.call(), c.expected) << c.name;
    const auto w = warnings(guard);
    if (c.warning) {
      ASSERT_EQ(w.size(), 1u) << c.name;
      EXPECT_EQ(w[0].message, *c.warning) << c.name;
      EXPECT_EQ(w[0].target, "tw_agent::config") << c.name;
    } else {
      EXPECT_TRUE(w.empty()) << c.name;
    }
  }
  // The table compares only message and target, so this extra call checks the fields that carry
  // the model and both levels.
  platform::log::CaptureGuard guard;
  normalize_effort_for_databricks_v2(E::Max, "databricks-gemini-3-pro");
  const auto w = warnings(guard);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(field(w[0], "requested"), "max");
  EXPECT_EQ(field(w[0], "resolved"), "xhigh");
  EXPECT_EQ(field(w[0], "model"), "databricks-gemini-3-pro");
}

// Two shapes are expected. Adaptive models get an effort word in the output config and no budget;
// manual models get a token budget and no output config. A default-constructed expected value
// means neither is sent.
TEST(AnthropicThinkingConfig, AdaptiveAndManualBudget) {
  const AnthropicThinkingObject adaptive{"adaptive", std::nullopt, "summarized"};
  auto enabled = [](std::uint32_t budget) {
    return AnthropicThinking{AnthropicThinkingObject{"enabled", budget, "summarized"}, std::nullopt};
  };
  // Captures the local adaptive object by reference, so it may only be used inside this test.
  auto effort = [&](std::string word) { return AnthropicThinking{adaptive, AnthropicOutputConfig{std::move(word)}}; };
  // This text names no level, so the requested and clamped levels can only be checked through the
  // record's fields, as done at the end.
  const std::string clamp = "TW_AGENT_THINKING_EFFORT is not available for this model; clamping to highest supported level";
  const std::string small =
      "TW_AGENT_THINKING_EFFORT: max_output_tokens too small to fit thinking budget + answer headroom; omitting thinking fields";
  struct Case {
    const char* provider;
    const char* model;
    E effort;
    std::uint32_t limit;
    AnthropicThinking expected;
    std::optional<std::string> warning;
  };
  // Manual budgets leave 1024 tokens of the limit for the answer. High wants 32768, so a limit of
  // 16384 gives 16384 - 1024 = 15360, and 2048 leaves 1024, which is still accepted. A limit of
  // 2000 leaves 976, too little, so the fields are dropped. A limit of 500 is below the reserve
  // itself, where an unsigned subtraction would wrap. Adaptive rows ignore the limit, as the one
  // with 100 shows. Their clamp goes down: XHigh between High and Max becomes High, unlike the tie
  // rule for OpenAI.
  const std::vector<Case> cases = {
      // adaptive, levels low medium high max
      {"anthropic", "claude-opus-4-6", E::XHigh, 65536, effort("high"), clamp},
      {"anthropic", "claude-opus-4-6", E::Max, 65536, effort("max"), std::nullopt},
      {"anthropic", "claude-opus-4-7", E::Low, 65536, effort("low"), std::nullopt},
      {"anthropic", "claude-opus-4-7-latest", E::XHigh, 100, effort("xhigh"), std::nullopt},
      // below every level: the request stays and maps to "low"
      {"anthropic", "claude-opus-4-7", E::Minimal, 65536, effort("low"), std::nullopt},
      {"databricks_v2", "databricks-claude-sonnet-4-6", E::XHigh, 65536, effort("high"), clamp},
      // manual budget
      {"anthropic", "claude-opus-4-5", E::High, 65536, enabled(32768), std::nullopt},
      {"anthropic", "claude-opus-4-5", E::High, 16384, enabled(15360), std::nullopt},
      {"anthropic", "claude-3-7-sonnet-latest", E::Medium, 65536, enabled(8192), std::nullopt},
      {"anthropic", "claude-opus-4-5", E::Max, 65536, enabled(32768), std::nullopt},
      {"anthropic", "claude-opus-4-5", E::Low, 2048, enabled(1024), std::nullopt},
      {"anthropic", "claude-opus-4-5", E::High, 2000, {}, small},
      {"anthropic", "claude-opus-4-5", E::High, 500, {}, small},
      {"anthropic", "claude-opus-4-5", E::None, 65536, {}, small},
      // no thinking fields
      {"anthropic", "claude-opus-4-5-latest", E::High, 65536, {}, std::nullopt},  // omit-fields fallback
      {"databricks_v2", "databricks-claude-haiku-4-5", E::High, 65536, {}, std::nullopt},
      {"openai", "gpt-5", E::High, 65536, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    platform::log::CaptureGuard guard;
    EXPECT_EQ(anthropic_thinking_config(c.provider, c.model, c.effort, c.limit), c.expected)
        << c.model << " " << to_string(c.effort) << " " << c.limit;
    const auto w = warnings(guard);
    if (c.warning) {
      ASSERT_EQ(w.size(), 1u) << c.model;
      EXPECT_EQ(w[0].message, *c.warning);
    } else {
      EXPECT_TRUE(w.empty()) << c.model << " " << to_string(c.effort);
    }
  }
  // Both calls share one guard, so w[0] belongs to the manual model and w[1] to the adaptive one.
  // Swapping the calls would break the indexes below.
  platform::log::CaptureGuard guard;
  anthropic_thinking_config("anthropic", "claude-opus-4-5", E::High, 2000);
  anthropic_thinking_config("anthropic", "claude-opus-4-6", E::XHigh, 2000);
  const auto w = warnings(guard);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(field(w[0], "max_output_tokens"), "2000");
  // The budget the level asked for, before the limit was applied.
  EXPECT_EQ(field(w[0], "level_budget"), "32768");
  // What the limit leaves after the answer reserve: 2000 - 1024 = 976.
  EXPECT_EQ(field(w[0], "headroom"), "976");
  EXPECT_EQ(field(w[0], "model"), "claude-opus-4-5");
  EXPECT_EQ(field(w[1], "model"), "claude-opus-4-6");
  EXPECT_EQ(field(w[1], "requested"), "xhigh");
  EXPECT_EQ(field(w[1], "clamped"), "high");
}

// The host must end in ".openai.com", dot included, which is why notopenai.com fails. The scheme
// must be http or https, a port is ignored, and the comparison is case-sensitive. Text before an @
// is user information, so the host is what follows it.
TEST(BaseUrls, IsOpenAiHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.openai.com/v1", true},
      {"http://api.openai.com", true},
      {"https://api.openai.com:443/v1", true},
      {"https://eu.api.openai.com/v1", true},
      {"https://x.openai.com", true},
      {"https://openai.com/v1", false},  // the bare domain is not a subdomain
      {"https://API.OPENAI.COM/v1", false},
      {"api.openai.com/v1", false},
      {"ftp://api.openai.com", false},
      {"https://", false},
      {"https://.openai.com", true},
      {"https://api.openai.com.evil.example/v1", false},
      {"https://notopenai.com/v1", false},
      {"https://api.openai.com@evil.example/", false},
      {"https://openrouter.ai/api/v1", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(is_openai_host(url), expected) << url;
}

// Stricter and looser than the OpenAI check: upper case is accepted, but user information is
// refused even when the host after the @ matches. The name appearing only in the path does not
// count.
TEST(BaseUrls, IsAnthropicHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.anthropic.com", true},
      {"https://API.Anthropic.com/", true},
      {"https://api.anthropic.com:443/v1", true},
      {"https://api.anthropic.com.evil.example", false},
      {"https://x@api.anthropic.com", false},
      {"https://api.moonshot.ai/anthropic", false},
      {"http://127.0.0.1:4000", false},
      {"api.anthropic.com", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(tw_agent::config::is_anthropic_host(url), expected) << url;
}

// A URL yields its lower-cased host, without the port, only when the whole base URL is the
// expected one for that host. Anything else, including unparsable or empty text, gives no value.
TEST(BaseUrls, PricingAuthority) {
  // The required path differs by host: none for Anthropic, /v1 for OpenAI, /api/v1 for OpenRouter,
  // each with an optional trailing slash. So /v1 is refused on the first and its absence on the
  // second. An explicit 443 equals the https default and passes, while 8443, plain http, a query,
  // a fragment or user information does not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://api.anthropic.com", "api.anthropic.com"},
      {"https://api.anthropic.com/", "api.anthropic.com"},
      {"https://API.Anthropic.com", "api.anthropic.com"},
      {"https://api.anthropic.com/v1", std::nullopt},
      {"https://api.openai.com/v1", "api.openai.com"},
      {"https://api.openai.com/v1/", "api.openai.com"},
      {"https://api.openai.com:443/v1", "api.openai.com"},
      {"https://api.openai.com", std::nullopt},
      {"https://openrouter.ai/api/v1", "openrouter.ai"},
      {"https://openrouter.ai/api/v1/", "openrouter.ai"},
      {"https://openrouter.ai/api/v2", std::nullopt},
      {"http://openrouter.ai/api/v1", std::nullopt},
      {"https://openrouter.ai:8443/api/v1", std::nullopt},
      {"https://openrouter.ai/api/v1?x=1", std::nullopt},
      {"https://openrouter.ai/api/v1#f", std::nullopt},
      {"https://user@openrouter.ai/api/v1", std::nullopt},
      {"https://user:pw@openrouter.ai/api/v1", std::nullopt},
      {"https://proxy.example/api/v1", std::nullopt},
      {"https://adb-1.azuredatabricks.net", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(pricing_authority(url), expected) << url;
}

}  // namespace
