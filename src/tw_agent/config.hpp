#pragma once
// tw-agent's settings, read once from the environment (plus the pricing
// identity of a base URL). The rules that fit the configured reasoning effort
// to a model are the provider side's (provider/reasoning_effort.hpp).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw_agent::config {

enum class Provider { Anthropic, OpenAi, Databricks, DatabricksV2, OpenRouter };

// The provider id used by the capability manifest: "anthropic", "openai",
// "databricks", "databricks_v2", "openrouter".
std::string_view provider_id(Provider provider);

enum class OpenAiApi { Chat, Responses, Auto };

// Ascending; the order is what the nearest-level and clamping rules use.
enum class ThinkingEffort { None, Minimal, Low, Medium, High, XHigh, Max };

// Lower-case word: "none", "minimal", "low", "medium", "high", "xhigh", "max".
std::string_view to_string(ThinkingEffort effort);
// Debug name: "None", "Minimal", "Low", "Medium", "High", "XHigh", "Max".
std::string_view debug_name(ThinkingEffort effort);
// Exact lower-case word to effort.
std::optional<ThinkingEffort> effort_from_word(std::string_view word);

enum class ThinkingSummary { Auto, Concise, Detailed };
std::string_view to_string(ThinkingSummary summary);

// Which MCP servers of a session are asked to run hook tools.
struct HookServers {
  enum class Kind { None, All, List };
  Kind kind = Kind::None;
  std::vector<std::string> names;  // only for Kind::List

  static HookServers none() { return {}; }
  static HookServers all() { return {Kind::All, {}}; }
  static HookServers list(std::vector<std::string> names) { return {Kind::List, std::move(names)}; }
  bool asks(std::string_view server_name) const;
  friend bool operator==(const HookServers&, const HookServers&) = default;
};

// Non-empty list of model-name glob patterns ("*" and "?"), in the order given.
class DatabricksModelFilter {
 public:
  static std::expected<std::optional<DatabricksModelFilter>, std::string> parse(
      const std::optional<std::string>& value);
  bool matches(std::string_view model_name) const;
  const std::vector<std::string>& patterns() const { return patterns_; }
  friend bool operator==(const DatabricksModelFilter&, const DatabricksModelFilter&) = default;

 private:
  std::vector<std::string> patterns_;
};

// Where variable values come from. The lookup returns the raw bytes of a
// variable, or nothing when it is unset; `process()` reads the real
// environment.
class Env {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
  explicit Env(Lookup lookup) : lookup_(std::move(lookup)) {}
  static Env process();
  static Env from_pairs(std::vector<std::pair<std::string, std::string>> vars);
  std::optional<std::string> raw(std::string_view name) const { return lookup_(name); }

 private:
  Lookup lookup_;
};

// The value, or nothing when unset or not valid UTF-8.
std::optional<std::string> env(const Env& source, std::string_view name);
// The value (an empty one included), or `fallback` under the same conditions.
std::string env_or(const Env& source, std::string_view name, std::string_view fallback);

// Decimal unsigned integer of the given width: optional "+", then digits only.
// Unset or non-UTF-8 gives `fallback`; errors read "config: NAME: message".
std::expected<std::uint8_t, std::string> parse_env_u8(const Env& source, std::string_view name,
                                                       std::uint8_t fallback);
std::expected<std::uint32_t, std::string> parse_env_u32(const Env& source, std::string_view name,
                                                         std::uint32_t fallback);
std::expected<std::uint64_t, std::string> parse_env_u64(const Env& source, std::string_view name,
                                                         std::uint64_t fallback);

std::expected<std::optional<ThinkingEffort>, std::string> parse_thinking_effort(
    const std::optional<std::string>& value);
std::expected<ThinkingSummary, std::string> parse_thinking_summary(
    const std::optional<std::string>& value);
HookServers parse_hook_servers_env(const Env& source);

inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenRouterDefaultBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kAnthropicApiHost = "api.anthropic.com";
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kOpenAiDomain = "openai.com";
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";
inline constexpr std::string_view kDefaultAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kDefaultSystemPrompt =
    "You are tw-agent. Use the provided tools to act. Tool calls are your only output.";
// The largest prompt session/prompt accepts; the history must hold at least one.
inline constexpr std::uint64_t kMaxPromptBytes = 1048576;

struct Config {
  Provider provider = Provider::Anthropic;
  std::string model;
  std::string api_key;
  std::string base_url;
  std::string anthropic_version{kDefaultAnthropicVersion};
  OpenAiApi openai_api = OpenAiApi::Auto;
  std::string system_prompt{kDefaultSystemPrompt};
  std::optional<DatabricksModelFilter> databricks_model_filter;
  HookServers hook_servers;
  std::chrono::seconds llm_timeout{240};
  std::chrono::seconds tool_timeout{1260};
  std::chrono::seconds mcp_init_timeout{30};
  std::chrono::seconds permission_timeout{330};
  std::chrono::milliseconds hook_timeout{2500};
  std::uint64_t mcp_restart_base_ms = 500;
  std::uint64_t mcp_restart_max_ms = 30000;
  std::uint64_t max_sessions = UINT64_MAX;
  std::uint64_t max_line_bytes = 4194304;
  std::uint64_t max_history_bytes = 16777216;
  std::uint64_t max_tool_result_text_bytes = 51200;
  std::uint64_t max_context_tokens = 200000;
  std::uint64_t max_handoffs = 10;
  std::uint64_t max_parallel_tools = 8;
  std::uint64_t max_pending_permissions = 32;
  std::uint32_t max_rounds = 0;
  std::uint32_t max_output_tokens = 65536;
  std::uint32_t max_token_recoveries = 3;
  std::uint32_t mcp_restart_max_attempts = 3;
  std::uint32_t stop_max_rejections = 3;
  bool require_reply = false;
  bool hints = true;
  bool prompt_caching = true;
  ThinkingSummary thinking_summary = ThinkingSummary::Auto;
  std::optional<ThinkingEffort> thinking_effort;

  // Reads every setting from the process environment; the first error text.
  static std::expected<Config, std::string> from_env();
  static std::expected<Config, std::string> from_env(const Env& source);
  // The first violated bound, or nothing.
  std::expected<void, std::string> validate() const;
};

// Whether a base URL is at Anthropic's API host, or at OpenAI's.
bool is_anthropic_host(std::string_view base_url);
bool is_openai_host(std::string_view base_url);
std::optional<std::string> pricing_authority(std::string_view base_url);

}  // namespace tw_agent::config
