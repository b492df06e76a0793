/*
 * Turns a loaded pack into the settings for running each of its personas. resolve_pack loads a
 * directory and hands the result to resolve_loaded_pack, which checks the names of all personas
 * before it resolves any, so a bad name yields an error and no partial pack. resolve_persona then
 * copies the plain fields, splits the model text, merges MCP servers from pack and persona, and
 * derives the environment variables. The name rules, their message texts and the server parser are
 * public helpers used along the way.
 */
#include "tw_persona/resolve.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <map>
#include <set>

#include "platform/utf8.hpp"

namespace tw_persona::resolve {
namespace {

using nlohmann::json;

struct ModelSplit {
  std::optional<std::string> provider;  // only when the text has a colon
  std::string model;
};

// Cuts at the first colon only: "a:b:c" gives provider "a" and model "b:c", and ":m" gives an
// empty provider, which is not the same as none.
ModelSplit split_model(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return {std::nullopt, text};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

// An unset runtime compares unequal to the text, so it counts as not built in.
bool runs_builtin_agent(const std::optional<std::string>& runtime) { return runtime == "tw-agent"; }

namespace {

// With model "a:b" and temperature 0.7, the built-in agent gets TW_AGENT_MODEL=b and
// TW_AGENT_PROVIDER=a; any other runtime, or none, gets GOOSE_PROVIDER=a, GOOSE_MODEL=b and
// GOOSE_TEMPERATURE=0.7.
Pairs environment(const pack::LoadedPersona& p) {
  Pairs env;
  if (p.model) {
    ModelSplit s = split_model(*p.model);
    if (runs_builtin_agent(p.runtime)) {
      env.emplace_back("TW_AGENT_MODEL", s.model);
      if (s.provider) env.emplace_back("TW_AGENT_PROVIDER", *s.provider);
    } else {
      if (s.provider) env.emplace_back("GOOSE_PROVIDER", *s.provider);
      env.emplace_back("GOOSE_MODEL", s.model);
    }
  }
  // The built-in agent reads neither variable: naming them for it would
  // promise a setting that does nothing.
  if (runs_builtin_agent(p.runtime)) return env;
  if (p.temperature) env.emplace_back("GOOSE_TEMPERATURE", format_decimal(*p.temperature));
  if (p.max_context_tokens) env.emplace_back("GOOSE_CONTEXT_LIMIT", std::to_string(*p.max_context_tokens));
  return env;
}

std::vector<ResolvedMcpServer> mcp_servers(const std::optional<json>& pack_config, const pack::LoadedPersona& p) {
  std::map<std::string, ResolvedMcpServer> table;
  auto add = [&](const std::string& name, const json& value) {
    // An entry that does not parse is skipped, so it neither fails the pack nor removes an earlier
    // server of that name.
    if (auto s = parse_mcp_server_config(name, value)) table.insert_or_assign(name, std::move(*s));
  };
  if (pack_config && pack_config->is_object()) {
    auto servers = pack_config->find("mcpServers");
    if (servers != pack_config->end() && servers->is_object())
      for (const auto& [name, value] : servers->items()) add(name, value);
  }
  // Runs after the pack's servers so that the persona wins on an equal name. The whole entry is
  // replaced: args and env of the pack's server are not merged in.
  for (const json& entry : p.mcp_servers) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) add(name->get<std::string>(), entry);
  }
  std::vector<ResolvedMcpServer> out;
  // The map hands the servers out sorted by name, whatever their order in the sources.
  for (auto& [_, server] : table) out.push_back(std::move(server));
  return out;
}

ResolvedPersona resolve_persona(const pack::LoadedPack& loaded, const pack::LoadedPersona& p) {
  ResolvedPersona r;
  r.name = p.name;
  r.display_name = p.display_name;
  r.description = p.description;
  // The version is the pack's, taken from the manifest.
  r.version = loaded.manifest.version;
  r.prompt = p.prompt;
  r.avatar = p.avatar;
  r.skills = p.skills;
  r.runtime = p.runtime;
  r.temperature = p.temperature;
  r.max_context_tokens = p.max_context_tokens;
  r.subscribe = p.subscribe;
  r.thread_replies = p.thread_replies;
  r.broadcast_replies = p.broadcast_replies;
  if (loaded.instructions) {
    std::string_view trimmed = platform::utf8::trim(*loaded.instructions);
    // Blank instructions stay unset instead of becoming an empty text.
    if (!trimmed.empty()) r.instructions = std::string(trimmed);
  }
  if (p.model && !platform::utf8::trim(*p.model).empty()) {
    ModelSplit s = split_model(*p.model);
    // A model of ":m" leaves the provider unset and sets the model to "m".
    if (s.provider && !s.provider->empty()) r.provider = std::move(s.provider);
    r.model = std::move(s.model);
  }
  // Without triggers the defaults of ResolvedTriggers hold: mentions on, all messages off, no
  // keywords.
  if (p.triggers) r.triggers = {p.triggers->mentions, p.triggers->keywords, p.triggers->all_messages};
  r.mcp_servers = mcp_servers(loaded.mcp_json, p);
  // A hooks value with no command in it counts as no hooks at all.
  if (p.hooks && (p.hooks->on_start || p.hooks->on_stop || p.hooks->on_message))
    r.hooks = ResolvedHooks{p.hooks->on_start, p.hooks->on_stop, p.hooks->on_message};
  r.env = environment(p);
  return r;
}

}  // namespace

// Checks characters only, so an empty name passes. The bytes of a non-ASCII character fall outside
// these ranges and are refused.
bool name_has_valid_chars(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string duplicate_name_text(std::string_view name) {
  return "duplicate persona name \"" + std::string(name) + "\"";
}
std::string invalid_chars_text(std::string_view name) {
  return "persona name \"" + std::string(name) + "\" contains invalid characters (allowed: [a-zA-Z0-9_-])";
}
std::string too_long_text(std::string_view name, std::size_t chars) {
  return "persona name \"" + std::string(name) + "\" exceeds " + std::to_string(MAX_PERSONA_NAME_LEN) +
         " characters (got " + std::to_string(chars) + ")";
}

std::string format_decimal(double value) {
  // Fixed notation of the shortest round-trip digits; the widest double
  // needs a little over 330 characters.
  std::array<char, 512> buf{};
  // Does not depend on the locale, so the point is never a comma: 0.7 gives "0.7" and 1e21 is
  // written out as 1 and 21 zeros. No terminator is written, hence the length from r.ptr.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

// The name comes from the caller, and a "name" inside the value is not read. Only a missing or
// non-string command refuses the entry; unusable parts are dropped singly, so args ["-y", 3]
// become ["-y"].
std::optional<ResolvedMcpServer> parse_mcp_server_config(std::string name, const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return std::nullopt;
  ResolvedMcpServer s;
  s.name = std::move(name);
  s.command = command->get<std::string>();
  if (auto args = value.find("args"); args != value.end() && args->is_array())
    for (const json& a : *args)
      if (a.is_string()) s.args.push_back(a.get<std::string>());
  // nlohmann objects iterate in ascending key order.
  if (auto env = value.find("env"); env != value.end() && env->is_object())
    for (const auto& [k, v] : env->items())
      if (v.is_string()) s.env.emplace_back(k, v.get<std::string>());
  return s;
}

std::expected<ResolvedPack, pack::PackError> resolve_loaded_pack(const pack::LoadedPack& loaded) {
  if (loaded.personas.empty()) return std::unexpected(pack::PackError::manifest_invalid("pack contains zero personas"));
  std::set<std::string, std::less<>> seen;
  for (const auto& p : loaded.personas) {
    // The later of two equal names is the one reported, with its own path.
    if (!seen.insert(p.name).second)
      return std::unexpected(pack::PackError::invalid_file(p.path, duplicate_name_text(p.name)));
    if (!name_has_valid_chars(p.name))
      return std::unexpected(pack::PackError::invalid_file(p.path, invalid_chars_text(p.name)));
    const std::size_t chars = platform::utf8::count_chars(p.name);
    // A name of 64 characters passes and one of 65 fails.
    if (chars > MAX_PERSONA_NAME_LEN)
      return std::unexpected(pack::PackError::invalid_file(p.path, too_long_text(p.name, chars)));
  }
  ResolvedPack out;
  out.id = loaded.manifest.id;
  out.name = loaded.manifest.name;
  out.version = loaded.manifest.version;
  out.description = loaded.manifest.description.value_or("");
  for (const auto& p : loaded.personas) out.personas.push_back(resolve_persona(loaded, p));
  return out;
}

std::expected<ResolvedPack, pack::PackError> resolve_pack(const std::filesystem::path& dir) {
  auto loaded = pack::load_pack(dir);
  // A load error is passed on unchanged.
  if (!loaded) return std::unexpected(loaded.error());
  return resolve_loaded_pack(*loaded);
}

}  // namespace tw_persona::resolve
