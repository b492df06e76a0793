/*
 * Walks the written JSON tree and the typed one in step, carrying the path so far, and stops at
 * the first unknown key.
 */
#include "tw_workflow_def/strict.hpp"

#include <nlohmann/json.hpp>

namespace tw_workflow_def::strict {

Result<void> check(const nlohmann::json& raw, const nlohmann::json& typed, const std::string& path) {
  if (raw.is_array() && typed.is_array()) {
    // The shorter length keeps both indexes in range; elements past it go unchecked.
    const std::size_t n = std::min(raw.size(), typed.size());
    for (std::size_t i = 0; i < n; ++i)
      if (auto r = check(raw[i], typed[i], path + "[" + std::to_string(i) + "]"); !r) return r;
    return {};
  }
  if (!raw.is_object() || !typed.is_object()) return {};
  // nlohmann::json keeps object keys in ascending byte order.
  for (const auto& [key, value] : raw.items()) {
    auto it = typed.find(key);
    if (it == typed.end()) {
      std::string allowed;
      for (const auto& [k, v] : typed.items()) allowed += (allowed.empty() ? "" : ", ") + k;
      std::string where = path.empty() ? "the workflow" : "'" + path + "'";
      return std::unexpected(
          DefinitionError::invalid("unknown field '" + key + "' in " + where + "; allowed fields: " + allowed));
    }
    // At the top level the key stands alone; below it, "steps[0]" and "action" give
    // "steps[0].action".
    if (auto r = check(value, *it, path.empty() ? key : path + "." + key); !r) return r;
  }
  return {};
}

}  // namespace tw_workflow_def::strict
