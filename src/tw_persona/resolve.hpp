#pragma once
// A loaded pack turned into what an agent runtime needs per persona:
// provider and model, their environment variables, MCP servers, triggers,
// hooks and instructions.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tw_persona/pack.hpp"

namespace tw_persona::resolve {

inline constexpr std::size_t MAX_PERSONA_NAME_LEN = 64;

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ResolvedTriggers {
  bool mentions = true;
  std::vector<std::string> keywords;
  bool all_messages = false;
  bool operator==(const ResolvedTriggers&) const = default;
};

struct ResolvedHooks {
  std::optional<std::string> on_start;
  std::optional<std::string> on_stop;
  std::optional<std::string> on_message;
  bool operator==(const ResolvedHooks&) const = default;
};

struct ResolvedMcpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  Pairs env;
  bool operator==(const ResolvedMcpServer&) const = default;
};

struct ResolvedPersona {
  std::string name;
  std::string display_name;
  std::string description;
  std::string version;
  std::string prompt;
  std::optional<std::string> avatar;
  std::vector<std::string> skills;
  std::optional<std::string> runtime;
  std::optional<std::string> instructions;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::vector<std::string> subscribe;
  ResolvedTriggers triggers;
  bool thread_replies = true;
  bool broadcast_replies = false;
  std::vector<ResolvedMcpServer> mcp_servers;
  std::optional<ResolvedHooks> hooks;
  Pairs env;
};

struct ResolvedPack {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::vector<ResolvedPersona> personas;
};

std::expected<ResolvedPack, pack::PackError> resolve_pack(const std::filesystem::path& dir);
std::expected<ResolvedPack, pack::PackError> resolve_loaded_pack(const pack::LoadedPack& loaded);
// Nothing when the entry has no string "command".
std::optional<ResolvedMcpServer> parse_mcp_server_config(std::string name, const nlohmann::json& value);

// The persona name rules and their texts, shared with validation.
bool name_has_valid_chars(std::string_view name);
std::string duplicate_name_text(std::string_view name);
std::string invalid_chars_text(std::string_view name);
std::string too_long_text(std::string_view name, std::size_t chars);

// Whether a persona runs on the built-in agent: only the exact runtime name
// "tw-agent". That agent takes its model and provider from the persona; it
// has no temperature setting and sizes its context by its own configuration,
// so a persona's temperature and context limit do not reach it.
bool runs_builtin_agent(const std::optional<std::string>& runtime);

// Shortest decimal form that reads back, never in exponent form: 1 for 1.0.
std::string format_decimal(double value);

}  // namespace tw_persona::resolve
