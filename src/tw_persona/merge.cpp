/*
 * Lays a persona's JSON over the defaults and reads typed settings from the result.
 * `resolve_persona_config` takes scalars from the merged object but looks up lists and triggers in
 * the two sources directly, by the same precedence. Null counts as not set throughout.
 */
#include "tw_persona/merge.hpp"

namespace tw_persona::merge {
namespace {

using nlohmann::json;

// The member `key` when present and not null.
const json* set_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into `object`, so the caller must keep that object alive and unchanged while using it.
  return &*it;
}

// Items of other types are dropped, not refused: `["a", 1, "b"]` gives "a" and "b".
std::vector<std::string> strings_of(const json& array) {
  std::vector<std::string> out;
  for (const auto& item : array)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

json merge_behavioral_config(const json& persona, const json& defaults) {
  if (!persona.is_object()) return defaults;
  if (!defaults.is_object()) return persona;
  // nlohmann objects iterate in ascending key order.
  json out = json::object();
  for (const auto& [key, value] : defaults.items()) {
    const json* own = set_member(persona, key.c_str());
    // The value is taken whole: a persona's triggers with only "keywords" discard a default
    // "all_messages" of true.
    out[key] = own ? *own : value;
  }
  // Adds what the defaults lack; keys already in `out` were decided above.
  for (const auto& [key, value] : persona.items())
    if (!out.contains(key) && !value.is_null()) out[key] = value;
  return out;
}

EffectiveConfig resolve_persona_config(const json& persona, const std::optional<json>& defaults) {
  const json base = defaults.value_or(json::object());
  const json merged = merge_behavioral_config(persona, base);
  EffectiveConfig out;
  // The type is tested after the merge, so a persona's model of 5 over a default "m" leaves the
  // model unset and does not bring "m" back.
  if (const json* v = set_member(merged, "model"); v && v->is_string()) out.model = v->get<std::string>();
  if (const json* v = set_member(merged, "temperature"); v && v->is_number()) out.temperature = v->get<double>();
  // Negative numbers and floats such as 4096.0 are not unsigned and leave the limit unset.
  if (const json* v = set_member(merged, "max_context_tokens"); v && v->is_number_unsigned())
    out.max_context_tokens = v->get<std::uint64_t>();

  // The persona's own value decides when it has one, else the default's.
  auto chosen = [&](const char* key) -> const json* {
    if (const json* own = set_member(persona, key)) return own;
    return set_member(base, key);
  };
  // An empty array counts as set, so a persona can clear the default subscriptions with `[]`.
  if (const json* v = chosen("subscribe"); v && v->is_array()) out.subscribe = strings_of(*v);
  if (const json* v = chosen("triggers"); v && v->is_object()) {
    // Starts from the struct's own defaults: an empty triggers object yields mentions true, no
    // keywords and `all_messages` false, whereas no triggers at all leave `out.triggers` unset.
    TriggersData t;
    if (const json* m = set_member(*v, "mentions"); m && m->is_boolean()) t.mentions = m->get<bool>();
    if (const json* k = set_member(*v, "keywords"); k && k->is_array()) t.keywords = strings_of(*k);
    if (const json* a = set_member(*v, "all_messages"); a && a->is_boolean()) t.all_messages = a->get<bool>();
    out.triggers = std::move(t);
  }
  if (const json* v = set_member(merged, "thread_replies"); v && v->is_boolean()) out.thread_replies = v->get<bool>();
  if (const json* v = set_member(merged, "broadcast_replies"); v && v->is_boolean())
    out.broadcast_replies = v->get<bool>();
  return out;
}

}  // namespace tw_persona::merge
