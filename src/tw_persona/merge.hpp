#pragma once
// A persona's behaviour settings over the pack defaults, both as JSON.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw_persona::merge {

struct TriggersData {
  bool mentions = true;
  std::vector<std::string> keywords;
  bool all_messages = false;
  bool operator==(const TriggersData&) const = default;
};

struct HooksData {
  std::optional<std::string> on_start;
  std::optional<std::string> on_stop;
  std::optional<std::string> on_message;
  bool operator==(const HooksData&) const = default;
};

struct EffectiveConfig {
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> subscribe;
  std::optional<TriggersData> triggers;
  bool thread_replies = true;
  bool broadcast_replies = false;
};

// One level deep: a persona member that is set replaces the default whole.
nlohmann::json merge_behavioral_config(const nlohmann::json& persona, const nlohmann::json& defaults);

// Never fails: members of the wrong type count as not set.
EffectiveConfig resolve_persona_config(const nlohmann::json& persona, const std::optional<nlohmann::json>& defaults);

}  // namespace tw_persona::merge
