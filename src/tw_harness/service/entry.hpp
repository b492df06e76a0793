#pragma once
// The top of tw-harness: the local helper subcommands (models, auth-methods,
// authenticate), the service mode with its signal task, and the error report
// the process ends with.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/rt/rt_core.hpp"
#include "tw_harness/config/config.hpp"

namespace tw_harness {

// The log filter when SPDLOG_LEVEL is unset or does not parse: the harness's
// own targets at INFO, libraries and the ACP wire targets left out.
inline constexpr std::string_view kDefaultLogDirectives =
    "tw_harness=info,pool=info,canvas=info,engram=info,observer=info";

// An error returned to the top: its message and the causes it wraps.
struct TopError {
  std::string message;
  std::vector<std::string> causes;
};

// "Error: {message}", then the causes ("Caused by:", four spaces of indent,
// numbered when there is more than one) and a newline.
std::string top_level_report(const TopError& error);
// Writes the report on stderr; the exit status 1.
int report_top_error(const TopError& error);

// Where a subcommand writes, and how long it waits for its agent.
struct SubcommandIo {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  platform::rt::Clock* clock = &platform::rt::real_clock();
  std::chrono::nanoseconds agent_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds authenticate_limit = std::chrono::seconds(600);

  // Standard output and standard error.
  static SubcommandIo standard();
};

// True when argv[1] exists and equals `word` byte for byte.
bool is_subcommand(std::span<const std::string> argv, std::string_view word);

// The process's current directory, absolute; invalid UTF-8 replaced.
std::expected<std::string, TopError> current_working_directory();

// The subcommands. Their own failures print one "error: " line and give 1;
// a working-directory error comes back for the top-level report.
platform::rt::asio::awaitable<std::expected<int, TopError>> run_models(config::ModelsArgs args, SubcommandIo io);
platform::rt::asio::awaitable<int> run_auth_methods(config::AuthMethodsArgs args, SubcommandIo io);
platform::rt::asio::awaitable<int> run_authenticate(config::AuthenticateArgs args, SubcommandIo io);

// What `models` prints, from the initialize and session/new results.
std::string models_text(const nlohmann::json& initialize_result, const nlohmann::json& session_new_result);
std::string models_json(const nlohmann::json& initialize_result, const nlohmann::json& session_new_result);

// The lock file of the agent with this public key (64 hex characters): a
// harness holds it while it serves that agent. It lies in the user's own
// folder (platform::fs::user_folder "tw-harness"), the same for every launch
// of the user; the error names a folder that cannot serve.
std::expected<std::filesystem::path, std::string> agent_lock_path(std::string_view public_key_hex);

// The whole program after the git helper modes: subcommands, logging,
// configuration, setup-listener or service mode. Returns the exit status.
int run(std::vector<std::string> argv);

}  // namespace tw_harness
