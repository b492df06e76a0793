#pragma once
// The rules that fit the configured reasoning effort to a model: the nearest
// level a model supports, the clamps of each provider route and the
// Anthropic thinking fields, all read from the model capability manifest.
// Declared in `config` with the setting they fit.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tw_agent/config.hpp"

namespace tw_agent::config {

// The requested effort when supported, else the nearest supported level
// (ties go up; none and minimal stand in for each other first). Logs a
// warning when it changes the effort. `supported` must not be empty.
ThinkingEffort resolve_openai_effort(std::string_view model, ThinkingEffort requested,
                                     std::span<const ThinkingEffort> supported);
ThinkingEffort normalize_effort_for_provider(std::string_view provider, std::string_view model,
                                             ThinkingEffort effort);
ThinkingEffort normalize_effort_for_databricks_v2(ThinkingEffort effort, std::string_view model);
std::optional<ThinkingEffort> normalize_effort_for_anthropic_route(ThinkingEffort effort);

// What the Anthropic body places under "thinking" and "output_config":
//   thinking {"type":"adaptive","display":"summarized"} or
//            {"type":"enabled","budget_tokens":N,"display":"summarized"};
//   output_config {"effort":WORD}.
struct AnthropicThinkingObject {
  std::string type;                            // "adaptive" or "enabled"
  std::optional<std::uint32_t> budget_tokens;  // only for "enabled"
  std::string display = "summarized";
  friend bool operator==(const AnthropicThinkingObject&, const AnthropicThinkingObject&) = default;
};
struct AnthropicOutputConfig {
  std::string effort;
  friend bool operator==(const AnthropicOutputConfig&, const AnthropicOutputConfig&) = default;
};
struct AnthropicThinking {
  std::optional<AnthropicThinkingObject> thinking;
  std::optional<AnthropicOutputConfig> output_config;
  friend bool operator==(const AnthropicThinking&, const AnthropicThinking&) = default;
};
AnthropicThinking anthropic_thinking_config(std::string_view provider, std::string_view model,
                                            ThinkingEffort effort, std::uint32_t max_output_tokens);

std::uint32_t anthropic_level_budget(ThinkingEffort effort);
std::string_view anthropic_adaptive_word(ThinkingEffort effort);

}  // namespace tw_agent::config
