/*
 * Fits a requested reasoning effort to what a model's profile allows and turns the result into
 * request fields. The provider and Databricks functions look the profile up and hand its list of
 * levels to one nearest-level search, which may move the effort up or down. The adaptive Anthropic
 * branch has a search of its own that only moves down, while the manual branch turns the effort
 * into a token budget cut to the output limit. The functions share no state, and the searches log
 * a warning when they pick another level.
 */
#include "tw_agent/provider/reasoning_effort.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "platform/log.hpp"
#include "tw_agent/provider/model_capabilities.hpp"

namespace tw_agent::config {

namespace {

namespace tlog = platform::log;

// The effort warnings are about a configured setting: they log under the
// configuration's target.
constexpr std::string_view kEffortLogTarget = "tw_agent::config";

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// Distances and comparisons rest on the numeric order of the enumerators, so reordering
// ThinkingEffort changes which level counts as nearest.
int rank(ThinkingEffort e) { return static_cast<int>(e); }

}  // namespace

ThinkingEffort resolve_openai_effort(std::string_view model, ThinkingEffort requested,
                                     std::span<const ThinkingEffort> supported) {
  // With nothing to choose from the request passes unchanged; this also keeps order.front() below
  // from reading an empty vector.
  if (supported.empty()) return requested;
  if (std::find(supported.begin(), supported.end(), requested) != supported.end()) return requested;
  const auto has = [&](ThinkingEffort e) { return std::find(supported.begin(), supported.end(), e) != supported.end(); };
  std::vector<ThinkingEffort> order;
  if (requested == ThinkingEffort::Minimal && has(ThinkingEffort::None)) order.push_back(ThinkingEffort::None);
  if (requested == ThinkingEffort::None && has(ThinkingEffort::Minimal)) order.push_back(ThinkingEffort::Minimal);
  std::vector<ThinkingEffort> by_distance(supported.begin(), supported.end());
  const int want = rank(requested);
  // With a wanted rank of 3 and supported ranks 2 and 4, both distances are 1 and the last line of
  // the comparison puts 4 first. With ranks 1 and 4 the distances are 2 and 1, so 4 wins without
  // the tie rule.
  std::stable_sort(by_distance.begin(), by_distance.end(), [&](ThinkingEffort a, ThinkingEffort b) {
    const int da = std::abs(rank(a) - want);
    const int db = std::abs(rank(b) - want);
    if (da != db) return da < db;
    return rank(a) > want && rank(b) < want;  // above before below
  });
  for (ThinkingEffort e : by_distance) {
    if (std::find(order.begin(), order.end(), e) == order.end()) order.push_back(e);
  }
  const ThinkingEffort resolved = order.front();
  tlog::warn(kEffortLogTarget,
            joined({"TW_AGENT_THINKING_EFFORT=", to_string(requested),
                 " is not supported by this OpenAI model; using nearest supported level"}),
            {{"model", std::string(model)},
             {"requested", std::string(to_string(requested))},
             {"resolved", std::string(to_string(resolved))}});
  return resolved;
}

ThinkingEffort normalize_effort_for_provider(std::string_view provider, std::string_view model,
                                             ThinkingEffort effort) {
  // The profile is a temporary that lasts to the end of this full expression, long enough for the
  // span over its levels; the resolver returns a plain value and keeps no view.
  return resolve_openai_effort(model, effort, model_capabilities::resolve(provider, model).supported_efforts);
}

ThinkingEffort normalize_effort_for_databricks_v2(ThinkingEffort effort, std::string_view model) {
  using model_capabilities::NormalizationPolicy;
  const auto profile = model_capabilities::resolve("databricks_v2", model);
  switch (profile.normalization_policy) {
    // This policy skips the supported list altogether, so the effort goes out as configured.
    case NormalizationPolicy::None:
      return effort;
    case NormalizationPolicy::OpenAiClampMaxToXhigh:
      // Max is answered here without consulting the supported list; every other level under this
      // policy goes on to the nearest-level search.
      if (effort == ThinkingEffort::Max) {
        tlog::warn(kEffortLogTarget, "TW_AGENT_THINKING_EFFORT=max not confirmed for this DatabricksV2 model; clamping to xhigh",
                  {{"requested", "max"}, {"resolved", "xhigh"}, {"model", std::string(model)}});
        return ThinkingEffort::XHigh;
      }
      break;
    case NormalizationPolicy::OpenAiStandard:
      break;
  }
  return resolve_openai_effort(model, effort, profile.supported_efforts);
}

// An empty result tells the caller to leave the thinking fields out, which is different from
// asking for the lowest level. No model is consulted here.
std::optional<ThinkingEffort> normalize_effort_for_anthropic_route(ThinkingEffort effort) {
  if (effort == ThinkingEffort::None || effort == ThinkingEffort::Minimal) {
    tlog::warn(kEffortLogTarget,
              joined({"TW_AGENT_THINKING_EFFORT=", to_string(effort),
                   " is not expressible as an Anthropic thinking level; omitting thinking fields (provider "
                   "default; default-on/always-on adaptive models may still think)"}),
              {{"requested", std::string(to_string(effort))}});
    return std::nullopt;
  }
  return effort;
}

std::uint32_t anthropic_level_budget(ThinkingEffort effort) {
  switch (effort) {
    case ThinkingEffort::None:
    case ThinkingEffort::Minimal: return 0;
    case ThinkingEffort::Low: return 1024;
    case ThinkingEffort::Medium: return 8192;
    case ThinkingEffort::High:
    case ThinkingEffort::XHigh:
    case ThinkingEffort::Max: return 32768;
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new level is not handled.
  return 0;
}

std::string_view anthropic_adaptive_word(ThinkingEffort effort) {
  switch (effort) {
    case ThinkingEffort::None:
    case ThinkingEffort::Minimal:
    case ThinkingEffort::Low: return "low";
    case ThinkingEffort::Medium: return "medium";
    case ThinkingEffort::High: return "high";
    case ThinkingEffort::XHigh: return "xhigh";
    case ThinkingEffort::Max: return "max";
  }
  return "low";
}

AnthropicThinking anthropic_thinking_config(std::string_view provider, std::string_view model,
                                            ThinkingEffort effort, std::uint32_t max_output_tokens) {
  using model_capabilities::ThinkingMode;
  const auto profile = model_capabilities::resolve(provider, model);
  switch (profile.thinking_mode) {
    case ThinkingMode::None:
    case ThinkingMode::OmitFields:
      return {};
    case ThinkingMode::Adaptive: {
      ThinkingEffort level = effort;
      // Walks the list from its end and stops at the first level not above the request, which is
      // the highest such level only if the list is in ascending order. With low and high
      // supported, medium becomes low. An empty list leaves the effort as it came.
      for (auto it = profile.supported_efforts.rbegin(); it != profile.supported_efforts.rend(); ++it) {
        if (*it <= effort) {
          if (*it < effort) {
            tlog::warn(kEffortLogTarget, "TW_AGENT_THINKING_EFFORT is not available for this model; clamping to highest supported level",
                      {{"model", std::string(model)},
                       {"requested", std::string(to_string(effort))},
                       {"clamped", std::string(to_string(*it))}});
          }
          level = *it;
          break;
        }
      }
      return {AnthropicThinkingObject{"adaptive", std::nullopt, "summarized"},
              AnthropicOutputConfig{std::string(anthropic_adaptive_word(level))}};
    }
    case ThinkingMode::ManualBudget: {
      const std::uint32_t level_budget = anthropic_level_budget(effort);
      // Keeps 1024 tokens of the output limit for the answer; the comparison prevents the unsigned
      // subtraction from wrapping. A limit of 4096 at high gives min(32768, 3072) = 3072, while a
      // limit of 2000 leaves 976 and thinking is omitted. The smallest limit that enables thinking
      // is 2048.
      const std::uint32_t headroom = max_output_tokens >= 1024 ? max_output_tokens - 1024 : 0;
      const std::uint32_t budget = std::min(level_budget, headroom);
      if (budget >= 1024) return {AnthropicThinkingObject{"enabled", budget, "summarized"}, std::nullopt};
      tlog::warn(kEffortLogTarget,
                "TW_AGENT_THINKING_EFFORT: max_output_tokens too small to fit thinking budget + answer headroom; "
                "omitting thinking fields",
                {{"max_output_tokens", std::to_string(max_output_tokens)},
                 {"level_budget", std::to_string(level_budget)},
                 {"headroom", std::to_string(headroom)},
                 {"model", std::string(model)}});
      return {};
    }
  }
  return {};
}

}  // namespace tw_agent::config
