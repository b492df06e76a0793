#pragma once
// The harness's configuration: the parsed command line (CliArgs), the
// validated record (Config) with its error, the agent-command identity
// helpers, session titles, the rules file and the per-channel filters.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/keys.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/config/filter.hpp"
#include "tw_harness/config/scope.hpp"

namespace tw_harness::config {

using scope::SessionPolicy;

// ---- value enumerations (declaration order = order in help and errors)

enum class SubscribeMode { Mentions, All, Config };
enum class DedupMode { Drop, Queue };
enum class MultipleEventHandling { Queue, Steer, Interrupt, OwnerInterrupt };
enum class PermissionMode { Default, Auto, AcceptEdits, BypassPermissions, DontAsk, Plan };
enum class RespondTo { OwnerOnly, Allowlist, Anyone, Nobody };

// Display forms: the variant name for SubscribeMode, DedupMode and
// MultipleEventHandling ("Mentions", "Queue", "OwnerInterrupt"); the wire
// form for PermissionMode ("acceptEdits"); the spelling for RespondTo.
std::string_view to_string(SubscribeMode mode);
std::string_view to_string(DedupMode mode);
std::string_view to_string(MultipleEventHandling mode);
std::string_view to_string(PermissionMode mode);
std::string_view to_string(RespondTo mode);
// Command-line spellings ("owner-interrupt", "accept-edits", "owner-only").
std::string_view spelling(SubscribeMode mode);
std::string_view spelling(DedupMode mode);
std::string_view spelling(MultipleEventHandling mode);
std::string_view spelling(PermissionMode mode);
std::string_view spelling(RespondTo mode);

// ---- the parsed command line

struct CliArgs {
  std::string relay_url;
  std::string private_key;
  std::optional<std::string> agent_owner;
  std::string agent_command;
  std::vector<std::string> agent_args;
  std::string mcp_command;
  std::optional<std::uint64_t> idle_timeout;
  std::uint64_t max_turn_duration = 7200;
  std::optional<std::uint64_t> turn_timeout;
  std::optional<std::string> system_prompt;
  std::optional<std::filesystem::path> system_prompt_file;
  std::uint32_t agents = 1;
  std::uint64_t heartbeat_interval = 0;
  std::uint64_t turn_liveness_secs = 10;
  std::optional<std::string> heartbeat_prompt;
  std::optional<std::filesystem::path> heartbeat_prompt_file;
  std::optional<std::string> initial_message;
  SubscribeMode subscribe = SubscribeMode::Mentions;
  std::optional<std::vector<std::uint32_t>> kinds;
  std::optional<std::vector<std::string>> channels;
  bool no_mention_filter = false;
  std::filesystem::path config = "./tw-harness.toml";
  DedupMode dedup = DedupMode::Queue;
  SessionPolicy session_policy = SessionPolicy::Channel;
  MultipleEventHandling multiple_event_handling = MultipleEventHandling::Steer;
  bool no_ignore_self = false;
  std::uint32_t context_message_limit = 12;
  std::uint32_t max_turns_per_session = 0;
  bool no_presence = false;
  bool no_typing = false;
  bool memory = true;
  bool no_memory = false;
  bool no_base_prompt = false;
  std::optional<std::filesystem::path> base_prompt_file;
  std::optional<std::string> model;
  std::optional<std::string> effort_level;
  std::optional<std::string> session_title;
  PermissionMode permission_mode = PermissionMode::BypassPermissions;
  RespondTo respond_to = RespondTo::OwnerOnly;
  std::optional<std::vector<std::string>> respond_to_allowlist;
  std::optional<std::vector<std::string>> allowed_respond_to;
  std::optional<std::string> team_instructions;
  bool relay_observer = false;
  std::uint64_t exit_after_inactivity = 0;
  bool lazy_pool = false;
  std::uint64_t idle_pool_sleep = 0;
  std::optional<std::uint64_t> replay_floor;
};

// Option sets of the helper subcommands.
struct AuthAgentArgs {
  std::string agent_command = "goose";
  std::vector<std::string> agent_args{"acp"};
};
struct ModelsArgs : AuthAgentArgs {
  bool json = false;
};
struct AuthMethodsArgs : AuthAgentArgs {
  bool json = false;
};
struct AuthenticateArgs : AuthAgentArgs {
  std::string method_id;
};

// The default relay URL: a relay on the local machine, port 3000.
inline constexpr std::string_view kDefaultRelayUrl = "ws://localhost:3000";

// What the command-line layer hands back instead of options: a help page
// (status 0, text for stdout) or a usage error (status 2, text for stderr).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Looks up an environment variable; nullopt when unset. The default reads
// the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

// argv[0] is the program (ignored); the rest are the arguments.
std::expected<CliArgs, CliExit> parse_cli_args(std::span<const std::string> argv,
                                               const EnvLookup& env);
// argv here excludes the subcommand word: argv[0] is the program name.
std::expected<ModelsArgs, CliExit> parse_models_args(std::span<const std::string> argv,
                                                     const EnvLookup& env);
std::expected<AuthMethodsArgs, CliExit> parse_auth_methods_args(
    std::span<const std::string> argv, const EnvLookup& env);
std::expected<AuthenticateArgs, CliExit> parse_authenticate_args(
    std::span<const std::string> argv, const EnvLookup& env);

// Prints a CliExit (help to stdout, errors to stderr) and ends the process
// with its status.
[[noreturn]] void exit_with(const CliExit& exit);

// The process's own arguments (from /proc/self/cmdline).
std::vector<std::string> process_arguments();

// Copies TW_ACP_PRIVATE_KEY to TW_PRIVATE_KEY and TW_ACP_API_TOKEN to
// TW_API_TOKEN where the new name is unset (or not valid UTF-8) and the
// legacy one is set and valid. Call before any other thread exists.
void propagate_legacy_env_vars();

// ---- the validated configuration

class ConfigError {
 public:
  enum class Kind { KeyParse, Io, ConfigFile };

  static ConfigError key_parse(std::string key_error_text);
  static ConfigError io(std::string io_error_text);
  static ConfigError config_file(std::string message);

  Kind kind() const { return kind_; }
  // The carried text (the key error's, the I/O error's or the message).
  const std::string& detail() const { return detail_; }
  // "failed to parse nostr keys: {}", "failed to read file: {}",
  // "config file error: {}".
  std::string message() const;
  // "KeyParse", "Io" or "ConfigFile".
  std::string_view debug_name() const;

  bool operator==(const ConfigError&) const = default;

 private:
  ConfigError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

struct Config {
  // Identity and relay.
  nostr::SecretKey keys;
  std::string relay_url;
  std::optional<std::string> agent_owner;
  std::optional<std::uint64_t> replay_floor;

  // Agent processes.
  std::string agent_command;
  std::vector<std::string> agent_args;
  std::vector<std::pair<std::string, std::string>> agent_env;
  bool codex_network_access = false;
  std::string mcp_command;
  std::uint32_t agents = 1;
  bool lazy_pool = false;
  std::uint64_t idle_pool_sleep = 0;
  std::uint64_t exit_after_inactivity = 0;
  std::optional<std::string> model;
  std::optional<std::string> effort_level;
  PermissionMode permission_mode = PermissionMode::BypassPermissions;
  std::optional<std::string> session_title;

  // Prompt texts.
  std::optional<std::string> system_prompt;
  std::optional<std::string> heartbeat_prompt;
  std::optional<std::string> base_prompt;
  bool no_base_prompt = false;
  std::optional<std::string> initial_message;
  std::optional<std::string> team_instructions;

  // Timing (seconds).
  std::uint64_t idle_timeout = 1500;
  std::uint64_t max_turn_duration = 7200;
  std::uint64_t heartbeat_interval = 0;
  std::uint64_t turn_liveness_secs = 10;

  // Routing and queueing.
  SubscribeMode subscribe = SubscribeMode::Mentions;
  std::filesystem::path config;
  std::optional<std::vector<std::uint32_t>> kinds;
  std::optional<std::vector<std::string>> channels;
  bool no_mention_filter = false;
  DedupMode dedup = DedupMode::Queue;
  SessionPolicy session_policy = SessionPolicy::Channel;
  MultipleEventHandling multiple_event_handling = MultipleEventHandling::Steer;
  bool ignore_self = true;
  std::uint32_t context_message_limit = 12;
  std::uint32_t max_turns_per_session = 0;

  // Presence and telemetry.
  bool presence = true;
  bool typing = true;
  bool memory = true;
  bool relay_observer = false;

  // Author gate.
  RespondTo respond_to = RespondTo::OwnerOnly;
  std::set<std::string> respond_to_allowlist;
  std::vector<std::string> allowed_respond_to;

  // Parses the process's command line and environment (a usage error or a
  // help request ends the process with status 2 or 0) and validates.
  static std::expected<Config, ConfigError> from_cli();
  static std::expected<Config, ConfigError> from_cli(std::span<const std::string> argv,
                                                     const EnvLookup& env);
  // Validates parsed options (which it consumes); the private-key text in
  // `args` is overwritten and emptied on every path.
  static std::expected<Config, ConfigError> from_args(CliArgs&& args);

  // The one-line start-up description; never shows the secret key, the
  // prompt texts or the allowlisted keys.
  std::string summary() const;
};

// Overwrites the text's bytes with "0" in place, then empties it and
// releases its storage.
void wipe_secret_text(std::string& text);

// Trimmed, lower-cased 64-hex keys; the message of the first bad entry.
std::expected<std::set<std::string>, std::string> validate_allowlist(
    const std::vector<std::string>& entries);

std::expected<void, ConfigError> validate_multiple_event_handling(MultipleEventHandling mode,
                                                                  DedupMode dedup);

// ---- agent command identity

// Final path component, ASCII lower case, without ".exe"/".cmd"/".bat".
std::string normalize_agent_command_identity(std::string_view command);
// Trimmed arguments, with the identity's default list or the lone "acp" dropped.
std::vector<std::string> normalize_agent_args(std::string_view command,
                                              std::vector<std::string> args);
using EnvPair = std::pair<std::string_view, std::string_view>;
// The identity's fixed extra environment (empty or one pair).
std::span<const EnvPair> default_agent_env(std::string_view command);
// ("CODEX_CONFIG", network access JSON) for Codex agents whose relay URL has a host.
std::optional<std::pair<std::string, std::string>> codex_network_env(std::string_view command,
                                                                     std::string_view relay_url);
inline constexpr std::string_view kCodexConfigName = "CODEX_CONFIG";
inline constexpr std::string_view kCodexNetworkAccessJson =
    R"({"sandbox_workspace_write":{"network_access":true}})";

// ---- session titles (lengths in characters)

inline constexpr std::size_t kSessionTitleLimit = 80;
std::optional<std::string> sanitize_session_title(std::string_view text);
std::string compose_session_title_with_limit(std::string_view base,
                                             std::optional<std::string_view> label,
                                             std::size_t limit);
std::string compose_scoped_session_title(std::string_view base,
                                         std::optional<std::string_view> label,
                                         std::optional<std::string_view> scope_key);

// ---- rules file and channel filters

inline constexpr std::size_t kMaxRules = 100;
inline constexpr std::size_t kMaxFilterLength = 4096;

struct ChannelFilter {
  std::optional<std::vector<std::uint32_t>> kinds;  // nullopt = every kind
  bool require_mention = false;
  bool operator==(const ChannelFilter&) const = default;
};

// Kinds requested in the mentions mode when --kinds is not given.
inline constexpr std::uint32_t kDefaultMentionKinds[] = {9, 46010, 40007};

std::expected<std::vector<filter::SubscriptionRule>, ConfigError> load_rules(
    const std::filesystem::path& path);

std::map<platform::uuid::Uuid, ChannelFilter> resolve_channel_filters(
    const Config& config, std::span<const platform::uuid::Uuid> channels,
    std::span<const filter::SubscriptionRule> rules);

std::optional<ChannelFilter> resolve_dynamic_channel_filter(
    const Config& config, const platform::uuid::Uuid& channel,
    std::span<const filter::SubscriptionRule> rules);

}  // namespace tw_harness::config
